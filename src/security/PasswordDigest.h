// SPDX-License-Identifier: GPL-3.0-or-later
// Password digests and tags: the only forms in which a security-area password travels.
//
// The front ends turn a typed password into its 16-byte MD5 digest (MakePasswordDigest) and hand
// only that, in a zero-filled 17-byte buffer, to the library. The library reads that buffer as a
// zero-terminated byte string (the digest string: the digest's bytes before its first zero byte)
// and derives from it the 14-byte password tag that the key stores in tag mode. MD5 is RFC 1321's,
// computed by libcrypto.
//
// Nothing here logs, keeps or copies a password beyond the caller's buffers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quorvan {

// A password as it reaches the library: its 16-byte MD5 digest in a zero-filled 17-byte buffer.
using PasswordDigest = std::array<uint8_t, 17>;

}  // namespace quorvan

namespace quorvan::security {

inline constexpr size_t kMd5Size = 16;
// The stored tag is the MD5 cut to its first 14 bytes: what the password record has room for.
inline constexpr size_t kPasswordTagSize = 14;
// The edit controls take at most 64 bytes of password text (a 65-byte buffer with terminator).
inline constexpr size_t kMaxPasswordLength = 64;

using Md5Value = std::array<uint8_t, kMd5Size>;
using PasswordTag = std::array<uint8_t, kPasswordTagSize>;

// MD5 (RFC 1321) of the bytes. An empty span is the empty message.
Md5Value Md5(std::span<const uint8_t> data);

// The digest of a password text (its code page 936 bytes, no terminator) in a zero-filled 17-byte
// buffer: bytes 0..15 the MD5, byte 16 zero. Texts longer than kMaxPasswordLength are hashed
// over their first kMaxPasswordLength bytes, as the edit controls cut them.
PasswordDigest MakePasswordDigest(std::span<const uint8_t> text);
PasswordDigest MakePasswordDigest(std::string_view text);

// Length of the digest string held in a buffer: the bytes before its first zero byte, at most the
// buffer's size (a buffer without a zero byte is read to its end, never past it).
size_t DigestStringLength(std::span<const uint8_t> buffer);

// The password tag of the digest string held in `buffer`: the first 14 bytes of MD5 over the
// digest string (over its own length, not over 16 bytes).
PasswordTag MakePasswordTag(std::span<const uint8_t> buffer);
// Writes the tag into the caller's buffer; returns 0 (and writes nothing) when the output is
// shorter than 14 bytes, else 1.
int32_t MakePasswordTag(std::span<const uint8_t> buffer, std::span<uint8_t> tagOut);

// 1 when the tag of the digest string in `buffer` equals the first 14 bytes of `stored`, else 0
// (also 0 when `stored` holds fewer than 14 bytes).
int32_t MatchPasswordTag(std::span<const uint8_t> buffer, std::span<const uint8_t> stored);

}  // namespace quorvan::security
