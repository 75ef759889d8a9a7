// SPDX-License-Identifier: GPL-3.0-or-later
// MD5 against the RFC 1321 test suite, and the digest rules: digest strings cut at the first zero
// byte, tags over the digest string's own length, the 64-byte password limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "security/PasswordDigest.h"

namespace quorvan::security {
namespace {

template <size_t N>
std::string Hex(const std::array<uint8_t, N>& bytes, size_t count = N) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

std::span<const uint8_t> Bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(Md5, MatchesTheRfc1321TestSuite) {
    const struct {
        const char* message;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Hex(Md5(Bytes(c.message))), c.digest) << '"' << c.message << '"';
    }
}

TEST(PasswordDigest, IsTheMd5OfTheTextInAZeroFilledSeventeenByteBuffer) {
    const PasswordDigest empty = MakePasswordDigest(std::string_view{});
    EXPECT_EQ(Hex(empty, 16), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(empty[16], 0);
    // MD5 of the empty message is d4 1d 8c d9 8f 00 ...: its byte 5 is zero, so the empty
    // password's digest string is 5 bytes long, and its tag covers those 5 bytes only.
    EXPECT_EQ(DigestStringLength(empty), 5u);
    EXPECT_EQ(MakePasswordTag(empty), MakePasswordTag(std::span<const uint8_t>(empty).first(5)));

    const PasswordDigest abc = MakePasswordDigest(std::string_view("abc"));
    EXPECT_EQ(Hex(abc, 16), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(abc[16], 0);
}

TEST(PasswordDigest, HashesSixtyFourBytesWholeAndCutsAnythingLonger) {
    const std::string sixtyFour(64, 'x');
    const std::string sixtyFive = sixtyFour + "y";
    EXPECT_EQ(Hex(MakePasswordDigest(sixtyFour), 16), Hex(Md5(Bytes(sixtyFour))));
    EXPECT_EQ(MakePasswordDigest(sixtyFive), MakePasswordDigest(sixtyFour));
    // Double-byte code page 936 characters are hashed as their bytes: 32 of them fill the limit.
    std::string gbk;
    for (int i = 0; i < 33; ++i) {
        gbk += "\xC3\xDC";  // one GBK character, two bytes
    }
    EXPECT_EQ(MakePasswordDigest(gbk), MakePasswordDigest(std::string_view(gbk).substr(0, 64)));
}

TEST(PasswordTag, CoversTheDigestStringUpToItsFirstZeroByte) {
    PasswordDigest digest{};
    for (size_t i = 0; i < 16; ++i) {
        digest[i] = static_cast<uint8_t>(0xA0 + i);
    }
    for (size_t k = 0; k < 16; ++k) {
        PasswordDigest cut = digest;
        cut[k] = 0;
        cut[15] = (k == 15) ? 0 : 0x77;  // bytes after the first zero must not count
        EXPECT_EQ(DigestStringLength(cut), k);
        const Md5Value expected = Md5(std::span<const uint8_t>(digest).first(k));
        const PasswordTag tag = MakePasswordTag(cut);
        EXPECT_TRUE(std::equal(tag.begin(), tag.end(), expected.begin())) << "k=" << k;
        // Two digests that agree up to and including their first zero byte are one password.
        PasswordDigest other = cut;
        if (k < 15) {
            other[15] = 0x11;
        }
        EXPECT_EQ(MakePasswordTag(other), tag) << "k=" << k;
    }
}

TEST(PasswordTag, OfAnEmptyDigestStringIsTheEmptyMessagesMd5Cut) {
    PasswordDigest zero{};
    zero[1] = 0x55;  // after the first zero: ignored
    EXPECT_EQ(Hex(MakePasswordTag(zero)), "d41d8cd98f00b204e9800998ecf8");
}

TEST(PasswordTag, WritesOnlyIntoABufferLargeEnough) {
    const PasswordDigest digest = MakePasswordDigest(std::string_view("1234"));
    std::array<uint8_t, 13> small{};
    EXPECT_EQ(MakePasswordTag(digest, small), 0);
    EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](uint8_t b) { return b == 0; }));
    std::array<uint8_t, 16> large{};
    large.fill(0xEE);
    EXPECT_EQ(MakePasswordTag(digest, large), 1);
    const PasswordTag tag = MakePasswordTag(digest);
    EXPECT_TRUE(std::equal(tag.begin(), tag.end(), large.begin()));
    EXPECT_EQ(large[14], 0xEE);
    EXPECT_EQ(large[15], 0xEE);
}

TEST(PasswordTag, MatchesOnlyTheSameFourteenBytes) {
    const PasswordDigest digest = MakePasswordDigest(std::string_view("secret"));
    const PasswordTag tag = MakePasswordTag(digest);
    EXPECT_EQ(MatchPasswordTag(digest, tag), 1);
    for (size_t i : {size_t{0}, size_t{7}, size_t{13}}) {
        PasswordTag wrong = tag;
        wrong[i] ^= 0x01;
        EXPECT_EQ(MatchPasswordTag(digest, wrong), 0) << "byte " << i;
    }
    EXPECT_EQ(MatchPasswordTag(MakePasswordDigest(std::string_view("Secret")), tag), 0);
    EXPECT_EQ(MatchPasswordTag(digest, std::span<const uint8_t>(tag).first(13)), 0);
    // The logout value: sixteen 0xFF bytes are a digest string of 16 bytes like any other.
    PasswordDigest logout{};
    std::fill_n(logout.begin(), 16, uint8_t{0xFF});
    EXPECT_EQ(DigestStringLength(logout), 16u);
    EXPECT_EQ(MatchPasswordTag(logout, tag), 0);
}

}  // namespace
}  // namespace quorvan::security
