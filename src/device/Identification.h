// SPDX-License-Identifier: GPL-3.0-or-later
// Controller identification: which SM325x model sits behind a connection. Records the model in
// the connection (nChipType, which its commands use) and in the library-wide ChipType, and, per
// connection, bIs3252DG and nDescOffset. Every block command and block offset of the library is
// chosen by these values.
#pragma once

#include <cstdint>

#include "device/DiskInfo.h"

namespace quorvan::device {

// ChipType values that identification sets (its ranges are in DiskInfo.h).
inline constexpr int kChipUnknown = 0;     // first probe recognised nothing of the first kind
inline constexpr int kChipSmiLower = 3;    // INQUIRY vendor "smi"
inline constexpr int kChip3252DG = 5;      // PAR "SM3252" + D/G
inline constexpr int kChip3254Or3255 = 9;  // PAR "SM3254" / "SM3255"
inline constexpr int kChip3255AB = 17;     // model text exactly "3255AB"
inline constexpr int kChip3255AC = 18;     // "3255AC", and every unlisted model text
inline constexpr int kChip3257AA = 19;     // "3257AA"
inline constexpr int kChip3255EN = 20;     // "3255EN", RAM check negative
inline constexpr int kChip3255ENA1 = 21;   // "3255EN", RAM page 0 says "3255ENA1"
inline constexpr int kChip3257EN = 23;     // "3257EN..."
inline constexpr int kChip3260AA = 24;
inline constexpr int kChip3260AB = 25;
inline constexpr int kChip3260AD = 26;
inline constexpr int kChip3261AA = 27;

// Model text of the second kind (zero-terminated at byte 432 of the F0 2A answer) to ChipType,
// before the RAM check: 3255EN gives kChip3255EN here. Exposed for the table of model texts.
int ChipTypeFromModelText(const char* modelText);

// Probes the controller (F0 04, then F0 2A and, for 3255EN, RAM page 0) and sets nChipType and
// ChipType, bIs3252DG and nDescOffset. Returns 1 for a recognised second-generation model, else 0.
// A probe answered short closes the connection's volume handle (see LockSMIDisk).
// Also performs the one-time read of the debug switch.
int32_t IdentifyController(DiskInfo& dinfo);

}  // namespace quorvan::device
