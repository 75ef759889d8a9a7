// SPDX-License-Identifier: GPL-3.0-or-later
// Code page 936 (simplified Chinese, GBK) conversion for passwords and hints. The keys' records
// hold passwords as digests of their code page 936 bytes and hints as raw code page 936 bytes,
// because that is what the Windows tools that set up such keys hand over; converting here lets a
// key set up elsewhere with a Chinese password open with the same password typed in UTF-8.
//
// The conversion uses the C library's iconv. Nothing here logs or keeps the text it converts:
// callers pass their own fixed buffers and clear them (SecureWipe.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvan::security {

enum class Cp936Error : uint8_t {
    None,
    InvalidUtf8,   // the input is not well-formed UTF-8, or holds a NUL character
    NotEncodable,  // a character that code page 936 has no bytes for (an emoji, most accents)
    TooLong,       // the bytes do not fit into the caller's limit
    Unavailable,   // the C library has no converter for code page 936
};

struct Cp936Result {
    Cp936Error error = Cp936Error::None;
    size_t length = 0;  // bytes written to the output when error is None
};

// Converts UTF-8 text to code page 936 bytes in `out`, at most out.size() bytes, without a
// terminator. On an error the output holds no converted bytes (it is cleared).
Cp936Result Utf8ToCp936(std::string_view utf8, std::span<uint8_t> out);

// Converts code page 936 bytes (up to the first zero byte) to UTF-8 for display. A byte sequence
// that is not valid code page 936 (for example a double-byte character cut in half at the end of
// a 16-byte hint) becomes U+FFFD.
std::string Cp936ToUtf8(std::span<const uint8_t> bytes);

// An English description of the error, naming no part of the text.
std::string_view Cp936ErrorText(Cp936Error error);

}  // namespace quorvan::security
