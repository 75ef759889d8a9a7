// SPDX-License-Identifier: GPL-3.0-or-later
// GetPartitionInfo: the partition mode, total capacity and area sizes of a key, read from its
// information blocks. Writing a layout is Repartition's business; this unit only reads.
#include "partition/PartitionInfo.h"

#include <array>
#include <mutex>

#include "device/ControllerBlocks.h"
#include "device/Library.h"
#include "partition/LayoutFields.h"
#include "security/PasswordRecord.h"

namespace quorvan::partition {

namespace {

uint32_t BigEndian32(std::span<const uint8_t> block, size_t offset) {
    return (uint32_t{block[offset]} << 24) | (uint32_t{block[offset + 1]} << 16) |
           (uint32_t{block[offset + 2]} << 8) | uint32_t{block[offset + 3]};
}

uint32_t BigEndian16(std::span<const uint8_t> block, size_t offset) {
    return (uint32_t{block[offset]} << 8) | uint32_t{block[offset + 1]};
}

uint32_t LittleEndian32(std::span<const uint8_t> block, size_t offset) {
    return uint32_t{block[offset]} | (uint32_t{block[offset + 1]} << 8) |
           (uint32_t{block[offset + 2]} << 16) | (uint32_t{block[offset + 3]} << 24);
}

// First-generation sizes in WPRO bytes 482..483 and CID bytes 398..399 count units of 1024
// sectors (512 KB).
constexpr uint32_t kFirstGenerationUnit = 1024;

// The layout fields of one generation, before the mode is applied.
struct LayoutFields {
    uint32_t total = 0;
    bool cdromFlag = false;
    bool securityFlag = false;
    bool twoLunFlag = false;
    uint32_t hidden = 0;
    uint32_t s1 = 0;
    uint32_t s2 = 0;  // first generation: in units of 1024 sectors
    uint8_t writeProtect = 0;
};

LayoutFields FirstGenerationFields(bool is3252DG, std::span<const uint8_t> cid,
                                   std::span<const uint8_t> wpro, std::span<const uint8_t> par,
                                   std::span<const uint8_t> flash) {
    namespace f = fields::first;
    LayoutFields fields;
    fields.total = is3252DG ? BigEndian32(flash, 16) : LittleEndian32(par, 504);
    fields.cdromFlag = cid[f::kCidCdromFlag] != 0;
    fields.securityFlag = wpro[security::kSetFlagOffset] != 0;  // the password record's set flag
    fields.twoLunFlag = wpro[f::kWproTwoLun] >= 2;
    fields.hidden = BigEndian16(cid, f::kCidHiddenUnits) * kFirstGenerationUnit;
    fields.s1 = BigEndian32(wpro, f::kWproS1);
    // Only the low half of S2 is read; repartitioning also writes a high half.
    fields.s2 = BigEndian16(wpro, f::kWproS2Low);
    fields.writeProtect = wpro[f::kWproWriteProtect];
    return fields;
}

// The second generation keeps the WPRO fields in the CID block too; they are read from there
// whatever a separate WPRO read returned.
LayoutFields SecondGenerationFields(std::span<const uint8_t> cid, std::span<const uint8_t> flash) {
    namespace f = fields::second;
    LayoutFields fields;
    fields.total = BigEndian32(flash, 28);
    fields.cdromFlag = (cid[f::kCidAreaFlags] & f::kCdromFlagBits) == f::kCdromFlagBits;
    fields.securityFlag = cid[f::kCidWproCopy + security::kSetFlagOffset] != 0;
    fields.twoLunFlag = cid[f::kCidLunConfig] != 0;
    fields.hidden = BigEndian32(cid, f::kCidWproCopy + f::kWproHidden);
    fields.s1 = BigEndian32(cid, f::kCidWproCopy + f::kWproS1);
    fields.s2 = BigEndian32(cid, f::kCidWproCopy + f::kWproS2);
    // One write-protect bit per LUN, in bit 0 of the five bytes from the area flags on.
    for (size_t i = 0; i < 5; ++i) {
        fields.writeProtect |= static_cast<uint8_t>((cid[f::kCidAreaFlags + i] & 0x01) << i);
    }
    return fields;
}

}  // namespace

int32_t ModeFromFlags(bool securityFlag, bool cdromFlag, bool twoLunFlag) {
    if (securityFlag) {
        if (cdromFlag) {
            return twoLunFlag ? 4 : 0;
        }
        return twoLunFlag ? 3 : 1;
    }
    if (cdromFlag) {
        return twoLunFlag ? 2 : 5;
    }
    return twoLunFlag ? 3 : 0;
}

PartitionStatus DecodePartitionStatus(int chipType, bool is3252DG, std::span<const uint8_t> cid,
                                      std::span<const uint8_t> wpro, std::span<const uint8_t> par,
                                      std::span<const uint8_t> flash) {
    PartitionStatus status;
    if (cid.size() < kStatusCidBytes || wpro.size() < kStatusWproBytes ||
        par.size() < kStatusParBytes || flash.size() < kStatusFlashBytes) {
        return status;
    }
    const bool firstGeneration = device::IsFirstGeneration(chipType);
    const LayoutFields f = firstGeneration ? FirstGenerationFields(is3252DG, cid, wpro, par, flash)
                                           : SecondGenerationFields(cid, flash);
    status.total = f.total;
    status.hidden = f.hidden;
    status.writeProtect = f.writeProtect;
    status.mode = ModeFromFlags(f.securityFlag, f.cdromFlag, f.twoLunFlag);

    // S2 in sectors: the second generation stores sectors, the first units of 1024 sectors.
    const uint32_t s2Sectors = firstGeneration ? f.s2 * kFirstGenerationUnit : f.s2;
    switch (status.mode) {
        case 0:
            status.publicArea = f.total - f.hidden;
            break;
        case 1:
            // The second generation's S1 holds the security area's size, the first's the public.
            status.publicArea = firstGeneration ? f.s1 : f.total - f.hidden - f.s1;
            status.security = f.total - status.publicArea - f.hidden;
            break;
        case 2:
        case 5:
            status.publicArea = firstGeneration ? s2Sectors : f.s1;
            status.cdrom = f.total - status.publicArea - f.hidden;
            break;
        case 3:
        case 4:
            // In mode 3 the CD-ROM output carries the space in front of the public area that a
            // layout leaves when the requested sizes do not fill the key.
            status.publicArea = f.s1;
            status.security = s2Sectors;
            status.cdrom = f.total - status.publicArea - status.security - f.hidden;
            break;
        default:
            break;
    }
    return status;
}

}  // namespace quorvan::partition

namespace quorvan {

int32_t GetPartitionInfo(uint32_t* total, uint32_t* publicArea, uint32_t* security, uint32_t* cdrom,
                         uint32_t* hidden, uint8_t* writeProtect, char letter) {
    std::lock_guard lock(device::Library().LibraryLock.For(letter));

    partition::PartitionStatus status;
    {
        device::ScopedSMIDisk disk(letter);
        if (disk.IsOpen()) {
            auto& dinfo = disk.Info();
            std::array<uint8_t, device::kCidImageBytes> cid{};
            std::array<uint8_t, device::kCidImageBytes> wpro{};
            std::array<uint8_t, device::kSectorBytes> par{};
            // All three reads are issued even when the lock or an earlier read failed.
            const bool cidRead = device::DoReadCID(dinfo, cid) != 0;
            const bool wproRead = device::DoReadWPRO(dinfo, wpro) != 0;
            const bool parRead = device::DoReadPAR(dinfo, par) != 0;
            if (disk.LockResult() != 0 && cidRead && wproRead && parRead) {
                std::array<uint8_t, device::kSectorBytes> flash{};
                if (device::DoReadFlash(dinfo, flash) != 0) {
                    status = partition::DecodePartitionStatus(dinfo.nChipType, dinfo.bIs3252DG != 0,
                                                              cid, wpro, par, flash);
                }
            }
        }
        // Leaving the scope unlocks the key and closes the connection, whatever the reads gave.
    }

    auto put = [](auto* output, auto value) {
        if (output != nullptr) {
            *output = value;
        }
    };
    put(total, status.total);
    put(publicArea, status.publicArea);
    put(security, status.security);
    put(cdrom, status.cdrom);
    put(hidden, status.hidden);
    put(writeProtect, status.writeProtect);
    return status.mode;
}

}  // namespace quorvan
