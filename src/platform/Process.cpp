// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Process.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace quorvan::platform {

bool DisableCoreDumps() {
    const struct rlimit none {};
    // Both calls always run: setrlimit first, so a prctl failure still leaves the core limit at
    // zero.
    const bool limited = ::setrlimit(RLIMIT_CORE, &none) == 0;
    return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && limited;
}

}  // namespace quorvan::platform
