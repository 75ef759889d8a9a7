// SPDX-License-Identifier: GPL-3.0-or-later
// The file-system name of a volume as the library expects it ("FAT", "FAT32", "NTFS", ...),
// found by libblkid on an open block device.
#pragma once

#include <optional>
#include <string>

namespace quorvan::platform::linux_backend {

// libblkid's TYPE and VERSION → the name Windows reports for the same volume: "vfat" is "FAT32"
// when its version says so and "FAT" otherwise, "ntfs" is "NTFS", "iso9660" is "CDFS", "udf" is
// "UDF", "exfat" is "exFAT". Any other type is one Windows cannot mount: nullopt.
std::optional<std::string> WindowsFileSystemName(const std::string& type,
                                                 const std::string& version);

// Probes the file descriptor (a block device or an image file, read from offset 0) with libblkid
// and maps what it finds; nullopt when nothing is recognised.
std::optional<std::string> ProbeFileSystemName(int fd);

}  // namespace quorvan::platform::linux_backend
