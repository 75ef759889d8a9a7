// SPDX-License-Identifier: GPL-3.0-or-later
// Where the layout fields lie in the controller's CID and WPRO blocks: named once for the status
// query that reads them and the repartition that writes them. Offsets are bytes into the block;
// multi-byte numbers are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvan::partition::fields {

// First generation (ChipType below 9).
namespace first {
inline constexpr size_t kCidLunCount = 397;     // 2 when the key shows two LUNs
inline constexpr size_t kCidHiddenUnits = 398;  // 16 bits: the hidden area in 1024-sector units
inline constexpr size_t kCidCdromFlag = 402;    // non-zero: a CD-ROM unit
inline constexpr size_t kWproTwoLun = 480;      // 2 or more: two LUNs
inline constexpr size_t kWproS2Low = 482;       // 16 bits: the second size's low half, in units
inline constexpr size_t kWproS2High = 488;      // 16 bits: its high half
inline constexpr size_t kWproRowMark = 499;     // kRowMark in the modes with an S1 size
inline constexpr uint8_t kRowMark = 0x5A;
inline constexpr size_t kWproS1 = 500;  // 32 bits, sectors
inline constexpr size_t kWproWriteProtect = 504;
}  // namespace first

// Second generation (ChipType 9 to 28). Its WPRO fields are also kept in the CID block from byte
// kCidWproCopy on (WPRO offset n is CID offset kCidWproCopy + n).
namespace second {
inline constexpr size_t kCidLunConfig = 377;  // kLunConfigBytes; byte 377 non-zero: two LUNs
inline constexpr size_t kLunConfigBytes = 7;
inline constexpr size_t kCidHiddenBitByte = 378;
inline constexpr uint8_t kHiddenAreaBit = 0x40;  // the key has a hidden area
inline constexpr size_t kCidAreaFlags = 379;     // kCdromFlagBits together: a CD-ROM unit
inline constexpr uint8_t kCdromFlagBits = 0x14;
inline constexpr size_t kCidWproCopy = 512;
inline constexpr size_t kWproHidden = 480;  // 32 bits, sectors
inline constexpr size_t kWproS1 = 484;      // 32 bits, sectors
inline constexpr size_t kWproS2 = 488;      // 32 bits, sectors
}  // namespace second

}  // namespace quorvan::partition::fields
