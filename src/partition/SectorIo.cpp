// SPDX-License-Identifier: GPL-3.0-or-later
// READ(10) and WRITE(10) through the vendor command transport, 128 sectors a command.
#include "partition/SectorIo.h"

#include <algorithm>
#include <vector>

#include "device/Transport.h"

namespace quorvan::partition {

namespace {

bool FitsRequest(uint32_t first, uint32_t count, size_t bytes) {
    // The last sector must be addressable by READ(10)/WRITE(10)'s 32-bit block address.
    return uint64_t{first} + count <= uint64_t{UINT32_MAX} + 1 &&
           bytes >= uint64_t{count} * kSectorSize;
}

}  // namespace

int32_t SectorWrite(device::DiskInfo* disk, uint32_t first, uint32_t count,
                    std::span<const uint8_t> data) {
    if (disk == nullptr || !FitsRequest(first, count, data.size())) {
        return 0;
    }
    // The transport takes a mutable buffer for both directions; the data goes through a staging
    // copy so that the caller's bytes are never handed out as writable.
    std::vector<uint8_t> staging;
    for (uint32_t done = 0; done < count;) {
        const uint32_t step = std::min(count - done, kMaxSectorsPerCommand);
        const auto chunk = data.subspan(size_t{done} * kSectorSize, size_t{step} * kSectorSize);
        staging.assign(chunk.begin(), chunk.end());
        const device::Cdb cdb =
            device::MakeBlockCdb(device::kOpWrite10, first + done, static_cast<uint16_t>(step));
        if (device::SCSICommandProcess(disk, device::kDataOut, cdb, staging) == 0) {
            return 0;
        }
        done += step;
    }
    return 1;
}

int32_t SectorRead(device::DiskInfo* disk, uint32_t first, uint32_t count,
                   std::span<uint8_t> data) {
    if (disk == nullptr || !FitsRequest(first, count, data.size())) {
        return 0;
    }
    for (uint32_t done = 0; done < count;) {
        const uint32_t step = std::min(count - done, kMaxSectorsPerCommand);
        const device::Cdb cdb =
            device::MakeBlockCdb(device::kOpRead10, first + done, static_cast<uint16_t>(step));
        if (device::SCSICommandProcess(
                disk, device::kDataIn, cdb,
                data.subspan(size_t{done} * kSectorSize, size_t{step} * kSectorSize)) == 0) {
            return 0;
        }
        done += step;
    }
    return 1;
}

}  // namespace quorvan::partition
