// SPDX-License-Identifier: GPL-3.0-or-later
// The formatter's two sector primitives (READ(10) and WRITE(10) on a connection's volume) and
// the seam the formatter writes through, so that it can also lay a volume into a file image.
#pragma once

#include <cstdint>
#include <span>

#include "device/DiskInfo.h"
#include "partition/FatGeometry.h"

namespace quorvan::partition {

// One READ(10) / WRITE(10) carries at most 128 sectors (64 KiB), what every USB mass-storage
// stack takes in one transfer.
inline constexpr uint32_t kMaxSectorsPerCommand = 128;

// Where the formatter's sectors go. Sector numbers are those of the plain disk the volume is
// laid into; `data` holds count x 512 bytes. Used from one thread at a time.
class SectorDevice {
public:
    virtual ~SectorDevice() = default;
    virtual bool Write(uint32_t first, uint32_t count, std::span<const uint8_t> data) = 0;
    virtual bool Read(uint32_t first, uint32_t count, std::span<uint8_t> data) = 0;
};

// WRITE(10) of `count` sectors at `first` on the connection's volume, in commands of at most
// kMaxSectorsPerCommand sectors. 1 when every command succeeded; 0 at the first failed command
// (the rest is not sent), for a missing connection, or when `data` is shorter than count x 512.
int32_t SectorWrite(device::DiskInfo* disk, uint32_t first, uint32_t count,
                    std::span<const uint8_t> data);
// READ(10) in the same steps into `data`.
int32_t SectorRead(device::DiskInfo* disk, uint32_t first, uint32_t count, std::span<uint8_t> data);

// The primitives on a connection, as a SectorDevice. The connection must outlive it.
class ConnectionSectors : public SectorDevice {
public:
    explicit ConnectionSectors(device::DiskInfo& disk) : m_disk(disk) {}
    bool Write(uint32_t first, uint32_t count, std::span<const uint8_t> data) override {
        return SectorWrite(&m_disk, first, count, data) != 0;
    }
    bool Read(uint32_t first, uint32_t count, std::span<uint8_t> data) override {
        return SectorRead(&m_disk, first, count, data) != 0;
    }

private:
    device::DiskInfo& m_disk;
};

}  // namespace quorvan::partition
