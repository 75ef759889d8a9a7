// SPDX-License-Identifier: GPL-3.0-or-later
// What this backend publishes about the keys to any user, in the forms the library's path for
// users without administrator rights reads (the device interfaces of the disk, CD-ROM, USB
// device and USB hub classes, the device keys below "SYSTEM\CurrentControlSet\Enum\" with their
// "Driver" and "ParentIdPrefix" values, and the drive-letter table "SYSTEM\MountedDevices\"),
// built from sysfs alone: nothing is opened and nothing is sent to a device.
//
// The forms:
// - a key's USB device: "\\?\usb#vid_xxxx&pid_yyyy#<instance>#{USB device class}", where the
//   instance is the serial number when it is usable (not empty, letters and digits only, no other
//   key with the same text), else "5&<port path>&0&<port>", and such a device carries the
//   "ParentIdPrefix" "7&<port path>&0" for its units;
// - a unit: "\\?\usbstor#disk&ven_..&prod_..&rev_..#<serial or prefix>&<lun>#{disk class}" (cdrom&
//   and the CD-ROM class for a CD-ROM unit), with the "ParentIdPrefix" "8&<device number in 8 hex
//   digits>&0": all of one length, so that no unit's name is found inside another's entry of the
//   letter table, which names that prefix for the unit's letter;
// - a hub (the USB device a key hangs below, the root hub included):
//   "\\?\usb#vid_xxxx&pid_yyyy#<its sysfs name>#{USB hub class}";
// - the "Driver" of every USB device: "{36fc9e60-c465-11cf-8056-444553540000}\<its sysfs name>",
//   which the hub also gives for the device at its port.
// Interface paths are lower case; lookups ignore case, as the system's do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/Syscalls.h"
#include "platform/linux/Sysfs.h"

namespace quorvan::platform::linux_backend {

inline constexpr std::string_view kDiskInterfaceClass = "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
inline constexpr std::string_view kCdRomInterfaceClass = "{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
inline constexpr std::string_view kUsbDeviceInterfaceClass =
    "{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
inline constexpr std::string_view kUsbHubInterfaceClass = "{f18a0e88-c30c-11d0-8815-00a0c906bed8}";

struct PublishedUnit {
    char letter = 0;  // 0: the unit has no letter
    UnitKind kind = UnitKind::Disk;
    uint32_t deviceNumber = 0;
    std::string interfacePath;
    std::string enumKey;   // below "SYSTEM\CurrentControlSet\Enum\"
    std::string volumeId;  // its "ParentIdPrefix"
    // The letter table's entry for the unit's letter, as text.
    std::string MountedText() const;
};

struct PublishedDevice {
    std::string sysfsDir;  // relative to the root
    std::string usbPath;
    std::string enumKey;
    std::string driverKey;
    std::optional<std::string> parentIdPrefix;
    std::vector<PublishedUnit> units;
};

struct PublishedHub {
    std::string sysfsDir;  // relative to the root
    std::string path;
};

struct Published {
    std::vector<PublishedHub> hubs;
    std::vector<PublishedDevice> devices;

    const PublishedHub* FindHub(std::string_view path) const;
    // The device or unit whose Enum key is `key` (without the Enum root; a trailing backslash and
    // case do not count).
    const PublishedDevice* FindDeviceByKey(std::string_view key) const;
    const PublishedUnit* FindUnitByKey(std::string_view key) const;
};

// The picture of the units (in ScanUsbUnits order) with the letter of each (0: none).
Published Publish(Syscalls& syscalls, const std::vector<UsbUnit>& units,
                  const std::vector<char>& letters);

// The "Driver" value of the USB device with that sysfs name ("1-2", "1-2.4").
std::string DriverKeyOf(std::string_view usbDeviceName);

// The sysfs name of the device at a hub's 1-based port: "1-4" at port 4 of root hub "usb1",
// "1-2.3" at port 3 of hub "1-2"; nullopt for a name that is neither.
std::optional<std::string> ChildName(std::string_view hubName, uint32_t port);

bool SameText(std::string_view a, std::string_view b);

}  // namespace quorvan::platform::linux_backend
