// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/Published.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>

namespace quorvan::platform::linux_backend {

namespace {

// The class key of USB devices under Control\Class: the first part of every "Driver" value.
constexpr std::string_view kUsbClassKey = "{36fc9e60-c465-11cf-8056-444553540000}";
// The interface class of removable-media volumes, which the letter table names.
constexpr std::string_view kVolumeInterfaceClass = "{53f5630d-b6bf-11d0-94f2-00a0c91efb8b}";
// Storage ids carry at most 8 vendor, 16 product and 4 revision characters (the INQUIRY fields).
constexpr size_t kVendorChars = 8;
constexpr size_t kProductChars = 16;
constexpr size_t kRevisionChars = 4;

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// nullopt (an unreadable attribute) becomes the empty string. Then leading and trailing
// whitespace, such as a final newline, is cut.
std::string Trimmed(std::optional<std::string> text) {
    std::string value = text.value_or("");
    const auto notSpace = [](unsigned char c) { return std::isspace(c) == 0; };
    value.erase(value.begin(), std::find_if(value.begin(), value.end(), notSpace));
    value.erase(std::find_if(value.rbegin(), value.rend(), notSpace).base(), value.end());
    return value;
}

// The characters a device id may hold: anything else becomes '_'.
std::string IdText(const std::string& text, size_t limit) {
    std::string out;
    // The text is cut to `limit` characters before replacing, so the result is never longer than
    // limit. For example, a model "Flash Drive" becomes "Flash_Drive" and a revision "1.00"
    // becomes "1_00".
    for (unsigned char c : text.substr(0, limit)) {
        out.push_back(std::isalnum(c) ? static_cast<char>(c) : '_');
    }
    return out;
}

bool AlphanumericOnly(const std::string& text) {
    // The empty string fails, so an absent serial is never used as an instance.
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](unsigned char c) { return std::isalnum(c) != 0; });
}

std::string_view WithoutTrailingBackslashes(std::string_view key) {
    while (!key.empty() && key.back() == '\\') {
        key.remove_suffix(1);
    }
    return key;
}

// "VID_090C&PID_1000" from the USB device's sysfs directory.
std::string HardwareId(Syscalls& syscalls, const std::filesystem::path& dir) {
    // Each id is trimmed, cut to four characters and upper-cased, so "090c\n" becomes "090C". A
    // missing or empty attribute gives "0000", so the result always keeps the VID_xxxx&PID_yyyy
    // shape.
    const auto id = [&](const char* name) {
        const std::string value = IdText(Trimmed(syscalls.ReadText(dir / name)), 4);
        return value.empty() ? std::string("0000") : Upper(value);
    };
    return "VID_" + id("idVendor") + "&PID_" + id("idProduct");
}

}  // namespace

bool SameText(std::string_view a, std::string_view b) {
    // Comparing sizes first keeps std::equal from reading past the end of b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string DriverKeyOf(std::string_view usbDeviceName) {
    return std::string(kUsbClassKey) + "\\" + std::string(usbDeviceName);
}

std::optional<std::string> ChildName(std::string_view hubName, uint32_t port) {
    // Ports are 1-based, so port 0 names no device.
    if (port == 0) {
        return std::nullopt;
    }
    if (hubName.starts_with("usb")) {
        // A root hub name must be "usb" followed by digits only, so "usb1" with port 4 gives
        // "1-4". A bare "usb" or a name like "usbX" gives nullopt.
        const std::string_view bus = hubName.substr(3);
        if (bus.empty() || !std::all_of(bus.begin(), bus.end(),
                                        [](unsigned char c) { return std::isdigit(c) != 0; })) {
            return std::nullopt;
        }
        return std::string(bus) + "-" + std::to_string(port);
    }
    // Any other hub name must be accepted by ParsePortPath; the port then follows a dot, so "1-2"
    // with port 3 gives "1-2.3".
    if (!ParsePortPath(std::string(hubName))) {
        return std::nullopt;
    }
    return std::string(hubName) + "." + std::to_string(port);
}

std::string PublishedUnit::MountedText() const {
    return "\\??\\STORAGE#RemovableMedia#" + volumeId + "&RM#" + std::string(kVolumeInterfaceClass);
}

const PublishedHub* Published::FindHub(std::string_view path) const {
    for (const PublishedHub& hub : hubs) {
        if (SameText(hub.path, path)) {
            return &hub;
        }
    }
    return nullptr;
}

const PublishedDevice* Published::FindDeviceByKey(std::string_view key) const {
    // Only the query loses its trailing backslashes; stored keys are compared as built, and the
    // first case-insensitive match wins.
    key = WithoutTrailingBackslashes(key);
    for (const PublishedDevice& device : devices) {
        if (SameText(device.enumKey, key)) {
            return &device;
        }
    }
    return nullptr;
}

const PublishedUnit* Published::FindUnitByKey(std::string_view key) const {
    key = WithoutTrailingBackslashes(key);
    for (const PublishedDevice& device : devices) {
        for (const PublishedUnit& unit : device.units) {
            if (SameText(unit.enumKey, key)) {
                return &unit;
            }
        }
    }
    return nullptr;
}

Published Publish(Syscalls& syscalls, const std::vector<UsbUnit>& units,
                  const std::vector<char>& letters) {
    // Serial numbers that more than one key reports name no key.
    std::map<std::string, std::vector<std::string>> devicesBySerial;
    // Each serial maps to the distinct USB device paths that report it. The units of one device
    // add its path once, so a serial counts as shared only when two different devices carry it.
    for (const UsbUnit& unit : units) {
        auto& devices = devicesBySerial[unit.serial];
        if (std::find(devices.begin(), devices.end(), unit.usbDevicePath) == devices.end()) {
            devices.push_back(unit.usbDevicePath);
        }
    }

    Published published;
    for (size_t i = 0; i < units.size(); ++i) {
        const UsbUnit& unit = units[i];
        // Units without a USB device path or port list get no entry. The index i still advances,
        // so letters stay paired with units by position.
        if (unit.usbDevicePath.empty() || unit.port.ports.empty()) {
            continue;
        }
        // Several units of one USB device share one PublishedDevice, found by its sysfs directory.
        auto device = std::find_if(
            published.devices.begin(), published.devices.end(),
            [&](const PublishedDevice& known) { return known.sysfsDir == unit.usbDevicePath; });
        const std::filesystem::path usbDir = unit.usbDevicePath;
        const bool serial =
            AlphanumericOnly(unit.serial) && devicesBySerial[unit.serial].size() == 1;
        const std::string portText = unit.port.text;
        if (device == published.devices.end()) {
            PublishedDevice fresh;
            fresh.sysfsDir = unit.usbDevicePath;
            const std::string hardware = HardwareId(syscalls, usbDir);
            // With a usable serial S the instance is S. Otherwise it is built from the port text
            // and the last port number: port text P with ports {2, 4} gives "5&P&0&4".
            const std::string instance =
                serial ? unit.serial
                       : "5&" + portText + "&0&" + std::to_string(unit.port.ports.back());
            // Only the interface path is lower-cased, serial included. The Enum key below keeps
            // the serial's case, which the case-insensitive lookups allow for.
            fresh.usbPath = "\\\\?\\" + Lower("usb#" + hardware + "#" + instance + "#") +
                            std::string(kUsbDeviceInterfaceClass);
            fresh.enumKey = "USB\\" + hardware + "\\" + instance;
            fresh.driverKey = DriverKeyOf(usbDir.filename().string());
            if (!serial) {
                // The prefix is set only when no serial is used, the one case in which the storage
                // instance below reads it.
                fresh.parentIdPrefix = "7&" + portText + "&0";
            }
            published.devices.push_back(std::move(fresh));
            // push_back may reallocate, so the iterator is re-pointed at the new last element
            // before units are added through it.
            device = published.devices.end() - 1;

            // The hub is the parent sysfs directory of the USB device and is published once,
            // however many devices hang below it. Its own sysfs name, such as "usb1" or "1-2",
            // serves as its instance.
            const std::filesystem::path hubDir = usbDir.parent_path();
            const bool knownHub = std::any_of(
                published.hubs.begin(), published.hubs.end(),
                [&](const PublishedHub& hub) { return hub.sysfsDir == hubDir.string(); });
            if (!knownHub) {
                published.hubs.push_back(PublishedHub{
                    hubDir.string(), "\\\\?\\" +
                                         Lower("usb#" + HardwareId(syscalls, hubDir) + "#" +
                                               hubDir.filename().string() + "#") +
                                         std::string(kUsbHubInterfaceClass)});
            }
        }

        PublishedUnit entry;
        // Letters are looked up by the unit's position in `units`; a missing entry gives 0, which
        // means no letter.
        entry.letter = i < letters.size() ? letters[i] : 0;
        entry.kind = unit.kind;
        entry.deviceNumber = KernelDeviceNumber(unit.device);
        const std::filesystem::path scsi =
            std::filesystem::path("sys/class/block") / unit.name / "device";
        // Vendor, model and revision come from the block device's SCSI attributes, cut to 8, 16
        // and 4 characters. An unreadable attribute leaves an empty part such as "Ven_".
        const std::string hardware =
            std::string(unit.kind == UnitKind::CdRom ? "CdRom" : "Disk") + "&Ven_" +
            IdText(Trimmed(syscalls.ReadText(scsi / "vendor")), kVendorChars) + "&Prod_" +
            IdText(Trimmed(syscalls.ReadText(scsi / "model")), kProductChars) + "&Rev_" +
            IdText(Trimmed(syscalls.ReadText(scsi / "rev")), kRevisionChars);
        // The storage instance is the serial or the device's prefix, then "&" and the fourth SCSI
        // address number; for example, prefix "7&P&0" and LUN 0 give "7&P&0&0".
        const std::string storageInstance = (serial ? unit.serial : *device->parentIdPrefix) + "&" +
                                            std::to_string(unit.scsiAddress[3]);
        entry.interfacePath =
            "\\\\?\\" + Lower("usbstor#" + hardware + "#" + storageInstance + "#") +
            std::string(unit.kind == UnitKind::CdRom ? kCdRomInterfaceClass : kDiskInterfaceClass);
        entry.enumKey = "USBSTOR\\" + hardware + "\\" + storageInstance;
        char volumeId[16];
        // %08x pads the 32-bit number to exactly eight lower-case hex digits. For example,
        // 0x800010 gives "8&00800010&0", twelve characters that fit the 16-byte buffer with its
        // terminator.
        std::snprintf(volumeId, sizeof volumeId, "8&%08x&0", entry.deviceNumber);
        entry.volumeId = volumeId;
        device->units.push_back(std::move(entry));
    }
    return published;
}

}  // namespace quorvan::platform::linux_backend
