// SPDX-License-Identifier: GPL-3.0-or-later
// Conversion between the user interface's UTF-8 texts and code page 936 (GBK), the bytes in which
// passwords, hints and typed characters reach the device library and the hex editor. Uses the C
// library's iconv; a character that code page 936 cannot hold makes the conversion fail instead
// of turning into "?".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvan::ui {

// nullopt when the text holds a character outside code page 936 or is not valid UTF-8.
std::optional<std::string> Utf8ToCp936(std::string_view utf8);
// nullopt when the bytes are not valid code page 936.
std::optional<std::string> Cp936ToUtf8(std::string_view cp936);

}  // namespace quorvan::ui
