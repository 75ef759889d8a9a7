// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/FileDigest.h"

#include <cstdio>
#include <fstream>
#include <span>
#include <vector>

#include "platform/Digest.h"

namespace quorvan::app {

std::optional<std::string> Sha256OfFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    platform::Digest digest(platform::DigestKind::Sha256);
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        digest.Update(std::span(reinterpret_cast<const uint8_t*>(buffer.data()),
                                static_cast<size_t>(in.gcount())));
    }
    if (in.bad()) {
        return std::nullopt;
    }
    std::string hex;
    char pair[3];
    for (const uint8_t byte : digest.Finish()) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        hex += pair;
    }
    return hex;
}

}  // namespace quorvan::app
