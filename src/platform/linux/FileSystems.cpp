// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/FileSystems.h"

#include <blkid/blkid.h>

#include <memory>

namespace quorvan::platform::linux_backend {

namespace {

// Frees the probe on every return path of ProbeFileSystemName.
struct ProbeDeleter {
    void operator()(blkid_struct_probe* probe) const { blkid_free_probe(probe); }
};
using ProbePtr = std::unique_ptr<blkid_struct_probe, ProbeDeleter>;

std::string LookUp(blkid_probe probe, const char* name) {
    const char* value = nullptr;
    size_t length = 0;
    // A missing value yields an empty string; for VERSION that sends "vfat" to "FAT".
    if (blkid_probe_lookup_value(probe, name, &value, &length) != 0 || value == nullptr) {
        return {};
    }
    return std::string(value);  // blkid values are terminated; length counts the terminator
}

}  // namespace

std::optional<std::string> WindowsFileSystemName(const std::string& type,
                                                 const std::string& version) {
    if (type == "vfat") {
        // For example ("vfat", "FAT32") gives "FAT32", ("vfat", "FAT16") gives "FAT", and ("ext4",
        // anything) gives nullopt.
        return version == "FAT32" ? "FAT32" : "FAT";
    }
    if (type == "ntfs") {
        return "NTFS";
    }
    if (type == "iso9660") {
        return "CDFS";
    }
    if (type == "udf") {
        return "UDF";
    }
    if (type == "exfat") {
        return "exFAT";
    }
    return std::nullopt;
}

std::optional<std::string> ProbeFileSystemName(int fd) {
    ProbePtr probe(blkid_new_probe());
    // Offset 0 and size 0 probe the descriptor from its start across its whole length.
    if (!probe || blkid_probe_set_device(probe.get(), fd, 0, 0) != 0) {
        return std::nullopt;
    }
    blkid_probe_enable_superblocks(probe.get(), 1);
    blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_TYPE | BLKID_SUBLKS_VERSION);
    // Partition probing is off, so only a file-system superblock on this node itself is reported,
    // not a partition table.
    blkid_probe_enable_partitions(probe.get(), 0);
    // 0: one file system found; 1: none; -2: ambiguous (several signatures); -1: error.
    if (blkid_do_safeprobe(probe.get()) != 0) {
        return std::nullopt;
    }
    return WindowsFileSystemName(LookUp(probe.get(), "TYPE"), LookUp(probe.get(), "VERSION"));
}

}  // namespace quorvan::platform::linux_backend
