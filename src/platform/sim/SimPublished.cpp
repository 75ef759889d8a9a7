// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/sim/SimPublished.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace quorvan::sim::detail {

namespace {

// Vendor and product ids every simulated key reports.
constexpr const char* kUsbHardwareId = "VID_090C&PID_1000";
// The class key of USB devices under Control\Class, the first part of every "Driver" value.
constexpr const char* kUsbClassKey = "{36fc9e60-c465-11cf-8056-444553540000}";
// The interface class of removable-media volumes, which the letter table names for disk units.
constexpr const char* kVolumeInterfaceClass = "{53f5630d-b6bf-11d0-94f2-00a0c91efb8b}";
// Storage ids carry at most 8 vendor and 16 product characters (the INQUIRY fields).
constexpr size_t kVendorChars = 8;
constexpr size_t kProductChars = 16;

// Lowercases byte by byte; only the interface paths are lowercased, while the enum keys keep the
// case of their parts.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The characters a device id may hold: anything else becomes '_'.
std::string IdText(const std::string& text, size_t limit) {
    // Truncates to the limit first, then replaces each non-alphanumeric byte, so "Flash Disk" with
    // a limit of 16 gives "Flash_Disk".
    std::string out;
    for (unsigned char c : text.substr(0, limit)) {
        out.push_back(std::isalnum(c) ? static_cast<char>(c) : '_');
    }
    return out;
}

// A serial serves as the instance id only if it is non-empty, not shared with another key and
// entirely alphanumeric; otherwise Publish builds the instance from the hub and port.
bool UsableSerial(const KeyFacts& facts) {
    return !facts.serial.empty() && !facts.serialShared &&
           std::all_of(facts.serial.begin(), facts.serial.end(),
                       [](unsigned char c) { return std::isalnum(c) != 0; });
}

// Output longer than 63 characters is cut off by snprintf; callers with one value pass 0 as the
// second, which a format with one conversion ignores.
std::string Format(const char* format, unsigned a, unsigned b) {
    char text[64];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

}  // namespace

// Each char becomes its byte followed by a zero byte, so "D:" gives 44 00 3A 00.
std::vector<uint8_t> Utf16Le(const std::string& text) {
    std::vector<uint8_t> bytes;
    for (char c : text) {
        bytes.push_back(static_cast<uint8_t>(c));
        bytes.push_back(0);
    }
    return bytes;
}

std::vector<uint8_t> FixedDiskMountedEntry() {
    return {0x5C, 0x3F, 0x91, 0x2E, 0x00, 0x7E, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00};
}

// The hub number fills the two hex digits before "&0#", so hub 1 gives "...4&2a0c3b01&0#" followed
// by the hub class.
std::string PublishedHubPath(uint32_t hub) {
    return Format("\\\\?\\usb#root_hub20#4&2a0c3b%02x&0#", hub, 0) + kUsbHubInterfaceClass;
}

PublishedKey Publish(const KeyFacts& facts) {
    PublishedKey key;
    key.hub = facts.hub;
    key.port = facts.port;
    const bool serial = UsableSerial(facts);
    const auto index = static_cast<unsigned>(facts.index);
    // Without a usable serial, hub 2 port 3 gives the instance "5&1d2c0002&0&3".
    const std::string instance =
        serial ? facts.serial : Format("5&1d2c%04x&0&%u", facts.hub, facts.port);
    key.usbPath = "\\\\?\\" + Lower("usb#" + std::string(kUsbHardwareId) + "#" + instance + "#") +
                  kUsbDeviceInterfaceClass;
    key.usbEnumKey = "USB\\" + std::string(kUsbHardwareId) + "\\" + instance;
    // The key index becomes four decimal digits: index 5 gives the class key followed by "\0005".
    key.driverKey = std::string(kUsbClassKey) + Format("\\%04u", index, 0);
    // Only keys without a usable serial get this prefix, and the storage instance below
    // dereferences it in exactly that case.
    if (!serial) {
        key.parentIdPrefix = Format("7&3b09%04x&0", index, 0);
    }
    const std::string vendor = facts.inquiry == InquiryForm::Generic
                                   ? "Generic"
                                   : (facts.inquiry == InquiryForm::MemoryBar ? "USB" : "SMI");
    const std::string productId = IdText(facts.product, kProductChars);
    for (size_t s = 0; s < facts.units.size(); ++s) {
        const KeyFacts::Unit& u = facts.units[s];
        PublishedUnit unit;
        unit.letter = u.letter;
        unit.cdrom = u.cdrom;
        unit.deviceNumber = u.deviceNumber;
        const std::string hardware = std::string(u.cdrom ? "CdRom" : "Disk") + "&Ven_" +
                                     IdText(vendor, kVendorChars) + "&Prod_" + productId +
                                     "&Rev_1100";
        // Unit slot 1 of a key with serial "ABC123" gives "ABC123&1".
        const std::string storageInstance =
            (serial ? instance : *key.parentIdPrefix) + "&" + std::to_string(s);
        unit.interfacePath = "\\\\?\\" +
                             Lower("usbstor#" + hardware + "#" + storageInstance + "#") +
                             (u.cdrom ? kCdRomInterfaceClass : kDiskInterfaceClass);
        unit.enumKey = "USBSTOR\\" + hardware + "\\" + storageInstance;
        // CD-ROM units get no prefix of their own: their letter-table text names their USBSTOR
        // instance.
        if (u.cdrom) {
            unit.mountedText =
                "\\??\\USBSTOR#" + hardware + "#" + storageInstance + "#" + kCdRomInterfaceClass;
        } else {
            // Disk units derive their prefix from the low byte of the key index and the slot, so
            // index 3 slot 0 gives "8&12f40300&0".
            unit.parentIdPrefix =
                Format("8&12f4%02x%02x&0", index & 0xFF, static_cast<unsigned>(s));
            unit.mountedText = "\\??\\STORAGE#RemovableMedia#" + *unit.parentIdPrefix + "&RM#" +
                               kVolumeInterfaceClass;
        }
        key.units.push_back(std::move(unit));
    }
    return key;
}

}  // namespace quorvan::sim::detail
