// SPDX-License-Identifier: GPL-3.0-or-later
// Serialisation of the formatter's sectors. Offsets are those of the on-disk formats; every
// multi-byte field is written byte by byte, least significant first, whatever the host's order.
#include "partition/FatSectors.h"

#include <algorithm>
#include <string_view>

#include "partition/BootCode.h"

namespace quorvan::partition {

namespace {

constexpr uint8_t kMedia = 0xF8;  // fixed disk
constexpr uint8_t kBiosDrive = 0x80;
constexpr uint8_t kExtendedBootSignature = 0x29;
constexpr uint8_t kActive = 0x80;
// FAT32 boot sector geometry and the matching (unusual, kept as existing keys have it) end
// fields of its partition entry.
constexpr uint16_t kFat32Heads = 255;
constexpr uint32_t kFat32EntryCylinderDivisor = 249;
constexpr uint8_t kFat32EntryEndCylinder = 0xF9;
// FAT32 boot sector: FSInfo in sector 1, the copy of the boot sectors from sector 6.
constexpr uint16_t kFsInfoSector = 1;
constexpr uint16_t kBackupBootSector = 6;
constexpr uint32_t kRootCluster = 2;

void PutLe16(Sector& s, size_t offset, uint16_t value) {
    s[offset] = static_cast<uint8_t>(value);
    s[offset + 1] = static_cast<uint8_t>(value >> 8);
}

void PutLe32(Sector& s, size_t offset, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) {
        s[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

void PutText(Sector& s, size_t offset, std::string_view text) {
    std::copy(text.begin(), text.end(), s.begin() + static_cast<ptrdiff_t>(offset));
}

template <size_t N>
void PutBytes(Sector& s, size_t offset, const std::array<uint8_t, N>& bytes) {
    std::copy(bytes.begin(), bytes.end(), s.begin() + static_cast<ptrdiff_t>(offset));
}

void PutSignature(Sector& s) {
    s[510] = 0x55;
    s[511] = 0xAA;
}

// The one partition entry at 446: active, starting at head 1, sector 1, cylinder 0 (the sector
// right after the boot record track), then the end fields, first sector and size.
void PutEntry(Sector& s, const FatGeometry& g, uint8_t endHead, uint8_t endSector,
              uint8_t endCylinder) {
    s[446] = kActive;
    s[447] = 1;
    s[448] = 1;
    s[449] = 0;
    s[450] = g.partitionType;
    s[451] = endHead;
    s[452] = endSector;
    s[453] = endCylinder;
    PutLe32(s, 454, g.PartitionStart());
    PutLe32(s, 458, g.partitionSectors);
}

Sector Fat16MasterBootRecord(const FatGeometry& g) {
    Sector s{};
    PutBytes(s, 0, kMbrCodeFat16);
    PutBytes(s, 440, std::array<uint8_t, 4>{0x0A, 0x0B, 0x0C, 0x0D});  // disk signature
    const uint32_t cylinders = g.Cylinders();
    // End head and cylinder as the layout has always written them: the head count itself and the
    // cylinder count (not the last head and cylinder); LBA-addressing systems ignore both.
    PutEntry(s, g, static_cast<uint8_t>(kHeads),
             static_cast<uint8_t>(g.sectorsPerTrack | ((cylinders >> 8) & 0x03) << 6),
             static_cast<uint8_t>(cylinders));
    PutSignature(s);
    return s;
}

Sector Fat32MasterBootRecord(const FatGeometry& g) {
    Sector s{};
    PutBytes(s, 0, kMbrCodeFat32);
    PutBytes(s, 437, std::array<uint8_t, 3>{0x2C, 0x44, 0x63});
    PutBytes(s, 440, std::array<uint8_t, 4>{0x08, 0x24, 0x09, 0x24});  // disk signature
    PutEntry(
        s, g,
        static_cast<uint8_t>(g.areaSectors / (g.sectorsPerTrack * kFat32EntryCylinderDivisor) + 1),
        static_cast<uint8_t>(g.sectorsPerTrack), kFat32EntryEndCylinder);
    PutSignature(s);
    return s;
}

Sector Fat16BootSector(const FatGeometry& g) {
    Sector s{};
    PutBytes(s, 0, std::array<uint8_t, 3>{0xEB, 0x3C, 0x90});
    PutText(s, 3, "MSDOS5.0");
    PutLe16(s, 11, kSectorSize);
    s[13] = static_cast<uint8_t>(g.sectorsPerCluster);
    PutLe16(s, 14, static_cast<uint16_t>(g.reservedSectors));
    s[16] = 2;
    PutLe16(s, 17, kRootEntries);
    // 16-bit sector count below 65536 sectors, the 32-bit one from there on.
    PutLe16(s, 19, g.partitionSectors < 65536 ? static_cast<uint16_t>(g.partitionSectors) : 0);
    s[21] = kMedia;
    PutLe16(s, 22, static_cast<uint16_t>(g.fatSectors));
    PutLe16(s, 24, static_cast<uint16_t>(g.sectorsPerTrack));
    PutLe16(s, 26, kHeads);
    PutLe32(s, 28, g.PartitionStart());
    PutLe32(s, 32, g.partitionSectors < 65536 ? 0 : g.partitionSectors);
    s[36] = kBiosDrive;
    s[37] = 0;
    s[38] = kExtendedBootSignature;
    PutBytes(s, 39, kFat16VolumeSerial);
    PutText(s, 43, "NO NAME    ");
    PutText(s, 54, g.type == FatType::Fat12 ? "FAT12   " : "FAT16   ");
    PutBytes(s, 62, kBootCodeFat16);
    PutSignature(s);
    return s;
}

Sector Fat32BootSector(const FatGeometry& g) {
    Sector s{};
    PutBytes(s, 0, std::array<uint8_t, 3>{0xEB, 0x58, 0x90});
    PutText(s, 3, "MSWIN5.0");
    PutLe16(s, 11, kSectorSize);
    s[13] = static_cast<uint8_t>(g.sectorsPerCluster);
    PutLe16(s, 14, static_cast<uint16_t>(g.reservedSectors));
    s[16] = 2;
    // 17..20: no fixed root directory, no 16-bit sector count.
    s[21] = kMedia;
    // 22..23: no 16-bit FAT size.
    PutLe16(s, 24, static_cast<uint16_t>(g.sectorsPerTrack));
    PutLe16(s, 26, kFat32Heads);
    PutLe32(s, 28, g.PartitionStart());
    PutLe32(s, 32, g.partitionSectors);
    PutLe32(s, 36, g.fatSectors);
    // 40..43: both FATs active, version 0.0.
    PutLe32(s, 44, kRootCluster);
    PutLe16(s, 48, kFsInfoSector);
    PutLe16(s, 50, kBackupBootSector);
    s[64] = kBiosDrive;
    s[65] = 0;
    s[66] = kExtendedBootSignature;
    PutBytes(s, 67, kFat32VolumeSerial);
    PutText(s, 71, "NO NAME    ");
    PutText(s, 82, "FAT32   ");
    PutBytes(s, 90, kBootCodeFat32);
    PutSignature(s);
    return s;
}

}  // namespace

Sector BuildMasterBootRecord(const FatGeometry& geometry) {
    return geometry.type == FatType::Fat32 ? Fat32MasterBootRecord(geometry)
                                           : Fat16MasterBootRecord(geometry);
}

Sector BuildBootSector(const FatGeometry& geometry) {
    return geometry.type == FatType::Fat32 ? Fat32BootSector(geometry) : Fat16BootSector(geometry);
}

Sector BuildFsInfo() {
    Sector s{};
    PutText(s, 0, "RRaA");
    PutText(s, 484, "rrAa");
    PutLe32(s, 488, 0xFFFFFFFF);  // free cluster count: not recorded
    PutLe32(s, 492, kRootCluster);
    PutSignature(s);
    return s;
}

Sector BuildBootContinuation() {
    Sector s{};
    PutBytes(s, 0, kBootContinuationFat32);
    PutSignature(s);
    return s;
}

Sector BuildFirstFatSector(const FatGeometry& geometry) {
    Sector s{};
    switch (geometry.type) {
        case FatType::Fat12:
            PutBytes(s, 0, std::array<uint8_t, 3>{kMedia, 0xFF, 0xFF});
            break;
        case FatType::Fat16:
            PutBytes(s, 0, std::array<uint8_t, 4>{kMedia, 0xFF, 0xFF, 0xFF});
            break;
        case FatType::Fat32:
            PutLe32(s, 0, 0x0FFFFF00u | kMedia);
            PutLe32(s, 4, 0x0FFFFFFF);
            PutLe32(s, 8, 0x0FFFFFFF);  // cluster 2, the root directory: end of chain
            break;
    }
    return s;
}

}  // namespace quorvan::partition
