// SPDX-License-Identifier: GPL-3.0-or-later
// Code page 936 conversion of passwords and hints, and the digest over those bytes: a key set up
// on Windows with a Chinese password must open with the same password typed here in UTF-8.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "platform/CodePage936.h"
#include "security/Cp936.h"
#include "security/PasswordDigest.h"

namespace quorvan::security {
namespace {

std::string Hex(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

struct Conversion {
    const char* name;
    std::string utf8;
    size_t limit;
    Cp936Error error;
    std::string expectedHex;
};

class Utf8ToCp936Test : public ::testing::TestWithParam<Conversion> {};

TEST_P(Utf8ToCp936Test, ConvertsOrRefuses) {
    const Conversion& c = GetParam();
    std::array<uint8_t, 80> out;
    out.fill(0xAA);
    const Cp936Result result = Utf8ToCp936(c.utf8, std::span(out).first(c.limit));
    EXPECT_EQ(result.error, c.error) << Cp936ErrorText(result.error);
    EXPECT_EQ(Hex(std::span(out).first(result.length)), c.expectedHex);
    if (c.error != Cp936Error::None) {
        // A refused text leaves nothing of itself in the output.
        for (size_t i = 0; i < c.limit; ++i) {
            EXPECT_EQ(out[i], 0) << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8ToCp936Test,
    ::testing::Values(
        Conversion{"Ascii", "secret", 64, Cp936Error::None, "736563726574"},
        Conversion{"Chinese", "密码", 64, Cp936Error::None, "c3dcc2eb"},
        Conversion{"EuroIsMicrosoftByte80", "\xE2\x82\xAC", 64, Cp936Error::None, "80"},
        Conversion{"Empty", "", 64, Cp936Error::None, ""},
        // 32 double-byte characters fill the 64-byte limit exactly; a 33rd does not fit.
        Conversion{"ThirtyTwoChineseFit",
                   [] {
                       std::string s;
                       for (int i = 0; i < 32; ++i)
                           s += "码";
                       return s;
                   }(),
                   64, Cp936Error::None,
                   [] {
                       std::string s;
                       for (int i = 0; i < 32; ++i)
                           s += "c2eb";
                       return s;
                   }()},
        Conversion{"ThirtyThreeChineseTooLong",
                   [] {
                       std::string s;
                       for (int i = 0; i < 33; ++i)
                           s += "码";
                       return s;
                   }(),
                   64, Cp936Error::TooLong, ""},
        Conversion{"SeventeenByteHintTooLong", "0123456789abcdefg", 16, Cp936Error::TooLong, ""},
        Conversion{"SixteenByteHintFits", "0123456789abcdef", 16, Cp936Error::None,
                   "30313233343536373839616263646566"},
        Conversion{"EmojiOutsideGbk", "ab\xF0\x9F\x98\x80", 64, Cp936Error::NotEncodable, ""},
        Conversion{"CyrillicIsInGbk", "\xD0\x96", 64, Cp936Error::None, "a7a8"},
        Conversion{"ArabicOutsideGbk", "\xD8\xB3", 64, Cp936Error::NotEncodable, ""},
        Conversion{"BrokenUtf8", "ab\xC3", 64, Cp936Error::InvalidUtf8, ""},
        Conversion{"OverlongUtf8", "\xC0\xAF", 64, Cp936Error::InvalidUtf8, ""},
        Conversion{"SurrogateUtf8", "\xED\xA0\x80", 64, Cp936Error::InvalidUtf8, ""},
        Conversion{"EmbeddedNul", std::string("a\0b", 3), 64, Cp936Error::InvalidUtf8, ""},
        // Characters whose code page 936 bytes differ between older GB tables and Microsoft's:
        // Linux and Windows must give Microsoft's.
        Conversion{"EmDash", "\xE2\x80\x94", 64, Cp936Error::None, "a1aa"},
        Conversion{"MiddleDot", "\xC2\xB7", 64, Cp936Error::None, "a1a4"},
        Conversion{"IdeographicZero", "\xE3\x80\x87", 64, Cp936Error::None, "a996"},
        Conversion{"GbkExtensionIdeograph", "\xE4\xB8\x82", 64, Cp936Error::None, "8140"},
        // No look-alike stands in for a character the code page lacks (Windows' best fit).
        Conversion{"YenSignHasNoBytes", "\xC2\xA5", 64, Cp936Error::NotEncodable, ""}),
    [](const auto& info) { return info.param.name; });

// An output without a buffer (an empty vector's) is no room, not a crash: an empty text fits, any
// other is too long.
TEST(Cp936SystemConverterTest, AnOutputWithoutABufferHoldsOnlyTheEmptyText) {
    size_t written = 1;
    EXPECT_EQ(platform::Utf8ToCodePage936("", std::span<uint8_t>{}, written),
              platform::Cp936Status::Ok);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(platform::Utf8ToCodePage936("码", std::span<uint8_t>{}, written),
              platform::Cp936Status::TooLong);
    EXPECT_EQ(written, 0u);
}

TEST(Cp936ToUtf8Test, ConvertsUpToTheFirstZeroByte) {
    const std::array<uint8_t, 8> bytes{0xC3, 0xDC, 0xC2, 0xEB, 0x00, 'x', 'y', 'z'};
    EXPECT_EQ(Cp936ToUtf8(bytes), "密码");
}

TEST(Cp936ToUtf8Test, ShowsAHalfCharacterAtTheEndAsReplacement) {
    // A 16-byte hint field ending in the lead byte of a double-byte character.
    std::array<uint8_t, 16> bytes{};
    for (size_t i = 0; i < 15; ++i) {
        bytes[i] = 'a';
    }
    bytes[15] = 0xC3;
    EXPECT_EQ(Cp936ToUtf8(bytes), std::string(15, 'a') + "\xEF\xBF\xBD");
}

TEST(Cp936ToUtf8Test, ReplacesEachByteThatStartsNoCharacter) {
    const struct {
        std::vector<uint8_t> bytes;
        std::string utf8;
    } cases[] = {
        {{0x80}, "\xE2\x82\xAC"},  // the euro sign, Microsoft's byte
        {{0xFF, 'a'},
         "\xEF\xBF\xBD"
         "a"},  // never a lead byte
        {{0x81, 0x20, 'b'},
         "\xEF\xBF\xBD"
         " b"},                                              // a lead byte before a space
        {{0xA1, 0xAA, 0xA1, 0xA4}, "\xE2\x80\x94\xC2\xB7"},  // em dash, middle dot
        {{0x81, 0x40, 0xA9, 0x96}, "\xE4\xB8\x82\xE3\x80\x87"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Cp936ToUtf8(c.bytes), c.utf8) << Hex(c.bytes);
    }
}

TEST(Cp936DigestTest, ChinesePasswordIsHashedOverItsCodePage936Bytes) {
    // The digest a Windows user interface makes of "密码": MD5 of C3 DC C2 EB.
    std::array<uint8_t, 64> bytes{};
    const Cp936Result converted = Utf8ToCp936("密码", bytes);
    ASSERT_EQ(converted.error, Cp936Error::None);
    const PasswordDigest digest = MakePasswordDigest(std::span(bytes).first(converted.length));
    EXPECT_EQ(Hex(std::span(digest).first(16)), "d2293e30f0c964c5f6242486aa8a483c");
    EXPECT_EQ(digest[16], 0);
}

}  // namespace
}  // namespace quorvan::security
