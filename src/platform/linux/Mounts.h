// SPDX-License-Identifier: GPL-3.0-or-later
// Which of a key's block devices are mounted (mountinfo) or used as swap (/proc/swaps).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/Syscalls.h"
#include "platform/linux/Sysfs.h"

namespace quorvan::platform::linux_backend {

struct MountEntry {
    DeviceNumbers device;    // field 3, "major:minor"
    std::string mountPoint;  // field 5, with the kernel's octal escapes undone
    std::string fileSystem;  // first field after the " - " separator
    std::string source;      // second field after the separator, e.g. "/dev/sdb1"
};

// Parses the text of a mountinfo file; lines that do not parse are skipped.
std::vector<MountEntry> ParseMountInfo(std::string_view text);

// Undoes the kernel's escapes in mountinfo paths ("\040" for a blank, "\134" for a backslash).
std::string UnescapeMountPath(std::string_view text);

// The mounts of any of the given block devices, read from <root>/proc/self/mountinfo. An
// unreadable mountinfo yields nothing.
std::vector<MountEntry> MountsOf(Syscalls& syscalls, const std::vector<DeviceNumbers>& devices);

// The same in every mount namespace this process can see: its own mountinfo first, then that of
// every process under <root>/proc (a mount made inside a container or by a sandboxed service
// shows only in its own namespace). A device mounted at one place is named once.
std::vector<MountEntry> MountsOfAnyNamespace(Syscalls& syscalls,
                                             const std::vector<DeviceNumbers>& devices);

// The active swap areas of <root>/proc/swaps, by file name ("/dev/sdb2").
std::vector<std::string> SwapFiles(Syscalls& syscalls);

}  // namespace quorvan::platform::linux_backend
