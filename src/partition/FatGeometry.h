// SPDX-License-Identifier: GPL-3.0-or-later
// The geometry of the volumes that the formatter lays down: area size in, layout out. Pure
// arithmetic, no I/O; FatSectors turns a geometry into sector images and Formatter writes them.
//
// Every area is laid out as a small partitioned disk: a boot record track of `spt` sectors (the
// master boot record and zeros), then one partition filling the rest. Areas of up to 2 GiB get
// FAT12 or FAT16, larger ones FAT32.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvan::partition {

inline constexpr uint32_t kSectorSize = 512;
// The repartitioning lays every volume out with 32 sectors per track.
inline constexpr uint32_t kToolSectorsPerTrack = 32;
// The CHS sector field of a partition entry has six bits: at most 63 sectors per track.
inline constexpr uint32_t kMaxSectorsPerTrack = 63;
// Heads of the FAT12/FAT16 layout's geometry.
inline constexpr uint32_t kHeads = 16;

// Areas up to 2 GiB (4194304 sectors) get FAT12 or FAT16; larger ones FAT32.
inline constexpr uint32_t kLargestFat16Area = 4194304;
// A partition of up to 32680 sectors gets FAT12 (8 sectors per cluster x 4085 clusters).
inline constexpr uint32_t kLargestFat12Partition = 32680;
// Cluster counts by which every FAT driver tells the types apart (Microsoft's FAT32 file system
// document fatgen103, the Linux kernel's MAX_FAT12/MAX_FAT16, dosfstools): FAT12 has at most 4084
// data clusters, FAT16 at most 65524; a FAT32 volume needs at least 65525.
inline constexpr uint32_t kMaxFat12Clusters = 4084;
inline constexpr uint32_t kMaxFat16Clusters = 65524;
inline constexpr uint32_t kMinFat32Clusters = 65525;
// FAT entries per sector: 512 bytes of 1.5, 2 or 4 bytes. FAT12 sizes are estimated with the
// whole 341 entries a sector holds.
inline constexpr uint32_t kFat12EntriesPerSector = 341;
inline constexpr uint32_t kFat16EntriesPerSector = 256;
inline constexpr uint32_t kFat32EntriesPerSector = 128;
// Entries 0 and 1 of every FAT are reserved (media byte and end mark), so a FAT with E entries
// covers E - 2 data clusters.
inline constexpr uint32_t kReservedFatEntries = 2;
// FAT12/FAT16 root directory: 512 entries of 32 bytes = 32 sectors.
inline constexpr uint32_t kRootEntries = 512;
inline constexpr uint32_t kRootDirSectors = kRootEntries * 32 / kSectorSize;
// FAT32: 32 reserved sectors (boot sector, FSInfo, continuation, their copies at 6..8) plus up
// to 6 more so that reserved + both FATs end on a multiple of 8 sectors.
inline constexpr uint32_t kFat32BaseReserved = 32;
// FAT32 clusters of 64 sectors (32 KiB) for every size.
inline constexpr uint32_t kFat32SectorsPerCluster = 64;
// Reserved sectors + both FATs are padded to a multiple of 8 sectors (4 KiB flash pages).
inline constexpr uint32_t kFatRegionAlignment = 8;

enum class FatType : uint8_t { Fat12, Fat16, Fat32 };

std::string_view FatTypeName(FatType type);  // "FAT12", "FAT16", "FAT32"

// Partition type bytes of the master boot record.
inline constexpr uint8_t kPartitionFat16Small = 0x04;  // FAT16 (or FAT12) below 32 MiB
inline constexpr uint8_t kPartitionFat16 = 0x06;       // FAT16 of 32 MiB or more
inline constexpr uint8_t kPartitionFat32Lba = 0x0C;    // FAT32 with LBA addressing

// The layout of one area. Sector numbers are relative to the area's first sector.
struct FatGeometry {
    FatType type = FatType::Fat16;
    uint32_t areaSectors = 0;
    uint32_t sectorsPerTrack = 0;  // also the partition's first sector
    // The partition's size as recorded in the partition entry and the boot sector. The area's
    // size minus the boot record track, unless cut down to the clusters the FAT type allows
    // (then the area's last sectors stay outside the file system).
    uint32_t partitionSectors = 0;
    uint32_t sectorsPerCluster = 0;
    uint32_t reservedSectors = 0;  // from the partition's first sector, boot sector included
    uint32_t fatSectors = 0;       // one FAT
    uint32_t rootDirSectors = 0;   // fixed root directory (FAT12/FAT16); 0 for FAT32
    uint32_t dataClusters = 0;
    uint8_t partitionType = 0;

    uint32_t PartitionStart() const { return sectorsPerTrack; }
    uint32_t FirstFat() const { return sectorsPerTrack + reservedSectors; }
    uint32_t SecondFat() const { return FirstFat() + fatSectors; }
    // The root directory: the fixed one of FAT12/FAT16, or cluster 2 of FAT32.
    uint32_t RootDirectory() const { return SecondFat() + fatSectors; }
    uint32_t RootDirectoryLength() const {
        return type == FatType::Fat32 ? sectorsPerCluster : rootDirSectors;
    }
    // First sector of cluster 2.
    uint32_t DataStart() const { return RootDirectory() + rootDirSectors; }
    // Every sector the formatter writes lies below this one.
    uint32_t StructureEnd() const { return RootDirectory() + RootDirectoryLength(); }
    // The cylinder count our FAT12/FAT16 partition entry carries: area / (spt x heads).
    uint32_t Cylinders() const { return areaSectors / (sectorsPerTrack * kHeads); }
};

enum class GeometryError : uint8_t {
    BadSectorsPerTrack,  // spt of 0 or above kMaxSectorsPerTrack
    AreaTooSmall,        // no room for the boot track, the structures and one data cluster
};

struct GeometryResult {
    std::optional<FatGeometry> geometry;
    GeometryError error = GeometryError::AreaTooSmall;
};

// The layout of an area of `areaSectors` sectors with `spt` sectors per track.
//
// FAT12/FAT16 (areas up to kLargestFat16Area): cluster size and type byte from the partition's
// size, FAT size from the estimated cluster count, reserved sectors padding to 8, a 32-sector root
// directory. FAT32: 64 sectors per cluster, FAT size found by iteration, 32 + 0..6 reserved.
// Two ranges where those rules alone give no valid volume are settled here:
// - FAT16 areas from 4194184 sectors up leave more than 65524 clusters: the partition is cut
//   to the largest FAT16 volume of its structures (at most 191 sectors stay unused);
// - FAT32 areas from 4194305 to 4194687 sectors leave fewer than 65525 clusters of 64 sectors:
//   they get clusters of 32 sectors instead.
// The same cut keeps every volume's cluster count within what its FATs can map.
GeometryResult ComputeFatGeometry(uint32_t areaSectors, uint32_t spt);

}  // namespace quorvan::partition
