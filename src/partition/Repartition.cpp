// SPDX-License-Identifier: GPL-3.0-or-later
// SetDiskCurrentMode in its stages: the plan (the blocks, the size arithmetic, the final layout
// prepared in copies), the temporary layout (one plain disk), the pauses in which the controller
// takes a layout, formatting and reading back every new volume, the final layout, the closing
// commands; and the progress posts and the stage reports between them.
//
// The fields written here are exactly those that GetPartitionInfo (PartitionInfo.cpp) reads
// back; the rest of the CID and WPRO bytes keep what the key held. Sizes are sectors.
#include "partition/Repartition.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <span>
#include <utility>

#include "device/ControllerBlocks.h"
#include "device/Library.h"
#include "device/Transport.h"
#include "device/VolumeLock.h"
#include "device/WindowMessages.h"
#include "partition/Formatter.h"
#include "partition/LayoutFields.h"
#include "partition/Modes.h"
#include "partition/PartitionInfo.h"
#include "platform/Text.h"
#include "security/PasswordDigest.h"
#include "security/PasswordRecord.h"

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

// The WPRO image that holds the fields, in a block read into more.
std::span<uint8_t, security::kWproSize> WproFields(Block& wpro) {
    return std::span(wpro).first<security::kWproSize>();
}

uint32_t Align(uint32_t sectors) {
    return sectors / kAreaAlignment * kAreaAlignment;
}

// avail x (x / s) in floating point, truncated toward zero.
uint32_t Scaled(uint32_t avail, uint32_t x, uint64_t s) {
    return static_cast<uint32_t>(std::trunc(double(avail) * (double(x) / double(s))));
}

// The record's mode byte for a layout: tag mode where the layout has a security area, else 0.
void SetRecordMode(int32_t mode, std::span<uint8_t, security::kWproSize> wpro) {
    security::PasswordRecordFields record = security::DecodePasswordRecord(wpro);
    record.modeByte = ModeHasSecurity(mode) ? security::kTagModeBits : 0;
    security::EncodePasswordRecord(record, wpro);
}

// Seeds the password record with the interim password's tag, in tag mode; the hint keeps what
// the key held.
void SeedSecurityRecord(std::span<uint8_t, security::kWproSize> wpro) {
    security::PasswordRecordFields record = security::DecodePasswordRecord(wpro);
    record.setFlag = 1;
    record.length = static_cast<uint8_t>(kInterimPassword.size());
    const auto text = std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(kInterimPassword.data()), kInterimPassword.size());
    const security::PasswordTag tag = security::MakePasswordTag(text);
    std::copy(tag.begin(), tag.end(), record.stored.begin());
    record.modeByte = security::kTagModeBits;
    security::EncodePasswordRecord(record, wpro);
}

// Second generation, the CID block's LUN configuration bytes per mode.
constexpr std::array<fields::second::LunConfig, 6> kLunConfig = {{
    {0x00, 0x35, 0x50, 0x30, 0x30, 0x30, 0x30},
    {0x00, 0x3D, 0x30, 0x30, 0x30, 0x30, 0x30},
    {0x01, 0x3D, 0x14, 0x30, 0x30, 0x30, 0x30},
    {0x01, 0x3D, 0x30, 0x30, 0x30, 0x30, 0x30},
    {0x01, 0x3D, 0x34, 0x30, 0x30, 0x30, 0x30},
    {0x00, 0x34, 0x34, 0x00, 0x00, 0x30, 0x30},
}};
// The temporary layout's plain disk takes the first three LUN configuration bytes of mode 0.
constexpr size_t kTemporaryLunBytes = 3;

// The final layout's fields in the CID and WPRO copies.
void WriteSecondGenerationRows(int32_t mode, const AreaSizes& sizes, std::span<uint8_t> cid,
                               std::span<uint8_t, security::kWproSize> wpro) {
    fields::second::Layout layout = fields::second::Decode(cid, wpro);
    layout.lunConfig = kLunConfig[mode];
    switch (mode) {
        case 0: {
            // No record: its set flag, length and stored password are cleared, the hint stays.
            security::PasswordRecordFields record = security::DecodePasswordRecord(wpro);
            record.setFlag = 0;
            record.length = 0;
            record.stored.fill(0);
            security::EncodePasswordRecord(record, wpro);
            layout.s1 = 0;
            layout.s2 = 0;
            break;
        }
        case 1:
            layout.layoutMark = 1;
            layout.s1 = sizes.security;
            layout.s2 = 0;
            break;
        case 2:
            layout.layoutMark = 1;
            fields::Clear(wpro, fields::kWproRecordArea);
            layout.s1 = sizes.publicArea;
            layout.s2 = 0;
            break;
        case 3:
        case 4:
            layout.layoutMark = 1;
            layout.s1 = sizes.publicArea;
            layout.s2 = sizes.security;
            break;
        case 5:
            fields::Clear(wpro, fields::kWproRecordArea);
            layout.s1 = 0;
            layout.s2 = 0;
            break;
    }
    fields::second::Encode(layout, cid, wpro);
    SetRecordMode(mode, wpro);
}

void WriteFirstGenerationRows(int32_t mode, const AreaSizes& sizes, std::span<uint8_t> cid,
                              std::span<uint8_t, security::kWproSize> wpro) {
    if (mode == 0 || mode == 2 || mode == 5) {
        fields::Clear(wpro, fields::kWproRecordArea);
    }
    fields::first::Layout layout = fields::first::Decode(cid, wpro);
    layout.lunCount = (mode == 3 || mode == 4) ? 2 : 0;  // two LUNs
    layout.cdromFlag = ModeHasCdrom(mode) ? 1 : 0;
    layout.hiddenUnits = static_cast<uint16_t>(sizes.hidden / kAreaAlignment);
    // S2 in units of 1024 sectors; S1 and the row mark in the modes with a security area.
    switch (mode) {
        case 1:
        case 3:
        case 4:
            layout.twoLun = mode == 1 ? 0 : 2;
            layout.SetS2Units(sizes.security / kAreaAlignment);
            layout.rowMark = fields::first::kRowMark;
            layout.s1 = sizes.publicArea;
            break;
        case 2:
            layout.twoLun = 2;
            layout.SetS2Units(sizes.publicArea / kAreaAlignment);
            break;
        default:
            break;
    }
    fields::first::Encode(layout, cid, wpro);
    SetRecordMode(mode, wpro);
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
bool SendClosing(device::DiskInfo& disk, int chipType) {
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

// The calling thread's stage listener (ScopedStageListener).
StageListener& ThreadStageListener() {
    thread_local StageListener listener;
    return listener;
}

void EnterStage(RepartitionStage stage, std::optional<AreaKind> area = std::nullopt) {
    if (const StageListener& listener = ThreadStageListener()) {
        listener(stage, area);
    }
}

// A stage's outcome: kSetModeOk, or the result the call ends with, the stage that failed and,
// for a volume, its area.
struct StageResult {
    int32_t result = kSetModeOk;
    RepartitionStage stage = RepartitionStage::Plan;
    std::optional<AreaKind> area;

    bool Ok() const { return result == kSetModeOk; }
};

StageResult Passed() {
    return {};
}

StageResult Failed(RepartitionStage stage, int32_t result,
                   std::optional<AreaKind> area = std::nullopt) {
    return {result, stage, area};
}

// One layout change on an opened and locked connection, in its stages: plan (read the blocks,
// size the areas, prepare the final layout in copies), the temporary layout, a pause for the
// controller to take it, formatting and reading back each new volume, the final layout and its
// pause, the closing commands. Each stage function returns its failure under its own name.
class LayoutChange {
public:
    LayoutChange(device::DiskInfo& disk, int32_t mode, platform::WindowHandle window)
        : m_disk(disk),
          m_mode(mode),
          m_window(window),
          m_first(device::IsFirstGeneration(disk.nChipType)),
          m_generation(m_first ? Generation::First : Generation::Second) {}

    bool SecondGeneration() const { return !m_first; }

    StageResult Run(uint32_t publicArea, uint32_t security, uint32_t cdrom, uint32_t hidden) {
        if (StageResult r = Plan(publicArea, security, cdrom, hidden); !r.Ok()) {
            return r;
        }
        if (StageResult r = WriteTemporaryLayout(); !r.Ok()) {
            return r;
        }
        // Until the controller has taken the temporary layout, its letter still shows the old
        // units: formatting there would lay volumes at the wrong places, so a refused apply step
        // ends the call like a failed write (the blocks written stay, as after any later failure).
        if (StageResult r = ApplyLayout(); !r.Ok()) {
            return r;
        }
        PostProgress(m_window, kProgressTemporaryLayout);
        if (!m_first) {
            Settle();
        }
        // A volume that was not laid down does not stop the layout change (the key would be left
        // in the temporary layout), but the call then fails once the layout is in place: the
        // areas are there, their file systems are not.
        const StageResult formatted = FormatAreas();
        if (!m_first) {
            Settle();
        }
        PostProgress(m_window, kProgressFormatted);
        if (StageResult r = WriteFinalLayout(); !r.Ok()) {
            return r;
        }
        const StageResult closed = SendClosingCommands();
        Settle();
        PostProgress(m_window, kProgressDone);
        return !formatted.Ok() ? formatted : closed;
    }

private:
    // Reads the blocks, sizes the areas and prepares the final layout in the copies. Nothing is
    // written: every refusal (a failed read, write protection, a hidden area larger than the key,
    // an unknown mode) leaves the key as it was.
    StageResult Plan(uint32_t publicArea, uint32_t security, uint32_t cdrom, uint32_t hidden) {
        EnterStage(RepartitionStage::Plan);
        const auto fail = [](int32_t result) { return Failed(RepartitionStage::Plan, result); };
        // The blocks as read become the temporary layout; their copies the final one.
        const bool cidRead = device::DoReadCID(m_disk, m_cid) != 0;
        m_cidCopy = m_cid;
        const bool wproRead = device::DoReadWPRO(m_disk, m_wpro) != 0;
        m_wproCopy = m_wpro;
        if (!m_first) {
            // The second generation's WPRO copy is the CID's copy of its fields, in both sectors.
            m_wproCopy.fill(0);
            const auto fromCid = fields::second::WproFieldsInCid(m_cid);
            std::copy(fromCid.begin(), fromCid.end(), m_wproCopy.begin());
            fields::second::RepeatFirstSector(m_wproCopy);
        }
        const bool parRead = device::DoReadPAR(m_disk, m_par) != 0;
        if (!cidRead || !wproRead || !parRead) {
            return fail(kSetModeFailed);
        }
        // A write-protected first-generation key is refused before anything is written.
        if (m_first && fields::first::Decode(m_cid, m_wpro).writeProtect != 0) {
            return fail(kSetModeWriteProtected);
        }
        PostProgress(m_window, kProgressBlocksRead);
        // The Flash block; nothing has been written yet.
        if (device::DoReadFlash(m_disk, m_flash) == 0) {
            return fail(kSetModeFailed);
        }
        // The total from the same field table that the status query reads.
        const uint32_t total = DecodePartitionStatus(m_disk.nChipType, m_disk.bIs3252DG != 0, m_cid,
                                                     m_wpro, m_par, m_flash)
                                   .total;
        const std::optional<AreaSizes> sizes =
            ComputeAreaSizes(m_generation, m_mode, total, publicArea, security, cdrom, hidden);
        if (!sizes) {
            return fail(kSetModeHiddenTooLarge);
        }
        m_sizes = *sizes;
        // The final layout starts from cleared layout fields and the hidden area's size.
        if (!m_first) {
            fields::Clear(m_wproCopy, fields::second::kWproLayoutBytes);
            fields::second::Layout layout = fields::second::Decode(m_cidCopy, m_wproCopy);
            layout.lunConfig.fill(fields::second::kLunConfigUnset);
            layout.hidden = m_sizes.hidden;
            fields::second::Encode(layout, m_cidCopy, m_wproCopy);
        } else {
            fields::Clear(m_wproCopy, fields::first::kWproLayoutBytes);
            fields::first::Layout layout = fields::first::Decode(m_cidCopy, m_wproCopy);
            layout.lunCount = 0;
            layout.cdromFlag = 0;
            fields::first::Encode(layout, m_cidCopy, m_wproCopy);
        }
        // Modes with a security area carry the interim password's record until the user's own.
        if (ModeHasSecurity(m_mode)) {
            SeedSecurityRecord(WproFields(m_wproCopy));
        }
        // A mode outside the six is refused before anything is written.
        if (m_mode < 0 || m_mode > kMaxPartitionMode) {
            return fail(kSetModeUnsupported);
        }
        // The area rows of the chosen mode.
        if (!m_first) {
            WriteSecondGenerationRows(m_mode, m_sizes, m_cidCopy, WproFields(m_wproCopy));
        } else {
            WriteFirstGenerationRows(m_mode, m_sizes, m_cidCopy, WproFields(m_wproCopy));
        }
        return Passed();
    }

    // The temporary layout, built in the blocks as read: one plain disk over the capacity.
    StageResult WriteTemporaryLayout() {
        EnterStage(RepartitionStage::TemporaryLayout);
        const auto fail = [] { return Failed(RepartitionStage::TemporaryLayout, kSetModeFailed); };
        fields::Clear(m_wpro, fields::kWproTemporaryClear);
        if (!m_first) {
            // The LUN configuration of one plain disk (mode 0's first three bytes).
            fields::second::Layout layout = fields::second::Decode(m_cid, m_wpro);
            std::copy_n(kLunConfig[0].begin(), kTemporaryLunBytes, layout.lunConfig.begin());
            fields::second::Encode(layout, m_cid, m_wpro);
            fields::second::PutWproIntoCid(m_wpro, m_cid);
            if (device::DoWriteCID(m_disk, m_cid) == 0) {
                return fail();
            }
            // A WPRO block of nothing but the LUN configuration's mirror, in both sectors.
            m_wpro.fill(0);
            fields::second::MirrorLunConfig(m_cid, m_wpro);
            fields::second::RepeatFirstSector(m_wpro);
        } else {
            fields::first::Layout layout = fields::first::Decode(m_cid, m_wpro);
            layout.lunCount = 0;
            layout.cdromFlag = 0;
            layout.hiddenUnits = static_cast<uint16_t>(m_sizes.hidden / kAreaAlignment);
            fields::first::Encode(layout, m_cid, m_wpro);
            if (device::DoWriteCID(m_disk, m_cid) == 0) {
                return fail();
            }
        }
        if (device::DoWriteWPRO(m_disk, m_wpro) == 0) {
            return fail();
        }
        return Passed();
    }

    // The apply step that lets the controller take the blocks just written, with its pause.
    StageResult ApplyLayout() {
        EnterStage(RepartitionStage::Pause);
        if (device::DoApplyStep(m_disk, kApplyPauseMs) == 0) {
            return Failed(RepartitionStage::Pause, kSetModeFailed);
        }
        return Passed();
    }

    // The settle wait of the second generation's units around formatting, and of every key before
    // it is re-plugged.
    void Settle() {
        EnterStage(RepartitionStage::Pause);
        device::Pause(kSettleMs);
    }

    // Formats one area of the plan and reads its volume back. A failure names the area: the
    // format stage when a write failed, the read-back when the volume does not read as written.
    StageResult FormatArea(const FormatStep& step, int32_t& success) {
        EnterStage(RepartitionStage::FormatArea, step.kind);
        success = MyFormat(m_disk, step.first, step.size, kRepartitionSpt);
        if (!ComputeFatGeometry(step.size, kRepartitionSpt).geometry) {
            return Passed();  // too small for a volume: nothing was written, nothing to read
        }
        StageResult result = Passed();
        if (success == 0) {
            result = Failed(RepartitionStage::FormatArea, kSetModeFailed, step.kind);
        } else {
            EnterStage(RepartitionStage::ReadBack, step.kind);
            ConnectionSectors sectors(m_disk);
            if (!VolumeReadsBack(sectors, step.first, step.size, kRepartitionSpt)) {
                result = Failed(RepartitionStage::ReadBack, kSetModeFailed, step.kind);
            }
        }
        if (!result.Ok()) {
            device::DebugLogf("SetDiskCurrentMode: the volume at %lu did not read back",
                              static_cast<unsigned long>(step.first));
        }
        return result;
    }

    // Every volume of the formatting plan, each read back. All are formatted whatever the others
    // gave; the first failure is the stage's.
    StageResult FormatAreas() {
        int32_t success = 1;  // outcome of the latest format call; 1 when none has run
        StageResult formatted = Passed();
        const auto format = [&](const FormatStep& step) {
            StageResult r = FormatArea(step, success);
            if (formatted.Ok() && !r.Ok()) {
                formatted = r;
            }
        };
        const AreaSizes& sizes = m_sizes;
        const bool logged = !m_first && (m_mode == 3 || m_mode == 4);
        for (const FormatStep& step : FormattingPlan(m_generation, m_mode, sizes)) {
            if (logged && m_mode == 3 && step.kind == AreaKind::Front) {
                device::DebugLogf("33. nIndLunLBA = %ld, nSecurityLBA=%ld, nPublicLBA=%d ",
                                  static_cast<long>(sizes.indLun),
                                  static_cast<long>(sizes.security),
                                  static_cast<int>(sizes.publicArea));
                format(step);
                device::DebugLogf("33. success =%d =MyFormat(nIndLunLBA=%ld , 0x20 , ", success,
                                  static_cast<long>(sizes.indLun));
            } else if (logged && step.kind == AreaKind::Public) {
                device::DebugLogf("44. nIndLunLBA = %ld, nSecurityLBA=%ld, nPublicLBA=%d ",
                                  static_cast<long>(sizes.indLun),
                                  static_cast<long>(sizes.security),
                                  static_cast<int>(sizes.publicArea));
                format(step);
                device::DebugLogf(
                    "44. success =%d =MyFormat(nIndLunLBA=%ld , nPublicLBA= %d, 0x20 , ", success,
                    static_cast<long>(sizes.indLun), static_cast<int>(sizes.publicArea));
            } else {
                format(step);
            }
        }
        return formatted;
    }

    // The final layout from the copies, then its apply step (whose outcome the closing commands
    // make up for). The first generation's mode 0 writes nothing: there the temporary layout
    // already is the final one.
    StageResult WriteFinalLayout() {
        EnterStage(RepartitionStage::FinalLayout);
        const auto fail = [] { return Failed(RepartitionStage::FinalLayout, kSetModeFailed); };
        if (!m_first) {
            const bool group16To28 = device::IsGroup16To28(m_disk.nChipType);
            if (m_sizes.hidden != 0) {
                fields::second::Layout layout = fields::second::Decode(m_cidCopy, m_wproCopy);
                layout.MarkHiddenArea();
                fields::second::Encode(layout, m_cidCopy, m_wproCopy);
            }
            if (group16To28) {
                fields::second::PutWproIntoCid(m_wproCopy, m_cidCopy);
            }
            const int32_t cidWritten = device::DoWriteCID(m_disk, m_cidCopy);
            device::DebugLogf("SetDiskCurrentMode: DoWriteCID success = %d", cidWritten);
            if (cidWritten == 0) {
                return fail();
            }
            if (group16To28) {
                fields::second::MirrorLunConfig(m_cidCopy, m_wproCopy);
                fields::second::RepeatFirstSector(m_wproCopy);
            }
            const int32_t wproWritten = device::DoWriteWPRO(m_disk, m_wproCopy);
            device::DebugLogf("SetDiskCurrentMode: DoWriteWPRO success = %d", wproWritten);
            if (wproWritten == 0) {
                return fail();
            }
        } else if (m_mode != 0) {
            if (device::DoWriteCID(m_disk, m_cidCopy) == 0 ||
                device::DoWriteWPRO(m_disk, m_wproCopy) == 0) {
                return fail();
            }
        } else {
            return Passed();
        }
        EnterStage(RepartitionStage::Pause);
        device::DoApplyStep(m_disk, kApplyPauseMs);
        return Passed();
    }

    // The closing commands make the controller keep the layout; every one is sent.
    StageResult SendClosingCommands() {
        EnterStage(RepartitionStage::ClosingCommands);
        if (!SendClosing(m_disk, m_disk.nChipType)) {
            device::DebugLog("SetDiskCurrentMode: a closing command failed");
            return Failed(RepartitionStage::ClosingCommands, kSetModeFailed);
        }
        return Passed();
    }

    device::DiskInfo& m_disk;
    const int32_t m_mode;
    const platform::WindowHandle m_window;
    const bool m_first;
    const Generation m_generation;
    Block m_cid{}, m_wpro{}, m_cidCopy{}, m_wproCopy{};
    SmallBlock m_par{}, m_flash{};
    AreaSizes m_sizes;
};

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

std::string AreaKindText(AreaKind kind) {
    switch (kind) {
        case AreaKind::Front:
            return Tr("front area");
        case AreaKind::Public:
            return Tr("public area");
        case AreaKind::Security:
            return Tr("security area");
        case AreaKind::Cdrom:
            return Tr("CD-ROM area");
    }
    return {};
}

namespace {

// Every stage with its name and its text, in one table.
struct StageEntry {
    RepartitionStage stage;
    std::string_view name;
    const char* (*text)();
};
constexpr std::array kStages = {
    StageEntry{RepartitionStage::Plan, "plan", [] { return Tr("planning the layout"); }},
    StageEntry{RepartitionStage::FirstPass, "first-pass",
               [] { return Tr("first pass (the whole key as CD-ROM area)"); }},
    StageEntry{RepartitionStage::SecondPass, "second-pass",
               [] { return Tr("second pass (the asked layout)"); }},
    StageEntry{RepartitionStage::TemporaryLayout, "temporary-layout",
               [] { return Tr("writing the temporary layout"); }},
    StageEntry{RepartitionStage::Pause, "pause",
               [] { return Tr("waiting for the key to take the layout"); }},
    StageEntry{RepartitionStage::FormatArea, "format-area", [] { return Tr("formatting the %1"); }},
    StageEntry{RepartitionStage::ReadBack, "read-back", [] { return Tr("reading the %1 back"); }},
    StageEntry{RepartitionStage::FinalLayout, "final-layout",
               [] { return Tr("writing the final layout"); }},
    StageEntry{RepartitionStage::ClosingCommands, "closing-commands",
               [] { return Tr("sending the closing commands"); }},
    StageEntry{RepartitionStage::FirstPassword, "first-password",
               [] { return Tr("setting the first password"); }},
};

const StageEntry& EntryOf(RepartitionStage stage) {
    const auto found = std::find_if(kStages.begin(), kStages.end(),
                                    [stage](const StageEntry& e) { return e.stage == stage; });
    return found != kStages.end() ? *found : kStages.front();
}

}  // namespace

std::string_view RepartitionStageName(RepartitionStage stage) {
    return EntryOf(stage).name;
}

std::string RepartitionStageText(RepartitionStage stage, std::optional<AreaKind> area) {
    const char* text = EntryOf(stage).text();
    if (stage == RepartitionStage::FormatArea || stage == RepartitionStage::ReadBack) {
        // Without an area: the new volumes.
        return Fill(text, {area ? AreaKindText(*area) : std::string(Tr("new volumes"))});
    }
    return text;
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

namespace quorvan::partition {

ModeChange ChangeDiskMode(uint32_t publicArea, uint32_t security, uint32_t cdrom, uint32_t hidden,
                          int32_t mode, char letter, platform::WindowHandle window) {
    // The key's library lock is held for the whole call. It is recursive: a status query dispatched
    // from a progress post runs on this thread inside the call.
    std::unique_lock libraryLock(device::Library().LibraryLock.For(letter));
    RunningMark running(letter);
    device::DebugLogf("cLetter = %c\n", letter);
    StageResult outcome;
    bool secondGeneration = false;
    {
        // Open and lock the key; the bracket unlocks and closes it at its end. A failure here
        // counts to the plan, the first stage.
        device::ScopedSMIDisk disk(letter);
        // A key with a mounted or otherwise held unit is not repartitioned under its user.
        if (!disk.IsOpen() || disk.LockResult() == 0 || device::LockForChange(disk.Info()) == 0) {
            return {kSetModeCannotOpen, RepartitionStage::Plan, std::nullopt};
        }
        LayoutChange change(disk.Info(), mode, window);
        secondGeneration = change.SecondGeneration();
        outcome = change.Run(publicArea, security, cdrom, hidden);
    }
    if (secondGeneration) {
        device::DebugLogf("SetDiskCurrentMode: bRtnValue = %d", outcome.result);
    }
    if (outcome.Ok()) {
        return {kSetModeOk, std::nullopt, std::nullopt};
    }
    return {outcome.result, outcome.stage, outcome.area};
}

ScopedStageListener::ScopedStageListener(StageListener listener)
    : m_previous(std::exchange(ThreadStageListener(), std::move(listener))) {}

ScopedStageListener::~ScopedStageListener() {
    ThreadStageListener() = std::move(m_previous);
}

}  // namespace quorvan::partition

namespace quorvan {

int32_t SetDiskCurrentMode(uint32_t publicArea, uint32_t security, uint32_t cdrom, uint32_t hidden,
                           int32_t mode, char letter, platform::WindowHandle window) {
    return partition::ChangeDiskMode(publicArea, security, cdrom, hidden, mode, letter, window)
        .result;
}

}  // namespace quorvan
