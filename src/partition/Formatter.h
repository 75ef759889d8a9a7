// SPDX-License-Identifier: GPL-3.0-or-later
// The volume formatter: lays a new FAT file system into one area of a key while it shows the
// temporary plain disk of a repartition. It writes only the structures (boot record track, boot
// sector, FATs, root directory; for FAT32 also FSInfo, the boot code continuation and the
// copies), never the data area. The geometry comes from ComputeFatGeometry.
#pragma once

#include <cstdint>

#include "device/DiskInfo.h"
#include "partition/SectorIo.h"

namespace quorvan::partition {

// Formats the area of `areaSectors` sectors starting at sector `firstSector` of the device.
// Returns 1 when every structure was written, 0 when a write failed or the area is too small
// for a volume (then nothing is written). FAT12/FAT16 go on after a failed boot record, boot
// sector or root directory write and stop at a failed FAT write; FAT32 stops at the first failed
// write except that of the boot code continuation sector.
int32_t FormatArea(SectorDevice& device, uint32_t firstSector, uint32_t areaSectors, uint32_t spt);

// Reads back what FormatArea laid into the area: the boot record's signature and partition
// entry, the boot sector's signature, sector size and partition size, and the first FAT's media
// and end marks. True when they are as the geometry makes them, or when the area is too small
// for a volume (nothing is written there); false when a read fails or a structure differs.
bool VolumeReadsBack(SectorDevice& device, uint32_t firstSector, uint32_t areaSectors,
                     uint32_t spt);

// FormatArea on a connection's volume through the sector primitives; logs the hand-over to the
// FAT32 layout ("Lun= %d ,hDisk = %d\n").
int32_t MyFormat(device::DiskInfo& disk, uint32_t firstSector, uint32_t areaSectors, uint32_t spt);

}  // namespace quorvan::partition
