// SPDX-License-Identifier: GPL-3.0-or-later
// Encoders and decoders of the layout fields. Each field's offset appears here once, in the
// encoder and the decoder side by side.
#include "partition/LayoutFields.h"

#include <algorithm>

namespace quorvan::partition::fields {

namespace {

// Reads four bytes with the most significant first: bytes 00 00 10 00 at `at` give 4096. Each byte
// is widened to uint32_t before shifting, so the shift by 24 never overflows an int.
uint32_t GetBe32(std::span<const uint8_t> block, size_t at) {
    return (uint32_t{block[at]} << 24) | (uint32_t{block[at + 1]} << 16) |
           (uint32_t{block[at + 2]} << 8) | uint32_t{block[at + 3]};
}

// Reads two bytes with the high byte first; the cast keeps the low 16 bits of the promoted int.
uint16_t GetBe16(std::span<const uint8_t> block, size_t at) {
    return static_cast<uint16_t>(block[at] << 8 | block[at + 1]);
}

// Reads least significant byte first; only the PAR block's capacity is stored this way.
uint32_t GetLe32(std::span<const uint8_t> block, size_t at) {
    return uint32_t{block[at]} | (uint32_t{block[at + 1]} << 8) | (uint32_t{block[at + 2]} << 16) |
           (uint32_t{block[at + 3]} << 24);
}

// Writes the value's top byte first: i = 0 shifts by 24, i = 3 by 0, and each cast keeps the low
// byte.
void PutBe32(std::span<uint8_t> block, size_t at, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) {
        block[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    }
}

void PutBe16(std::span<uint8_t> block, size_t at, uint16_t value) {
    block[at] = static_cast<uint8_t>(value >> 8);
    block[at + 1] = static_cast<uint8_t>(value);
}

// Capacity fields.
constexpr size_t kParTotal = 504;         // LE32
constexpr size_t kFlashTotal3252DG = 16;  // BE32
constexpr size_t kFlashTotalSecond = 28;  // BE32

}  // namespace

// The caller keeps first + count within the block; fill_n itself does not check the span's size.
void Clear(std::span<uint8_t> block, ByteRange range) {
    std::fill_n(block.begin() + static_cast<ptrdiff_t>(range.first), range.count, uint8_t{0});
}

// The second generation reads neither `par` nor `is3252DG`, so a caller may pass an empty PAR span
// there.
uint32_t DecodeTotal(bool firstGeneration, bool is3252DG, std::span<const uint8_t> par,
                     std::span<const uint8_t> flash) {
    if (!firstGeneration) {
        return GetBe32(flash, kFlashTotalSecond);
    }
    return is3252DG ? GetBe32(flash, kFlashTotal3252DG) : GetLe32(par, kParTotal);
}

namespace first {
namespace {
// The 16-bit hidden-units field takes CID bytes 398..399. S2's low half is at 482..483, its high
// half at 488..489 and S1 at 500..503.
constexpr size_t kCidLunCount = 397;
constexpr size_t kCidHiddenUnits = 398;
constexpr size_t kCidCdromFlag = 402;
constexpr size_t kWproTwoLun = 480;
constexpr size_t kWproS2Low = 482;
constexpr size_t kWproS2High = 488;
constexpr size_t kWproRowMark = 499;
constexpr size_t kWproS1 = 500;
// The write-protect byte 504 lies just behind kWproLayoutBytes (480..503), so clearing the layout
// bytes leaves it as it was.
constexpr size_t kWproWriteProtect = 504;
}  // namespace

Layout Decode(std::span<const uint8_t> cid, std::span<const uint8_t> wpro) {
    Layout layout;
    layout.lunCount = cid[kCidLunCount];
    layout.hiddenUnits = GetBe16(cid, kCidHiddenUnits);
    layout.cdromFlag = cid[kCidCdromFlag];
    layout.twoLun = wpro[kWproTwoLun];
    layout.s2UnitsLow = GetBe16(wpro, kWproS2Low);
    layout.s2UnitsHigh = GetBe16(wpro, kWproS2High);
    layout.rowMark = wpro[kWproRowMark];
    layout.s1 = GetBe32(wpro, kWproS1);
    layout.writeProtect = wpro[kWproWriteProtect];
    return layout;
}

// Only the offsets listed above are written; every other byte of `cid` and `wpro` keeps its
// content. Decoding and then encoding unchanged therefore leaves both blocks as they were.
void Encode(const Layout& layout, std::span<uint8_t> cid, std::span<uint8_t> wpro) {
    cid[kCidLunCount] = layout.lunCount;
    PutBe16(cid, kCidHiddenUnits, layout.hiddenUnits);
    cid[kCidCdromFlag] = layout.cdromFlag;
    wpro[kWproTwoLun] = layout.twoLun;
    PutBe16(wpro, kWproS2Low, layout.s2UnitsLow);
    PutBe16(wpro, kWproS2High, layout.s2UnitsHigh);
    wpro[kWproRowMark] = layout.rowMark;
    PutBe32(wpro, kWproS1, layout.s1);
    wpro[kWproWriteProtect] = layout.writeProtect;
}
}  // namespace first

namespace second {
namespace {
// The seven LUN configuration bytes take CID 377..383. The three 32-bit sizes take WPRO 480..491,
// and the mirror takes 504..510.
constexpr size_t kCidLunConfig = 377;
constexpr size_t kWproLayoutMark = 0;
constexpr size_t kWproHidden = 480;
constexpr size_t kWproS1 = 484;
constexpr size_t kWproS2 = 488;
constexpr size_t kWproLunMirror = 504;
// The write-protect bits: bit 0 of the LUN configuration's bytes 2 to 6, one a LUN.
constexpr size_t kFirstWriteProtectByte = 2;
constexpr size_t kWriteProtectLuns = 5;
}  // namespace

// Gathers bit 0 of bytes 2 to 6 into bits 0 to 4. For example, bytes 0x31, 0x30, 0x31, 0x30, 0x30
// give 0b00101 = 5.
uint8_t Layout::WriteProtectBits() const {
    uint8_t bits = 0;
    for (size_t i = 0; i < kWriteProtectLuns; ++i) {
        bits |= static_cast<uint8_t>((lunConfig[kFirstWriteProtectByte + i] & 0x01) << i);
    }
    return bits;
}

Layout Decode(std::span<const uint8_t> cid, std::span<const uint8_t> wpro) {
    Layout layout;
    std::copy_n(cid.begin() + kCidLunConfig, kLunConfigBytes, layout.lunConfig.begin());
    layout.layoutMark = wpro[kWproLayoutMark];
    layout.hidden = GetBe32(wpro, kWproHidden);
    layout.s1 = GetBe32(wpro, kWproS1);
    layout.s2 = GetBe32(wpro, kWproS2);
    return layout;
}

void Encode(const Layout& layout, std::span<uint8_t> cid, std::span<uint8_t> wpro) {
    std::copy(layout.lunConfig.begin(), layout.lunConfig.end(), cid.begin() + kCidLunConfig);
    wpro[kWproLayoutMark] = layout.layoutMark;
    PutBe32(wpro, kWproHidden, layout.hidden);
    PutBe32(wpro, kWproS1, layout.s1);
    PutBe32(wpro, kWproS2, layout.s2);
}

// Needs a CID block of at least kCidWproCopy + kWproFieldBytes = 1024 bytes.
std::span<const uint8_t> WproFieldsInCid(std::span<const uint8_t> cid) {
    return cid.subspan(kCidWproCopy, kWproFieldBytes);
}

// WPRO offset n lands at CID offset 512 + n, for n from 0 to 511.
void PutWproIntoCid(std::span<const uint8_t> wpro, std::span<uint8_t> cid) {
    std::copy_n(wpro.begin(), kWproFieldBytes, cid.begin() + kCidWproCopy);
}

void MirrorLunConfig(std::span<const uint8_t> cid, std::span<uint8_t> wpro) {
    std::copy_n(cid.begin() + kCidLunConfig, kLunConfigBytes, wpro.begin() + kWproLunMirror);
}

// Source 0..511 and target 512..1023 do not overlap, because the second sector starts where the
// field bytes end.
void RepeatFirstSector(std::span<uint8_t> wpro) {
    std::copy_n(wpro.begin(), kWproFieldBytes, wpro.begin() + kWproSecondSector);
}
}  // namespace second

}  // namespace quorvan::partition::fields
