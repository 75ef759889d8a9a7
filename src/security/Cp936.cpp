// SPDX-License-Identifier: GPL-3.0-or-later
#include "security/Cp936.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "security/SecureWipe.h"

namespace quorvan::security {
namespace {

// glibc names Microsoft's code page 936 "CP936": GBK plus 0x80 for the euro sign, as Windows has
// it.
constexpr const char* kCodePage936 = "CP936";
constexpr const char* kUtf8 = "UTF-8";

struct IconvCloser {
    void operator()(void* handle) const { iconv_close(static_cast<iconv_t>(handle)); }
};
using IconvHandle = std::unique_ptr<void, IconvCloser>;

IconvHandle OpenConverter(const char* to, const char* from) {
    iconv_t handle = iconv_open(to, from);
    if (handle == reinterpret_cast<iconv_t>(-1)) {
        return nullptr;
    }
    return IconvHandle(handle);
}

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
    IconvHandle converter = OpenConverter(kCodePage936, kUtf8);
    if (!converter) {
        return {Cp936Error::Unavailable, 0};
    }
    // iconv's input pointer is not const-qualified; it does not write through it.
    char* in = const_cast<char*>(utf8.data());
    size_t inLeft = utf8.size();
    char* outPtr = reinterpret_cast<char*>(out.data());
    size_t outLeft = out.size();
    Cp936Error error = Cp936Error::None;
    if (iconv(static_cast<iconv_t>(converter.get()), &in, &inLeft, &outPtr, &outLeft) ==
        static_cast<size_t>(-1)) {
        error = errno == E2BIG ? Cp936Error::TooLong : Cp936Error::NotEncodable;
    }
    if (error != Cp936Error::None) {
        SecureWipe(out.data(), out.size());
        return {error, 0};
    }
    return {Cp936Error::None, out.size() - outLeft};
}

std::string Cp936ToUtf8(std::span<const uint8_t> bytes) {
    const auto* zero = static_cast<const uint8_t*>(std::memchr(bytes.data(), 0, bytes.size()));
    const size_t length = zero != nullptr ? static_cast<size_t>(zero - bytes.data()) : bytes.size();
    IconvHandle converter = OpenConverter(kUtf8, kCodePage936);
    std::string result;
    if (!converter) {
        return result;
    }
    // One input byte gives at most 3 UTF-8 bytes (the euro sign 0x80, or U+FFFD for a bad byte)
    // and a double-byte character 3, so four times the input always fits.
    std::string buffer(length * 4 + 4, '\0');
    char* in = reinterpret_cast<char*>(const_cast<uint8_t*>(bytes.data()));
    size_t inLeft = length;
    char* outPtr = buffer.data();
    size_t outLeft = buffer.size();
    while (inLeft > 0) {
        if (iconv(static_cast<iconv_t>(converter.get()), &in, &inLeft, &outPtr, &outLeft) !=
            static_cast<size_t>(-1)) {
            break;
        }
        if (errno != EILSEQ && errno != EINVAL) {
            break;
        }
        // An invalid or incomplete sequence: show U+FFFD for its first byte and go on.
        static constexpr char kReplacement[] = "\xEF\xBF\xBD";
        std::memcpy(outPtr, kReplacement, 3);
        outPtr += 3;
        outLeft -= 3;
        ++in;
        --inLeft;
    }
    buffer.resize(buffer.size() - outLeft);
    return buffer;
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
            return "the C library has no code page 936 converter";
    }
    return "unknown error";
}

}  // namespace quorvan::security
