// SPDX-License-Identifier: GPL-3.0-or-later
// FAT geometry for any area size and sectors per track: a geometry, when there is one, must fit
// its area and be a volume of its own type.
#include <cstdlib>

#include "FuzzInput.h"
#include "partition/FatGeometry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quorvan::partition;
    quorvan::fuzz::FuzzInput input(data, size);
    const auto areaSectors = input.Take<uint32_t>();
    const auto spt = input.Take<uint32_t>() % 256;
    const GeometryResult result = ComputeFatGeometry(areaSectors, spt);
    if (!result.geometry) {
        return 0;
    }
    const FatGeometry& g = *result.geometry;
    const uint64_t partitionEnd = uint64_t{g.sectorsPerTrack} + g.partitionSectors;
    // Boot track, reserved sectors, two FATs and the fixed root directory (0 for FAT32), then
    // the clusters.
    const uint64_t dataStart = uint64_t{g.sectorsPerTrack} + g.reservedSectors +
                               2 * uint64_t{g.fatSectors} + g.rootDirSectors;
    const uint64_t dataEnd = dataStart + uint64_t{g.dataClusters} * g.sectorsPerCluster;
    const bool fits = g.areaSectors == areaSectors && g.sectorsPerTrack == spt &&
                      g.sectorsPerCluster != 0 && g.fatSectors != 0 && g.dataClusters != 0 &&
                      partitionEnd <= areaSectors && dataEnd <= partitionEnd &&
                      dataStart == g.DataStart();
    // Cluster counts of each type (as Microsoft's FAT documentation counts them): FAT12 below 4085,
    // FAT16 below 65525, FAT32 from there on.
    const bool typed = g.type == FatType::Fat12   ? g.dataClusters < 4085
                       : g.type == FatType::Fat16 ? g.dataClusters >= 4085 && g.dataClusters < 65525
                                                  : g.dataClusters >= 65525;
    // Each FAT holds an entry for every cluster plus the two reserved ones.
    const uint64_t entryBits = g.type == FatType::Fat12 ? 12 : g.type == FatType::Fat16 ? 16 : 32;
    const bool fatLargeEnough =
        uint64_t{g.fatSectors} * 512 * 8 >= (uint64_t{g.dataClusters} + 2) * entryBits;
    if (!fits || !typed || !fatLargeEnough) {
        std::abort();
    }
    return 0;
}
