// SPDX-License-Identifier: GPL-3.0-or-later
// The udisks2 service over D-Bus: what a user without root may ask it to do with a block device,
// each request decided by polkit as for the desktop's own disk tools. The Linux backend uses it
// where it runs without root and the service is present (LinuxSystem's session disks and its
// re-read of a key); without it, the backend keeps to its own means.
//
// udisks2 has no call that switches automounting off: Block.HintAuto is read-only (set by udev
// rules) and the Manager has no inhibit. What it does offer is a device opened with O_EXCL
// (Block.OpenDevice): while such a descriptor is open, nothing can mount the device or any of
// its partitions, so an automounter's attempt fails. That is the hold used here.
#pragma once

#include <memory>
#include <string>

#include "platform/FileDescriptor.h"

namespace quorvan::platform::linux_backend {

// The calls the backend makes, by device node ("/dev/sdb"). Each returns false (or an invalid
// descriptor) with `error` set when the service refused or failed. Not thread-safe: one thread.
class DiskService {
public:
    virtual ~DiskService() = default;
    // Block.Rescan: the kernel reads the device again (capacity, partition table).
    virtual bool Rescan(const std::string& node, std::string& error) = 0;
    // Filesystem.Unmount of the volume on the node.
    virtual bool Unmount(const std::string& node, std::string& error) = 0;
    // Block.OpenDevice read-only with O_EXCL: keeps anything from mounting the device while open.
    virtual FileDescriptor OpenExclusive(const std::string& node, std::string& error) = 0;
};

// The udisks2 service on the bus at `busAddress` (a private bus of a test), or on the system bus
// when empty. nullptr when no udisks2 answers there.
std::unique_ptr<DiskService> ConnectUDisks2(const std::string& busAddress = {});

}  // namespace quorvan::platform::linux_backend
