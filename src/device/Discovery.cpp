// SPDX-License-Identifier: GPL-3.0-or-later
// Device discovery on the administrator path of NT-family systems (Windows 4.x:
// Win4xDiscovery.cpp). Every call enumerates afresh; the partner groups live for one call only.
#include "device/Discovery.h"

#include <algorithm>
#include <array>
#include <vector>

#include "device/AdminCheck.h"
#include "device/ControllerBlocks.h"
#include "device/Interfaces.h"
#include "device/Library.h"
#include "device/Transport.h"
#include "device/VolumeLock.h"

namespace quorvan::device {

namespace {

// The letters the administrator path examines: "D" to "W", twenty letters, one per DeviceTable
// entry. A to C and X to Z are never examined.
constexpr char kFirstScannedLetter = 'D';
constexpr char kLastScannedLetter = 'W';

struct IdentityStrings {
    char letter = 0;
    std::string manufacturer;
    std::string product;
    std::string serial;
};

// Names in `dinfo` the key at `index` of the table EnumerateSMIDisks has just filled. Where the
// table holds the letter (Windows NT), that letter is taken as it stands: opening by index walks
// the letters again with an INQUIRY each, which made a listing's cost grow with the square of
// the number of keys. The Windows 4.x open sets up its ASPI channel, so it stays as it is.
bool OpenListedDisk(int32_t index, DiskInfo& dinfo) {
    const auto& state = Library();
    if (!state.bWin4x && index >= 0 && static_cast<size_t>(index) < state.DeviceTable.size() &&
        state.DeviceTable[static_cast<size_t>(index)].cLetter != 0) {
        dinfo.cLetter = state.DeviceTable[static_cast<size_t>(index)].cLetter;
        return true;
    }
    return OpenSMIDiskByIndex(index, dinfo) != 0;
}

// Opens the key at `index` of the table just enumerated, locks it, reads its CID block and
// decodes its identity strings; unlocks and closes in every case. nullopt when the open or the
// CID read fails.
std::optional<IdentityStrings> ReadIdentity(int32_t index) {
    DiskInfo dinfo;
    if (!OpenListedDisk(index, dinfo)) {
        return std::nullopt;
    }
    LockSMIDisk(dinfo, 1);
    std::array<uint8_t, kCidImageBytes> cid{};
    std::optional<IdentityStrings> identity;
    if (DoReadCID(dinfo, cid) != 0) {
        const auto offset = static_cast<size_t>(dinfo.nDescOffset);
        identity =
            IdentityStrings{dinfo.cLetter, DecodeDescriptorString(cid, kManufacturerSlot + offset),
                            DecodeDescriptorString(cid, kProductSlot + offset),
                            DecodeDescriptorString(cid, kSerialSlot + offset)};
    }
    UnLockSMIDisk(dinfo, 1);
    CloseSMIDisk(dinfo);
    if (identity) {
        identity->serial.resize(std::min(identity->serial.size(), kMaxGroupSerialChars));
    }
    return identity;
}

void StoreFilter(std::array<char, kFilterLength + 1>& filter,
                 std::optional<std::string_view> text) {
    filter = {};
    if (text) {
        const size_t length = std::min(text->size(), kFilterLength);
        std::copy_n(text->begin(), length, filter.begin());
    }
}

}  // namespace

std::string DecodeDescriptorString(std::span<const uint8_t> cid, size_t slotOffset) {
    std::string text;
    if (slotOffset + kDescriptorSlotBytes > cid.size()) {
        return text;
    }
    const uint8_t bLength = cid[slotOffset];
    const size_t count = bLength < 2 ? 0 : std::min<size_t>((bLength - 2) / 2, kMaxDescriptorChars);
    for (size_t i = 0; i < count; ++i) {
        const char c = static_cast<char>(cid[slotOffset + 2 + 2 * i]);
        if (c == '\0') {
            break;
        }
        text.push_back(c);
    }
    return text;
}

int32_t EnumerateSMIDisks() {
    auto& state = Library();
    state.bWin4x = CheckWin4xOS() != 0;
    state.DeviceTable = {};
    if (state.bWin4x) {
        return EnumerateWin4xDisks();
    }
    int32_t count = 0;
    for (char letter = kFirstScannedLetter; letter <= kLastScannedLetter; ++letter) {
        if (IsSMIDisk(letter, true)) {
            state.DeviceTable[static_cast<size_t>(count)].cLetter = letter;
            ++count;
        }
    }
    return count;
}

namespace {

// The user-mode listing's tables: every drive that answers its device number, at most 64
// qualifying interfaces, at most 32 letters out.
constexpr size_t kMaxUserModeInterfaces = 64;
constexpr size_t kMaxUserModeLetters = 32;
constexpr size_t kMaxInstanceChars = 127;

// Texts that mark a USB storage interface (as the system spells its paths, in lower case).
constexpr std::array<std::string_view, 4> kUserModeMarks = {"usbstor", "&ven_smi&", "buffalo",
                                                            "kingmax"};

struct UserModeInterface {
    std::string path;
    uint32_t deviceNumber = 0;
    std::string instance;  // between the second and third '#', cut at its first '&'
};

std::string InstanceText(std::string_view path) {
    size_t hashes = 0;
    size_t start = std::string_view::npos;
    std::string text;
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '#') {
            if (++hashes == 2) {
                start = i + 1;
            } else if (hashes == 3) {
                text = std::string(path.substr(start, i - start));
                break;
            }
        }
    }
    text = text.substr(0, text.find('&'));
    return text.substr(0, kMaxInstanceChars);
}

}  // namespace

void ListUserModeDiskLetters(std::span<char> letters, int32_t& count) {
    auto& system = platform::CurrentSystem();
    auto& volumes = system.GetVolumes();
    count = 0;
    std::vector<std::pair<char, uint32_t>> drives;
    const uint32_t bits = volumes.LogicalDrives();
    for (int bit = 0; bit < 26; ++bit) {
        const char letter = static_cast<char>('A' + bit);
        if ((bits & (1u << bit)) == 0) {
            continue;
        }
        if (const auto number = volumes.DeviceNumber(letter)) {
            drives.emplace_back(letter, *number);
        }
    }
    std::vector<UserModeInterface> interfaces;
    for (const std::string_view guid : {kCdRomClass, kDiskClass}) {
        std::vector<std::string> paths;
        EnumInterfacePaths(guid, paths);
        for (const std::string& path : paths) {
            DebugLogf("pDetail->DevicePath: %s \n", path.c_str());
            const bool qualifies =
                std::any_of(kUserModeMarks.begin(), kUserModeMarks.end(),
                            [&](std::string_view mark) { return path.find(mark) != path.npos; });
            if (!qualifies || interfaces.size() == kMaxUserModeInterfaces) {
                continue;
            }
            auto handle = system.GetDeviceInterfaces().Open(path, platform::DeviceAccess::Query);
            const auto number = handle ? handle->DeviceNumber() : std::nullopt;
            if (number) {
                interfaces.push_back({path, *number, InstanceText(path)});
            }
        }
    }
    const size_t room = std::min(letters.size(), kMaxUserModeLetters);
    for (const UserModeInterface& entry : interfaces) {
        for (const auto& [letter, number] : drives) {
            if (number != entry.deviceNumber || static_cast<size_t>(count) == room) {
                continue;
            }
            const auto type = volumes.GetDriveType(letter);
            const bool cdrom = entry.path.find("#cdrom&") != std::string::npos &&
                               type == platform::DriveType::CdRom;
            const bool disk = entry.path.find("disk&") != std::string::npos &&
                              type == platform::DriveType::Removable;
            if (cdrom || disk) {
                letters[static_cast<size_t>(count)] = letter;
                ++count;
            }
        }
    }
}

int32_t OpenSMIDiskByIndex(int32_t index, DiskInfo& dinfo) {
    auto& state = Library();
    state.bWin4x = CheckWin4xOS() != 0;
    if (state.bWin4x) {
        return OpenWin4xDiskByIndex(index, dinfo);
    }
    if (index < 0) {
        return 0;
    }
    int32_t seen = 0;
    for (char letter = kFirstScannedLetter; letter <= kLastScannedLetter; ++letter) {
        if (IsSMIDisk(letter, true)) {
            if (seen == index) {
                dinfo.cLetter = letter;
                return 1;
            }
            ++seen;
        }
    }
    return 0;
}

}  // namespace quorvan::device

namespace quorvan {

using device::DebugLog;
using device::Library;

int32_t GetSysInfo(std::span<char> letters, std::optional<std::string_view> manufacturerFilter,
                   std::optional<std::string_view> productFilter) {
    const int32_t count = device::EnumerateSMIDisks();
    auto& state = Library();
    state.szManufacturerFilter = {};
    state.szProductFilter = {};
    if (device::IsNonAdminUser() != 0) {
        DebugLog("user mode request Disk Letter List");
        int32_t written = 0;
        device::ListUserModeDiskLetters(letters, written);
        return written;
    }
    DebugLog("admin mode request Disk Letter List");
    device::StoreFilter(state.szManufacturerFilter, manufacturerFilter);
    device::StoreFilter(state.szProductFilter, productFilter);
    const std::string_view manufacturerWanted(state.szManufacturerFilter.data());
    const std::string_view productWanted(state.szProductFilter.data());

    int32_t written = 0;
    for (int32_t index = 0; index < count; ++index) {
        const auto identity = device::ReadIdentity(index);
        if (!identity) {
            continue;
        }
        const bool listed = (!manufacturerFilter || manufacturerWanted == identity->manufacturer) &&
                            (!productFilter || productWanted == identity->product);
        // A full output array ends the list: the caller's array is never overrun.
        if (listed && static_cast<size_t>(written) < letters.size()) {
            letters[static_cast<size_t>(written)] = identity->letter;
            ++written;
        }
    }
    return written;
}

}  // namespace quorvan

namespace quorvan::device {

std::vector<KeyGroup> DiscoverKeyGroups(bool applyFilters) {
    const int32_t count = EnumerateSMIDisks();
    const auto& state = Library();
    const std::string_view manufacturerWanted(state.szManufacturerFilter.data());
    const std::string_view productWanted(state.szProductFilter.data());
    auto& volumes = platform::CurrentSystem().GetVolumes();

    std::vector<KeyGroup> groups;
    for (int32_t index = 0; index < count; ++index) {
        auto identity = ReadIdentity(index);
        if (!identity) {
            continue;
        }
        if (applyFilters &&
            ((!manufacturerWanted.empty() && manufacturerWanted != identity->manufacturer) ||
             (!productWanted.empty() && productWanted != identity->product))) {
            continue;
        }
        // The physical device decides where the system knows it. Grouping by serial text alone
        // paired two keys with one serial (or none) as one key, and a write for one of them then
        // went to the other.
        const std::optional<std::string> device = volumes.PhysicalDevice(identity->letter);
        auto group = std::find_if(groups.begin(), groups.end(), [&](const KeyGroup& g) {
            return device ? g.device == device : (!g.device && g.serial == identity->serial);
        });
        if (group == groups.end()) {
            groups.push_back(KeyGroup{{identity->letter},
                                      std::move(identity->manufacturer),
                                      std::move(identity->product),
                                      std::move(identity->serial),
                                      device});
        } else if (group->letters.size() < kMaxGroupLetters) {
            group->letters.push_back(identity->letter);
        }
    }
    return groups;
}

}  // namespace quorvan::device

namespace quorvan {

char GetPartnerDriveLetter(char letter) {
    const auto groups = device::DiscoverKeyGroups(true);
    const char wanted = device::NormaliseDriveLetter(letter);
    if (wanted == 0) {
        return 0;
    }
    for (const auto& group : groups) {
        const auto position = std::find(group.letters.begin(), group.letters.end(), wanted);
        if (position == group.letters.end()) {
            continue;
        }
        if (position != group.letters.begin()) {
            return group.letters.front();
        }
        return group.letters.size() > 1 ? group.letters[1] : wanted;
    }
    return 0;
}

}  // namespace quorvan
