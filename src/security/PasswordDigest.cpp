// SPDX-License-Identifier: GPL-3.0-or-later
// MD5 from the system's cryptography (platform/Digest.h) and the digest rules built on it.
#include "security/PasswordDigest.h"

#include <algorithm>

#include "platform/Digest.h"
#include "security/SecureWipe.h"

namespace quorvan::security {

namespace {

// Compares in full, without an early exit, so the time taken does not tell how many leading
// bytes matched.
bool ConstantTimeEqual(const uint8_t* a, const uint8_t* b, size_t length) {
    volatile uint8_t difference = 0;
    for (size_t i = 0; i < length; ++i) {
        difference = static_cast<uint8_t>(difference | (a[i] ^ b[i]));
    }
    return difference == 0;
}

}  // namespace

Md5Value Md5(std::span<const uint8_t> data) {
    std::vector<uint8_t> digest = platform::DigestOf(platform::DigestKind::Md5, data);
    Md5Value value{};
    std::copy_n(digest.begin(), value.size(), value.begin());
    SecureWipe(digest.data(), digest.size());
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
    SecureWipe(value);
    return tag;
}

int32_t MakePasswordTag(std::span<const uint8_t> buffer, std::span<uint8_t> tagOut) {
    if (tagOut.size() < kPasswordTagSize) {
        return 0;
    }
    PasswordTag tag = MakePasswordTag(buffer);
    std::copy(tag.begin(), tag.end(), tagOut.begin());
    SecureWipe(tag);
    return 1;
}

int32_t MatchPasswordTag(std::span<const uint8_t> buffer, std::span<const uint8_t> stored) {
    if (stored.size() < kPasswordTagSize) {
        return 0;
    }
    PasswordTag tag = MakePasswordTag(buffer);
    const bool equal = ConstantTimeEqual(tag.data(), stored.data(), kPasswordTagSize);
    SecureWipe(tag);
    return equal ? 1 : 0;
}

}  // namespace quorvan::security
