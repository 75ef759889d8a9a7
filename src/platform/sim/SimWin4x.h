// SPDX-License-Identifier: GPL-3.0-or-later
// What a Windows 98 or Windows ME machine records about its devices in the registry: the
// configuration manager's list of present devices ("Config Manager\Enum" under HKEY_DYN_DATA, one
// subkey per device with its "HardWareKey") and each device's key below "Enum\" under
// HKEY_LOCAL_MACHINE ("Class", and for a storage unit "CurrentDriveLetterAssignment", "SCSILUN"
// and "SCSITargetID"). Pure functions of the keys' facts; SimWin4x.cpp serves them.
//
// The forms follow what each system does with a USB key's units:
// - Windows 98 reaches an SMI key through the vendor's own port driver: both units of one key sit
//   below one SCSI device id, their instances "SMIMB&<port id>&0&<LUN>" differ only in the LUN's
//   two digits; an ordinary stick's instance carries its own driver's name;
// - Windows ME reaches every USB key through its USB storage driver: a unit's SCSI device id
//   names its kind ("..._USB_CDROM..." / "..._USB_DISK..."), its instance is
//   "USBSTOR&CDROM&<id>&<LUN>" or "USBSTOR&DISK&<id>&<LUN>", so the two units of one key share
//   only the <id> segment, and an ordinary stick is listed the same way;
// - the machine's own devices (PCI bus, IDE controller, fixed disk, USB root hub) come first, then
//   every plugged key: its USB device, then its units in LUN order (CD-ROM unit first). The keys
//   come in the order of the device tree, by hub and port, whereas the ASPI layer numbers its
//   host adapters in the order the keys were plugged in: the two orders differ as soon as a key
//   is plugged into a port before a key in a lower port;
// - every USB key is one SCSI target 0, its units are its LUNs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/sim/SimPublished.h"

namespace quorvan::sim::detail {

struct Win4xEntry {
    std::string subkey;       // below "Config Manager\Enum"
    std::string hardwareKey;  // its "HardWareKey", also the device key below "Enum\"
    std::string deviceClass;  // "Class" of that device key
    // A storage unit's values: its drive letter (absent: no letter), LUN and target id.
    bool storage = false;
    char letter = 0;
    uint32_t lun = 0;
    uint32_t target = 0;
};

std::vector<Win4xEntry> Win4xRegistry(const std::vector<KeyFacts>& keys, bool windowsMe);

}  // namespace quorvan::sim::detail
