// SPDX-License-Identifier: GPL-3.0-or-later
// The formatter's geometry: the documented sizes at every band edge, the two mended ranges, and
// a sweep over area sizes checking that every layout is a valid FAT volume for its size.
#include <gtest/gtest.h>

#include <optional>

#include "partition/FatGeometry.h"

namespace quorvan::partition {
namespace {

struct Expected {
    uint32_t area;
    FatType type;
    uint32_t sectorsPerCluster;
    uint32_t fatSectors;
    uint32_t reserved;
    uint8_t partitionType;
    uint32_t partitionSectors;  // 0: area - 32
};

TEST(FatGeometry, MatchesTheLayoutAtEveryEdge) {
    const Expected cases[] = {
        // 20000-sector FAT12 partition: doubling ends at 8 sectors per cluster (2500 clusters).
        {20032, FatType::Fat12, 8, 8, 8, 0x04, 0},
        // Largest FAT12 partition (32680 sectors), then the first FAT16 one.
        {32712, FatType::Fat12, 8, 12, 8, 0x04, 0},
        {32713, FatType::Fat16, 1, 128, 8, 0x04, 0},
        // 40000-sector FAT16 partition: 40000 clusters, FAT 157, reserved 6 (6 + 314 = 320).
        {40032, FatType::Fat16, 1, 157, 6, 0x04, 0},
        // 65535 sectors: 1 sector per cluster, type 0x04; 65536: 2 sectors, type 0x06.
        {65567, FatType::Fat16, 1, 256, 8, 0x04, 0},
        {65568, FatType::Fat16, 2, 128, 8, 0x06, 0},
        // The largest FAT16 areas hold more than 65524 clusters of 64 sectors: the partition is
        // cut to 65524 clusters behind the same structures (8 + 2 x 256 + 32 sectors).
        {4194183, FatType::Fat16, 64, 256, 8, 0x06, 0},
        {4194184, FatType::Fat16, 64, 256, 8, 0x06, 552 + 65524 * 64},
        {4194304, FatType::Fat16, 64, 256, 8, 0x06, 552 + 65524 * 64},
        // Just above 2 GiB, 64-sector clusters leave fewer than 65525: 32-sector clusters.
        {4194305, FatType::Fat32, 32, 1024, 32, 0x0C, 0},
        {4194687, FatType::Fat32, 32, 1024, 32, 0x0C, 0},
        {4194688, FatType::Fat32, 64, 512, 32, 0x0C, 0},
        // 2049 MB: FAT 513, reserved 38; 4 GiB: FAT 1024, reserved 32.
        {4196352, FatType::Fat32, 64, 513, 38, 0x0C, 0},
        {8388608, FatType::Fat32, 64, 1024, 32, 0x0C, 0},
    };
    for (const Expected& e : cases) {
        SCOPED_TRACE(e.area);
        const GeometryResult result = ComputeFatGeometry(e.area, kToolSectorsPerTrack);
        ASSERT_TRUE(result.geometry);
        const FatGeometry& g = *result.geometry;
        EXPECT_EQ(g.type, e.type);
        EXPECT_EQ(g.sectorsPerCluster, e.sectorsPerCluster);
        EXPECT_EQ(g.fatSectors, e.fatSectors);
        EXPECT_EQ(g.reservedSectors, e.reserved);
        EXPECT_EQ(g.partitionType, e.partitionType);
        EXPECT_EQ(g.partitionSectors, e.partitionSectors ? e.partitionSectors : e.area - 32);
        EXPECT_EQ(g.PartitionStart(), 32u);
    }
}

TEST(FatGeometry, LeavesAreasWithoutRoomForOneClusterUnformatted) {
    // Boot track 32 + reserved 6 (boot sector included) + 2 FATs of 1 + root 32 + 1 cluster.
    EXPECT_FALSE(ComputeFatGeometry(72, 32).geometry);
    EXPECT_EQ(ComputeFatGeometry(72, 32).error, GeometryError::AreaTooSmall);
    for (uint32_t area : {0u, 1u, 32u, 33u}) {
        EXPECT_FALSE(ComputeFatGeometry(area, 32).geometry) << area;
    }
    const GeometryResult smallest = ComputeFatGeometry(73, 32);
    ASSERT_TRUE(smallest.geometry);
    EXPECT_EQ(smallest.geometry->dataClusters, 1u);
    EXPECT_EQ(smallest.geometry->DataStart() + smallest.geometry->sectorsPerCluster, 73u);

    EXPECT_EQ(ComputeFatGeometry(100000, 0).error, GeometryError::BadSectorsPerTrack);
    EXPECT_EQ(ComputeFatGeometry(100000, 64).error, GeometryError::BadSectorsPerTrack);
}

// What makes a layout a valid FAT volume for any driver, and the fixed fields where the layout
// is not one of the mended ranges.
void ExpectValid(uint32_t area) {
    const GeometryResult result = ComputeFatGeometry(area, kToolSectorsPerTrack);
    ASSERT_TRUE(result.geometry) << area;
    const FatGeometry& g = *result.geometry;
    const uint64_t overhead = uint64_t{g.reservedSectors} + 2ull * g.fatSectors + g.rootDirSectors;
    ASSERT_EQ(g.dataClusters, (g.partitionSectors - overhead) / g.sectorsPerCluster) << area;
    ASSERT_LE(uint64_t{g.PartitionStart()} + g.partitionSectors, area) << area;
    ASSERT_LE(g.StructureEnd(), area) << area;
    ASSERT_GE(g.dataClusters, 1u) << area;
    ASSERT_EQ((g.reservedSectors + 2 * g.fatSectors) % 8, 0u) << area;
    const uint64_t fatBytes = uint64_t{g.fatSectors} * 512;
    switch (g.type) {
        case FatType::Fat12:
            ASSERT_LE(g.dataClusters, 4084u) << area;
            ASSERT_GE(fatBytes * 2 / 3, g.dataClusters + 2ull) << area;
            break;
        case FatType::Fat16:
            ASSERT_GE(g.dataClusters, 4085u) << area;
            ASSERT_LE(g.dataClusters, 65524u) << area;
            ASSERT_GE(fatBytes / 2, g.dataClusters + 2ull) << area;
            break;
        case FatType::Fat32:
            ASSERT_GE(g.dataClusters, 65525u) << area;
            ASSERT_GE(fatBytes / 4, g.dataClusters + 2ull) << area;
            break;
    }
    if (g.type != FatType::Fat32 && area < 4194184) {
        ASSERT_EQ(g.partitionSectors, area - 32) << area;
    }
    if (g.type == FatType::Fat32 && (area < 4194305 || area > 4194687)) {
        ASSERT_EQ(g.sectorsPerCluster, 64u) << area;
        ASSERT_GE(g.reservedSectors, 32u) << area;
        ASSERT_LE(g.reservedSectors, 38u) << area;
    }
}

TEST(FatGeometry, EveryAreaGetsAValidVolume) {
    for (uint32_t area = 73; area <= 140000; ++area) {
        ExpectValid(area);
    }
    // Around every cluster-size band edge of FAT16 and the change to FAT32.
    for (uint32_t edge : {131072u, 262144u, 524288u, 1048576u, 2097152u, 4194304u}) {
        for (uint32_t area = edge - 3000; area <= edge + 3000; ++area) {
            ExpectValid(area);
        }
    }
    // Large areas up to the 32-bit limit.
    for (uint64_t area = 4194305; area <= UINT32_MAX; area += 999983) {
        ExpectValid(static_cast<uint32_t>(area));
    }
    ExpectValid(UINT32_MAX);
}

}  // namespace
}  // namespace quorvan::partition
