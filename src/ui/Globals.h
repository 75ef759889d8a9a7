// SPDX-License-Identifier: GPL-3.0-or-later
// The application's two process-wide values: the chosen key and its capacity. The main window
// writes them (refresh, device choice, status update); the pages read them when the user acts.
// User-interface thread only.
#pragma once

#include <cstdint>

namespace quorvan::ui {

// Drive letter of the key chosen in the device list; 0 when no key is chosen.
extern char g_chCurDrive;
// Total capacity of the chosen key in MB (sectors >> 11); 0 when it could not be read.
extern int32_t g_nTotalSizeMB;

}  // namespace quorvan::ui
