// SPDX-License-Identifier: GPL-3.0-or-later
#include "security/Cp936.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/CodePage936.h"
#include "security/SecureWipe.h"

namespace quorvan::security {
namespace {

// Well-formed UTF-8 (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF) and no
// NUL, which no edit control can hold and which would end the text early for the library.
bool IsWellFormedUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<uint8_t>(text[i]);
        if (b0 == 0) {
            return false;
        }
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        // Lead byte: how many continuation bytes follow, the smallest code point that needs
        // them (anything below is an overlong form) and the lead byte's payload bits.
        struct Lead {
            uint8_t mask, value;
            size_t extra;
            uint32_t minimum;
        };
        static constexpr Lead kLeads[] = {
            {0xE0, 0xC0, 1, 0x80}, {0xF0, 0xE0, 2, 0x800}, {0xF8, 0xF0, 3, 0x10000}};
        const Lead* lead = nullptr;
        for (const Lead& l : kLeads) {
            if ((b0 & l.mask) == l.value) {
                lead = &l;
            }
        }
        if (lead == nullptr) {
            return false;
        }
        const size_t extra = lead->extra;
        const uint32_t minimum = lead->minimum;
        uint32_t code = b0 & static_cast<uint8_t>(~lead->mask);
        if (i + extra >= text.size()) {
            return false;
        }
        for (size_t k = 1; k <= extra; ++k) {
            const auto b = static_cast<uint8_t>(text[i + k]);
            if ((b & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (b & 0x3F);
        }
        if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

}  // namespace

Cp936Result Utf8ToCp936(std::string_view utf8, std::span<uint8_t> out) {
    SecureWipe(out.data(), out.size());
    if (!IsWellFormedUtf8(utf8)) {
        return {Cp936Error::InvalidUtf8, 0};
    }
    size_t written = 0;
    Cp936Error error = Cp936Error::None;
    switch (platform::Utf8ToCodePage936(utf8, out, written)) {
        case platform::Cp936Status::Ok:
            return {Cp936Error::None, written};
        case platform::Cp936Status::NotEncodable:
            error = Cp936Error::NotEncodable;
            break;
        case platform::Cp936Status::TooLong:
            error = Cp936Error::TooLong;
            break;
        case platform::Cp936Status::Unavailable:
            error = Cp936Error::Unavailable;
            break;
    }
    SecureWipe(out.data(), out.size());
    return {error, 0};
}

std::string Cp936ToUtf8(std::span<const uint8_t> bytes) {
    const auto* zero = static_cast<const uint8_t*>(std::memchr(bytes.data(), 0, bytes.size()));
    const size_t length = zero != nullptr ? static_cast<size_t>(zero - bytes.data()) : bytes.size();
    return platform::CodePage936ToUtf8(bytes.first(length));
}

std::string_view Cp936ErrorText(Cp936Error error) {
    switch (error) {
        case Cp936Error::None:
            return "no error";
        case Cp936Error::InvalidUtf8:
            return "the text is not valid UTF-8";
        case Cp936Error::NotEncodable:
            return "the text holds a character outside code page 936 (GBK)";
        case Cp936Error::TooLong:
            return "the text is too long";
        case Cp936Error::Unavailable:
            return "the system has no code page 936 converter";
    }
    return "unknown error";
}

}  // namespace quorvan::security
