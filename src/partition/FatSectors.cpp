// SPDX-License-Identifier: GPL-3.0-or-later
// The formatter's sectors: what goes into each field of the on-disk structures (their encoders are
// in FatStructures.cpp), with the boot code and the signatures.
#include "partition/FatSectors.h"

#include <algorithm>
#include <string_view>

#include "partition/BootCode.h"
#include "partition/FatStructures.h"

namespace quorvan::partition {

namespace {

constexpr uint8_t kMedia = 0xF8;  // fixed disk
constexpr uint8_t kBiosDrive = 0x80;
constexpr uint8_t kFatCount = 2;
// FAT32 boot sector geometry and the matching (unusual, kept as existing keys have it) end
// fields of its partition entry.
constexpr uint16_t kFat32Heads = 255;
constexpr uint32_t kFat32EntryCylinderDivisor = 249;
constexpr uint8_t kFat32EntryEndCylinder = 0xF9;
constexpr uint32_t kRootCluster = 2;
// The disk signatures of the two layouts, and the three bytes in front of the FAT32 one.
constexpr std::array<uint8_t, 4> kFat16DiskSignature = {0x0A, 0x0B, 0x0C, 0x0D};
constexpr std::array<uint8_t, 4> kFat32DiskSignature = {0x08, 0x24, 0x09, 0x24};
constexpr std::array<uint8_t, 3> kFat32BeforeDiskSignature = {0x2C, 0x44, 0x63};

// A text field, padded with spaces.
template <size_t N>
std::array<uint8_t, N> Text(std::string_view text) {
    std::array<uint8_t, N> bytes{};
    bytes.fill(' ');
    std::copy_n(text.begin(), std::min(N, text.size()), bytes.begin());
    return bytes;
}

template <size_t N>
void PutBytes(Sector& s, size_t offset, const std::array<uint8_t, N>& bytes) {
    std::copy(bytes.begin(), bytes.end(), s.begin() + static_cast<ptrdiff_t>(offset));
}

// The one partition entry: active, starting at head 1, sector 1, cylinder 0 (the sector right
// after the boot record track), then the end fields, first sector and size.
fat::PartitionEntry Entry(const FatGeometry& g, uint8_t endHead, uint8_t endSector,
                          uint8_t endCylinder) {
    fat::PartitionEntry entry;
    entry.status = fat::kActivePartition;
    entry.firstHead = 1;
    entry.firstSector = 1;
    entry.firstCylinder = 0;
    entry.type = g.partitionType;
    entry.lastHead = endHead;
    entry.lastSector = endSector;
    entry.lastCylinder = endCylinder;
    entry.firstLba = g.PartitionStart();
    entry.sectors = g.partitionSectors;
    return entry;
}

Sector Fat16MasterBootRecord(const FatGeometry& g) {
    Sector s{};
    PutBytes(s, 0, kMbrCodeFat16);
    PutBytes(s, fat::kMbrDiskSignatureOffset, kFat16DiskSignature);
    const uint32_t cylinders = g.Cylinders();
    // End head and cylinder as the layout has always written them: the head count itself and the
    // cylinder count (not the last head and cylinder); LBA-addressing systems ignore both.
    fat::EncodePartitionEntry(
        Entry(g, static_cast<uint8_t>(kHeads),
              static_cast<uint8_t>(g.sectorsPerTrack | ((cylinders >> 8) & 0x03) << 6),
              static_cast<uint8_t>(cylinders)),
        s);
    fat::PutBootSignature(s);
    return s;
}

Sector Fat32MasterBootRecord(const FatGeometry& g) {
    Sector s{};
    PutBytes(s, 0, kMbrCodeFat32);
    PutBytes(s, fat::kMbrDiskSignatureOffset - kFat32BeforeDiskSignature.size(),
             kFat32BeforeDiskSignature);
    PutBytes(s, fat::kMbrDiskSignatureOffset, kFat32DiskSignature);
    fat::EncodePartitionEntry(
        Entry(g,
              static_cast<uint8_t>(
                  g.areaSectors / (g.sectorsPerTrack * kFat32EntryCylinderDivisor) + 1),
              static_cast<uint8_t>(g.sectorsPerTrack), kFat32EntryEndCylinder),
        s);
    fat::PutBootSignature(s);
    return s;
}

// The fields both boot sector forms fill alike.
fat::BootSector CommonBootFields(const FatGeometry& g) {
    fat::BootSector b;
    b.bytesPerSector = kSectorSize;
    b.sectorsPerCluster = static_cast<uint8_t>(g.sectorsPerCluster);
    b.reservedSectors = static_cast<uint16_t>(g.reservedSectors);
    b.fatCount = kFatCount;
    b.media = kMedia;
    b.sectorsPerTrack = static_cast<uint16_t>(g.sectorsPerTrack);
    b.hiddenSectors = g.PartitionStart();
    b.driveNumber = kBiosDrive;
    b.bootSignature = fat::kExtendedBootSignature;
    b.volumeLabel = Text<11>("NO NAME");
    return b;
}

Sector Fat16BootSector(const FatGeometry& g) {
    fat::BootSector b = CommonBootFields(g);
    b.form = fat::BootSectorForm::Fat16;
    b.jump = {0xEB, 0x3C, 0x90};
    b.oemName = Text<8>("MSDOS5.0");
    b.rootEntries = kRootEntries;
    // 16-bit sector count below 65536 sectors, the 32-bit one from there on.
    b.totalSectors16 =
        g.partitionSectors < 65536 ? static_cast<uint16_t>(g.partitionSectors) : uint16_t{0};
    b.totalSectors32 = g.partitionSectors < 65536 ? 0 : g.partitionSectors;
    b.fatSectors16 = static_cast<uint16_t>(g.fatSectors);
    b.heads = kHeads;
    b.volumeSerial = kFat16VolumeSerial;
    b.fileSystemType = Text<8>(g.type == FatType::Fat12 ? "FAT12" : "FAT16");
    Sector s{};
    fat::EncodeBootSector(b, s);
    PutBytes(s, fat::kFat16BootCodeOffset, kBootCodeFat16);
    fat::PutBootSignature(s);
    return s;
}

Sector Fat32BootSector(const FatGeometry& g) {
    fat::BootSector b = CommonBootFields(g);
    b.form = fat::BootSectorForm::Fat32;
    b.jump = {0xEB, 0x58, 0x90};
    b.oemName = Text<8>("MSWIN5.0");
    // No fixed root directory, no 16-bit sector count, no 16-bit FAT size.
    b.totalSectors32 = g.partitionSectors;
    b.heads = kFat32Heads;
    b.fatSectors32 = g.fatSectors;
    // Both FATs active, version 0.0.
    b.rootCluster = kRootCluster;
    b.fsInfoSector = kFsInfoSector;
    b.backupBootSector = kBackupBootSector;
    b.volumeSerial = kFat32VolumeSerial;
    b.fileSystemType = Text<8>("FAT32");
    Sector s{};
    fat::EncodeBootSector(b, s);
    PutBytes(s, fat::kFat32BootCodeOffset, kBootCodeFat32);
    fat::PutBootSignature(s);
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
    // No free count recorded; the next free cluster is the one behind the root directory's.
    fat::EncodeFsInfo({fat::kFsInfoUnknown, kRootCluster}, s);
    return s;
}

Sector BuildBootContinuation() {
    Sector s{};
    PutBytes(s, 0, kBootContinuationFat32);
    fat::PutBootSignature(s);
    return s;
}

Sector BuildFirstFatSector(const FatGeometry& geometry) {
    Sector s{};
    fat::EncodeFatHead(fat::FreshFatHead(geometry.type, kMedia), s);
    return s;
}

}  // namespace quorvan::partition
