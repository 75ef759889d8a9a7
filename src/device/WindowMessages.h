// SPDX-License-Identifier: GPL-3.0-or-later
// The window messages the library posts to a caller's window (lParam 0): the image load's end and
// the progress of a repartition or an image load.
#pragma once

#include <cstdint>

namespace quorvan {

inline constexpr uint32_t WM_USER = 0x0400;
inline constexpr uint32_t WM_ISO_LOAD_OK = WM_USER + 607;    // 1631
inline constexpr uint32_t WM_ISO_LOAD_FAIL = WM_USER + 608;  // 1632
inline constexpr uint32_t WM_ISO_OPEN_FAIL = WM_USER + 609;  // 1633
inline constexpr uint32_t WM_DISK_PROGRESS = WM_USER + 610;  // 1634, wParam = progress

}  // namespace quorvan
