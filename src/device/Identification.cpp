// SPDX-License-Identifier: GPL-3.0-or-later
// Controller identification. Two probes: F0 04 answers with a PAR block on the first generation
// and on SM3254/SM3255 (model text "SMxxxx" at byte 430); every later model answers F0 2A with
// its model text at byte 432, and a 3255EN tells its A1 variant by RAM page 0.
#include "device/Identification.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "device/ControllerBlocks.h"
#include "device/Library.h"
#include "device/Transport.h"

namespace quorvan::device {

namespace {

constexpr size_t kFirstProbeModelOffset = 430;  // "SM" + model number in the F0 04 answer
constexpr size_t kModelTextOffset = 432;        // model text of the F0 2A answer
constexpr int32_t kSecondGenerationDescOffset = 32;
// Where RAM page 0 of a 3255EN names its variant.
constexpr size_t kRamVariantOffset = 48;
constexpr std::string_view kVariantA1 = "3255ENA1";

// The model goes to the connection, whose commands use it, and to the library-wide value.
void SetChipType(DiskInfo& dinfo, int chipType) {
    dinfo.nChipType = chipType;
    Library().ChipType = chipType;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The answer of one probe: a refused or rejected probe reads as zeros (the controller does not
// know it); a short one leaves nothing to judge by, so the probe reports it.
bool Probe(DiskInfo& dinfo, const Cdb& cdb, std::span<uint8_t> answer) {
    switch (SCSICommandProcessRead(&dinfo, cdb, answer)) {
        case ReadStatus::Complete:
            return true;
        case ReadStatus::Failed:
            std::fill(answer.begin(), answer.end(), uint8_t{0});
            return true;
        case ReadStatus::Short:
            break;
    }
    return false;
}

// A probe answered short: the model is unknown, and a command chosen for a wrong model could
// reach a wrong block. The connection's volume handle is closed, so nothing more of this bracket
// is sent (every command on a connection without a handle fails) and the lock reports failure.
int32_t Abandon(DiskInfo& dinfo) {
    DebugLog("IdentifyController: a probe was answered short; the connection is closed\r\n");
    SetChipType(dinfo, kChipUnknown);
    dinfo.hDisk.reset();
    return 0;
}

// RAM check of a 3255EN: RAM page 0 read the way the first generation reads RAM pages
// (F0 2A, byte 7 = page 0, three sectors) through the direct transport. A failed read counts as
// negative; a short one gives no answer (nullopt).
std::optional<bool> Is3255ENA1(DiskInfo& dinfo) {
    std::array<uint8_t, kRamAnswerBytes> answer{};
    Cdb cdb = MakeCdb(0xF0, 0x2A, 3);
    cdb[7] = 0x00;
    switch (DirectCommandReadStatus(DirectTargetOf(dinfo), answer, cdb)) {
        case ReadStatus::Complete:
            break;
        case ReadStatus::Failed:
            return false;
        case ReadStatus::Short:
            return std::nullopt;
    }
    return std::memcmp(answer.data() + kRamVariantOffset, kVariantA1.data(), kVariantA1.size()) ==
           0;
}

}  // namespace

int ChipTypeFromModelText(const char* modelText) {
    const std::string_view m(modelText);
    if (m == "3255AB") {
        return kChip3255AB;
    }
    // The remaining tests compare the first six characters only.
    if (StartsWith(m, "3255EN")) {
        return kChip3255EN;
    }
    if (StartsWith(m, "3257EN")) {
        return kChip3257EN;
    }
    if (StartsWith(m, "3257AA")) {
        return kChip3257AA;
    }
    if (StartsWith(m, "3255AC")) {
        return kChip3255AC;
    }
    if (StartsWith(m, "3260AA")) {
        return kChip3260AA;
    }
    if (StartsWith(m, "3260AB")) {
        return kChip3260AB;
    }
    if (StartsWith(m, "3260AD")) {
        return kChip3260AD;
    }
    if (StartsWith(m, "3261AA")) {
        return kChip3261AA;
    }
    return kChip3255AC;
}

int32_t IdentifyController(DiskInfo& dinfo) {
    std::array<uint8_t, kSectorBytes> d{};
    if (!Probe(dinfo, MakeCdb(0xF0, 0x04, 1), d)) {
        return Abandon(dinfo);
    }

    dinfo.nDescOffset = 0;
    dinfo.bIs3252DG = 0;
    SetChipType(dinfo, kChipUnknown);

    const auto* text = d.data() + kFirstProbeModelOffset;
    if (text[0] == 'S' || text[1] == 'M') {
        if (std::memcmp(text + 2, "3254", 4) == 0 || std::memcmp(text + 2, "3255", 4) == 0) {
            SetChipType(dinfo, kChip3254Or3255);
            dinfo.nDescOffset = kSecondGenerationDescOffset;
            return 1;
        }
        const char variant = static_cast<char>(text[6]);
        if (std::memcmp(text + 2, "3252", 4) == 0 &&
            (variant == 'D' || variant == 'G' || variant == 'd' || variant == 'g')) {
            dinfo.bIs3252DG = 1;
            SetChipType(dinfo, kChip3252DG);
        }
        return 0;
    }

    dinfo.nDescOffset = kSecondGenerationDescOffset;
    d.fill(0);
    if (!Probe(dinfo, MakeCdb(0xF0, 0x2A, 1), d)) {
        return Abandon(dinfo);
    }
    // The model text ends at its zero terminator or at the end of the answer.
    std::array<char, kSectorBytes - kModelTextOffset + 1> model{};
    std::copy(d.begin() + kModelTextOffset, d.end(), model.begin());
    int chipType = ChipTypeFromModelText(model.data());
    if (chipType == kChip3255EN) {
        const auto isA1 = Is3255ENA1(dinfo);
        if (!isA1) {
            return Abandon(dinfo);
        }
        chipType = *isA1 ? kChip3255ENA1 : kChip3255EN;
    }
    SetChipType(dinfo, chipType);
    EnsureDebugSwitchRead();
    return 1;
}

}  // namespace quorvan::device
