// SPDX-License-Identifier: GPL-3.0-or-later
// Discovery on Windows 4.x: the keys are the ASPI host adapters whose INQUIRY passes the SMI
// test; the configuration manager's registry gives their drive letters, LUNs and target ids.
// Adapters and registry entries are matched by the key's identity, never by position: the key on
// an adapter says its serial number (read through the adapter), which its units' hardware keys
// carry as their instance id. Positions would not do: a key with two disk units, or an ordinary
// stick that the registry lists among the keys (Windows ME), shifts every later key's entries.
#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <optional>
#include <string>

#include "device/Aspi.h"
#include "device/ControllerBlocks.h"
#include "device/Discovery.h"
#include "device/Identification.h"
#include "device/Library.h"
#include "device/Transport.h"
#include "device/VolumeLock.h"

namespace quorvan::device {

namespace {

constexpr std::string_view kConfigManagerEnum = "Config Manager\\Enum";
constexpr std::string_view kEnumPrefix = "Enum\\";

// The text after the second backslash of a hardware key; empty when it has fewer.
std::string_view InstanceText(std::string_view hardwareKey) {
    const size_t first = hardwareKey.find('\\');
    const size_t second =
        first == std::string_view::npos ? first : hardwareKey.find('\\', first + 1);
    return second == std::string_view::npos ? std::string_view() : hardwareKey.substr(second + 1);
}

// The hardware keys of the configuration manager's entries in index order. An entry whose
// "HardWareKey" cannot be read is left out: it names no unit the walk could use, and the entries
// after it still do.
std::vector<std::string> HardwareKeys() {
    auto& registry = platform::CurrentSystem().GetRegistry();
    std::vector<std::string> keys;
    for (uint32_t index = 0;; ++index) {
        const auto subkey =
            registry.SubkeyName(platform::RegistryRoot::DynData, kConfigManagerEnum, index);
        if (!subkey) {
            return keys;
        }
        auto hardwareKey =
            registry.ReadString(platform::RegistryRoot::DynData,
                                std::string(kConfigManagerEnum) + "\\" + *subkey, "HardWareKey");
        if (!hardwareKey) {
            DebugLogf("Config Manager\\Enum\\%s: no HardWareKey\r\n", subkey->c_str());
            continue;
        }
        hardwareKey->resize(std::min(hardwareKey->size(), kMaxHardwareKeyChars));
        keys.push_back(std::move(*hardwareKey));
    }
}

std::optional<std::string> EnumValue(const std::string& hardwareKey, std::string_view name) {
    return platform::CurrentSystem().GetRegistry().ReadString(
        platform::RegistryRoot::LocalMachine, std::string(kEnumPrefix) + hardwareKey, name);
}

std::optional<uint32_t> DecimalValue(const std::string& hardwareKey, std::string_view name) {
    const auto text = EnumValue(hardwareKey, name);
    if (!text) {
        return std::nullopt;
    }
    uint32_t value = 0;
    std::from_chars(text->data(), text->data() + text->size(), value);  // atoi: junk reads as 0
    return value;
}

// Outside Windows ME: the node whose first key equals the hardware key in all but its last two
// characters. On Windows ME: the node whose first key has the same (non-empty) group text.
HwKeyNode* NodeOf(HwKeyList& list, const std::string& hardwareKey, bool windowsMe) {
    const auto same = [&](const HwKeyNode& node) {
        if (windowsMe) {
            const std::string group = MeGroupText(hardwareKey);
            return !group.empty() && MeGroupText(node.firstKey) == group;
        }
        const std::string& first = node.firstKey;
        return first.size() == hardwareKey.size() && first.size() >= 2 &&
               std::string_view(first).substr(0, first.size() - 2) ==
                   std::string_view(hardwareKey).substr(0, hardwareKey.size() - 2);
    };
    const auto it = std::find_if(list.begin(), list.end(), same);
    return it == list.end() ? nullptr : &*it;
}

// Appends a table entry; the table holds kDeviceTableSize entries and no more.
void AddEntry(int32_t& count, const HwKeySlot& unit, uint8_t adapter, const ModuleHandle& module) {
    if (static_cast<size_t>(count) >= kDeviceTableSize) {
        return;
    }
    DeviceTableEntry& entry = Library().DeviceTable[static_cast<size_t>(count)];
    entry.cLetter = unit.letter;
    entry.nLun = unit.lun;
    entry.cTargetId = static_cast<uint8_t>(unit.target);
    entry.cAdapterId = adapter;
    entry.hAspiLib = module;
    ++count;
}

// The SCSI device id of a hardware key: the text between its first and second backslash.
std::string_view DeviceIdText(std::string_view hardwareKey) {
    const size_t first = hardwareKey.find('\\');
    if (first == std::string_view::npos) {
        return {};
    }
    const size_t second = hardwareKey.find('\\', first + 1);
    return hardwareKey.substr(
        first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
}

// A key on a host adapter as it says itself: its serial number (the CID block read through the
// adapter, with the controller identified there) and the vendor of its INQUIRY answer.
struct AdapterKey {
    uint8_t adapter = 0;
    std::string serial;
    std::string vendor;
    const HwKeyNode* node = nullptr;  // its registry node, once matched
};

// The INQUIRY answer's vendor identification: bytes 8 to 15, which the recognition INQUIRY's
// copy holds from its byte 3 (it starts at the answer's byte 5).
constexpr size_t kCopiedVendorOffset = 8 - 5;
constexpr size_t kVendorChars = 8;

std::optional<AdapterKey> IdentifyAdapterKey(const ModuleHandle& module, uint8_t adapter) {
    std::array<uint8_t, kInquiryBufferLength> answer{};
    InquirySMIDisk(module, adapter, 0, 0, answer);
    std::string text;  // the answer as text, for the log: printable characters up to a zero
    for (size_t i = 0; i < kAspiInquiryCopyLength && answer[i] != 0; ++i) {
        text.push_back(std::isprint(answer[i]) ? static_cast<char>(answer[i]) : '.');
    }
    DebugLogf("%s\n", text.c_str());
    AdapterKey key;
    key.adapter = adapter;
    key.vendor = DeviceIdVendor(std::span(answer).subspan(kCopiedVendorOffset, kVendorChars));
    if (!PassesSMITest(answer, false)) {
        return std::nullopt;
    }
    DiskInfo dinfo;
    dinfo.hAspiLib = module;
    dinfo.cAdapterId = adapter;
    dinfo.hDisk = MakeAspiChannel(module, adapter, 0, 0, false);
    dinfo.nChipType = Library().ChipType;
    if (dinfo.hDisk) {
        // The enumeration leaves the library-wide model as it was: only this bracket needs it.
        const int chipType = Library().ChipType;
        IdentifyController(dinfo);
        Library().ChipType = chipType;
    }
    std::array<uint8_t, kCidImageBytes> cid{};
    if (!dinfo.hDisk || DoReadCID(dinfo, cid) == 0) {
        DebugLogf("adapter %d: the key's CID block cannot be read\r\n", adapter);
        return key;  // no serial: matched, if at all, as the only key left
    }
    key.serial = DecodeDescriptorString(cid, kSerialSlot + static_cast<size_t>(dinfo.nDescOffset));
    return key;
}

// Pairs each key with its registry node. A key whose serial number is the instance id of exactly
// one node, and shared by no other key, takes that node. Where a key's serial number is no
// instance id (none, a shared one, one with other characters: the system names its units by the
// port instead), the pairing is left to elimination: one key and one node of its vendor left
// over belong together. More than one left over cannot be told apart: those keys are left out.
void MatchKeysToNodes(std::vector<AdapterKey>& keys, const HwKeyList& list) {
    std::vector<bool> taken(list.size(), false);
    for (AdapterKey& key : keys) {
        if (key.serial.empty() || std::count_if(keys.begin(), keys.end(), [&](const AdapterKey& k) {
                                      return k.serial == key.serial;
                                  }) != 1) {
            continue;
        }
        std::optional<size_t> match;
        size_t matches = 0;
        for (size_t n = 0; n < list.size(); ++n) {
            if (list[n].instanceId == key.serial) {
                match = n;
                ++matches;
            }
        }
        if (matches == 1 && !taken[*match]) {
            key.node = &list[*match];
            taken[*match] = true;
        }
    }
    std::vector<AdapterKey*> leftKeys;
    for (AdapterKey& key : keys) {
        if (key.node == nullptr) {
            leftKeys.push_back(&key);
        }
    }
    if (leftKeys.size() != 1) {
        for (const AdapterKey* key : leftKeys) {
            DebugLogf("adapter %d: no registry entry is this key's\r\n", key->adapter);
        }
        return;
    }
    AdapterKey& key = *leftKeys.front();
    std::optional<size_t> left;
    size_t leftNodes = 0;
    for (size_t n = 0; n < list.size(); ++n) {
        if (!taken[n] && list[n].vendor == key.vendor) {
            left = n;
            ++leftNodes;
        }
    }
    if (leftNodes == 1) {
        key.node = &list[*left];
    } else {
        DebugLogf("adapter %d: no registry entry is this key's\r\n", key.adapter);
    }
}

}  // namespace

std::string InstanceIdOf(std::string_view hardwareKey, bool windowsMe) {
    if (windowsMe) {
        return MeGroupText(hardwareKey);
    }
    const std::string_view t = InstanceText(hardwareKey);
    const size_t first = t.find('&');
    if (first == std::string_view::npos) {
        return {};
    }
    const size_t second = t.find('&', first + 1);
    return std::string(t.substr(
        first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1));
}

std::string DeviceIdVendor(std::span<const uint8_t> vendor) {
    std::string text;
    for (size_t i = 0; i < kVendorChars; ++i) {
        const unsigned char c = i < vendor.size() ? vendor[i] : ' ';
        text.push_back(std::isalnum(c) != 0 ? static_cast<char>(std::toupper(c)) : '_');
    }
    return text;
}

bool QualifyingHardwareKey(std::string_view hardwareKey, bool windowsMe) {
    const std::string_view t = InstanceText(hardwareKey);
    if (!windowsMe) {
        return t.starts_with("SMIMB");
    }
    return hardwareKey.starts_with("SCSI") &&
           (t.starts_with("USBSTOR&CDROM") || t.starts_with("USBSTOR&DISK"));
}

std::string MeGroupText(std::string_view hardwareKey) {
    const size_t last = hardwareKey.rfind('&');
    if (last == std::string_view::npos || last == 0) {
        return {};
    }
    const size_t before = hardwareKey.rfind('&', last - 1);
    if (before == std::string_view::npos) {
        return {};
    }
    // The k characters that follow the earlier "&": counted from it, the "&" itself would push
    // the segment's last character out, and keys whose ids differ only there would group as one.
    return std::string(hardwareKey.substr(before + 1, last - before - 1));
}

int32_t ParseDiskLetter(HwKeyList& list) {
    const bool windowsMe = CheckWinMEOS() != 0;
    int32_t count = 0;
    for (const std::string& hardwareKey : HardwareKeys()) {
        const bool qualifies = QualifyingHardwareKey(hardwareKey, windowsMe);
        if (windowsMe) {
            if (qualifies) {
                DebugLog("***FindIt***");
            } else {
                const std::string line = hardwareKey.substr(0, 4) + std::string(20, ' ') +
                                         std::string(InstanceText(hardwareKey).substr(0, 12));
                DebugLog(line);
            }
        }
        if (!qualifies) {
            continue;
        }
        ++count;
        HwKeyNode* existing = NodeOf(list, hardwareKey, windowsMe);
        HwKeyNode fresh;
        HwKeyNode& node = existing ? *existing : fresh;
        (existing ? node.secondKey : node.firstKey) = hardwareKey;
        const auto deviceClass = EnumValue(hardwareKey, "Class");
        if (!deviceClass) {
            return 0;
        }
        const auto letter = EnumValue(hardwareKey, "CurrentDriveLetterAssignment");
        const auto lun = DecimalValue(hardwareKey, "SCSILUN");
        const auto target = DecimalValue(hardwareKey, "SCSITargetID");
        if (!letter || letter->empty() || !lun || !target) {
            return 0;
        }
        const HwKeySlot slot{true, NormaliseDriveLetter(letter->front()), *lun, *target};
        HwKeySlot& first = deviceClass->starts_with("CDROM") ? node.cdrom : node.removable;
        if (!first.present) {
            first = slot;
        }
        node.units.push_back(slot);
        if (!existing) {
            node.instanceId = InstanceIdOf(hardwareKey, windowsMe);
            node.vendor = std::string(DeviceIdText(hardwareKey).substr(0, kVendorChars));
            list.push_back(std::move(fresh));
        }
    }
    return count;
}

int32_t FindDiskLetter(char& letter, int32_t index) {
    letter = static_cast<char>(0xFF);
    const bool windowsMe = CheckWinMEOS() != 0;
    if (index < 0) {
        return 0;
    }
    int32_t seen = 0;
    for (const std::string& hardwareKey : HardwareKeys()) {
        if (!QualifyingHardwareKey(hardwareKey, windowsMe)) {
            continue;
        }
        if (seen++ == index) {
            const auto value = EnumValue(hardwareKey, "CurrentDriveLetterAssignment");
            if (!value || value->empty()) {
                return 0;
            }
            letter = value->front();
            break;
        }
    }
    return letter != static_cast<char>(0xFF) ? 1 : 0;
}

void ReleaseHWKEYList(HwKeyList& list) {
    // An absent slot has no letter; it shows as '-'.
    const auto shown = [](const HwKeySlot& slot) { return slot.present ? slot.letter : '-'; };
    for (const HwKeyNode& node : list) {
        DebugLog("Releaseing now...");
        DebugLogf(" CDROMExist[%c] , RemoveExist[%c]", shown(node.cdrom), shown(node.removable));
    }
    list.clear();
}

int32_t EnumerateWin4xDisks() {
    HwKeyList list;
    DebugLog("=== Before Parsing Disk Letter ()===");
    ParseDiskLetter(list);
    DebugLog("=== After Parsing Disk Letter ()===");
    int adapters = 0;
    const ModuleHandle module = LoadAspiModule(adapters);
    if (!module) {
        return 0;
    }
    std::vector<AdapterKey> keys;
    for (int adapter = 0; adapter < adapters; ++adapter) {
        if (auto key = IdentifyAdapterKey(module, static_cast<uint8_t>(adapter))) {
            keys.push_back(std::move(*key));
        }
    }
    MatchKeysToNodes(keys, list);
    // One entry per unit of each key, in adapter order, each unit with its own LUN and target.
    int32_t count = 0;
    for (const AdapterKey& key : keys) {
        if (key.node == nullptr) {
            continue;
        }
        for (const HwKeySlot& unit : key.node->units) {
            if (unit.letter != 0) {
                AddEntry(count, unit, key.adapter, module);
            }
        }
    }
    DebugLog("=== Before ReleaseHWKEYList ()===");
    ReleaseHWKEYList(list);
    DebugLog("=== After ReleaseHWKEYList ()===");
    return count;
}

int32_t OpenWin4xDiskByIndex(int32_t index, DiskInfo& dinfo) {
    HwKeyList list;
    const int32_t qualifying = ParseDiskLetter(list);
    ReleaseHWKEYList(list);
    int adapters = 0;
    const ModuleHandle module = LoadAspiModule(adapters);
    if (!module || index < 0 || index >= qualifying ||
        static_cast<size_t>(index) >= kDeviceTableSize) {
        return 0;
    }
    const DeviceTableEntry& entry = Library().DeviceTable[static_cast<size_t>(index)];
    // The entry must stand for a key that still answers on its adapter.
    if (entry.cLetter == 0 || !entry.hAspiLib || entry.cAdapterId >= adapters ||
        !IsSMIAdapter(module, entry.cAdapterId, false)) {
        return 0;
    }
    dinfo.cAdapterId = entry.cAdapterId;
    dinfo.cTargetId = entry.cTargetId;
    dinfo.hAspiLib = entry.hAspiLib;
    dinfo.nLun = entry.nLun;
    dinfo.cLetter = entry.cLetter;
    return 1;
}

}  // namespace quorvan::device
