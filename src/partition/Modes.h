// SPDX-License-Identifier: GPL-3.0-or-later
// The six partition modes and the areas each one has, and the MB the front ends show and take.
// One table for the whole tree: the status query, the repartition plan, the pages' field gating
// and the commands' checks all read it.
#pragma once

#include <array>
#include <cstdint>

namespace quorvan {

// A MB as the front ends show and take it: 2048 sectors of 512 bytes (a MiB).
inline constexpr uint32_t kSectorsPerMb = 2048;
inline constexpr uint32_t kSectorsPerMbShift = 11;

constexpr uint32_t SectorsToMb(uint32_t sectors) {
    return sectors >> kSectorsPerMbShift;
}
constexpr uint64_t MbToSectors(uint64_t mb) {
    return mb << kSectorsPerMbShift;
}

struct ModeAreas {
    bool cdrom;
    bool publicArea;
    bool security;
};

// Mode 0 public area only; 1 one volume showing the public or the security area; 2 CD-ROM and
// public area; 3 public and security area; 4 CD-ROM area and a volume showing the public or the
// security area; 5 CD-ROM area only. A hidden area may exist beside any of them.
inline constexpr std::array<ModeAreas, 6> kModeAreas = {{
    {false, true, false},
    {false, true, true},
    {true, true, false},
    {false, true, true},
    {true, true, true},
    {true, false, false},
}};

constexpr bool IsValidMode(int32_t mode) {
    return mode >= 0 && mode < static_cast<int32_t>(kModeAreas.size());
}
constexpr bool ModeHasCdrom(int32_t mode) {
    return IsValidMode(mode) && kModeAreas[static_cast<size_t>(mode)].cdrom;
}
constexpr bool ModeHasPublic(int32_t mode) {
    return IsValidMode(mode) && kModeAreas[static_cast<size_t>(mode)].publicArea;
}
constexpr bool ModeHasSecurity(int32_t mode) {
    return IsValidMode(mode) && kModeAreas[static_cast<size_t>(mode)].security;
}

}  // namespace quorvan
