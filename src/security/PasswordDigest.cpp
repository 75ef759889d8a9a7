// SPDX-License-Identifier: GPL-3.0-or-later
// MD5 through libcrypto's EVP interface and the digest rules built on it.
#include "security/PasswordDigest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace quorvan::security {

namespace {

struct EvpContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

Md5Value Md5(std::span<const uint8_t> data) {
    Md5Value value{};
    std::unique_ptr<EVP_MD_CTX, EvpContextDeleter> context(EVP_MD_CTX_new());
    unsigned int length = 0;
    // MD5 is always present in libcrypto's default provider; a failure here means the library
    // itself is broken, and a wrong digest would silently lock users out, so stop instead.
    bool ok = context && EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) == 1;
    // The update step is skipped for the empty message; the finish step is not.
    if (ok && !data.empty()) {
        ok = EVP_DigestUpdate(context.get(), data.data(), data.size()) == 1;
    }
    ok = ok && EVP_DigestFinal_ex(context.get(), value.data(), &length) == 1 &&
         length == value.size();
    if (!ok) {
        std::abort();
    }
    return value;
}

PasswordDigest MakePasswordDigest(std::span<const uint8_t> text) {
    PasswordDigest digest{};
    const Md5Value value = Md5(text.first(std::min(text.size(), kMaxPasswordLength)));
    std::copy(value.begin(), value.end(), digest.begin());
    return digest;
}

PasswordDigest MakePasswordDigest(std::string_view text) {
    return MakePasswordDigest(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

size_t DigestStringLength(std::span<const uint8_t> buffer) {
    return static_cast<size_t>(std::find(buffer.begin(), buffer.end(), uint8_t{0}) -
                               buffer.begin());
}

PasswordTag MakePasswordTag(std::span<const uint8_t> buffer) {
    Md5Value value = Md5(buffer.first(DigestStringLength(buffer)));
    PasswordTag tag{};
    std::copy_n(value.begin(), tag.size(), tag.begin());
    OPENSSL_cleanse(value.data(), value.size());
    return tag;
}

int32_t MakePasswordTag(std::span<const uint8_t> buffer, std::span<uint8_t> tagOut) {
    if (tagOut.size() < kPasswordTagSize) {
        return 0;
    }
    PasswordTag tag = MakePasswordTag(buffer);
    std::copy(tag.begin(), tag.end(), tagOut.begin());
    OPENSSL_cleanse(tag.data(), tag.size());
    return 1;
}

int32_t MatchPasswordTag(std::span<const uint8_t> buffer, std::span<const uint8_t> stored) {
    if (stored.size() < kPasswordTagSize) {
        return 0;
    }
    PasswordTag tag = MakePasswordTag(buffer);
    // Compared in full, without an early exit, so the time taken does not tell how many leading
    // bytes matched.
    const bool equal = CRYPTO_memcmp(tag.data(), stored.data(), kPasswordTagSize) == 0;
    OPENSSL_cleanse(tag.data(), tag.size());
    return equal ? 1 : 0;
}

}  // namespace quorvan::security
