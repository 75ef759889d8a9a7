// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/FileDigest.h"

#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <span>
#include <vector>

namespace quorvan::app {

// Each chunk read is hashed for exactly its `gcount()` bytes, so the short last chunk at the end
// of the file counts too. The OpenSSL context is freed by the `unique_ptr` on every return.
std::optional<std::string> Sha256OfFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                          &EVP_MD_CTX_free);
    if (!in || !context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        return std::nullopt;
    }
    std::vector<char> buffer(1 << 20);
    // The loop stops after the first short read, because reaching the end of the file sets failbit
    // as well as eofbit.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(in.gcount()));
    }
    // Only badbit marks a read error; eof and fail after the final short read are the normal end
    // of the file.
    if (in.bad()) {
        return std::nullopt;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    std::string hex;
    char pair[3];
    // Each digest byte becomes two lower-case hex digits, so SHA-256's 32 bytes give a
    // 64-character string.
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

}  // namespace quorvan::app
