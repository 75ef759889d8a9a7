// SPDX-License-Identifier: GPL-3.0-or-later
// The debug switch as text: one reading of QUORVAN_DEBUG and of "ShowDebugMsg=" in
// /etc/quorvan.conf for the real backend and the command line (defined in System.cpp).
#pragma once

#include <cstdint>
#include <string_view>

namespace quorvan::platform {

// A decimal number as it is, "yes", "true" or "on" (any case) 1, anything else 0. Blanks around
// it are ignored.
uint32_t DebugSwitchValue(std::string_view text);

}  // namespace quorvan::platform
