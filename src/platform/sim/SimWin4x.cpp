// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/sim/SimWin4x.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

namespace quorvan::sim::detail {

namespace {

// A SCSI device id: vendor (8) and product (16) identification padded with '_', then revision.
std::string ScsiDeviceId(const std::string& vendor, const std::string& product) {
    std::string id;
    const auto field = [&id](const std::string& text, size_t width) {
        for (size_t i = 0; i < width; ++i) {
            const unsigned char c = i < text.size() ? static_cast<unsigned char>(text[i]) : ' ';
            id.push_back(std::isalnum(c) ? static_cast<char>(std::toupper(c)) : '_');
        }
    };
    field(vendor, 8);
    field(product, 16);
    return id + "1100";
}

std::string Hex8(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

// The key's own part of its units' instances: the serial number where the USB device has a
// usable one, else its hub and port (as the USB device's own instance is formed).
std::string KeyInstanceId(const KeyFacts& key) {
    bool usable = !key.serial.empty() && !key.serialShared;
    for (unsigned char c : key.serial) {
        usable = usable && std::isalnum(c) != 0;
    }
    if (usable) {
        return key.serial;
    }
    char text[32];
    std::snprintf(text, sizeof text, "5%02u%02u", key.hub, key.port);
    return text;
}

}  // namespace

std::vector<Win4xEntry> Win4xRegistry(const std::vector<KeyFacts>& keys, bool windowsMe) {
    std::vector<Win4xEntry> entries;
    uint32_t next = 0xC29A3E10;
    const auto add = [&](std::string hardwareKey, std::string deviceClass) -> Win4xEntry& {
        Win4xEntry entry;
        entry.subkey = Hex8(next);
        next += 0x130;
        entry.hardwareKey = std::move(hardwareKey);
        entry.deviceClass = std::move(deviceClass);
        entries.push_back(std::move(entry));
        return entries.back();
    };
    add("ROOT\\PCI\\0000", "System");
    add("PCI\\VEN_8086&DEV_7111&SUBSYS_00000000&REV_01\\BUS_00&DEV_07&FUNC_01", "hdc");
    Win4xEntry& fixed =
        add("ESDI\\GENERIC_IDE__DISK_TYPE47_\\MF&CHILD0000&PCI&VEN_8086&DEV_7111", "DiskDrive");
    fixed.letter = 'C';
    add("USB\\ROOT_HUB\\PCI&VEN_8086&DEV_7112&SUBSYS_00000000&REV_01&BUS_00&DEV_07&FUNC_02", "USB");

    // The configuration manager walks the device tree: the keys by hub, then port.
    std::vector<const KeyFacts*> byPort;
    for (const KeyFacts& key : keys) {
        byPort.push_back(&key);
    }
    std::stable_sort(byPort.begin(), byPort.end(), [](const KeyFacts* a, const KeyFacts* b) {
        return std::pair(a->hub, a->port) < std::pair(b->hub, b->port);
    });
    for (const KeyFacts* keyFacts : byPort) {
        const KeyFacts& key = *keyFacts;
        const std::string id = KeyInstanceId(key);
        add("USB\\VID_090C&PID_1000\\" + id, "USB");
        const bool smi = key.inquiry != InquiryForm::Generic;
        const std::string vendor =
            smi ? (key.inquiry == InquiryForm::MemoryBar ? "" : "SMI") : "Generic";
        for (size_t lun = 0; lun < key.units.size(); ++lun) {
            const KeyFacts::Unit& unit = key.units[lun];
            const std::string lunText = std::to_string(lun);
            std::string hardwareKey;
            if (windowsMe) {
                const std::string kind = unit.cdrom ? "CDROM" : "DISK";
                hardwareKey = "SCSI\\" + ScsiDeviceId(vendor, "USB " + kind) + "\\USBSTOR&" + kind +
                              "&" + id + "&" + lunText;
            } else if (smi) {
                const std::string lun2 = (lun < 10 ? "0" : "") + lunText;
                hardwareKey =
                    "SCSI\\" + ScsiDeviceId(vendor, key.product) + "\\SMIMB&" + id + "&0&" + lun2;
            } else {
                hardwareKey =
                    "SCSI\\" + ScsiDeviceId(vendor, key.product) + "\\GENUSB&" + id + "&" + lunText;
            }
            Win4xEntry& entry = add(std::move(hardwareKey), unit.cdrom ? "CDROM" : "DiskDrive");
            entry.storage = true;
            entry.letter = unit.letter;
            entry.lun = static_cast<uint32_t>(lun);
            entry.target = 0;
        }
    }
    return entries;
}

}  // namespace quorvan::sim::detail
