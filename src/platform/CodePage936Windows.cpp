// SPDX-License-Identifier: GPL-3.0-or-later
// CodePage936.h through Windows' own tables for code page 936.
#include <windows.h>

#include <vector>

#include "platform/CodePage936.h"

namespace quorvan::platform {
namespace {

// Passed to every conversion and to IsValidCodePage, so both directions use the same system table.
constexpr UINT kCodePage936 = 936;
// The three UTF-8 bytes of U+FFFD, appended once for each byte that starts no character.
constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Two passes: a call with no buffer returns the UTF-8 length, `out` grows by that much, and the
// second call fills the new tail, so text already in `out` stays ahead of it.
void AppendUtf8(std::string& out, const wchar_t* wide, int count) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide, count, nullptr, 0, nullptr, nullptr);
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(length));
    WideCharToMultiByte(CP_UTF8, 0, wide, count, out.data() + at, length, nullptr, nullptr);
}

}  // namespace

Cp936Status Utf8ToCodePage936(std::string_view utf8, std::span<uint8_t> out, size_t& written) {
    written = 0;
    if (utf8.empty()) {
        return Cp936Status::Ok;
    }
    // Checked before converting anything, so a system without the table reports Unavailable and
    // not NotEncodable.
    if (!IsValidCodePage(kCodePage936)) {
        return Cp936Status::Unavailable;
    }
    const int inLength = static_cast<int>(utf8.size());
    // A sizing pass that counts UTF-16 units, so a character outside the Basic Multilingual Plane
    // counts 2; with MB_ERR_INVALID_CHARS, invalid UTF-8 gives 0 and ends in NotEncodable.
    const int wideLength =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), inLength, nullptr, 0);
    if (wideLength <= 0) {
        return Cp936Status::NotEncodable;
    }
    std::vector<wchar_t> wide(static_cast<size_t>(wideLength));
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), inLength, wide.data(),
                        wideLength);
    // No best fit: a character without its own bytes is refused, never swapped for a look-alike.
    BOOL usedDefault = FALSE;
    // A sizing pass only; `usedDefault` turns true when some character would have been replaced by
    // the default character.
    const int length = WideCharToMultiByte(kCodePage936, WC_NO_BEST_FIT_CHARS, wide.data(),
                                           wideLength, nullptr, 0, nullptr, &usedDefault);
    SecureZeroMemory(wide.data(), wide.size() * sizeof(wchar_t));
    if (length <= 0 || usedDefault) {
        return Cp936Status::NotEncodable;
    }
    // Nothing is written on this path: for example, text that needs 12 bytes with a 10-byte `out`
    // returns TooLong with `written` still 0.
    if (static_cast<size_t>(length) > out.size()) {
        return Cp936Status::TooLong;
    }
    // The wide copy was wiped after sizing, so the UTF-8 is converted again before the real write.
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), inLength, wide.data(),
                        wideLength);
    WideCharToMultiByte(kCodePage936, WC_NO_BEST_FIT_CHARS, wide.data(), wideLength,
                        reinterpret_cast<char*>(out.data()), length, nullptr, &usedDefault);
    SecureZeroMemory(wide.data(), wide.size() * sizeof(wchar_t));
    written = static_cast<size_t>(length);
    return Cp936Status::Ok;
}

// An unavailable code page gives an empty string, the same as empty input.
std::string CodePage936ToUtf8(std::span<const uint8_t> bytes) {
    std::string out;
    if (!IsValidCodePage(kCodePage936)) {
        return out;
    }
    // One character at a time, so that a bad byte costs only itself, as the C library's
    // converter does it on Linux.
    size_t i = 0;
    while (i < bytes.size()) {
        const uint8_t lead = bytes[i];
        // Bytes below 0x80 are ASCII and are copied without calling the converter.
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        // Only 0x81 to 0xFE lead a two-byte character; 0x80 and 0xFF are tried as one byte.
        const int width = lead >= 0x81 && lead <= 0xFE ? 2 : 1;
        wchar_t wide[2] = {};
        int count = 0;
        // A lead byte at the very end leaves `count` at 0, which falls through to the replacement.
        if (i + static_cast<size_t>(width) <= bytes.size()) {
            count = MultiByteToWideChar(kCodePage936, MB_ERR_INVALID_CHARS,
                                        reinterpret_cast<const char*>(bytes.data() + i), width,
                                        wide, 2);
        }
        // The result is taken only when it is one UTF-16 unit other than U+FFFD. Anything else
        // appends one replacement and moves on by a single byte, so the next byte gets its own
        // try. For example, 0x41 0x81 gives "A" and then U+FFFD.
        if (count == 1 && wide[0] != 0xFFFD) {
            AppendUtf8(out, wide, 1);
            i += static_cast<size_t>(width);
        } else {
            out += kReplacement;
            ++i;
        }
    }
    return out;
}

}  // namespace quorvan::platform
