// SPDX-License-Identifier: GPL-3.0-or-later
// What a Windows NT machine publishes about a plugged-in key to any user, without opening it: the
// device interfaces of its USB device and of its storage units, the device keys under
// "SYSTEM\CurrentControlSet\Enum\" with their "Driver" and "ParentIdPrefix" values, and the
// drive-letter table "SYSTEM\MountedDevices\". Pure functions of the key's facts; the machine
// (SimNt.cpp) serves them through its registry and device-interface facilities.
//
// The forms follow what the system does:
// - the USB device's instance is its serial number when the key has a usable one (not empty,
//   letters and digits only, no other key with the same text), else an id derived from its hub
//   and port ("5&<hub id>&0&<port>"); such a device carries a "ParentIdPrefix" for its children;
// - a storage unit's instance is the serial number, or that prefix, followed by "&<unit>";
// - a disk unit's own "ParentIdPrefix" names the removable-media volume that the letter table
//   points to; a CD-ROM unit's letter points to the CD-ROM interface itself;
// - interface paths are lower case, registry keys keep their case, and the letter table holds
//   UTF-16LE text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/SimMachine.h"

namespace quorvan::sim::detail {

struct KeyFacts {
    size_t index = 0;
    uint32_t hub = 1;
    uint32_t port = 1;
    std::string serial;
    bool serialShared = false;  // another key carries the same serial text
    InquiryForm inquiry = InquiryForm::Smi;
    std::string product;
    struct Unit {
        char letter = 0;  // 0: the unit has no letter
        bool cdrom = false;
        uint32_t deviceNumber = 0;
    };
    std::vector<Unit> units;
};

struct PublishedUnit {
    char letter = 0;
    bool cdrom = false;
    uint32_t deviceNumber = 0;
    std::string interfacePath;  // of the disk or CD-ROM interface class
    std::string enumKey;        // below "SYSTEM\CurrentControlSet\Enum\"
    std::optional<std::string> parentIdPrefix;
    std::string mountedText;  // what the letter table holds for its letter, as text
};

struct PublishedKey {
    uint32_t hub = 1;
    uint32_t port = 1;
    std::string usbPath;  // of the USB device interface class
    std::string usbEnumKey;
    std::string driverKey;  // the "Driver" value, also what the hub names at the port
    std::optional<std::string> parentIdPrefix;
    std::vector<PublishedUnit> units;
};

PublishedKey Publish(const KeyFacts& facts);

// The letter table's entry of the machine's fixed disk C:: a disk signature and partition
// offset, 12 bytes of binary data rather than text.
std::vector<uint8_t> FixedDiskMountedEntry();

// "\\?\usb#root_hub20#...#{hub class}" of hub 1..kHubCount.
std::string PublishedHubPath(uint32_t hub);

// The text as UTF-16LE bytes (every character below 0x80).
std::vector<uint8_t> Utf16Le(const std::string& text);

}  // namespace quorvan::sim::detail
