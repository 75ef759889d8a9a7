// SPDX-License-Identifier: GPL-3.0-or-later
// The on-disk structures the formatter writes and the read-back checks, each named once with its
// encoder and decoder: the master boot record's partition entry, the FAT boot sector's parameter
// block (FAT12/FAT16 and FAT32 forms), the FAT32 FSInfo sector, the reserved entries at the head
// of a FAT, and the boot signature. Field offsets are those of the FAT file system as DOS and
// Windows lay it out and of the IBM PC partition table; every multi-byte field is little-endian,
// serialised byte by byte whatever the host's order. Encoders write only their fields and leave
// the other bytes of the sector as they are (boot code, padding).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "partition/FatGeometry.h"

namespace quorvan::partition {

using Sector = std::array<uint8_t, kSectorSize>;
using SectorSpan = std::span<uint8_t, kSectorSize>;
using ConstSectorSpan = std::span<const uint8_t, kSectorSize>;

namespace fat {

// Bytes 510..511 of a master boot record, a boot sector, the FSInfo and the continuation sector.
inline constexpr size_t kBootSignatureOffset = 510;
inline constexpr std::array<uint8_t, 2> kBootSignature = {0x55, 0xAA};
void PutBootSignature(SectorSpan sector);
bool HasBootSignature(ConstSectorSpan sector);

// Master boot record: boot code from 0, the four-byte disk signature at 440, four partition
// entries of 16 bytes from 446.
inline constexpr size_t kMbrDiskSignatureOffset = 440;
inline constexpr size_t kPartitionTableOffset = 446;
inline constexpr size_t kPartitionEntrySize = 16;
inline constexpr size_t kPartitionEntries = 4;
inline constexpr uint8_t kActivePartition = 0x80;

struct PartitionEntry {
    uint8_t status = 0;  // kActivePartition for the one the BIOS boots
    uint8_t firstHead = 0;
    uint8_t firstSector = 0;  // bits 0..5 the sector, bits 6..7 the cylinder's bits 8..9
    uint8_t firstCylinder = 0;
    uint8_t type = 0;
    uint8_t lastHead = 0;
    uint8_t lastSector = 0;
    uint8_t lastCylinder = 0;
    uint32_t firstLba = 0;
    uint32_t sectors = 0;

    bool operator==(const PartitionEntry&) const = default;
};

// Entry `index` (0 to 3) of the partition table in a master boot record.
void EncodePartitionEntry(const PartitionEntry& entry, SectorSpan mbr, size_t index = 0);
PartitionEntry DecodePartitionEntry(ConstSectorSpan mbr, size_t index = 0);

// The boot sector: jump, OEM name, the BIOS parameter block from byte 11, then either the
// FAT12/FAT16 extended block from byte 36 (boot code from 62) or the FAT32 fields from byte 36
// and its extended block from byte 64 (boot code from 90).
enum class BootSectorForm : uint8_t { Fat16, Fat32 };
inline constexpr size_t kFat16BootCodeOffset = 62;
inline constexpr size_t kFat32BootCodeOffset = 90;
inline constexpr uint8_t kExtendedBootSignature = 0x29;

struct BootSector {
    BootSectorForm form = BootSectorForm::Fat16;
    std::array<uint8_t, 3> jump{};
    std::array<uint8_t, 8> oemName{};
    uint16_t bytesPerSector = 0;
    uint8_t sectorsPerCluster = 0;
    uint16_t reservedSectors = 0;
    uint8_t fatCount = 0;
    uint16_t rootEntries = 0;     // FAT12/FAT16 fixed root directory; 0 for FAT32
    uint16_t totalSectors16 = 0;  // 0 when the count needs totalSectors32
    uint8_t media = 0;
    uint16_t fatSectors16 = 0;  // FAT12/FAT16; 0 for FAT32
    uint16_t sectorsPerTrack = 0;
    uint16_t heads = 0;
    uint32_t hiddenSectors = 0;  // sectors in front of the partition
    uint32_t totalSectors32 = 0;
    // FAT32 only.
    uint32_t fatSectors32 = 0;
    uint16_t extendedFlags = 0;  // 0: both FATs active
    uint16_t version = 0;
    uint32_t rootCluster = 0;
    uint16_t fsInfoSector = 0;
    uint16_t backupBootSector = 0;
    // The extended block of both forms.
    uint8_t driveNumber = 0;
    uint8_t reserved = 0;
    uint8_t bootSignature = 0;  // kExtendedBootSignature: the three fields below are valid
    std::array<uint8_t, 4> volumeSerial{};
    std::array<uint8_t, 11> volumeLabel{};
    std::array<uint8_t, 8> fileSystemType{};

    // The partition's size: the 16-bit count where it is set, else the 32-bit one.
    uint32_t TotalSectors() const { return totalSectors16 != 0 ? totalSectors16 : totalSectors32; }
    bool operator==(const BootSector&) const = default;
};

void EncodeBootSector(const BootSector& boot, SectorSpan sector);
// The form is told by the 16-bit FAT size: 0 in a FAT32 boot sector, never 0 in the others.
BootSector DecodeBootSector(ConstSectorSpan sector);

// The FAT32 FSInfo sector: lead signature at 0, structure signature at 484, the free cluster
// count at 488 and the next free cluster at 492 (0xFFFFFFFF: not known), boot signature.
inline constexpr uint32_t kFsInfoUnknown = 0xFFFFFFFF;
struct FsInfo {
    uint32_t freeClusters = kFsInfoUnknown;
    uint32_t nextFreeCluster = kFsInfoUnknown;

    bool operator==(const FsInfo&) const = default;
};
void EncodeFsInfo(const FsInfo& info, SectorSpan sector);  // with its signatures
// nullopt when a signature is missing.
std::optional<FsInfo> DecodeFsInfo(ConstSectorSpan sector);

// The head of a FAT: entry 0 holds the media byte in its low 8 bits and every other bit set,
// entry 1 the end-of-chain mark; a FAT32 volume's entry 2 is the root directory's cluster, one
// cluster long. FAT12 packs two 12-bit entries into three bytes, FAT16 uses two bytes an entry
// and FAT32 four (its top four bits reserved).
struct FatHead {
    FatType type = FatType::Fat16;
    uint32_t entry0 = 0;
    uint32_t entry1 = 0;
    uint32_t entry2 = 0;  // FAT32 only

    uint8_t Media() const { return static_cast<uint8_t>(entry0); }
    bool operator==(const FatHead&) const = default;
};
// The head as a freshly formatted FAT has it: entry 0 the media byte, entry 1 (and for FAT32 the
// root directory's entry 2) at end of chain.
FatHead FreshFatHead(FatType type, uint8_t media);
void EncodeFatHead(const FatHead& head, SectorSpan firstFatSector);
FatHead DecodeFatHead(FatType type, ConstSectorSpan firstFatSector);

}  // namespace fat
}  // namespace quorvan::partition
