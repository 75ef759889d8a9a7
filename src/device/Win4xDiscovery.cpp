// Discovery on Windows 4.x: the keys are the ASPI host adapters whose INQUIRY passes the SMI
// test; the configuration manager's registry gives their drive letters, LUNs and target ids.
// Adapters and registry entries are matched by position: the n-th table entry takes the letter
// of the n-th qualifying registry entry, and the key's other unit follows it from the same node.
#include <algorithm>
#include <charconv>
#include <string>

#include "device/Aspi.h"
#include "device/Discovery.h"
#include "device/Library.h"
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

// The hardware keys of the configuration manager's entries in index order; nullopt when a
// subkey's "HardWareKey" cannot be read.
std::optional<std::vector<std::string>> HardwareKeys() {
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
            return std::nullopt;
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
void AddEntry(int32_t& count, char letter, const HwKeySlot* slot, uint8_t adapter,
              const ModuleHandle& module) {
    if (static_cast<size_t>(count) >= kDeviceTableSize) {
        return;
    }
    DeviceTableEntry& entry = Library().DeviceTable[static_cast<size_t>(count)];
    entry.cLetter = letter;
    entry.nLun = slot ? slot->lun : 0;
    entry.cTargetId = slot ? static_cast<uint8_t>(slot->target) : 0;
    entry.cAdapterId = adapter;
    entry.hAspiLib = module;
    ++count;
}

}  // namespace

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
    const auto keys = HardwareKeys();
    if (!keys) {
        return 0;
    }
    int32_t count = 0;
    for (const std::string& hardwareKey : *keys) {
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
        HwKeySlot& slot = deviceClass->starts_with("CDROM") ? node.cdrom : node.removable;
        const auto letter = EnumValue(hardwareKey, "CurrentDriveLetterAssignment");
        const auto lun = DecimalValue(hardwareKey, "SCSILUN");
        const auto target = DecimalValue(hardwareKey, "SCSITargetID");
        if (!letter || letter->empty() || !lun || !target) {
            return 0;
        }
        slot.present = true;
        slot.letter = NormaliseDriveLetter(letter->front());
        slot.lun = *lun;
        slot.target = *target;
        if (!existing) {
            list.push_back(std::move(fresh));
        }
    }
    return count;
}

int32_t FindDiskLetter(char& letter, int32_t index) {
    letter = static_cast<char>(0xFF);
    const bool windowsMe = CheckWinMEOS() != 0;
    const auto keys = HardwareKeys();
    if (!keys || index < 0) {
        return 0;
    }
    int32_t seen = 0;
    for (const std::string& hardwareKey : *keys) {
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
    int32_t count = 0;
    for (int adapter = 0; adapter < adapters; ++adapter) {
        const auto id = static_cast<uint8_t>(adapter);
        if (!IsSMIAdapter(module, id, false)) {
            continue;
        }
        DebugLog("=== Before FindDiskLetter ()===");
        char letter = 0;
        FindDiskLetter(letter, count);
        DebugLog("===  After FindDiskLetter ()===");
        const char found = NormaliseDriveLetter(letter);
        if (found == 0) {
            // No drive letter to name the key by: an entry would stand for no volume.
            DebugLogf("adapter %d: no drive letter in the registry\r\n", adapter);
            continue;
        }
        bool matched = false;
        for (const HwKeyNode& node : list) {
            if (node.cdrom.present && node.cdrom.letter == found) {
                AddEntry(count, found, &node.cdrom, id, module);
                if (node.removable.present) {
                    AddEntry(count, node.removable.letter, &node.removable, id, module);
                }
                matched = true;
                break;
            }
            if (!node.cdrom.present && node.removable.present && node.removable.letter == found) {
                AddEntry(count, found, &node.removable, id, module);
                matched = true;
                break;
            }
        }
        if (!matched) {
            AddEntry(count, found, nullptr, id, module);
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
