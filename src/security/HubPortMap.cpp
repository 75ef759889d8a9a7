// SPDX-License-Identifier: GPL-3.0-or-later
// The hub port map. Every system call that fails makes its step skip the current item; a scan
// never fails as a whole. Nothing is cached between scans.
#include "security/HubPortMap.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "device/Library.h"
#include "platform/System.h"

namespace quorvan::security {

namespace {

// RegistryForm's output is appended here, so "USBSTOR\Disk&Ven_X\123&0" becomes a full device key
// below HKEY_LOCAL_MACHINE.
constexpr std::string_view kEnumRoot = "SYSTEM\\CurrentControlSet\\Enum\\";
constexpr std::string_view kMountedDevices = "SYSTEM\\MountedDevices\\";
// Pause before a scan, so that a device the system has just announced is published.
constexpr uint32_t kScanSettleMs = 30;

// Upper-cases ASCII letters only and ignores the C locale, so a prefix and a letter-table entry
// compare without regard to case.
std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
    });
    return text;
}

std::string Cut(std::string text, size_t limit) {
    if (text.size() > limit) {
        text.resize(limit);
    }
    return text;
}

// A registry text as a fixed buffer of `bytes` bytes holds it: at most bytes - 1 characters.
std::string ReadText(std::string_view key, std::string_view value, size_t bytes) {
    // A missing value reads as empty text; with kMaxUsbValueBytes (255) the text keeps at most 254
    // characters.
    auto text = platform::CurrentSystem().GetRegistry().ReadString(
        platform::RegistryRoot::LocalMachine, key, value);
    return text ? Cut(*text, bytes - 1) : std::string();
}

}  // namespace

// The 1-based position is also the 0-based index just past the match, which InstanceSegment uses
// directly: for "ab#cd#ef", '#' and 2, the match sits at index 5 and 6 is returned.
size_t FindNthChar(std::string_view text, char c, int n) {
    int seen = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == c && ++seen == n) {
            return i + 1;
        }
    }
    return 0;
}

std::string InstanceSegment(std::string_view path) {
    const size_t second = FindNthChar(path, '#', 2);
    const size_t third = FindNthChar(path, '#', 3);
    if (second == 0 || third == 0) {
        return {};
    }
    // Example: "ab#cd#ef#gh" gives second 6 and third 9, so substr(6, 2) is "ef".
    return std::string(path.substr(second, third - second - 1));
}

std::string RegistryForm(std::string_view path) {
    if (path.size() <= kInterfacePathPrefixChars) {
        return {};
    }
    std::string form(path.substr(kInterfacePathPrefixChars));
    int hashes = 0;
    for (size_t i = 0; i < form.size(); ++i) {
        if (form[i] != '#') {
            continue;
        }
        // Only the first two '#' become backslashes and the third ends the form:
        // "\\?\USBSTOR#Disk&Ven_X#123&0#{...}" gives "USBSTOR\Disk&Ven_X\123&0". With fewer than
        // three '#', all the rest is kept.
        if (++hashes == 3) {
            form.resize(i);
            break;
        }
        form[i] = '\\';
    }
    return form;
}

size_t SMIPortMap::EnumInterfacePaths(std::string_view classGuid, std::vector<std::string>& list) {
    return device::EnumInterfacePaths(classGuid, list);
}

std::string SMIPortMap::GetInstanceSegment(std::string_view path) {
    std::string segment = InstanceSegment(path);
    // Example: "123&0&1&2" has its third '&' at position 8 and is cut to "123&0&1".
    if (const size_t third = FindNthChar(segment, '&', 3); third != 0) {
        segment.resize(third - 1);
    }
    return segment;
}

std::optional<UsbPath> SMIPortMap::GetUSBPath(std::string_view segment) const {
    auto& interfaces = platform::CurrentSystem().GetDeviceInterfaces();
    auto& registry = platform::CurrentSystem().GetRegistry();
    std::vector<std::string> devices;
    // Each USB device is tried in turn and a later match replaces an earlier one, so the last
    // match in the system's order wins.
    EnumInterfacePaths(device::kUsbDeviceClass, devices);
    std::optional<UsbPath> found;
    for (const std::string& path : devices) {
        // The handle is dropped at once; the open only tests that the device answers to read
        // access.
        if (!interfaces.Open(path, platform::DeviceAccess::Read)) {
            continue;
        }
        const std::string key = std::string(kEnumRoot) + RegistryForm(path) + "\\";
        if (!registry.KeyExists(platform::RegistryRoot::LocalMachine, key)) {
            continue;
        }
        // A storage unit whose segment equals this device's ParentIdPrefix counts as below it;
        // otherwise the device's own instance segment must start the storage segment.
        const std::string prefix = ReadText(key, "ParentIdPrefix", kMaxUsbValueBytes);
        const std::string instance = InstanceSegment(path);
        // A serial number matches only as a whole: "AB1" is not the device of "AB12&0".
        const bool serialMatch =
            !instance.empty() && segment.substr(0, instance.size()) == instance &&
            (segment.size() == instance.size() || segment[instance.size()] == '&');
        if ((!prefix.empty() && segment == prefix) || serialMatch) {
            UsbPath match{path, {}};
            const std::string driver = ReadText(key, "Driver", kMaxUsbValueBytes);
            // A matching device without a Driver value is passed over, since the hub search would
            // then have nothing to compare.
            if (!driver.empty()) {
                match.driverKey = driver;
                found = std::move(match);
            }
        }
    }
    return found;
}

std::optional<HubPort> SMIPortMap::GetUSBHUBandPortIndex(std::string_view driverKey) const {
    auto& interfaces = platform::CurrentSystem().GetDeviceInterfaces();
    std::vector<std::string> hubs;
    // Every port of every hub is asked for its driver key name. The port that names the USB
    // device's Driver value is the key's port, and a later hit replaces an earlier one.
    EnumInterfacePaths(device::kUsbHubClass, hubs);
    std::optional<HubPort> found;
    for (const std::string& path : hubs) {
        auto hub = interfaces.Open(path, platform::DeviceAccess::Read);
        if (!hub) {
            continue;
        }
        const auto ports = hub->HubPortCount();
        if (!ports) {
            continue;
        }
        for (uint32_t port = 1; port <= *ports; ++port) {
            if (const auto name = hub->DriverKeyName(port); name && *name == driverKey) {
                found = HubPort{path, static_cast<int32_t>(port)};
            }
        }
    }
    return found;
}

void SMIPortMap::GetDriveLetter(SMIPortEntry& entry) const {
    auto& registry = platform::CurrentSystem().GetRegistry();
    const std::string key = std::string(kEnumRoot) + RegistryForm(entry.storagePath);
    if (!registry.KeyExists(platform::RegistryRoot::LocalMachine, key)) {
        return;
    }
    // The storage unit's own ParentIdPrefix. Without one, its whole instance segment from the path
    // stands in, not cut at the third '&'.
    std::string prefix = ReadText(key, "ParentIdPrefix", kMaxStorageValueBytes);
    if (prefix.empty()) {
        prefix = InstanceSegment(entry.storagePath);
    }
    prefix = Upper(prefix);
    // An empty prefix would be found in every entry of the table.
    if (prefix.empty() ||
        !registry.KeyExists(platform::RegistryRoot::LocalMachine, kMountedDevices)) {
        return;
    }
    // A later letter whose entry holds the prefix replaces an earlier one, so the last match wins.
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        char name[16];
        std::snprintf(name, sizeof name, "\\DosDevices\\%c:", letter);
        const auto data =
            registry.ReadBinary(platform::RegistryRoot::LocalMachine, kMountedDevices, name);
        if (!data) {
            continue;
        }
        // The low bytes of the wide characters.
        const size_t bytes = std::min(data->size(), kMaxStorageValueBytes);
        std::string text;
        for (size_t i = 0; i < bytes / 2; ++i) {
            text.push_back(static_cast<char>((*data)[2 * i]));
        }
        if (Upper(text).find(prefix) != std::string::npos) {
            entry.letter = letter;
        }
    }
}

void SMIPortMap::ScanPorts() {
    auto& system = platform::CurrentSystem();
    system.GetClock().Sleep(kScanSettleMs);
    std::vector<std::string> paths;
    // Floppy, CD-ROM and disk paths go into one list in that order, and the entries follow it.
    EnumInterfacePaths(device::kFloppyClass, paths);
    EnumInterfacePaths(device::kCdRomClass, paths);
    EnumInterfacePaths(device::kDiskClass, paths);
    m_nSMIPortCnt = 0;
    entries = {};
    for (const std::string& path : paths) {
        // The unit is opened only to test that it is present; a unit that will not open is logged
        // and skipped.
        auto storage = system.GetDeviceInterfaces().Open(path, platform::DeviceAccess::Execute);
        if (!storage) {
            device::DebugLogf("szUSBStorPath[i]: %s", path.c_str());
            continue;
        }
        device::DebugLog("Start");
        // The storage segment finds the USB device, and that device's Driver value finds the hub
        // port; a failure at either step skips the unit.
        const std::string segment = GetInstanceSegment(path);
        const auto usb = GetUSBPath(segment);
        if (!usb) {
            continue;
        }
        device::DebugLog("GetUSBPath");
        const auto hubPort = GetUSBHUBandPortIndex(usb->driverKey);
        if (!hubPort) {
            continue;
        }
        device::DebugLog("GetUSBHUBandPortIndex");
        // After 16 entries, further units are still walked and logged but not stored.
        if (static_cast<size_t>(m_nSMIPortCnt) == entries.size()) {
            device::DebugLog("ScanPorts: the map is full\r\n");
            continue;
        }
        SMIPortEntry& entry = entries[static_cast<size_t>(m_nSMIPortCnt)];
        entry.port = hubPort->port;
        entry.hubPath = hubPort->hubPath;
        entry.storagePath = path;
        GetDriveLetter(entry);
        ++m_nSMIPortCnt;
        device::DebugLogf("m_nSMIPortCnt: %d", m_nSMIPortCnt);
    }
}

int32_t SMIPortScan(char letter) {
    auto& state = device::Library();
    letter = device::NormaliseDriveLetter(letter);
    SMIPortMap map;
    // Cleared first so that a letter matching no entry leaves deviceName empty, which
    // OpenScannedHub takes as no hub.
    state.deviceName = {};
    map.ScanPorts();
    device::DebugLogf("SMIPortScan() m_nSMIPortCnt: %d", map.m_nSMIPortCnt);
    for (int32_t i = 0; i < map.m_nSMIPortCnt; ++i) {
        const SMIPortEntry& entry = map.entries[static_cast<size_t>(i)];
        // Entries without a found letter never match; each match overwrites what an earlier one
        // wrote.
        if (entry.letter == 0 || entry.letter != letter) {
            continue;
        }
        state.deviceName = {};
        // A path that does not fit is not copied: a cut path would name another device.
        if (entry.hubPath.size() < state.deviceName.size()) {
            std::copy(entry.hubPath.begin(), entry.hubPath.end(), state.deviceName.begin());
            state.nPortIndex = entry.port;
        } else {
            device::DebugLog("SMIPortScan: the hub path is too long\r\n");
        }
    }
    return 1;
}

}  // namespace quorvan::security
