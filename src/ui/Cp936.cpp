// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/Cp936.h"

#include <cstdint>
#include <vector>

#include "platform/CodePage936.h"

namespace quorvan::ui {

std::optional<std::string> Utf8ToCp936(std::string_view utf8) {
    // No character takes more bytes in code page 936 than in UTF-8.
    std::vector<uint8_t> bytes(utf8.size());
    size_t written = 0;
    if (platform::Utf8ToCodePage936(utf8, bytes, written) != platform::Cp936Status::Ok) {
        return std::nullopt;
    }
    return std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(written));
}

}  // namespace quorvan::ui
