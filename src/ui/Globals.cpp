// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/Globals.h"

namespace quorvan::ui {

char g_chCurDrive = 0;
int32_t g_nTotalSizeMB = 0;

}  // namespace quorvan::ui
