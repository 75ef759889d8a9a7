// SPDX-License-Identifier: GPL-3.0-or-later
#include "security/PasswordRecord.h"

#include <algorithm>

#include "security/PasswordDigest.h"
#include "security/SecureWipe.h"

namespace quorvan::security {

// Bytes 0..15 are set to 0xFF and byte 16 stays zero from the value-initialisation, so the digest
// string of this value is 16 bytes long: DigestStringLength stops at index 16.
PasswordDigest LogoutValue() {
    PasswordDigest value{};
    std::fill_n(value.begin(), kMd5Size, uint8_t{0xFF});
    return value;
}

// Only the two byte arrays are wiped; the set flag, length and mode byte are left as they are.
PasswordRecordFields::~PasswordRecordFields() {
    SecureWipe(stored);
    SecureWipe(hint);
}

// Reads each field from its fixed offset (stored password 66..79, hint 80..95, mode byte 496). The
// result wipes itself when it goes out of scope, so callers may decode freely.
PasswordRecordFields DecodePasswordRecord(std::span<const uint8_t, kWproSize> wpro) {
    PasswordRecordFields record;
    record.setFlag = wpro[kSetFlagOffset];
    record.length = wpro[kLengthOffset];
    std::copy_n(wpro.begin() + kStoredOffset, kStoredSize, record.stored.begin());
    std::copy_n(wpro.begin() + kHintOffset, kHintSize, record.hint.begin());
    record.modeByte = wpro[kModeByteOffset];
    return record;
}

// Writes the same offsets DecodePasswordRecord reads, so decoding an image just encoded gives back
// an equal record. Bytes 0..63, 96..495 and 497..511 are not touched.
void EncodePasswordRecord(const PasswordRecordFields& record, std::span<uint8_t, kWproSize> wpro) {
    wpro[kSetFlagOffset] = record.setFlag;
    wpro[kLengthOffset] = record.length;
    std::copy(record.stored.begin(), record.stored.end(), wpro.begin() + kStoredOffset);
    std::copy(record.hint.begin(), record.hint.end(), wpro.begin() + kHintOffset);
    wpro[kModeByteOffset] = record.modeByte;
}

bool IsPasswordSet(std::span<const uint8_t, kWproSize> wpro) {
    return DecodePasswordRecord(wpro).setFlag != 0;
}

bool IsTagMode(std::span<const uint8_t, kWproSize> wpro) {
    return (DecodePasswordRecord(wpro).modeByte & kTagModeBits) != 0;
}

// Starts from the decoded record so that the mode byte's other bits and everything outside the
// record survive the rewrite.
void FillPasswordRecord(std::span<uint8_t, kWproSize> wpro, const PasswordDigest& digest,
                        std::string_view hint) {
    PasswordRecordFields record = DecodePasswordRecord(wpro);
    record.setFlag = 1;
    // A buffer of 17 bytes gives a length of at most 17, so the cast keeps it. For example, an MD5
    // whose byte 5 is zero gives 5, and the logout value gives 16.
    record.length = static_cast<uint8_t>(DigestStringLength(digest));
    // Both bits are set only when neither was. A byte that already holds one of them, such as
    // 0x01, is kept as it is and still counts as tag mode.
    if ((record.modeByte & kTagModeBits) == 0) {
        record.modeByte |= kTagModeBits;
    }
    // The tag is computed over the digest string's own length. The local copy is wiped once its
    // bytes are in the record.
    PasswordTag tag = MakePasswordTag(digest);
    std::copy(tag.begin(), tag.end(), record.stored.begin());
    SecureWipe(tag);

    // The hint is a zero-terminated text for the library: its bytes up to the first zero count.
    const auto end = std::find(hint.begin(), hint.end(), '\0');
    // Examples: a 20-byte hint keeps its first 16 bytes with no terminator, and "ab\0cd" keeps 2
    // bytes.
    const size_t hintLength = std::min(static_cast<size_t>(end - hint.begin()), kHintSize);
    // Clears the hint decoded from the image, so a shorter new hint does not keep the old hint's
    // trailing bytes.
    record.hint.fill(0);
    std::copy_n(hint.begin(), hintLength, record.hint.begin());
    EncodePasswordRecord(record, wpro);
}

bool RecordAccepts(std::span<const uint8_t, kWproSize> wpro, const PasswordDigest& digest) {
    const PasswordRecordFields record = DecodePasswordRecord(wpro);
    // With no password set, any digest is accepted, including the logout value.
    if (record.setFlag == 0) {
        return true;
    }
    const size_t length = DigestStringLength(digest);
    // The length is checked first in both modes, so a digest string of a different length is
    // refused without comparing any bytes.
    if (record.length != static_cast<uint8_t>(length)) {
        return false;
    }
    if ((record.modeByte & kTagModeBits) != 0) {
        // The tag is recomputed from the digest string and compared with the 14 stored bytes.
        return MatchPasswordTag(digest, record.stored) == 1;
    }
    // Plain mode: the stored bytes are the digest string's first 14 bytes.
    const size_t compared = std::min(length, kStoredSize);
    // Compares min(length, 14) bytes. A 16-byte digest string is checked over 14 bytes and a
    // 3-byte one over 3. With length 0 nothing is compared and the result is true.
    return std::equal(digest.begin(), digest.begin() + static_cast<ptrdiff_t>(compared),
                      record.stored.begin());
}

}  // namespace quorvan::security
