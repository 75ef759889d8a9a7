// SPDX-License-Identifier: GPL-3.0-or-later
// Tells a desktop application when keys come or go: a libudev monitor on the block, scsi_generic
// and usb subsystems. The application watches Fd() (e.g. with a QSocketNotifier) and calls
// DrainEvents() when it is readable; a true answer means the device list should be refreshed.
#pragma once

#include <memory>
#include <string_view>

struct udev;
struct udev_monitor;

namespace quorvan::platform::linux_backend {

// Whether one uevent can change the list of keys: a USB device, an sg node, or an sd/sr disk
// (not a partition) being added, removed or changed (a media change after a repartition).
bool IsRelevantEvent(std::string_view subsystem, std::string_view devtype, std::string_view sysname,
                     std::string_view action);

class DeviceMonitor {
public:
    // Valid() is false when udev cannot be reached (no netlink socket in a container).
    DeviceMonitor();
    ~DeviceMonitor();
    DeviceMonitor(const DeviceMonitor&) = delete;
    DeviceMonitor& operator=(const DeviceMonitor&) = delete;

    bool Valid() const { return m_monitor != nullptr; }
    // Readable when events are pending; -1 when not Valid().
    int Fd() const;
    // Reads every pending event without blocking; true when one of them was relevant.
    bool DrainEvents();

private:
    struct UdevDeleter {
        void operator()(udev* context) const;
    };
    struct MonitorDeleter {
        void operator()(udev_monitor* monitor) const;
    };
    std::unique_ptr<udev, UdevDeleter> m_udev;
    std::unique_ptr<udev_monitor, MonitorDeleter> m_monitor;
};

}  // namespace quorvan::platform::linux_backend
