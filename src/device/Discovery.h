// Device discovery: which drive letters belong to SMI keys (GetSysInfo) and which other letter
// belongs to the same key as a given one (GetPartnerDriveLetter); underneath, the enumeration of
// drive letters D to W into DeviceTable and the open by position in that enumeration.
//
// Served: the administrator path on NT-family systems and the listing for users without
// administrator rights (ListUserModeDiskLetters). Later work: the Windows 4.x registry walk
// (ParseDiskLetter, FindDiskLetter, ReleaseHWKEYList); until then a Windows 4.x enumeration finds
// nothing, with a DebugLog line.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "device/DiskInfo.h"
#include "library/Operations.h"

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
// Returns the number of entries.
int32_t EnumerateSMIDisks();
// The listing for users without administrator rights, from what the system publishes to anyone:
// every USB storage interface (CD-ROM interfaces first) whose device number equals that of a
// drive letter of the matching type; no key is opened or asked. Writes at most 32 letters and
// never more than the array holds; count is the number written.
void ListUserModeDiskLetters(std::span<char> letters, int32_t& count);
// Opens the (index+1)-th SMI key of the D-to-W scan: 1 and cLetter filled, or 0.
int32_t OpenSMIDiskByIndex(int32_t index, DiskInfo& dinfo);

}  // namespace quorvan::device
