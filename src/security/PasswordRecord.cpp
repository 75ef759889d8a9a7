// SPDX-License-Identifier: GPL-3.0-or-later
#include "security/PasswordRecord.h"

#include <algorithm>

#include "security/PasswordDigest.h"
#include "security/SecureWipe.h"

namespace quorvan::security {

PasswordDigest LogoutValue() {
    PasswordDigest value{};
    std::fill_n(value.begin(), kMd5Size, uint8_t{0xFF});
    return value;
}

bool IsPasswordSet(std::span<const uint8_t, kWproSize> wpro) {
    return wpro[kSetFlagOffset] != 0;
}

bool IsTagMode(std::span<const uint8_t, kWproSize> wpro) {
    return (wpro[kModeByteOffset] & kTagModeBits) != 0;
}

void FillPasswordRecord(std::span<uint8_t, kWproSize> wpro, const PasswordDigest& digest,
                        std::string_view hint) {
    const size_t length = DigestStringLength(digest);
    wpro[kSetFlagOffset] = 1;
    wpro[kLengthOffset] = static_cast<uint8_t>(length);
    if (!IsTagMode(wpro)) {
        wpro[kModeByteOffset] |= kTagModeBits;
    }
    PasswordTag tag = MakePasswordTag(digest);
    std::copy(tag.begin(), tag.end(), wpro.begin() + kStoredOffset);
    SecureWipe(tag);

    // The hint is a zero-terminated text for the library: its bytes up to the first zero count.
    const auto end = std::find(hint.begin(), hint.end(), '\0');
    const size_t hintLength = std::min(static_cast<size_t>(end - hint.begin()), kHintSize);
    std::fill_n(wpro.begin() + kHintOffset, kHintSize, uint8_t{0});
    std::copy_n(hint.begin(), hintLength, wpro.begin() + kHintOffset);
}

bool RecordAccepts(std::span<const uint8_t, kWproSize> wpro, const PasswordDigest& digest) {
    if (!IsPasswordSet(wpro)) {
        return true;
    }
    const size_t length = DigestStringLength(digest);
    if (wpro[kLengthOffset] != static_cast<uint8_t>(length)) {
        return false;
    }
    const auto stored = wpro.subspan(kStoredOffset, kStoredSize);
    if (IsTagMode(wpro)) {
        return MatchPasswordTag(digest, stored) == 1;
    }
    // Plain mode: the stored bytes are the digest string's first 14 bytes.
    const size_t compared = std::min(length, kStoredSize);
    return std::equal(digest.begin(), digest.begin() + static_cast<ptrdiff_t>(compared),
                      stored.begin());
}

}  // namespace quorvan::security
