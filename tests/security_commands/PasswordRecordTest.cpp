// SPDX-License-Identifier: GPL-3.0-or-later
// The password record's encoder and decoder: its fields survive a round trip and take only WPRO
// bytes 64..95 and 496, and a record laid out by hand decodes field by field.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "security/PasswordDigest.h"
#include "security/PasswordRecord.h"

namespace quorvan::security {
namespace {

using Wpro = std::array<uint8_t, kWproSize>;

TEST(PasswordRecordLayout, RoundTripsAndWritesOnlyItsBytes) {
    PasswordRecordFields record;
    record.setFlag = 1;
    record.length = 16;
    for (size_t i = 0; i < kStoredSize; ++i) {
        record.stored[i] = static_cast<uint8_t>(0x10 + i);
    }
    for (size_t i = 0; i < kHintSize; ++i) {
        record.hint[i] = static_cast<uint8_t>('a' + i);
    }
    record.modeByte = 0x83;
    Wpro wpro{};
    wpro.fill(0xCC);
    EncodePasswordRecord(record, wpro);
    EXPECT_EQ(DecodePasswordRecord(wpro), record);
    for (size_t i = 0; i < wpro.size(); ++i) {
        const bool inRecord = (i >= 64 && i < 96) || i == 496;
        if (!inRecord) {
            ASSERT_EQ(wpro[i], 0xCC) << "byte " << i;
        }
    }
}

TEST(PasswordRecordLayout, DecodesARecordLaidOutByHand) {
    Wpro wpro{};
    wpro[64] = 1;
    wpro[65] = 5;
    wpro[66] = 0xAB;
    wpro[79] = 0xCD;
    wpro[80] = 'h';
    wpro[81] = 'i';
    wpro[95] = '!';
    wpro[496] = 0x02;
    const PasswordRecordFields record = DecodePasswordRecord(wpro);
    EXPECT_EQ(record.setFlag, 1);
    EXPECT_EQ(record.length, 5);
    EXPECT_EQ(record.stored.front(), 0xAB);
    EXPECT_EQ(record.stored.back(), 0xCD);
    EXPECT_EQ(record.hint[0], 'h');
    EXPECT_EQ(record.hint[1], 'i');
    EXPECT_EQ(record.hint[15], '!');
    EXPECT_EQ(record.modeByte, 0x02);
    EXPECT_TRUE(IsPasswordSet(wpro));
    EXPECT_TRUE(IsTagMode(wpro));  // bit 1 alone is tag mode
}

// Filling a record keeps a mode byte that already selects tag mode as it is, and sets both mode
// bits in one that does not.
TEST(PasswordRecordLayout, FillKeepsATagModeByteAndSetsAPlainOne) {
    const PasswordDigest digest = MakePasswordDigest(std::string_view("pw"));
    for (const auto& [before, after] : std::vector<std::pair<uint8_t, uint8_t>>{
             {0x00, 0x03}, {0x80, 0x83}, {0x01, 0x01}, {0x02, 0x02}}) {
        SCOPED_TRACE(int{before});
        Wpro wpro{};
        wpro[496] = before;
        FillPasswordRecord(wpro, digest, "hint");
        EXPECT_EQ(wpro[496], after);
        EXPECT_TRUE(RecordAccepts(wpro, digest));
    }
}

}  // namespace
}  // namespace quorvan::security
