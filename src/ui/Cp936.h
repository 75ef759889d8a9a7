// SPDX-License-Identifier: GPL-3.0-or-later
// The user interface's UTF-8 texts as code page 936 (GBK) bytes, in which passwords, hints and
// typed characters reach the device library and the hex editor. The system's converter does the
// work (platform/CodePage936.h); a character that code page 936 cannot hold makes the conversion
// fail instead of turning into "?".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvan::ui {

// nullopt when the text holds a character outside code page 936 or is not valid UTF-8.
std::optional<std::string> Utf8ToCp936(std::string_view utf8);

}  // namespace quorvan::ui
