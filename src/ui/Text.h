// The application's texts are UTF-8 in the source; this turns one into a QString.
#pragma once

#include <QString>

namespace quorvan::ui {

inline QString Text(const char* utf8) {
    return QString::fromUtf8(utf8);
}

}  // namespace quorvan::ui
