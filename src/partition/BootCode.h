// SPDX-License-Identifier: GPL-3.0-or-later
// The x86 boot loaders that the formatter puts into the master boot records and boot sectors.
// Their sources are in partition/boot/*.S; BootCode.cpp holds the assembled bytes.
#pragma once

#include <array>
#include <cstdint>

namespace quorvan::partition {

// FAT12/FAT16 layout: master boot record bytes 0..203; boot sector bytes 62..509.
extern const std::array<uint8_t, 204> kMbrCodeFat16;
extern const std::array<uint8_t, 448> kBootCodeFat16;
// FAT32 layout: master boot record bytes 0..436; boot sector bytes 90..509; boot code
// continuation sector bytes 0..389.
extern const std::array<uint8_t, 437> kMbrCodeFat32;
extern const std::array<uint8_t, 420> kBootCodeFat32;
extern const std::array<uint8_t, 390> kBootContinuationFat32;

}  // namespace quorvan::partition
