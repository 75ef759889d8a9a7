// SPDX-License-Identifier: GPL-3.0-or-later
// The hub port map: for a drive letter, the device path of the USB hub the key is plugged into
// and the number of its port, found from what the system publishes to any user (device
// interfaces, the device keys under Enum and the drive-letter table). No vendor command is sent.
// SMIPortScan builds a fresh map for every request of the non-administrator path (HubRequests.h)
// and leaves the result in the library-wide deviceName and nPortIndex.
//
// Limits: the interface paths of one class list are kept in 128 slots of at most 511 characters
// (a longer path is left out whole, since a cut one names another device); the map holds 16
// entries and ignores further storage interfaces; a hub path that does not fit deviceName is
// never copied, so that the scan then reports no port rather than a cut path.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/Interfaces.h"

namespace quorvan::security {

inline constexpr size_t kMaxPortEntries = 16;
// Registry texts read by the scan: "ParentIdPrefix" and "Driver" of a USB device (255 bytes),
// "ParentIdPrefix" of a storage unit and a letter-table entry (512 bytes).
inline constexpr size_t kMaxUsbValueBytes = 255;
inline constexpr size_t kMaxStorageValueBytes = 512;
// "\\?\" in front of every interface path.
inline constexpr size_t kInterfacePathPrefixChars = 4;

// Position (1-based) of the n-th occurrence of c in text; 0 when there is none.
size_t FindNthChar(std::string_view text, char c, int n);
// The characters between the path's second and third '#'; empty when it has fewer.
std::string InstanceSegment(std::string_view path);
// The path's device key below "SYSTEM\CurrentControlSet\Enum\": without its first 4 characters,
// the first and second '#' turned into backslashes, ended at the third '#'.
std::string RegistryForm(std::string_view path);

struct SMIPortEntry {
    int32_t port = 0;  // 1-based hub port of the USB device
    char letter = 0;   // 0 when no drive letter was found
    std::string storagePath;
    std::string hubPath;
};

struct UsbPath {
    std::string path;
    std::string driverKey;
};

struct HubPort {
    std::string hubPath;
    int32_t port = 0;
};

class SMIPortMap {
public:
    SMIPortMap() = default;
    virtual ~SMIPortMap() = default;

    // Appends the present interface paths of the class to the list (EnumInterfacePaths).
    static size_t EnumInterfacePaths(std::string_view classGuid, std::vector<std::string>& list);
    // The instance segment, cut at its third '&' when it has one.
    static std::string GetInstanceSegment(std::string_view path);
    std::optional<UsbPath> GetUSBPath(std::string_view segment) const;
    std::optional<HubPort> GetUSBHUBandPortIndex(std::string_view driverKey) const;
    void GetDriveLetter(SMIPortEntry& entry) const;
    void ScanPorts();

    int32_t m_nSMIPortCnt = 0;
    std::array<SMIPortEntry, kMaxPortEntries> entries{};
};

// Builds a map and keeps the hub path and port of the letter's entry (the last one that
// matches) in deviceName and nPortIndex; deviceName is empty when none matches. Always 1.
int32_t SMIPortScan(char letter);

}  // namespace quorvan::security
