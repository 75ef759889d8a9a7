// SPDX-License-Identifier: GPL-3.0-or-later
// The layout fields of the controller's CID, WPRO, PAR and Flash blocks, named once with their
// encoder and decoder: the status query decodes them, the repartition decodes, changes and
// encodes them. Offsets are bytes into the block; multi-byte numbers are big-endian except the
// PAR block's capacity. The password record at WPRO bytes 64..95 and its mode byte 496 are
// security/PasswordRecord.h's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvan::partition::fields {

// Bytes `first` to `first + count - 1` of a block.
struct ByteRange {
    size_t first;
    size_t count;
};
// Sets the range's bytes to 0.
void Clear(std::span<uint8_t> block, ByteRange range);

// WPRO bytes 64..479: the password record, its hint and the bytes behind them up to the layout
// fields, cleared by a layout without a security area.
inline constexpr ByteRange kWproRecordArea{64, 416};
// WPRO bytes 64..503: cleared in the temporary layout (no record, no layout fields).
inline constexpr ByteRange kWproTemporaryClear{64, 440};
// The part of the WPRO block that holds fields (the block is read into more).
inline constexpr size_t kWproFieldBytes = 512;

// The key's capacity in sectors: first generation from PAR bytes 504..507 (LE32), or on an
// SM3252DG from Flash bytes 16..19 (BE32); second generation from Flash bytes 28..31 (BE32).
uint32_t DecodeTotal(bool firstGeneration, bool is3252DG, std::span<const uint8_t> par,
                     std::span<const uint8_t> flash);

// First generation (ChipType below 9).
namespace first {
inline constexpr uint8_t kRowMark = 0x5A;  // kWproRowMark in the modes with an S1 size
// WPRO bytes 480..503: the layout fields, cleared before a mode's row is written.
inline constexpr ByteRange kWproLayoutBytes{480, 24};

struct Layout {
    uint8_t lunCount = 0;      // CID 397: 2 when the key shows two LUNs
    uint16_t hiddenUnits = 0;  // CID 398..399: the hidden area in 1024-sector units
    uint8_t cdromFlag = 0;     // CID 402: non-zero for a CD-ROM unit
    uint8_t twoLun = 0;        // WPRO 480: 2 or more for two LUNs
    uint16_t s2UnitsLow = 0;   // WPRO 482..483: the second size's low half, in units
    uint16_t s2UnitsHigh = 0;  // WPRO 488..489: its high half (the status query reads only the low)
    uint8_t rowMark = 0;       // WPRO 499
    uint32_t s1 = 0;           // WPRO 500..503, sectors
    uint8_t writeProtect = 0;  // WPRO 504

    // S2 as one count of units, split over its two halves.
    void SetS2Units(uint32_t units) {
        s2UnitsLow = static_cast<uint16_t>(units);
        s2UnitsHigh = static_cast<uint16_t>(units >> 16);
    }
    bool operator==(const Layout&) const = default;
};

// `cid` and `wpro` hold at least 512 bytes each.
Layout Decode(std::span<const uint8_t> cid, std::span<const uint8_t> wpro);
void Encode(const Layout& layout, std::span<uint8_t> cid, std::span<uint8_t> wpro);
}  // namespace first

// Second generation (ChipType 9 to 28). Its WPRO fields are also kept in the CID block from byte
// kCidWproCopy on (WPRO offset n is CID offset kCidWproCopy + n); on ChipType 16 to 28 the CID's
// copy is the one read.
namespace second {
inline constexpr size_t kCidWproCopy = 512;
// The WPRO block is kept twice: its second sector repeats the first.
inline constexpr size_t kWproSecondSector = 512;
inline constexpr size_t kLunConfigBytes = 7;
using LunConfig = std::array<uint8_t, kLunConfigBytes>;
// The value of every LUN configuration byte before a mode's row is written.
inline constexpr uint8_t kLunConfigUnset = 0x30;
inline constexpr uint8_t kHiddenAreaBit = 0x40;  // LUN configuration byte 1: a hidden area
inline constexpr uint8_t kCdromFlagBits = 0x14;  // byte 2, both bits: a CD-ROM unit
// WPRO bytes 480..499: the layout fields, cleared before a mode's row is written.
inline constexpr ByteRange kWproLayoutBytes{480, 20};

struct Layout {
    // CID 377..383. Byte 0 non-zero: two LUNs; byte 1 kHiddenAreaBit; byte 2 the area flags;
    // bit 0 of bytes 2 to 6: write protection of LUN 0 to 4.
    LunConfig lunConfig{};
    uint8_t layoutMark = 0;  // WPRO 0: 1 in the modes 1 to 4 (the controller's own meaning)
    uint32_t hidden = 0;     // WPRO 480..483, sectors
    uint32_t s1 = 0;         // WPRO 484..487, sectors
    uint32_t s2 = 0;         // WPRO 488..491, sectors

    bool TwoLuns() const { return lunConfig[0] != 0; }
    bool CdromFlag() const { return (lunConfig[2] & kCdromFlagBits) == kCdromFlagBits; }
    uint8_t WriteProtectBits() const;
    void MarkHiddenArea() { lunConfig[1] |= kHiddenAreaBit; }
    bool operator==(const Layout&) const = default;
};

// `cid` holds at least 512 bytes, `wpro` the WPRO fields (a WPRO image, or the CID's copy).
Layout Decode(std::span<const uint8_t> cid, std::span<const uint8_t> wpro);
void Encode(const Layout& layout, std::span<uint8_t> cid, std::span<uint8_t> wpro);

// The CID's copy of the WPRO fields, and the WPRO block's copies (ChipType 16 to 28): its LUN
// configuration mirror at WPRO 504..510 and its second sector. Blocks of at least 1024 bytes.
std::span<const uint8_t> WproFieldsInCid(std::span<const uint8_t> cid);
void PutWproIntoCid(std::span<const uint8_t> wpro, std::span<uint8_t> cid);
void MirrorLunConfig(std::span<const uint8_t> cid, std::span<uint8_t> wpro);
void RepeatFirstSector(std::span<uint8_t> wpro);
}  // namespace second

}  // namespace quorvan::partition::fields
