// SPDX-License-Identifier: GPL-3.0-or-later
// Finding the removable USB mass-storage units in sysfs, and giving them drive letters.
//
// A key shows up to two SCSI units (its CD-ROM area as srN, its disk as sdX) below one USB device.
// Only units that sit below a USB mass-storage interface and whose media are marked removable
// are offered: a fixed disk, SATA or USB, never gets a letter.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/Syscalls.h"

namespace quorvan::platform::linux_backend {

struct DeviceNumbers {
    uint32_t major = 0;
    uint32_t minor = 0;
    auto operator<=>(const DeviceNumbers&) const = default;
};

// The kernel's own layout of a device number (major << 20 | minor): one value per block device,
// as a storage device number stands for its volume.
inline uint32_t KernelDeviceNumber(const DeviceNumbers& numbers) {
    return (numbers.major << 20) | (numbers.minor & 0xFFFFF);
}

// "8:17\n" → {8, 17}.
std::optional<DeviceNumbers> ParseDeviceNumbers(const std::string& text);

// A USB port path as the kernel names the device directory: "1-2.4" is bus 1, port 2 of the
// root hub, port 4 of the hub behind it.
struct PortPath {
    uint32_t bus = 0;
    std::vector<uint32_t> ports;
    std::string text;  // as found in sysfs
    // Numeric order: bus first, then the ports from the root hub down ("1-2" before "1-10").
    std::strong_ordering operator<=>(const PortPath& other) const;
    bool operator==(const PortPath& other) const { return text == other.text; }
};

std::optional<PortPath> ParsePortPath(const std::string& text);

enum class UnitKind : uint8_t { Disk, CdRom };

struct UsbUnit {
    std::string name;  // block device name: "sdb", "sr0"
    UnitKind kind = UnitKind::Disk;
    std::string sgName;                     // "sg2"; empty when the sg driver has no node for it
    DeviceNumbers device;                   // of the block device
    std::array<uint32_t, 4> scsiAddress{};  // host, channel, target, lun
    PortPath port;                          // of the USB device the unit belongs to
    std::string usbDevicePath;  // sysfs directory of that USB device, relative to the root
    std::string vendorId;       // idVendor, e.g. "090c"
    std::string productId;
    std::string serial;  // empty when the device has none

    std::string BlockNode() const { return "/dev/" + name; }
    std::string SgNode() const { return sgName.empty() ? std::string() : "/dev/" + sgName; }
    // Stable identity across re-plugs into the same port: port path and SCSI target and LUN.
    std::string Identity() const;
};

// The removable USB units found under <root>/sys/class/block, sorted by USB port path, then by
// SCSI channel, target and LUN.
std::vector<UsbUnit> ScanUsbUnits(Syscalls& syscalls);

// Device numbers of a unit's partitions (sdb1, sdb2, ...), found in sysfs.
std::vector<DeviceNumbers> PartitionNumbers(Syscalls& syscalls, const std::string& unitName);

// A decimal attribute below the root ("sys/.../maxchild"); nullopt when it cannot be read or is
// not a number.
std::optional<uint32_t> ReadNumber(Syscalls& syscalls, const std::filesystem::path& relative);

// Names in a directory, sorted; empty when it cannot be listed.
std::vector<std::string> ListNames(const std::filesystem::path& directory);

// What holds a block device open below the file-system layer: the names in its sysfs holders/
// directory (a device-mapper target such as "dm-0", an md array).
std::vector<std::string> HolderNames(Syscalls& syscalls, const std::string& blockName);

// Partition names of a unit in partition-number order ("sdb1", "sdb2").
std::vector<std::string> PartitionNames(Syscalls& syscalls, const std::string& unitName);

inline constexpr char kFirstLetter = 'D';
inline constexpr char kLastLetter = 'W';  // D to W: the twenty letters the library examines

// Drive letters for unit identities, kept for the life of the object (the process): a unit that
// is unplugged and plugged into the same port again gets its old letter back. New identities take
// the lowest letter never given out; once all twenty are given out, a letter of an identity that
// is not present is taken over. Not thread-safe: the owner locks.
class LetterTable {
public:
    // Assigns letters to the present units (in their sorted order) and returns, for each letter
    // in use now, the index of its unit in `units`. Units beyond twenty get no letter.
    std::map<char, size_t> Assign(const std::vector<UsbUnit>& units);

private:
    std::map<std::string, char> m_letters;  // identity → letter
};

}  // namespace quorvan::platform::linux_backend
