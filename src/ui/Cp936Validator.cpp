// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/Cp936Validator.h"

#include "ui/Cp936.h"

namespace quorvan::ui {

// The whole text is converted on each change and checked in bytes, not characters. With a limit of
// 16, eight two-byte characters fit and a ninth makes the edit refuse the change. No Intermediate
// state is returned.
QValidator::State Cp936Validator::validate(QString& input, int& /*position*/) const {
    const QByteArray utf8 = input.toUtf8();
    const auto bytes = Utf8ToCp936(std::string_view(utf8.constData(), utf8.size()));
    if (!bytes || static_cast<int>(bytes->size()) > m_maxBytes) {
        return Invalid;
    }
    return Acceptable;
}

}  // namespace quorvan::ui
