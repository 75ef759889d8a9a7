// SPDX-License-Identifier: GPL-3.0-or-later
// What a process does for the secrets it holds: a password typed in, or its digest, must never
// reach a core file or another process of the same user that attaches to this one.
#pragma once

namespace quorvan::platform {

// Turns core dumps off for the rest of the run (RLIMIT_CORE 0, and the process not dumpable,
// which also keeps debuggers of the same user from attaching). Call before a password is read.
// false when the system refused either.
bool DisableCoreDumps();

}  // namespace quorvan::platform
