// SPDX-License-Identifier: GPL-3.0-or-later
// ReadHiddenSectors and WriteHiddenSectors: one vendor command per chunk of at most 128 sectors
// (D3 reads, D4 writes), inside the usual open-lock-unlock-close bracket. The data passes
// unchanged; a read chunk is retried up to three times at once, a write chunk is not retried.
#include "areas/HiddenSectors.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "areas/Connection.h"
#include "device/Transport.h"
#include "device/VolumeLock.h"
#include "platform/Text.h"

namespace quorvan {

namespace {

using areas::kHiddenChunkSectors;
using areas::kHiddenSectorSize;

// Bytes 2 to 5: first sector, bytes 7 and 8: sector count, both most significant byte first.
device::Cdb BuildHiddenCdb(uint8_t opcode, uint32_t firstSector, uint32_t sectors) {
    device::Cdb cdb{};
    cdb[0] = opcode;
    cdb[2] = static_cast<uint8_t>(firstSector >> 24);
    cdb[3] = static_cast<uint8_t>(firstSector >> 16);
    cdb[4] = static_cast<uint8_t>(firstSector >> 8);
    cdb[5] = static_cast<uint8_t>(firstSector);
    cdb[7] = static_cast<uint8_t>(sectors >> 8);
    cdb[8] = static_cast<uint8_t>(sectors);
    return cdb;
}

// A request the operations can carry out: at least one sector, a buffer that holds all of them,
// and sector numbers that the 32-bit command field can address.
bool RequestFits(uint32_t firstSector, uint32_t count, size_t bufferBytes) {
    if (count == 0) {
        return false;
    }
    const uint64_t bytes = static_cast<uint64_t>(count) * kHiddenSectorSize;
    const uint64_t end = static_cast<uint64_t>(firstSector) + count;
    return bufferBytes >= bytes && end <= (uint64_t{1} << 32);
}

uint32_t ChunkCount(uint32_t count) {
    return count / kHiddenChunkSectors + (count % kHiddenChunkSectors != 0 ? 1 : 0);
}

uint32_t ChunkSectors(uint32_t count, uint32_t chunk) {
    return std::min(kHiddenChunkSectors, count - chunk * kHiddenChunkSectors);
}

}  // namespace

int32_t ReadHiddenSectors(char letter, uint32_t firstSector, uint32_t count,
                          std::span<uint8_t> buffer) {
    // A count of 0 has nothing to read; a buffer shorter than count sectors would be overrun.
    if (!RequestFits(firstSector, count, buffer.size())) {
        return 0;
    }
    areas::LockedConnection connection(letter, areas::CurrentManufacturerFilter(),
                                       areas::CurrentProductFilter());
    if (!connection.Opened()) {
        return 0;
    }
    const uint32_t chunks = ChunkCount(count);
    for (uint32_t i = 0; i < chunks; ++i) {
        const uint32_t sectors = ChunkSectors(count, i);
        const device::Cdb cdb =
            BuildHiddenCdb(areas::kOpReadHidden, firstSector + i * kHiddenChunkSectors, sectors);
        const auto data =
            buffer.subspan(static_cast<size_t>(i) * kHiddenChunkSectors * kHiddenSectorSize,
                           static_cast<size_t>(sectors) * kHiddenSectorSize);
        bool done = false;
        for (int attempt = 0; attempt < areas::kHiddenReadAttempts && !done; ++attempt) {
            done = device::SCSICommandProcess(connection.Info(), device::kDataIn, cdb, data) != 0;
        }
        if (!done) {
            return 0;
        }
    }
    return 1;
}

int32_t WriteHiddenSectors(char letter, uint32_t firstSector, uint32_t count,
                           std::span<const uint8_t> data) {
    if (!RequestFits(firstSector, count, data.size())) {
        return 0;
    }
    areas::LockedConnection connection(letter, areas::CurrentManufacturerFilter(),
                                       areas::CurrentProductFilter());
    if (!connection.Opened() || device::LockForChange(*connection.Info()) == 0) {
        return 0;
    }
    std::vector<uint8_t> staging(areas::kHiddenStagingBytes);
    const uint32_t chunks = ChunkCount(count);
    for (uint32_t i = 0; i < chunks; ++i) {
        const uint32_t sectors = ChunkSectors(count, i);
        const size_t length = static_cast<size_t>(sectors) * kHiddenSectorSize;
        // Only the first `length` bytes are sent, and every one of them is copied here: the
        // staging buffer needs no clearing between chunks.
        std::memcpy(staging.data(),
                    data.data() + static_cast<size_t>(i) * kHiddenChunkSectors * kHiddenSectorSize,
                    length);
        const device::Cdb cdb =
            BuildHiddenCdb(areas::kOpWriteHidden, firstSector + i * kHiddenChunkSectors, sectors);
        if (device::SCSICommandProcess(connection.Info(), device::kDataOut, cdb,
                                       std::span<uint8_t>(staging.data(), length)) == 0) {
            return 0;
        }
    }
    return 1;
}

namespace areas {

std::string CheckHiddenRange(uint32_t hiddenSectors, uint32_t start, uint32_t count,
                             HiddenAccess access) {
    const bool read = access == HiddenAccess::Read;
    if (hiddenSectors == 0) {
        return Tr("The hidden area is 0 MB!");
    }
    if (count == 0) {
        return read ? Tr("The number of sectors to read cannot be 0!")
                    : Tr("The number of sectors to write cannot be 0!");
    }
    if (start > hiddenSectors) {
        return Tr("The start sector is beyond the end of the hidden area!");
    }
    if (static_cast<uint64_t>(start) + count > hiddenSectors) {
        return read ? Tr("Too many sectors to read!") : Tr("Too many sectors to write!");
    }
    return {};
}

}  // namespace areas

}  // namespace quorvan
