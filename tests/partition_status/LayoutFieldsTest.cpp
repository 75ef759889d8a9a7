// SPDX-License-Identifier: GPL-3.0-or-later
// The layout fields' encoders and decoders: every field survives a round trip without touching
// the bytes around it, and the decoders read blocks laid out by hand from the field table.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "partition/LayoutFields.h"

namespace quorvan::partition::fields {
namespace {

using Block = std::vector<uint8_t>;

// Each block is 2048 bytes of one value, so `Changed` can find every byte an encoder writes, but
// only where the written value differs from the filler.
Block Filler(uint8_t value) {
    return Block(2048, value);
}

// The bytes that differ between two blocks.
std::vector<size_t> Changed(const Block& before, const Block& after) {
    // Walks `before.size()` bytes, so both blocks must be the same length.
    std::vector<size_t> offsets;
    for (size_t i = 0; i < before.size(); ++i) {
        if (before[i] != after[i]) {
            offsets.push_back(i);
        }
    }
    return offsets;
}

// Every field gets a distinct non-zero value, so the round trip shows each one lands in its own
// place and none overwrites another.
TEST(LayoutFields, FirstGenerationRoundTripsAndWritesOnlyItsBytes) {
    first::Layout layout;
    layout.lunCount = 2;
    layout.hiddenUnits = 0x0102;
    layout.cdromFlag = 1;
    layout.twoLun = 2;
    // 0x00030004 splits into a low half of 4 and a high half of 3, as the checks after the round
    // trip show.
    layout.SetS2Units(0x00030004);
    layout.rowMark = first::kRowMark;
    layout.s1 = 0x05060708;
    layout.writeProtect = 9;
    Block cid = Filler(0xCC), wpro = Filler(0xCC);
    first::Encode(layout, cid, wpro);
    EXPECT_EQ(first::Decode(cid, wpro), layout);
    EXPECT_EQ(layout.s2UnitsLow, 4);
    EXPECT_EQ(layout.s2UnitsHigh, 3);
    // CID bytes 397, 398..399 and 402 hold the LUN count, the hidden units and the CD-ROM flag;
    // 400 and 401 stay as filler.
    EXPECT_EQ(Changed(Filler(0xCC), cid), (std::vector<size_t>{397, 398, 399, 402}));
    // WPRO: 480 two-LUN, 482..483 and 488..489 the two S2 halves, 499 the row mark, 500..503 S1
    // and 504 write protect; the gaps keep their filler.
    EXPECT_EQ(Changed(Filler(0xCC), wpro),
              (std::vector<size_t>{480, 482, 483, 488, 489, 499, 500, 501, 502, 503, 504}));
}

TEST(LayoutFields, SecondGenerationRoundTripsAndWritesOnlyItsBytes) {
    second::Layout layout;
    // Seven configuration bytes, written to CID 377..383 as the next checks show.
    layout.lunConfig = {0x01, 0x3D, 0x34, 0x31, 0x30, 0x31, 0x30};
    layout.layoutMark = 1;
    layout.hidden = 0x11223344;
    layout.s1 = 0x55667788;
    layout.s2 = 0x99AABBCC;
    Block cid = Filler(0xEE), wpro = Filler(0xEE);
    second::Encode(layout, cid, wpro);
    EXPECT_EQ(second::Decode(cid, wpro), layout);
    EXPECT_EQ(Changed(Filler(0xEE), cid), (std::vector<size_t>{377, 378, 379, 380, 381, 382, 383}));
    // Byte 0 plus the twelve bytes 480..491, which hold hidden, S1 and S2 as three 4-byte fields.
    std::vector<size_t> wproBytes = {0};
    for (size_t i = 480; i < 492; ++i) {
        wproBytes.push_back(i);
    }
    EXPECT_EQ(Changed(Filler(0xEE), wpro), wproBytes);
    EXPECT_TRUE(layout.TwoLuns());
    EXPECT_TRUE(layout.CdromFlag());
    EXPECT_EQ(layout.WriteProtectBits(), 0b01010);  // bit 0 of bytes 379..383: 0, 1, 0, 1, 0
}

// Blocks written by hand from the field table decode to its values, the second generation's
// WPRO fields from the CID's copy at 512.
TEST(LayoutFields, DecodesKnownBlocks) {
    // All-zero blocks, so only the bytes set by hand can feed the decoded values.
    Block cid(2048, 0), wpro(2048, 0), par(512, 0), flash(512, 0);
    cid[397] = 2;
    cid[398] = 0x00;
    // Big-endian: 0x00 then 0x03 decodes to 3 units, 3072 sectors.
    cid[399] = 0x03;  // 3 units of 1024 sectors
    cid[402] = 1;
    wpro[480] = 2;
    wpro[482] = 0x12;
    wpro[483] = 0x34;
    wpro[499] = 0x5A;
    wpro[500] = 0x00;
    wpro[501] = 0x01;
    wpro[502] = 0x00;
    wpro[503] = 0x00;  // 65536 sectors
    const first::Layout one = first::Decode(cid, wpro);
    EXPECT_EQ(one.lunCount, 2);
    EXPECT_EQ(one.hiddenUnits, 3);
    EXPECT_EQ(one.cdromFlag, 1);
    EXPECT_EQ(one.twoLun, 2);
    EXPECT_EQ(one.s2UnitsLow, 0x1234);
    EXPECT_EQ(one.rowMark, 0x5A);
    EXPECT_EQ(one.s1, 65536u);

    par[504] = 0x00;
    par[505] = 0x00;
    par[506] = 0x20;
    par[507] = 0x00;  // LE32: 2097152
    flash[16] = 0x00;
    flash[17] = 0x10;
    flash[18] = 0x00;
    flash[19] = 0x00;  // BE32: 1048576
    flash[28] = 0x00;
    flash[29] = 0x40;
    flash[30] = 0x00;
    flash[31] = 0x00;  // BE32: 4194304
    // Each flag pair picks a different source: PAR 504..507 little-endian, Flash 16..19
    // big-endian, or Flash 28..31 big-endian.
    EXPECT_EQ(DecodeTotal(true, false, par, flash), 2097152u);
    EXPECT_EQ(DecodeTotal(true, true, par, flash), 1048576u);
    EXPECT_EQ(DecodeTotal(false, false, par, flash), 4194304u);

    Block cid2(2048, 0);
    cid2[377] = 1;
    // 0x40 is expected to come back as `kHiddenAreaBit`; 0x3D keeps the rest of the byte.
    cid2[378] = 0x3D | 0x40;
    cid2[379] = 0x14;
    // Offsets are 512 plus the WPRO offset: hidden at 480..483, S1 at 484..487 and S2 at 488..491,
    // each big-endian, so 0x01 at 486 gives 256.
    cid2[512 + 483] = 0x08;  // hidden: 8 sectors
    cid2[512 + 486] = 0x01;  // S1: 256 sectors
    cid2[512 + 491] = 0x02;  // S2: 2 sectors
    // The CID's own copy stands in for a WPRO block, so the WPRO offsets index into `cid2` from
    // 512 on.
    const second::Layout two = second::Decode(cid2, second::WproFieldsInCid(cid2));
    EXPECT_TRUE(two.TwoLuns());
    EXPECT_TRUE(two.CdromFlag());
    EXPECT_EQ(two.lunConfig[1] & second::kHiddenAreaBit, second::kHiddenAreaBit);
    EXPECT_EQ(two.hidden, 8u);
    EXPECT_EQ(two.s1, 256u);
    EXPECT_EQ(two.s2, 2u);
}

TEST(LayoutFields, SecondGenerationCopies) {
    Block cid(2048, 0), wpro(1024, 0);
    for (size_t i = 0; i < 512; ++i) {
        // A pattern that varies byte to byte makes a copy at the wrong offset fail the comparison.
        wpro[i] = static_cast<uint8_t>(i * 7);
    }
    for (size_t i = 377; i < 384; ++i) {
        cid[i] = static_cast<uint8_t>(0xA0 + i - 377);
    }
    second::PutWproIntoCid(wpro, cid);
    EXPECT_TRUE(std::equal(wpro.begin(), wpro.begin() + 512, cid.begin() + 512));
    const auto fields = second::WproFieldsInCid(cid);
    EXPECT_EQ(fields.size(), 512u);
    // Same address: the fields are a view into the CID's bytes, not a copy.
    EXPECT_EQ(fields.data(), cid.data() + 512);
    second::MirrorLunConfig(cid, wpro);
    // `MirrorLunConfig` puts the CID's seven configuration bytes at WPRO 504..510.
    EXPECT_TRUE(std::equal(cid.begin() + 377, cid.begin() + 384, wpro.begin() + 504));
    second::RepeatFirstSector(wpro);
    // The second sector now equals the first, including the mirrored bytes at 504..510.
    EXPECT_TRUE(std::equal(wpro.begin(), wpro.begin() + 512, wpro.begin() + 512));
}

}  // namespace
}  // namespace quorvan::partition::fields
