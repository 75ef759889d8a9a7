// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/Cp936.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <memory>

namespace quorvan::ui {

namespace {

struct IconvCloser {
    void operator()(void* handle) const { iconv_close(static_cast<iconv_t>(handle)); }
};

std::optional<std::string> Convert(const char* to, const char* from, std::string_view input) {
    iconv_t raw = iconv_open(to, from);
    if (raw == reinterpret_cast<iconv_t>(-1)) {
        return std::nullopt;
    }
    std::unique_ptr<void, IconvCloser> handle(raw);
    std::string output;
    std::string source(input);
    char* in = source.data();
    size_t inLeft = source.size();
    std::array<char, 256> chunk{};
    while (inLeft > 0) {
        char* out = chunk.data();
        size_t outLeft = chunk.size();
        const size_t result = iconv(raw, &in, &inLeft, &out, &outLeft);
        output.append(chunk.data(), chunk.size() - outLeft);
        if (result == static_cast<size_t>(-1) && errno != E2BIG) {
            return std::nullopt;  // EILSEQ or EINVAL: not representable or cut short
        }
    }
    // Flush any shift state (none for these encodings, but iconv asks for it).
    char* out = chunk.data();
    size_t outLeft = chunk.size();
    if (iconv(raw, nullptr, nullptr, &out, &outLeft) == static_cast<size_t>(-1)) {
        return std::nullopt;
    }
    output.append(chunk.data(), chunk.size() - outLeft);
    return output;
}

}  // namespace

std::optional<std::string> Utf8ToCp936(std::string_view utf8) {
    return Convert("CP936", "UTF-8", utf8);
}

std::optional<std::string> Cp936ToUtf8(std::string_view cp936) {
    return Convert("UTF-8", "CP936", cp936);
}

}  // namespace quorvan::ui
