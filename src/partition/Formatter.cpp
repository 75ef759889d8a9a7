// SPDX-License-Identifier: GPL-3.0-or-later
// Writing the FAT12/FAT16 and FAT32 layouts sector by sector through a SectorDevice.
#include "partition/Formatter.h"

#include <algorithm>
#include <vector>

#include "device/Library.h"
#include "partition/FatSectors.h"

namespace quorvan::partition {

namespace {

// Zeros for the FAT and directory writes, one command's worth: a FAT of any size is written
// as its first sector and then zeros in steps of this size.
const std::vector<uint8_t>& ZeroChunk() {
    static const std::vector<uint8_t> zeros(size_t{kMaxSectorsPerCommand} * kSectorSize, 0);
    return zeros;
}

bool WriteSector(SectorDevice& device, uint32_t sector, const Sector& data) {
    return device.Write(sector, 1, data);
}

bool WriteZeros(SectorDevice& device, uint32_t first, uint32_t count) {
    for (uint32_t done = 0; done < count;) {
        const uint32_t step = std::min(count - done, kMaxSectorsPerCommand);
        if (!device.Write(first + done, step,
                          std::span(ZeroChunk()).first(size_t{step} * kSectorSize))) {
            return false;
        }
        done += step;
    }
    return true;
}

// One FAT: its first sector, then zeros over the rest of its size.
bool WriteFat(SectorDevice& device, uint32_t first, const FatGeometry& g) {
    return WriteSector(device, first, BuildFirstFatSector(g)) &&
           WriteZeros(device, first + 1, g.fatSectors - 1);
}

int32_t FormatFat16(SectorDevice& device, uint32_t base, const FatGeometry& g) {
    bool allWritten = true;
    // The boot record track in one write (spt is at most 63 sectors), read back once: when
    // sector 0 does not hold what was written, the track is written a second time.
    std::vector<uint8_t> track(size_t{g.sectorsPerTrack} * kSectorSize, 0);
    const Sector mbr = BuildMasterBootRecord(g);
    std::copy(mbr.begin(), mbr.end(), track.begin());
    bool trackWritten = device.Write(base, g.sectorsPerTrack, track);
    Sector readBack{};
    if (!device.Read(base, 1, readBack) || readBack != mbr) {
        trackWritten = device.Write(base, g.sectorsPerTrack, track);
    }
    allWritten &= trackWritten;
    allWritten &= WriteSector(device, base + g.PartitionStart(), BuildBootSector(g));
    if (!WriteFat(device, base + g.FirstFat(), g) || !WriteFat(device, base + g.SecondFat(), g)) {
        return 0;
    }
    allWritten &= WriteZeros(device, base + g.RootDirectory(), g.rootDirSectors);
    return allWritten ? 1 : 0;
}

int32_t FormatFat32(SectorDevice& device, uint32_t base, const FatGeometry& g) {
    const uint32_t p = base + g.PartitionStart();
    // The boot record track one sector a command.
    if (!WriteSector(device, base, BuildMasterBootRecord(g))) {
        return 0;
    }
    for (uint32_t sector = 1; sector < g.sectorsPerTrack; ++sector) {
        if (!WriteZeros(device, base + sector, 1)) {
            return 0;
        }
    }
    const Sector boot = BuildBootSector(g);
    const Sector fsInfo = BuildFsInfo();
    const Sector continuation = BuildBootContinuation();
    if (!WriteSector(device, p, boot) || !WriteSector(device, p + kFsInfoSector, fsInfo)) {
        return 0;
    }
    // The continuation sector only serves booting; the volume is sound without it.
    const bool continuationWritten = WriteSector(device, p + 2, continuation);
    // Sectors 3..32 of the partition: zeros, with the copies of sectors 0..2 from the backup boot
    // sector on.
    constexpr uint32_t kCopyStart = 3;
    constexpr uint32_t kCopyBlock = 30;
    static_assert(kBackupBootSector >= kCopyStart &&
                  kBackupBootSector + 3 <= kCopyStart + kCopyBlock);
    std::vector<uint8_t> block(size_t{kCopyBlock} * kSectorSize, 0);
    const auto copies = block.begin() + (kBackupBootSector - kCopyStart) * kSectorSize;
    std::copy(boot.begin(), boot.end(), copies);
    std::copy(fsInfo.begin(), fsInfo.end(), copies + kSectorSize);
    std::copy(continuation.begin(), continuation.end(), copies + 2 * kSectorSize);
    if (!device.Write(p + kCopyStart, kCopyBlock, block)) {
        return 0;
    }
    if (!WriteFat(device, base + g.FirstFat(), g) || !WriteFat(device, base + g.SecondFat(), g) ||
        !WriteZeros(device, base + g.RootDirectory(), g.RootDirectoryLength())) {
        return 0;
    }
    return continuationWritten ? 1 : 0;
}

}  // namespace

int32_t FormatArea(SectorDevice& device, uint32_t firstSector, uint32_t areaSectors, uint32_t spt) {
    const GeometryResult layout = ComputeFatGeometry(areaSectors, spt);
    if (!layout.geometry) {
        return 0;
    }
    const FatGeometry& g = *layout.geometry;
    // Every sector written must be addressable by READ(10)/WRITE(10).
    if (uint64_t{firstSector} + g.StructureEnd() > uint64_t{UINT32_MAX} + 1) {
        return 0;
    }
    return g.type == FatType::Fat32 ? FormatFat32(device, firstSector, g)
                                    : FormatFat16(device, firstSector, g);
}

bool VolumeReadsBack(SectorDevice& device, uint32_t firstSector, uint32_t areaSectors,
                     uint32_t spt) {
    const GeometryResult layout = ComputeFatGeometry(areaSectors, spt);
    if (!layout.geometry) {
        return true;
    }
    const FatGeometry& g = *layout.geometry;
    Sector sector{};
    const auto read = [&](uint32_t at) { return device.Read(firstSector + at, 1, sector); };
    // The boot record: its first partition entry covers the volume.
    if (!read(0) || !fat::HasBootSignature(sector)) {
        return false;
    }
    const fat::PartitionEntry entry = fat::DecodePartitionEntry(sector);
    if (entry.firstLba != g.PartitionStart() || entry.sectors != g.partitionSectors) {
        return false;
    }
    // The boot sector: 512-byte sectors and the partition's size (16-bit field, else 32-bit).
    if (!read(g.PartitionStart()) || !fat::HasBootSignature(sector)) {
        return false;
    }
    const fat::BootSector boot = fat::DecodeBootSector(sector);
    if (boot.bytesPerSector != kSectorSize || boot.TotalSectors() != g.partitionSectors) {
        return false;
    }
    // The first FAT: the boot sector's media byte, then the end marks.
    if (!read(g.FirstFat())) {
        return false;
    }
    const fat::FatHead head = fat::DecodeFatHead(g.type, sector);
    const fat::FatHead fresh = fat::FreshFatHead(g.type, boot.media);
    return head.entry0 == fresh.entry0 && head.entry1 == fresh.entry1;
}

int32_t MyFormat(device::DiskInfo& disk, uint32_t firstSector, uint32_t areaSectors, uint32_t spt) {
    if (areaSectors > kLargestFat16Area) {
        // The volume handle has no number here: 1 for an open handle, -1 (the invalid handle
        // value) for none.
        device::DebugLogf("Lun= %d ,hDisk = %d\n", static_cast<int>(disk.nLun),
                          disk.hDisk ? 1 : -1);
    }
    ConnectionSectors sectors(disk);
    return FormatArea(sectors, firstSector, areaSectors, spt);
}

}  // namespace quorvan::partition
