// SPDX-License-Identifier: GPL-3.0-or-later
// Device discovery: which drive letters belong to SMI keys (GetSysInfo) and which other letter
// belongs to the same key as a given one (GetPartnerDriveLetter); underneath, the enumeration of
// drive letters D to W into DeviceTable and the open by position in that enumeration.
//
// Served: the administrator path on NT-family systems, the listing for users without
// administrator rights (ListUserModeDiskLetters), and Windows 4.x, where the keys are the ASPI
// host adapters that answer as SMI keys and their drive letters, LUNs and targets come from the
// configuration manager's registry (ParseDiskLetter, FindDiskLetter, ReleaseHWKEYList).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device/DiskInfo.h"

namespace quorvan::device {

// USB string descriptor slots in the CID block, before nDescOffset (0 or 32) is added. Each slot
// is 62 bytes: bLength, bDescriptorType, then at most 30 UTF-16 units.
inline constexpr size_t kManufacturerSlot = 22;
inline constexpr size_t kProductSlot = 84;
inline constexpr size_t kSerialSlot = 146;
inline constexpr size_t kDescriptorSlotBytes = 62;
inline constexpr size_t kMaxDescriptorChars = 30;
// Serial-number texts are compared on their first 20 characters when keys are grouped.
inline constexpr size_t kMaxGroupSerialChars = 20;
// A partner group holds at most four drive letters; further ones are dropped.
inline constexpr size_t kMaxGroupLetters = 4;

// Decodes the string descriptor in the slot at `slotOffset` of a CID image: (bLength - 2) / 2
// characters, at most 30, each the low byte of its UTF-16 unit; ends early at a zero character.
// Empty when the slot lies outside the image.
std::string DecodeDescriptorString(std::span<const uint8_t> cid, size_t slotOffset);

// One physical key as discovery finds it: its drive letters in scan order (at most four) and its
// identity strings.
struct KeyGroup {
    std::vector<char> letters;
    std::string manufacturer;
    std::string product;
    std::string serial;  // cut to kMaxGroupSerialChars
    // The physical device, where the system tells which units belong to one device. Without it
    // the letters were grouped by their serial-number text alone, which two keys may share.
    std::optional<std::string> device;

    // Grouped by serial text only, with more than one letter: the letters may be two keys.
    bool Ambiguous() const { return !device && letters.size() > 1; }
};

// One enumeration of D to W, one identification per key, and the keys grouped: units of one
// physical device form one group; where the system cannot tell the device, keys with equal serial
// texts (also empty ones) share a group. Keys whose CID block cannot be read are left out. With
// `applyFilters`, keys that do not match the library's manufacturer and product filters are left
// out too. Groups come in the order in which their first member was found.
std::vector<KeyGroup> DiscoverKeyGroups(bool applyFilters);

// Scans D to W and fills DeviceTable from entry 0 with every letter that passes the SMI test.
// On Windows 4.x: one entry per drive letter of every host adapter that answers as an SMI key
// (two for a key with a CD-ROM and a removable unit). Returns the number of entries.
int32_t EnumerateSMIDisks();
// The listing for users without administrator rights, from what the system publishes to anyone:
// every USB storage interface (CD-ROM interfaces first) whose device number equals that of a
// drive letter of the matching type; no key is opened or asked. Writes at most 32 letters and
// never more than the array holds; count is the number written.
void ListUserModeDiskLetters(std::span<char> letters, int32_t& count);
// Opens the (index+1)-th SMI key of the D-to-W scan: 1 and cLetter filled, or 0. On Windows 4.x
// the index-th DeviceTable entry of the preceding EnumerateSMIDisks, when its host adapter still
// answers as an SMI key.
int32_t OpenSMIDiskByIndex(int32_t index, DiskInfo& dinfo);

// Windows 4.x: one physical key as the configuration manager's registry shows it. A slot is a
// unit of the key with its drive letter, SCSI LUN and target id.
struct HwKeySlot {
    bool present = false;
    char letter = 0;
    uint32_t lun = 0;
    uint32_t target = 0;
};
struct HwKeyNode {
    // The first unit of each kind (a mode-3 key has two disk units; the slot holds the first).
    HwKeySlot cdrom;
    HwKeySlot removable;
    std::string firstKey;  // hardware keys, at most kMaxHardwareKeyChars each
    std::string secondKey;
    // Every unit of the key, in the order the registry lists them.
    std::vector<HwKeySlot> units;
    // What ties the node to a key answering on a host adapter: the instance id of its units'
    // hardware keys (the key's USB serial number where it has a usable one, else a text of its
    // port) and the SCSI vendor identification of their device id (8 characters, blanks as "_").
    std::string instanceId;
    std::string vendor;
};
using HwKeyList = std::vector<HwKeyNode>;
inline constexpr size_t kMaxHardwareKeyChars = 259;

// Walks "Config Manager\Enum" under HKEY_DYN_DATA and appends a node per key found (its units
// grouped: outside Windows ME by hardware keys equal in all but their last two characters, on
// Windows ME by the instance segment before their last "&"). Returns the number of qualifying
// entries; 0 when a registry key or value cannot be read (nodes made so far stay in the list).
int32_t ParseDiskLetter(HwKeyList& list);
// The drive letter of the index-th (0-based) qualifying entry: 1 and letter set, or 0 with the
// letter 0xFF (no such entry, or a registry failure).
int32_t FindDiskLetter(char& letter, int32_t index);
// Logs every node's letters and empties the list.
void ReleaseHWKEYList(HwKeyList& list);

// Whether a hardware key names a unit of a USB key the walk takes (the text after its second
// backslash begins "SMIMB"; on Windows ME: the key begins "SCSI" and that text begins
// "USBSTOR&CDROM" or "USBSTOR&DISK"). Case-sensitive.
bool QualifyingHardwareKey(std::string_view hardwareKey, bool windowsMe);
// The Windows 4.x branches of EnumerateSMIDisks and OpenSMIDiskByIndex.
int32_t EnumerateWin4xDisks();
int32_t OpenWin4xDiskByIndex(int32_t index, DiskInfo& dinfo);

// The instance id of a qualifying hardware key: outside Windows ME the segment after "SMIMB&"
// ("SMIMB&<id>&0&<LUN>"), on Windows ME its group text ("USBSTOR&DISK&<id>&<LUN>").
std::string InstanceIdOf(std::string_view hardwareKey, bool windowsMe);
// A SCSI vendor identification as a hardware key's device id carries it: 8 characters, each
// letter or digit upper-cased, anything else "_".
std::string DeviceIdVendor(std::span<const uint8_t> vendor);

// Windows ME's group text of a hardware key: the characters between its last "&" and the "&"
// before it (the key's instance id). Empty when the key has fewer than two "&".
std::string MeGroupText(std::string_view hardwareKey);

}  // namespace quorvan::device

namespace quorvan {

// Discovery. `letters` receives one letter per entry (the caller provides 26, zero-filled).
// An absent filter matches everything; an empty one only an empty string.
int32_t GetSysInfo(std::span<char> letters, std::optional<std::string_view> manufacturerFilter,
                   std::optional<std::string_view> productFilter);
char GetPartnerDriveLetter(char letter);

}  // namespace quorvan
