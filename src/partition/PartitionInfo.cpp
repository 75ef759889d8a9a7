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

// First-generation sizes in the hidden-units and S2 fields count units of 1024 sectors (512 KB).
constexpr uint32_t kFirstGenerationUnit = 1024;

// The layout fields of one generation, before the mode is applied.
struct StatusFields {
    uint32_t total = 0;
    bool cdromFlag = false;
    bool securityFlag = false;
    bool twoLunFlag = false;
    uint32_t hidden = 0;
    uint32_t s1 = 0;
    uint32_t s2 = 0;  // first generation: in units of 1024 sectors
    uint8_t writeProtect = 0;
};

// The password record's set flag is the security flag.
bool SecurityFlag(std::span<const uint8_t> wproFields) {
    return security::DecodePasswordRecord(wproFields.first<security::kWproSize>()).setFlag != 0;
}

StatusFields FirstGenerationFields(bool is3252DG, std::span<const uint8_t> cid,
                                   std::span<const uint8_t> wpro, std::span<const uint8_t> par,
                                   std::span<const uint8_t> flash) {
    const fields::first::Layout layout = fields::first::Decode(cid, wpro);
    StatusFields f;
    f.total = fields::DecodeTotal(true, is3252DG, par, flash);
    f.cdromFlag = layout.cdromFlag != 0;
    f.securityFlag = SecurityFlag(wpro);
    f.twoLunFlag = layout.twoLun >= 2;
    f.hidden = uint32_t{layout.hiddenUnits} * kFirstGenerationUnit;
    f.s1 = layout.s1;
    // Only the low half of S2 is read; repartitioning also writes a high half.
    f.s2 = layout.s2UnitsLow;
    f.writeProtect = layout.writeProtect;
    return f;
}

// The second generation keeps the WPRO fields in the CID block too; they are read from there
// whatever a separate WPRO read returned.
StatusFields SecondGenerationFields(std::span<const uint8_t> cid, std::span<const uint8_t> flash) {
    const std::span<const uint8_t> wproFields = fields::second::WproFieldsInCid(cid);
    const fields::second::Layout layout = fields::second::Decode(cid, wproFields);
    StatusFields f;
    f.total = fields::DecodeTotal(false, false, {}, flash);
    f.cdromFlag = layout.CdromFlag();
    f.securityFlag = SecurityFlag(wproFields);
    f.twoLunFlag = layout.TwoLuns();
    f.hidden = layout.hidden;
    f.s1 = layout.s1;
    f.s2 = layout.s2;
    f.writeProtect = layout.WriteProtectBits();
    return f;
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
    const StatusFields f = firstGeneration ? FirstGenerationFields(is3252DG, cid, wpro, par, flash)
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
