// SPDX-License-Identifier: GPL-3.0-or-later
// The password record of a key's WPRO block: its layout with its one encoder and decoder, and the
// two pure steps that the password operations share, writing a record for a digest and hint and
// checking a digest against one. The status query reads its set flag, the repartition seeds it.
// Block I/O and the controller's commands are in PasswordCommands.cpp.
//
// Record (WPRO block offsets): 64 set flag (0 none, 1 set), 65 length of the digest string,
// 66..79 stored password (tag mode: the password tag; plain mode: the digest string's first 14
// bytes), 80..95 hint (raw code page 936 bytes, zero-padded, no terminator at 16 bytes). Byte 496
// selects the mode: tag mode when bit 0 or bit 1 is set.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "security/PasswordDigest.h"

namespace quorvan::security {

inline constexpr size_t kWproSize = 512;
inline constexpr size_t kRecordOffset = 64;
inline constexpr size_t kRecordSize = 32;
inline constexpr size_t kSetFlagOffset = 64;
inline constexpr size_t kLengthOffset = 65;
inline constexpr size_t kStoredOffset = 66;
inline constexpr size_t kStoredSize = 14;
inline constexpr size_t kHintOffset = 80;
inline constexpr size_t kHintSize = 16;
inline constexpr size_t kModeByteOffset = 496;
inline constexpr uint8_t kTagModeBits = 0x03;

// The record's fields as stored, and its mode byte. It holds a tag (or digest bytes) and a hint,
// so it clears itself when it goes out of scope.
struct PasswordRecordFields {
    uint8_t setFlag = 0;  // 0 none, 1 set
    uint8_t length = 0;   // of the digest string
    std::array<uint8_t, kStoredSize> stored{};
    std::array<uint8_t, kHintSize> hint{};
    uint8_t modeByte = 0;  // tag mode when a bit of kTagModeBits is set

    ~PasswordRecordFields();
    bool operator==(const PasswordRecordFields&) const = default;
};

PasswordRecordFields DecodePasswordRecord(std::span<const uint8_t, kWproSize> wpro);
// Writes the record's bytes and the mode byte; the rest of the image keeps what it holds.
void EncodePasswordRecord(const PasswordRecordFields& record, std::span<uint8_t, kWproSize> wpro);

// The logout value: 16 bytes of 0xFF, then the terminating zero.
PasswordDigest LogoutValue();

bool IsPasswordSet(std::span<const uint8_t, kWproSize> wpro);
bool IsTagMode(std::span<const uint8_t, kWproSize> wpro);

// Writes the record for `digest` and `hint` (its bytes up to the first zero, at most 16) into the
// WPRO image: set flag 1, the digest string's length, the tag, the hint. The record is always
// written in tag mode: bits 0 and 1 of byte 496 are set when they were clear, so that no key is
// left holding digest bytes in the clear; the byte's other bits are kept.
void FillPasswordRecord(std::span<uint8_t, kWproSize> wpro, const PasswordDigest& digest,
                        std::string_view hint);

// Whether the record lets `digest` in: always when no password is set; otherwise the stored
// length must equal the digest string's length, and then in tag mode the tag must match and in
// plain mode the digest string must equal the stored bytes over its length, at most 14 bytes.
bool RecordAccepts(std::span<const uint8_t, kWproSize> wpro, const PasswordDigest& digest);

}  // namespace quorvan::security
