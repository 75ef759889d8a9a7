// SPDX-License-Identifier: GPL-3.0-or-later
// CodePage936.h through the C library's iconv, which names Microsoft's code page "CP936".
#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/CodePage936.h"

namespace quorvan::platform {
namespace {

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

}  // namespace

Cp936Status Utf8ToCodePage936(std::string_view utf8, std::span<uint8_t> out, size_t& written) {
    written = 0;
    if (utf8.empty()) {
        return Cp936Status::Ok;  // and iconv asserts on an output without a buffer
    }
    IconvHandle converter = OpenConverter("CP936", "UTF-8");
    if (!converter) {
        return Cp936Status::Unavailable;
    }
    // iconv's input pointer is not const-qualified; it does not write through it.
    char* in = const_cast<char*>(utf8.data());
    size_t inLeft = utf8.size();
    // iconv wants an output pointer even where there is no room: it then reports E2BIG.
    char noRoom = 0;
    char* outPtr = out.empty() ? &noRoom : reinterpret_cast<char*>(out.data());
    size_t outLeft = out.size();
    if (iconv(static_cast<iconv_t>(converter.get()), &in, &inLeft, &outPtr, &outLeft) ==
        static_cast<size_t>(-1)) {
        return errno == E2BIG ? Cp936Status::TooLong : Cp936Status::NotEncodable;
    }
    written = out.size() - outLeft;
    return Cp936Status::Ok;
}

std::string CodePage936ToUtf8(std::span<const uint8_t> bytes) {
    IconvHandle converter = OpenConverter("UTF-8", "CP936");
    if (!converter) {
        return {};
    }
    // One input byte gives at most 3 UTF-8 bytes (the euro sign 0x80, or U+FFFD for a bad byte)
    // and a double-byte character 3, so four times the input always fits.
    std::string buffer(bytes.size() * 4 + 4, '\0');
    char* in = reinterpret_cast<char*>(const_cast<uint8_t*>(bytes.data()));
    size_t inLeft = bytes.size();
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
        // An invalid or incomplete sequence: U+FFFD for its first byte, then on.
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

}  // namespace quorvan::platform
