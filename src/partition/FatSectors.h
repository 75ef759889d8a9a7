// SPDX-License-Identifier: GPL-3.0-or-later
// Sector images of the formatter's structures, made from a geometry through the encoders of
// FatStructures.h: master boot records, boot sectors, the FSInfo sector, the boot code continuation
// sector and the first sector of a FAT. Pure functions; Formatter writes what they build.
#pragma once

#include <array>
#include <cstdint>

#include "partition/FatGeometry.h"
#include "partition/FatStructures.h"

namespace quorvan::partition {

// A FAT32 volume's FSInfo sector, and the first of its copies of the three boot sectors.
inline constexpr uint16_t kFsInfoSector = 1;
inline constexpr uint16_t kBackupBootSector = 6;
// The same serial number goes on every volume of the layout; its four bytes as stored.
inline constexpr std::array<uint8_t, 4> kFat16VolumeSerial = {0xF2, 0xE4, 0xF8, 0xC2};
inline constexpr std::array<uint8_t, 4> kFat32VolumeSerial = {0xD9, 0x18, 0x73, 0x21};

// The master boot record of the area: boot code, disk signature and one active partition entry.
Sector BuildMasterBootRecord(const FatGeometry& geometry);
// The partition's boot sector (its parameter block and loader).
Sector BuildBootSector(const FatGeometry& geometry);
// FAT32 only: the FSInfo sector (no free count recorded, next free cluster 2).
Sector BuildFsInfo();
// FAT32 only: the boot code continuation sector.
Sector BuildBootContinuation();
// The first sector of each FAT: the media entry, the end mark of entry 1 and, for FAT32, the end
// mark of the root directory's cluster 2; zeros after.
Sector BuildFirstFatSector(const FatGeometry& geometry);

}  // namespace quorvan::partition
