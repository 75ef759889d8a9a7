// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/DeviceMonitor.h"

#include <fcntl.h>
#include <libudev.h>

namespace quorvan::platform::linux_backend {

namespace {

// Releases the reference that libudev hands out with each received device, so each event in
// DrainEvents is freed when its pointer leaves scope at the end of that loop iteration.
struct DeviceDeleter {
    void operator()(udev_device* device) const { udev_device_unref(device); }
};

// libudev getters can return null, for example a device with no devtype. Null becomes an empty
// view so IsRelevantEvent can compare without checks, and an empty value matches none of its
// names.
std::string_view OrEmpty(const char* text) {
    return text != nullptr ? text : std::string_view();
}

}  // namespace

bool IsRelevantEvent(std::string_view subsystem, std::string_view devtype, std::string_view sysname,
                     std::string_view action) {
    if (action != "add" && action != "remove" && action != "change") {
        return false;  // bind, unbind, move, online, offline: nothing a key list shows
    }
    if (subsystem == "usb") {
        // A key appears as a USB device being added or removed; "change" on a usb_device is
        // ignored.
        return devtype == "usb_device" && action != "change";
    }
    if (subsystem == "scsi_generic") {
        return action != "change";
    }
    if (subsystem == "block") {
        // For example "sda" or "sr0" with devtype "disk" counts, even on "change"; "sda1" fails on
        // its devtype, and "loop0" or "nvme0n1" fail on their prefix.
        return devtype == "disk" && (sysname.starts_with("sd") || sysname.starts_with("sr"));
    }
    return false;
}

void DeviceMonitor::UdevDeleter::operator()(udev* context) const {
    udev_unref(context);
}
void DeviceMonitor::MonitorDeleter::operator()(udev_monitor* monitor) const {
    udev_monitor_unref(monitor);
}

// Each failure below returns with m_monitor still null, so Valid() is false even though m_udev may
// be set.
DeviceMonitor::DeviceMonitor() : m_udev(udev_new()) {
    if (!m_udev) {
        return;
    }
    // "udev": events after udev has created the nodes and applied the rules (access rights).
    std::unique_ptr<udev_monitor, MonitorDeleter> monitor(
        udev_monitor_new_from_netlink(m_udev.get(), "udev"));
    if (!monitor ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "block", "disk") < 0 ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "scsi_generic", nullptr) <
            0 ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "usb", "usb_device") < 0 ||
        udev_monitor_enable_receiving(monitor.get()) < 0) {
        return;
    }
    int fd = udev_monitor_get_fd(monitor.get());
    int flags = fcntl(fd, F_GETFL);
    // The socket must not block, or the loop in DrainEvents would wait for the next event instead
    // of ending when none is pending.
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        return;
    }
    // The monitor is stored only once fully set up; on any earlier return its own unique_ptr frees
    // it.
    m_monitor = std::move(monitor);
}

DeviceMonitor::~DeviceMonitor() = default;

int DeviceMonitor::Fd() const {
    return m_monitor ? udev_monitor_get_fd(m_monitor.get()) : -1;
}

bool DeviceMonitor::DrainEvents() {
    if (!m_monitor) {
        return false;
    }
    bool relevant = false;
    while (true) {
        std::unique_ptr<udev_device, DeviceDeleter> device(
            udev_monitor_receive_device(m_monitor.get()));
        if (!device) {
            return relevant;  // nothing more pending (the socket is non-blocking)
        }
        // Uses |= rather than returning early so every pending event is read and the descriptor
        // stops being readable.
        relevant |= IsRelevantEvent(OrEmpty(udev_device_get_subsystem(device.get())),
                                    OrEmpty(udev_device_get_devtype(device.get())),
                                    OrEmpty(udev_device_get_sysname(device.get())),
                                    OrEmpty(udev_device_get_action(device.get())));
    }
}

}  // namespace quorvan::platform::linux_backend
