// SPDX-License-Identifier: GPL-3.0-or-later
// SetDiskCurrentMode: the size arithmetic, the temporary layout (one plain disk), formatting of
// every new volume on it, the final layout, the closing commands, and the progress posts.
//
// The fields written here are exactly those that GetPartitionInfo (PartitionInfo.cpp) reads
// back; the rest of the CID and WPRO bytes keep what the key held. Sizes are sectors.
#include "partition/Repartition.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <span>

#include "device/ControllerBlocks.h"
#include "device/Library.h"
#include "device/Transport.h"
#include "device/VolumeLock.h"
#include "device/WindowMessages.h"
#include "partition/Formatter.h"
#include "partition/LayoutFields.h"
#include "partition/Modes.h"
#include "partition/PartitionInfo.h"
#include "security/PasswordDigest.h"

#ifndef QUORVAN_INTERIM_PASSWORD
#define QUORVAN_INTERIM_PASSWORD "1234"
#endif

namespace quorvan::partition {

namespace {

constexpr std::string_view kInterimPassword = QUORVAN_INTERIM_PASSWORD;
static_assert(kInterimPassword.size() == 4, "the interim password has four characters");

using Block = std::array<uint8_t, 2048>;
using SmallBlock = std::array<uint8_t, 512>;

// Pauses of the procedure, in milliseconds: the apply step lets the controller take the new
// fields; the waits let the second generation's units settle before and after formatting, and
// every key before it is re-plugged.
constexpr uint32_t kApplyPauseMs = 2000;
constexpr uint32_t kSettleMs = 1000;

// Progress on a scale of 10.
constexpr uintptr_t kProgressBlocksRead = 0;
constexpr uintptr_t kProgressTemporaryLayout = 5;
constexpr uintptr_t kProgressFormatted = 7;
constexpr uintptr_t kProgressDone = 10;

// Password record (WPRO bytes 64..95) and its mode byte.
constexpr size_t kRecordSetFlag = 64;
constexpr size_t kRecordLength = 65;
constexpr size_t kRecordTag = 66;
constexpr size_t kRecordModeByte = 496;
constexpr uint8_t kRecordTagMode = 3;

void PutBe32(std::span<uint8_t> block, size_t offset, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) {
        block[offset + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    }
}

void PutBe16(std::span<uint8_t> block, size_t offset, uint32_t value) {
    block[offset] = static_cast<uint8_t>(value >> 8);
    block[offset + 1] = static_cast<uint8_t>(value);
}

void Clear(std::span<uint8_t> block, size_t from, size_t to) {  // bytes from..to inclusive
    std::fill(block.begin() + static_cast<ptrdiff_t>(from),
              block.begin() + static_cast<ptrdiff_t>(to) + 1, uint8_t{0});
}

void CopyBytes(std::span<const uint8_t> from, size_t fromOffset, std::span<uint8_t> to,
               size_t toOffset, size_t count) {
    std::copy_n(from.begin() + static_cast<ptrdiff_t>(fromOffset), count,
                to.begin() + static_cast<ptrdiff_t>(toOffset));
}

uint32_t Align(uint32_t sectors) {
    return sectors / kAreaAlignment * kAreaAlignment;
}

// avail x (x / s) in floating point, truncated toward zero.
uint32_t Scaled(uint32_t avail, uint32_t x, uint64_t s) {
    return static_cast<uint32_t>(std::trunc(double(avail) * (double(x) / double(s))));
}

// Seeds the password record with the interim password's tag, in tag mode.
void SeedSecurityRecord(std::span<uint8_t> wpro) {
    wpro[kRecordSetFlag] = 1;
    wpro[kRecordLength] = static_cast<uint8_t>(kInterimPassword.size());
    const auto text = std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(kInterimPassword.data()), kInterimPassword.size());
    const security::PasswordTag tag = security::MakePasswordTag(text);
    std::copy(tag.begin(), tag.end(), wpro.begin() + kRecordTag);
    wpro[kRecordModeByte] = kRecordTagMode;
}

// Second generation, the CID block's LUN configuration bytes per mode.
constexpr std::array<std::array<uint8_t, 7>, 6> kLunConfig = {{
    {0x00, 0x35, 0x50, 0x30, 0x30, 0x30, 0x30},
    {0x00, 0x3D, 0x30, 0x30, 0x30, 0x30, 0x30},
    {0x01, 0x3D, 0x14, 0x30, 0x30, 0x30, 0x30},
    {0x01, 0x3D, 0x30, 0x30, 0x30, 0x30, 0x30},
    {0x01, 0x3D, 0x34, 0x30, 0x30, 0x30, 0x30},
    {0x00, 0x34, 0x34, 0x00, 0x00, 0x30, 0x30},
}};
using fields::second::kCidLunConfig;
using fields::second::kHiddenAreaBit;
using fields::second::kLunConfigBytes;

// The final layout's fields in the CID and WPRO copies.
void WriteSecondGenerationRows(int32_t mode, const AreaSizes& sizes, std::span<uint8_t> cid,
                               std::span<uint8_t> wpro) {
    std::copy(kLunConfig[mode].begin(), kLunConfig[mode].end(), cid.begin() + kCidLunConfig);
    switch (mode) {
        case 0:
            Clear(wpro, 64, 79);
            Clear(wpro, fields::second::kWproS1, 495);
            break;
        case 1:
            wpro[0] = 1;
            PutBe32(wpro, fields::second::kWproS1, sizes.security);
            PutBe32(wpro, fields::second::kWproS2, 0);
            break;
        case 2:
            wpro[0] = 1;
            Clear(wpro, 64, 479);
            PutBe32(wpro, fields::second::kWproS1, sizes.publicArea);
            PutBe32(wpro, fields::second::kWproS2, 0);
            break;
        case 3:
        case 4:
            wpro[0] = 1;
            PutBe32(wpro, fields::second::kWproS1, sizes.publicArea);
            PutBe32(wpro, fields::second::kWproS2, sizes.security);
            break;
        case 5:
            Clear(wpro, 64, 479);
            PutBe32(wpro, fields::second::kWproS1, 0);
            PutBe32(wpro, fields::second::kWproS2, 0);
            break;
    }
    wpro[kRecordModeByte] = ModeHasSecurity(mode) ? kRecordTagMode : 0;
}

void WriteFirstGenerationRows(int32_t mode, const AreaSizes& sizes, std::span<uint8_t> cid,
                              std::span<uint8_t> wpro) {
    namespace f = fields::first;
    cid[f::kCidLunCount] = (mode == 3 || mode == 4) ? 2 : 0;  // two LUNs
    cid[f::kCidCdromFlag] = ModeHasCdrom(mode) ? 1 : 0;
    PutBe16(cid, f::kCidHiddenUnits, sizes.hidden / kAreaAlignment);
    // Size in units of 1024 sectors: low 16 bits, then high 16 bits.
    const auto putUnits = [&](uint32_t sectors) {
        const uint32_t units = sectors / kAreaAlignment;
        PutBe16(wpro, f::kWproS2Low, units & 0xFFFF);
        PutBe16(wpro, f::kWproS2High, units >> 16);
    };
    switch (mode) {
        case 0:
        case 5:
            Clear(wpro, 64, 479);
            break;
        case 1:
            putUnits(sizes.security);
            wpro[f::kWproRowMark] = f::kRowMark;
            PutBe32(wpro, f::kWproS1, sizes.publicArea);
            break;
        case 2:
            Clear(wpro, 64, 479);
            wpro[f::kWproTwoLun] = 2;
            putUnits(sizes.publicArea);
            break;
        case 3:
        case 4:
            wpro[f::kWproTwoLun] = 2;
            putUnits(sizes.security);
            wpro[f::kWproRowMark] = f::kRowMark;
            PutBe32(wpro, f::kWproS1, sizes.publicArea);
            break;
    }
    wpro[kRecordModeByte] = ModeHasSecurity(mode) ? kRecordTagMode : 0;
}

void PostProgress(platform::WindowHandle window, uintptr_t progress) {
    if (window == platform::kNoWindow) {
        return;
    }
    auto& windows = platform::CurrentSystem().GetWindows();
    windows.Post(window, WM_DISK_PROGRESS, progress, 0);
    windows.DrainQueue();
}

// The commands that end a repartition: they make the controller keep the new layout, which a
// re-plug drops without them. Every one is sent; false when any of them failed.
bool SendClosingCommands(device::DiskInfo& disk, int chipType) {
    bool ok = true;
    const auto send = [&](uint8_t byte0, uint8_t byte1, int iMode) {
        ok = device::SCSICommandProcess(&disk, iMode, device::MakeCdb(byte0, byte1), {}) != 0 && ok;
    };
    if (chipType < 16 || chipType > 28) {
        send(0xF0, 0x2B, device::kDataIn);
        send(0xF1, 0x11, device::kDataOut);
    } else if (chipType >= 24 && chipType <= 27) {
        send(0xF1, 0xF4, device::kDataOut);
    } else {
        send(0xF1, 0xF0, device::kDataOut);
    }
    return ok;
}

// Marks the running repartition for the whole call. Calls on other threads may begin and end in
// any order: the mark stays until the last of them has ended.
class RunningMark {
public:
    explicit RunningMark(char letter) : m_letter(letter != 0 ? letter : '?') {
        auto& state = device::Library();
        std::lock_guard lock(state.repartitionMutex);
        state.repartitionsRunning.push_back(m_letter);
        state.repartitionLetter = m_letter;
    }
    ~RunningMark() {
        auto& state = device::Library();
        std::lock_guard lock(state.repartitionMutex);
        auto& running = state.repartitionsRunning;
        const auto mine = std::find(running.rbegin(), running.rend(), m_letter);
        if (mine != running.rend()) {
            running.erase(std::next(mine).base());
        }
        state.repartitionLetter = running.empty() ? 0 : running.back();
    }
    RunningMark(const RunningMark&) = delete;
    RunningMark& operator=(const RunningMark&) = delete;

private:
    char m_letter;
};

struct Outcome {
    int32_t result;
    bool secondGeneration;
};

// The whole repartition on an opened and locked connection: read the blocks, write the
// temporary layout, format the new volumes, write the final layout, send the closing commands.
Outcome Repartition(device::DiskInfo& disk, uint32_t publicArea, uint32_t security, uint32_t cdrom,
                    uint32_t hidden, int32_t mode, platform::WindowHandle window) {
    const int chipType = disk.nChipType;
    const bool first = device::IsFirstGeneration(chipType);
    const bool group16To28 = device::IsGroup16To28(chipType);
    const Generation generation = first ? Generation::First : Generation::Second;
    const auto fail = [&](int32_t result) { return Outcome{result, !first}; };

    // The blocks as read become the temporary layout; their copies the final one.
    Block cid{}, wpro{};
    SmallBlock par{}, flash{};
    const bool cidRead = device::DoReadCID(disk, cid) != 0;
    Block cidCopy = cid;
    const bool wproRead = device::DoReadWPRO(disk, wpro) != 0;
    Block wproCopy = wpro;
    if (!first) {
        wproCopy.fill(0);
        CopyBytes(cid, 512, wproCopy, 0, 512);
        CopyBytes(cid, 512, wproCopy, 512, 512);
    }
    const bool parRead = device::DoReadPAR(disk, par) != 0;
    if (!cidRead || !wproRead || !parRead) {
        return fail(kSetModeFailed);
    }
    // A write-protected first-generation key is refused before anything is written.
    if (first && wpro[fields::first::kWproWriteProtect] != 0) {
        return fail(kSetModeWriteProtected);
    }
    PostProgress(window, kProgressBlocksRead);
    // The Flash block; nothing has been written yet.
    if (device::DoReadFlash(disk, flash) == 0) {
        return fail(kSetModeFailed);
    }
    // The total from the same field table that the status query reads.
    const uint32_t total =
        DecodePartitionStatus(chipType, disk.bIs3252DG != 0, cid, wpro, par, flash).total;
    const std::optional<AreaSizes> sizes =
        ComputeAreaSizes(generation, mode, total, publicArea, security, cdrom, hidden);
    if (!sizes) {
        return fail(kSetModeHiddenTooLarge);
    }
    // The final layout starts from cleared layout fields and the hidden area's size.
    if (!first) {
        Clear(wproCopy, 480, 499);
        std::fill_n(cidCopy.begin() + kCidLunConfig, kLunConfigBytes, uint8_t{0x30});
        PutBe32(wproCopy, 480, sizes->hidden);
    } else {
        cidCopy[fields::first::kCidLunCount] = 0;
        cidCopy[fields::first::kCidCdromFlag] = 0;
        Clear(wproCopy, 480, 503);
    }
    // Modes with a security area carry the interim password's record until the user's own.
    if (ModeHasSecurity(mode)) {
        SeedSecurityRecord(wproCopy);
    }
    // A mode outside the six is refused before anything is written.
    if (mode < 0 || mode > kMaxPartitionMode) {
        return fail(kSetModeUnsupported);
    }
    // The area rows of the chosen mode.
    if (!first) {
        WriteSecondGenerationRows(mode, *sizes, cidCopy, wproCopy);
    } else {
        WriteFirstGenerationRows(mode, *sizes, cidCopy, wproCopy);
    }

    // The temporary layout: one plain disk over the capacity.
    Clear(wpro, 64, 503);
    if (!first) {
        // The LUN configuration of one plain disk (mode 0's first three bytes).
        std::copy_n(kLunConfig[0].begin(), 3, cid.begin() + kCidLunConfig);
        CopyBytes(wpro, 0, cid, fields::second::kCidWproCopy, 512);
        if (device::DoWriteCID(disk, cid) == 0) {
            return fail(kSetModeFailed);
        }
        wpro.fill(0);
        CopyBytes(cid, kCidLunConfig, wpro, 504, kLunConfigBytes);
        CopyBytes(cid, kCidLunConfig, wpro, 1016, kLunConfigBytes);
    } else {
        cid[fields::first::kCidLunCount] = 0;
        cid[fields::first::kCidCdromFlag] = 0;
        PutBe16(cid, fields::first::kCidHiddenUnits, sizes->hidden / kAreaAlignment);
        if (device::DoWriteCID(disk, cid) == 0) {
            return fail(kSetModeFailed);
        }
    }
    if (device::DoWriteWPRO(disk, wpro) == 0) {
        return fail(kSetModeFailed);
    }
    // Until the controller has taken the temporary layout, its letter still shows the old units:
    // formatting there would lay volumes at the wrong places, so a refused apply step ends the
    // call like a failed write (the blocks written stay, as after any later failure).
    if (device::DoApplyStep(disk, kApplyPauseMs) == 0) {
        return fail(kSetModeFailed);
    }

    // Format the new volumes and read each one back. A volume that was not laid down does not
    // stop the layout change (the key would be left in the temporary layout), but the call then
    // fails once the layout is in place: the areas are there, their file systems are not.
    PostProgress(window, kProgressTemporaryLayout);
    if (!first) {
        device::Pause(kSettleMs);
    }
    int32_t success = 1;  // outcome of the latest format call; 1 when none has run
    bool formatted = true;
    const auto format = [&](const FormatStep& step) {
        success = MyFormat(disk, step.first, step.size, kRepartitionSpt);
        const bool hasVolume = ComputeFatGeometry(step.size, kRepartitionSpt).geometry.has_value();
        ConnectionSectors sectors(disk);
        if (hasVolume &&
            (success == 0 || !VolumeReadsBack(sectors, step.first, step.size, kRepartitionSpt))) {
            device::DebugLogf("SetDiskCurrentMode: the volume at %lu did not read back",
                              static_cast<unsigned long>(step.first));
            formatted = false;
        }
    };
    const std::vector<FormatStep> plan = FormattingPlan(generation, mode, *sizes);
    const bool logged = !first && (mode == 3 || mode == 4);
    for (const FormatStep& step : plan) {
        if (logged && mode == 3 && step.kind == AreaKind::Front) {
            device::DebugLogf("33. nIndLunLBA = %ld, nSecurityLBA=%ld, nPublicLBA=%d ",
                              static_cast<long>(sizes->indLun), static_cast<long>(sizes->security),
                              static_cast<int>(sizes->publicArea));
            format(step);
            device::DebugLogf("33. success =%d =MyFormat(nIndLunLBA=%ld , 0x20 , ", success,
                              static_cast<long>(sizes->indLun));
        } else if (logged && step.kind == AreaKind::Public) {
            device::DebugLogf("44. nIndLunLBA = %ld, nSecurityLBA=%ld, nPublicLBA=%d ",
                              static_cast<long>(sizes->indLun), static_cast<long>(sizes->security),
                              static_cast<int>(sizes->publicArea));
            format(step);
            device::DebugLogf("44. success =%d =MyFormat(nIndLunLBA=%ld , nPublicLBA= %d, 0x20 , ",
                              success, static_cast<long>(sizes->indLun),
                              static_cast<int>(sizes->publicArea));
        } else {
            format(step);
        }
    }
    if (!first) {
        device::Pause(kSettleMs);
    }
    PostProgress(window, kProgressFormatted);

    // The final layout from the copies.
    if (!first) {
        if (sizes->hidden != 0) {
            cidCopy[fields::second::kCidHiddenBitByte] |= kHiddenAreaBit;
        }
        if (group16To28) {
            CopyBytes(wproCopy, 0, cidCopy, 512, 512);
        }
        const int32_t cidWritten = device::DoWriteCID(disk, cidCopy);
        device::DebugLogf("SetDiskCurrentMode: DoWriteCID success = %d", cidWritten);
        if (cidWritten == 0) {
            return fail(kSetModeFailed);
        }
        if (group16To28) {
            CopyBytes(cidCopy, kCidLunConfig, wproCopy, 504, kLunConfigBytes);
            CopyBytes(wproCopy, 0, wproCopy, 512, 512);
        }
        const int32_t wproWritten = device::DoWriteWPRO(disk, wproCopy);
        device::DebugLogf("SetDiskCurrentMode: DoWriteWPRO success = %d", wproWritten);
        if (wproWritten == 0) {
            return fail(kSetModeFailed);
        }
        device::DoApplyStep(disk, kApplyPauseMs);
    } else if (mode != 0) {
        // In mode 0 the temporary layout already is the final one.
        if (device::DoWriteCID(disk, cidCopy) == 0 || device::DoWriteWPRO(disk, wproCopy) == 0) {
            return fail(kSetModeFailed);
        }
        device::DoApplyStep(disk, kApplyPauseMs);
    }
    // The closing commands make the controller take the layout; then the settle pause.
    const bool closed = SendClosingCommands(disk, chipType);
    if (!closed) {
        device::DebugLog("SetDiskCurrentMode: a closing command failed");
    }
    device::Pause(kSettleMs);
    PostProgress(window, kProgressDone);
    return Outcome{formatted && closed ? kSetModeOk : kSetModeFailed, !first};
}

}  // namespace

std::string_view InterimPassword() {
    return kInterimPassword;
}

std::optional<AreaSizes> ComputeAreaSizes(Generation generation, int32_t mode, uint32_t total,
                                          uint32_t publicArea, uint32_t security, uint32_t cdrom,
                                          uint32_t hidden) {
    if (total < hidden) {
        return std::nullopt;
    }
    const bool first = generation == Generation::First;
    AreaSizes sizes;
    sizes.hidden = Align(hidden);
    sizes.avail = total - sizes.hidden;
    const uint32_t avail = sizes.avail;
    const uint64_t p = publicArea;
    const uint64_t s = security;
    const uint64_t c = cdrom;
    switch (mode) {
        case 0:
            sizes.publicArea = avail;
            break;
        case 1:
            sizes.publicArea = p + s > avail ? Align(Scaled(avail, publicArea, p + s)) : publicArea;
            sizes.security = avail - sizes.publicArea;
            if (first) {
                sizes.security = Align(sizes.security);
            }
            break;
        case 2:
            sizes.publicArea = Align(p + c > avail ? Scaled(avail, publicArea, p + c) : publicArea);
            sizes.indLun = avail - sizes.publicArea;
            break;
        case 3:
        case 4:
            if (c + p + s > avail) {
                sizes.publicArea = Align(Scaled(avail, publicArea, c + p + s));
                sizes.security = Scaled(avail, security, c + p + s);
            } else {
                sizes.publicArea = publicArea;
                sizes.security = security;
            }
            if (first) {
                sizes.security = Align(sizes.security);
            }
            sizes.indLun = avail - sizes.publicArea - sizes.security;
            break;
        case 5:
            sizes.indLun = avail;
            break;
        default:
            break;
    }
    return sizes;
}

std::string_view AreaKindName(AreaKind kind) {
    switch (kind) {
        case AreaKind::Front:
            return "front";
        case AreaKind::Public:
            return "public";
        case AreaKind::Security:
            return "security";
        case AreaKind::Cdrom:
            return "cdrom";
    }
    return "";
}

std::vector<FormatStep> AreaPlaces(Generation generation, int32_t mode, const AreaSizes& sizes) {
    std::vector<FormatStep> places;
    const auto add = [&places](AreaKind kind, uint32_t size) {
        const uint32_t first = places.empty() ? 0 : places.back().first + places.back().size;
        places.push_back({kind, first, size});
    };
    // The second generation keeps the security area behind the public area, the first in front.
    const auto publicAndSecurity = [&] {
        if (generation == Generation::Second) {
            add(AreaKind::Public, sizes.publicArea);
            add(AreaKind::Security, sizes.security);
        } else {
            add(AreaKind::Security, sizes.security);
            add(AreaKind::Public, sizes.publicArea);
        }
    };
    switch (mode) {
        case 0:
            add(AreaKind::Public, sizes.publicArea);
            break;
        case 1:
            publicAndSecurity();
            break;
        case 2:
            add(AreaKind::Cdrom, sizes.indLun);
            add(AreaKind::Public, sizes.publicArea);
            break;
        case 3:
            add(AreaKind::Front, sizes.indLun);
            publicAndSecurity();
            break;
        case 4:
            add(AreaKind::Cdrom, sizes.indLun);
            publicAndSecurity();
            break;
        case 5:
            add(AreaKind::Cdrom, sizes.indLun);
            break;
        default:
            break;
    }
    return places;
}

std::vector<FormatStep> FormattingPlan(Generation generation, int32_t mode,
                                       const AreaSizes& sizes) {
    std::vector<FormatStep> plan = AreaPlaces(generation, mode, sizes);
    const bool smallMode0 =
        mode == 0 && generation == Generation::Second && sizes.avail <= kSmallestFormattedMode0Area;
    std::erase_if(plan, [&](const FormatStep& step) {
        // The CD-ROM area of modes 2 and 4 is left for the ISO loader.
        return step.size == 0 || smallMode0 || (step.kind == AreaKind::Cdrom && mode != 5);
    });
    return plan;
}

uint32_t FixedPausesMs(Generation generation, int32_t mode) {
    if (mode < 0 || mode > kMaxPartitionMode) {
        return 0;  // refused before anything is written
    }
    // Both generations: the temporary layout's apply step and the settle wait at the end.
    uint32_t total = kApplyPauseMs + kSettleMs;
    if (generation == Generation::Second) {
        total += 2 * kSettleMs + kApplyPauseMs;  // the waits around formatting, the final apply
    } else if (mode != 0) {
        total += kApplyPauseMs;  // the final layout's apply step
    }
    return total;
}

bool IsRepartitionRunning() {
    return device::Library().repartitionLetter != 0;
}

char RepartitionLetter() {
    return device::Library().repartitionLetter;
}

}  // namespace quorvan::partition

namespace quorvan {

int32_t SetDiskCurrentMode(uint32_t publicArea, uint32_t security, uint32_t cdrom, uint32_t hidden,
                           int32_t mode, char letter, platform::WindowHandle window) {
    // The key's library lock is held for the whole call. It is recursive: a status query dispatched
    // from a progress post runs on this thread inside the call.
    std::unique_lock libraryLock(device::Library().LibraryLock.For(letter));
    partition::RunningMark running(letter);
    device::DebugLogf("cLetter = %c\n", letter);
    partition::Outcome outcome{kSetModeCannotOpen, false};
    {
        // Open and lock the key; the bracket unlocks and closes it at its end.
        device::ScopedSMIDisk disk(letter);
        // A key with a mounted or otherwise held unit is not repartitioned under its user.
        if (!disk.IsOpen() || disk.LockResult() == 0 || device::LockForChange(disk.Info()) == 0) {
            return kSetModeCannotOpen;
        }
        outcome =
            partition::Repartition(disk.Info(), publicArea, security, cdrom, hidden, mode, window);
    }
    if (outcome.secondGeneration) {
        device::DebugLogf("SetDiskCurrentMode: bRtnValue = %d", outcome.result);
    }
    return outcome.result;
}

}  // namespace quorvan
