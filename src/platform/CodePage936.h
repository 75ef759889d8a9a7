// SPDX-License-Identifier: GPL-3.0-or-later
// Code page 936 (simplified Chinese, GBK with the euro sign at 0x80, as Windows has it) from
// the system's own converter: the C library's iconv on Linux, MultiByteToWideChar and
// WideCharToMultiByte on Windows. The same text gives the same bytes on both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvan::platform {

enum class Cp936Status : uint8_t {
    Ok,
    NotEncodable,  // a character code page 936 has no bytes for, or input that is not UTF-8
    TooLong,       // the bytes do not fit into the output
    Unavailable,   // the system has no converter for code page 936
};

// UTF-8 text to code page 936 bytes in `out`, without a terminator; `written` bytes on Ok. The
// output may hold partial bytes after a failure: the caller clears it.
Cp936Status Utf8ToCodePage936(std::string_view utf8, std::span<uint8_t> out, size_t& written);

// Code page 936 bytes to UTF-8. A byte that starts no valid character (a double-byte character
// cut in half, an unassigned code) becomes U+FFFD and the conversion goes on with the next byte.
// Empty when the system has no converter.
std::string CodePage936ToUtf8(std::span<const uint8_t> bytes);

}  // namespace quorvan::platform
