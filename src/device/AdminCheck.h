// SPDX-License-Identifier: GPL-3.0-or-later
// Whether the current user lacks administrator rights, which decides between the pass-through
// path and the paths that work without opening a volume. Asked anew at every call.
#pragma once

#include <cstdint>

namespace quorvan::device {

// 1 when the local account database knows the current user with a privilege level other than
// administrator; 0 for an administrator and whenever the lookup fails.
int32_t IsNonAdminUser();

}  // namespace quorvan::device
