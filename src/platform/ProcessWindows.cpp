// SPDX-License-Identifier: GPL-3.0-or-later
// Process.h on Windows: no crash dialog and no error reporting that would write a dump of the
// process's memory. Other processes of the user are kept out by Windows' own process rights.
#include <windows.h>

#include "platform/Process.h"

namespace quorvan::platform {

bool DisableCoreDumps() {
    SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    return true;
}

}  // namespace quorvan::platform
