// SPDX-License-Identifier: GPL-3.0-or-later
// Digest.h through libcrypto's EVP interface.
#include <openssl/evp.h>

#include <cstdlib>

#include "platform/Digest.h"

namespace quorvan::platform {

struct Digest::State {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context{EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free};
};

Digest::Digest(DigestKind kind) : m_state(std::make_unique<State>()) {
    const EVP_MD* type = kind == DigestKind::Md5 ? EVP_md5() : EVP_sha256();
    // Both are always in libcrypto's default provider; without them the library is broken, and
    // a wrong digest would silently lock users out, so stop instead.
    if (!m_state->context || EVP_DigestInit_ex(m_state->context.get(), type, nullptr) != 1) {
        std::abort();
    }
}

Digest::~Digest() = default;

void Digest::Update(std::span<const uint8_t> data) {
    if (!data.empty() && EVP_DigestUpdate(m_state->context.get(), data.data(), data.size()) != 1) {
        std::abort();
    }
}

std::vector<uint8_t> Digest::Finish() {
    std::vector<uint8_t> value(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(m_state->context.get(), value.data(), &length) != 1) {
        std::abort();
    }
    value.resize(length);
    return value;
}

}  // namespace quorvan::platform
