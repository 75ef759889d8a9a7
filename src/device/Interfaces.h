// SPDX-License-Identifier: GPL-3.0-or-later
// Device-interface enumeration as discovery and the hub port map use it: the system's interface
// classes and one list of their present paths.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvan::device {

// Interface classes (the system's published GUIDs).
inline constexpr std::string_view kDiskClass = "{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}";
inline constexpr std::string_view kCdRomClass = "{53F56308-B6BF-11D0-94F2-00A0C91EFB8B}";
inline constexpr std::string_view kFloppyClass = "{53F56311-B6BF-11D0-94F2-00A0C91EFB8B}";
inline constexpr std::string_view kUsbDeviceClass = "{A5DCBF10-6530-11D2-901F-00C04FB951ED}";
inline constexpr std::string_view kUsbHubClass = "{F18A0E88-C30C-11D0-8815-00A0C906BED8}";

// A path list holds 128 slots of 512 bytes: at most 128 paths of at most 511 characters.
inline constexpr size_t kMaxInterfacePaths = 128;
inline constexpr size_t kMaxInterfacePathChars = 511;

// Appends the present interface paths of the class to the list, from index 0 until the system
// has no more or the list holds kMaxInterfacePaths. A longer path than a slot holds is left out
// whole (a cut path names another device). Returns the number appended.
size_t EnumInterfacePaths(std::string_view classGuid, std::vector<std::string>& list);

}  // namespace quorvan::device
