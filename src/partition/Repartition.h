// SPDX-License-Identifier: GPL-3.0-or-later
// Repartitioning: SetDiskCurrentMode (declared at the end, and gathered with the other
// operations in library/Operations.h) turns a key into one of the six partition modes. This header
// holds its pure parts, which the front ends also use to show a plan before anything is written:
// the size arithmetic, the formatting plan, and the query that tells whether a repartition is
// running; and the stages of a repartition, which the call reports as it enters them and names
// when one fails.
//
// Sizes are 512-byte sectors throughout.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/System.h"

namespace quorvan::partition {

enum class Generation : uint8_t { First, Second };  // ChipType 0..8 / 9..28

// Hidden areas are kept in whole units of 1024 sectors (512 KiB), the unit of the first
// generation's field; first-generation area sizes written in that unit are aligned to it.
inline constexpr uint32_t kAreaAlignment = 1024;
// The repartitioning's own sectors-per-track value for every volume it formats.
inline constexpr uint32_t kRepartitionSpt = 32;
// Second generation, mode 0: a public area of 2048 sectors (1 MB) or less is not formatted.
inline constexpr uint32_t kSmallestFormattedMode0Area = 2048;
// Highest partition mode.
inline constexpr int32_t kMaxPartitionMode = 5;

// The interim password that seeds the password record of modes 1, 3 and 4 until the front end
// sets the user's own: a build-time setting of four characters (QUORVAN_INTERIM_PASSWORD).
std::string_view InterimPassword();

// The areas of a layout. `indLun` is the area at the start of the disk: the CD-ROM area, or in
// mode 3 the space in front of the public area (`nIndLunLBA`).
struct AreaSizes {
    uint32_t publicArea = 0;
    uint32_t security = 0;
    uint32_t indLun = 0;
    uint32_t hidden = 0;  // the hidden area as kept: the request cut to whole 1024 sectors
    uint32_t avail = 0;   // total - hidden
};

// The size arithmetic: requested public P, security S, CD-ROM (mode 3: front space) C and hidden
// H against the key's total. nullopt when the hidden area is larger than the key (result 18).
// A mode above 5 gives the hidden area and avail with empty areas. Sums that decide about
// scaling are taken without 32-bit overflow.
std::optional<AreaSizes> ComputeAreaSizes(Generation generation, int32_t mode, uint32_t total,
                                          uint32_t publicArea, uint32_t security, uint32_t cdrom,
                                          uint32_t hidden);

enum class AreaKind : uint8_t { Front, Public, Security, Cdrom };
std::string_view AreaKindName(AreaKind kind);  // "front", "public", "security", "cdrom"
// The area as a user reads it, in the locale's language ("public area").
std::string AreaKindText(AreaKind kind);

// One MyFormat call: the area's first sector on the temporary plain disk and its size.
struct FormatStep {
    AreaKind kind;
    uint32_t first;
    uint32_t size;

    bool operator==(const FormatStep&) const = default;
};

// Every area of a layout in the order it lies on the temporary plain disk, with its first sector;
// areas of size 0 are kept so that the positions add up (the hidden area lies beyond, at avail).
std::vector<FormatStep> AreaPlaces(Generation generation, int32_t mode, const AreaSizes& sizes);

// The formatting plan: the volumes a repartition formats, in order. Areas of size 0 are left
// out, as is the second generation's mode-0 public area of kSmallestFormattedMode0Area or less.
std::vector<FormatStep> FormattingPlan(Generation generation, int32_t mode, const AreaSizes& sizes);

// The fixed pauses of a successful SetDiskCurrentMode call, in milliseconds: 7000 on the second
// generation, 5000 on the first (3000 in mode 0), 0 for a mode it refuses. They are most of the
// call's time; the front ends show a repartition's progress and time left by them.
uint32_t FixedPausesMs(Generation generation, int32_t mode);

// True while SetDiskCurrentMode runs (on any thread); the letter it was given, 0 when none.
// The call drains the window thread's message queue at each progress post: a front end asks
// this before starting any library operation from user input and holds it back until false.
bool IsRepartitionRunning();
char RepartitionLetter();

// The stages of a repartition. A front end's run has a plan, two passes (two SetDiskCurrentMode
// calls: the whole key as CD-ROM area, then the asked layout) and, in modes with a security area,
// the first password; each call in turn runs from its own plan (the blocks read, the areas sized)
// through the temporary layout, the pauses in which the controller takes a layout, formatting and
// reading back each volume, to the final layout and the closing commands.
enum class RepartitionStage : uint8_t {
    Plan,
    FirstPass,
    SecondPass,
    TemporaryLayout,
    Pause,
    FormatArea,
    ReadBack,
    FinalLayout,
    ClosingCommands,
    FirstPassword,
};
// The stage's name for scripts and records, not translated: "plan", "first-pass", "second-pass",
// "temporary-layout", "pause", "format-area", "read-back", "final-layout", "closing-commands",
// "first-password".
std::string_view RepartitionStageName(RepartitionStage stage);
// The stage as a user reads it, in the locale's language; the two volume stages name the area
// where one is given ("formatting the public area").
std::string RepartitionStageText(RepartitionStage stage,
                                 std::optional<AreaKind> area = std::nullopt);

// Hears the stages of the SetDiskCurrentMode calls on its thread as they begin (a volume's with
// its area), inside the call. Set for a scope with ScopedStageListener; the previous one comes
// back at its end.
using StageListener = std::function<void(RepartitionStage stage, std::optional<AreaKind> area)>;
class ScopedStageListener {
public:
    explicit ScopedStageListener(StageListener listener);
    ~ScopedStageListener();
    ScopedStageListener(const ScopedStageListener&) = delete;
    ScopedStageListener& operator=(const ScopedStageListener&) = delete;

private:
    StageListener m_previous;
};

// How a SetDiskCurrentMode call ended: its result code and, unless it succeeded, the stage that
// failed (a failed open or lock counts to the plan) and, for a volume, its area.
struct ModeChange {
    int32_t result = 0;
    std::optional<RepartitionStage> failedStage;
    std::optional<AreaKind> failedArea;
};
// SetDiskCurrentMode with the stage of its failure; SetDiskCurrentMode returns its result.
ModeChange ChangeDiskMode(uint32_t publicArea, uint32_t security, uint32_t cdrom, uint32_t hidden,
                          int32_t mode, char letter, platform::WindowHandle window);

}  // namespace quorvan::partition

namespace quorvan {

// Result codes of SetDiskCurrentMode.
enum SetModeResult : int32_t {
    kSetModeFailed = 0,
    kSetModeOk = 1,
    kSetModeUnsupported = 16,
    kSetModeCannotOpen = 17,
    kSetModeHiddenTooLarge = 18,
    kSetModeWriteProtected = 19,
};

// Repartitioning: sizes in sectors; result a SetModeResult.
int32_t SetDiskCurrentMode(uint32_t publicArea, uint32_t security, uint32_t cdrom, uint32_t hidden,
                           int32_t mode, char letter, platform::WindowHandle window);

}  // namespace quorvan
