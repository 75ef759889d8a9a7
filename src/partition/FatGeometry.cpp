// SPDX-License-Identifier: GPL-3.0-or-later
// FAT12/FAT16/FAT32 layout arithmetic for one area.
#include "partition/FatGeometry.h"

#include <algorithm>

namespace quorvan::partition {

namespace {

uint32_t DivideRoundingUp(uint32_t value, uint32_t divisor) {
    return value / divisor + (value % divisor != 0 ? 1 : 0);
}

// Cluster size of a FAT16 partition by its size in KB.
uint32_t Fat16SectorsPerCluster(uint32_t partitionKb) {
    // Doubling every power of two from 32 MiB: 1 sector below 32768 KB, 64 from 1048576 KB.
    uint32_t sectorsPerCluster = 1;
    for (uint32_t limit = 32768; limit <= 1048576 && partitionKb >= limit; limit *= 2) {
        sectorsPerCluster *= 2;
    }
    return sectorsPerCluster;
}

// Reserved sectors so that reserved + 2 x FAT size is a multiple of 8: 2, 4, 6 or 8.
uint32_t Fat16Reserved(uint32_t fatSectors) {
    const uint32_t rest = (2 * fatSectors) % kFatRegionAlignment;
    return rest == 0 ? kFatRegionAlignment : kFatRegionAlignment - rest;
}

// Data clusters that a FAT of `fatSectors` sectors can map.
uint32_t FatCapacity(FatType type, uint32_t fatSectors) {
    const uint64_t bytes = uint64_t{fatSectors} * kSectorSize;
    uint64_t entries = 0;
    switch (type) {
        case FatType::Fat12:
            entries = bytes * 2 / 3;
            break;
        case FatType::Fat16:
            entries = bytes / 2;
            break;
        case FatType::Fat32:
            entries = bytes / 4;
            break;
    }
    return static_cast<uint32_t>(std::min<uint64_t>(entries, UINT32_MAX)) - kReservedFatEntries;
}

uint32_t TypeLimit(FatType type) {
    switch (type) {
        case FatType::Fat12:
            return kMaxFat12Clusters;
        case FatType::Fat16:
            return kMaxFat16Clusters;
        case FatType::Fat32:
            // Entries above 0x0FFFFFF5 are reserved and bad-cluster marks.
            return 0x0FFFFFF5 - kReservedFatEntries;
    }
    return 0;
}

// Counts the data clusters and, where the partition holds more than its FAT type or its FATs
// allow, cuts the partition to the largest size with the same structures. false when no
// cluster fits.
bool SettleClusters(FatGeometry& g) {
    const uint64_t overhead = uint64_t{g.reservedSectors} + 2ull * g.fatSectors + g.rootDirSectors;
    if (g.partitionSectors <= overhead) {
        return false;
    }
    g.dataClusters = static_cast<uint32_t>((g.partitionSectors - overhead) / g.sectorsPerCluster);
    const uint32_t limit = std::min(TypeLimit(g.type), FatCapacity(g.type, g.fatSectors));
    if (g.dataClusters > limit) {
        g.dataClusters = limit;
        g.partitionSectors =
            static_cast<uint32_t>(overhead + uint64_t{limit} * g.sectorsPerCluster);
    }
    return g.dataClusters >= 1;
}

GeometryResult Fat16Geometry(uint32_t areaSectors, uint32_t spt) {
    FatGeometry g;
    g.areaSectors = areaSectors;
    g.sectorsPerTrack = spt;
    g.partitionSectors = areaSectors - spt;
    const uint32_t size = g.partitionSectors;
    g.sectorsPerCluster = Fat16SectorsPerCluster(size / 2);
    g.partitionType = size / 2 < 32768 ? kPartitionFat16Small : kPartitionFat16;
    uint32_t clusters = size / g.sectorsPerCluster;
    if (size <= kLargestFat12Partition) {
        g.type = FatType::Fat12;
        // Doubling the cluster until the estimate fits FAT12's 4085 (the estimate counts the
        // whole partition, so the data clusters stay below kMaxFat12Clusters).
        while (clusters > kMaxFat12Clusters + 1) {
            g.sectorsPerCluster *= 2;
            clusters = size / g.sectorsPerCluster;
        }
        g.fatSectors = DivideRoundingUp(clusters, kFat12EntriesPerSector);
    } else {
        g.type = FatType::Fat16;
        g.fatSectors = DivideRoundingUp(clusters, kFat16EntriesPerSector);
    }
    g.fatSectors = std::max<uint32_t>(g.fatSectors, 1);
    g.reservedSectors = Fat16Reserved(g.fatSectors);
    g.rootDirSectors = kRootDirSectors;
    if (!SettleClusters(g)) {
        return {std::nullopt, GeometryError::AreaTooSmall};
    }
    return {g, {}};
}

// FAT size by the iteration: clusters over what the FATs leave, until it settles.
uint32_t Fat32FatSectors(uint32_t size, uint32_t sectorsPerCluster) {
    uint32_t clusters = size / sectorsPerCluster;
    uint32_t fatSectors = DivideRoundingUp(clusters, kFat32EntriesPerSector);
    // Each round only lowers the cluster count, so this ends; the bound is a guard.
    for (int round = 0; round < 64; ++round) {
        const uint64_t fats = 2ull * fatSectors;
        const uint32_t c =
            size > fats ? static_cast<uint32_t>((size - fats) / sectorsPerCluster) : 0;
        if (c == clusters) {
            break;
        }
        clusters = c;
        fatSectors = DivideRoundingUp(clusters, kFat32EntriesPerSector);
    }
    return std::max<uint32_t>(fatSectors, 1);
}

GeometryResult Fat32Geometry(uint32_t areaSectors, uint32_t spt) {
    FatGeometry g;
    g.type = FatType::Fat32;
    g.areaSectors = areaSectors;
    g.sectorsPerTrack = spt;
    g.partitionType = kPartitionFat32Lba;
    g.rootDirSectors = 0;
    // 64 sectors per cluster, halved while that leaves fewer clusters than FAT32 needs (only
    // areas just above 2 GiB, which then get 32).
    for (uint32_t sectorsPerCluster = kFat32SectorsPerCluster; sectorsPerCluster >= 1;
         sectorsPerCluster /= 2) {
        g.partitionSectors = areaSectors - spt;
        g.sectorsPerCluster = sectorsPerCluster;
        g.fatSectors = Fat32FatSectors(g.partitionSectors, sectorsPerCluster);
        const uint32_t extra =
            (kFatRegionAlignment - (2 * g.fatSectors) % kFatRegionAlignment) % kFatRegionAlignment;
        g.reservedSectors = kFat32BaseReserved + extra;
        if (!SettleClusters(g)) {
            return {std::nullopt, GeometryError::AreaTooSmall};
        }
        if (g.dataClusters >= kMinFat32Clusters) {
            break;
        }
    }
    return {g, {}};
}

}  // namespace

std::string_view FatTypeName(FatType type) {
    switch (type) {
        case FatType::Fat12:
            return "FAT12";
        case FatType::Fat16:
            return "FAT16";
        case FatType::Fat32:
            return "FAT32";
    }
    return "FAT";
}

GeometryResult ComputeFatGeometry(uint32_t areaSectors, uint32_t spt) {
    if (spt == 0 || spt > kMaxSectorsPerTrack) {
        return {std::nullopt, GeometryError::BadSectorsPerTrack};
    }
    if (areaSectors <= spt) {
        return {std::nullopt, GeometryError::AreaTooSmall};
    }
    return areaSectors > kLargestFat16Area ? Fat32Geometry(areaSectors, spt)
                                           : Fat16Geometry(areaSectors, spt);
}

}  // namespace quorvan::partition
