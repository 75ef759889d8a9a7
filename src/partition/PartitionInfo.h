// SPDX-License-Identifier: GPL-3.0-or-later
// Partition status query: how a key is currently divided. GetPartitionInfo (declared at the end,
// and gathered with the other operations in library/Operations.h) reads the CID, WPRO, PAR and
// Flash blocks in one bracket; DecodePartitionStatus turns those blocks into the mode and the area
// sizes, and is the reading side of the layout fields that repartitioning writes.
#pragma once

#include <cstdint>
#include <span>

namespace quorvan::partition {

// Sizes in 512-byte sectors.
struct PartitionStatus {
    int32_t mode = 0;
    uint32_t total = 0;
    uint32_t publicArea = 0;
    uint32_t security = 0;
    uint32_t cdrom = 0;
    uint32_t hidden = 0;
    uint8_t writeProtect = 0;
};

// Block sizes the decoder reads.
inline constexpr size_t kStatusCidBytes = 2048;
inline constexpr size_t kStatusWproBytes = 512;
inline constexpr size_t kStatusParBytes = 512;
inline constexpr size_t kStatusFlashBytes = 512;

// Mode 0 to 5 from the three layout flags (the same rule for both generations).
int32_t ModeFromFlags(bool securityFlag, bool cdromFlag, bool twoLunFlag);

// Decodes the layout fields of blocks as the block operations return them. The spans must hold
// at least the sizes above; a shorter one gives the failed status (everything 0). Subtractions
// wrap modulo 2^32 on corrupt fields, as the key reports them.
PartitionStatus DecodePartitionStatus(int chipType, bool is3252DG, std::span<const uint8_t> cid,
                                      std::span<const uint8_t> wpro, std::span<const uint8_t> par,
                                      std::span<const uint8_t> flash);

}  // namespace quorvan::partition

namespace quorvan {

// Status: outputs in sectors; result the partition mode, 0 with all outputs 0 on failure.
int32_t GetPartitionInfo(uint32_t* total, uint32_t* publicArea, uint32_t* security, uint32_t* cdrom,
                         uint32_t* hidden, uint8_t* writeProtect, char letter);

}  // namespace quorvan
