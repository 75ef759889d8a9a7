// SPDX-License-Identifier: GPL-3.0-or-later
// The shared helpers of the Windows backend: notices, device interfaces, storage device numbers
// and the walk up the device tree to a unit's USB device.
#include <algorithm>
#include <cwctype>

#include "platform/Text.h"
#include "platform/windows/WindowsSystem.h"

namespace quorvan::platform::windows_backend {

namespace {

// Maps one hexadecimal digit of either case to its value 0 to 15; any other character gives -1,
// which Hex takes as a refusal.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The hexadecimal number of `digits` digits at `text` (advanced past them).
std::optional<uint32_t> Hex(std::string_view& text, size_t digits) {
    // Fails without consuming anything when fewer than `digits` characters remain or any of them
    // is not a hex digit; the text is advanced only after every digit has parsed, so a failed read
    // leaves it exactly as it was.
    if (text.size() < digits) {
        return std::nullopt;
    }
    uint32_t value = 0;
    for (size_t i = 0; i < digits; ++i) {
        const int digit = HexDigit(text[i]);
        if (digit < 0) {
            return std::nullopt;
        }
        // Each digit shifts the value four bits left: "1A" gives 1, then 1 << 4 | 10 = 26. Eight
        // digits fill all 32 bits, which is what Data1 needs.
        value = value << 4 | static_cast<uint32_t>(digit);
    }
    text.remove_prefix(digits);
    return value;
}

// Consumes `c` only when it is the very next character; on empty text or any other character the
// text stays untouched.
bool Take(std::string_view& text, char c) {
    if (text.empty() || text.front() != c) {
        return false;
    }
    text.remove_prefix(1);
    return true;
}

// Compares character by character after towupper, so "usb\" matches "USB\"; a prefix longer than
// the text never matches, and an empty prefix always does.
bool StartsWithNoCase(std::wstring_view text, std::wstring_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(),
                      [](wchar_t a, wchar_t b) { return std::towupper(a) == std::towupper(b); });
}

bool ContainsNoCase(std::wstring_view text, std::wstring_view part) {
    // Tries every start position from which `part` still fits; text shorter than `part` runs no
    // iteration and gives false.
    for (size_t at = 0; at + part.size() <= text.size(); ++at) {
        if (StartsWithNoCase(text.substr(at), part)) {
            return true;
        }
    }
    return false;
}

// Device tree levels walked up at most: disk, storage device, USB interface, USB device.
constexpr int kMaxTreeLevels = 8;

}  // namespace

std::optional<GUID> ParseGuid(std::string_view text) {
    // Accepts only the braced form: 8 hex digits, dash, 4, dash, 4, dash, then eight two-digit
    // bytes with one more dash after the second, then the closing brace and nothing after it.
    GUID guid{};
    if (!Take(text, '{')) {
        return std::nullopt;
    }
    // The first three groups are read before any check: since Hex and Take leave the text
    // untouched when they fail, the reads after a failure run harmlessly and the single test below
    // rejects the whole string.
    const auto data1 = Hex(text, 8);
    const bool dash1 = Take(text, '-');
    const auto data2 = Hex(text, 4);
    const bool dash2 = Take(text, '-');
    const auto data3 = Hex(text, 4);
    const bool dash3 = Take(text, '-');
    if (!data1 || !dash1 || !data2 || !dash2 || !data3 || !dash3) {
        return std::nullopt;
    }
    guid.Data1 = *data1;
    guid.Data2 = static_cast<uint16_t>(*data2);
    guid.Data3 = static_cast<uint16_t>(*data3);
    for (size_t i = 0; i < 8; ++i) {
        // The dash of the fourth group sits between Data4's bytes 0-1 and 2-7, so it is taken just
        // before byte 2.
        if (i == 2 && !Take(text, '-')) {
            return std::nullopt;
        }
        const auto byte = Hex(text, 2);
        if (!byte) {
            return std::nullopt;
        }
        guid.Data4[i] = static_cast<uint8_t>(*byte);
    }
    // Trailing characters after the brace reject the whole text.
    if (!Take(text, '}') || !text.empty()) {
        return std::nullopt;
    }
    return guid;
}

std::string Backend::ErrorText(DWORD error) {
    // The number is always shown next to the system's text, so a code with no system message still
    // gives something readable.
    return Fill(Tr("%1 (error %2)"),
                {Narrow(m_api->ErrorMessage(error)), std::to_string(static_cast<unsigned>(error))});
}

void Backend::Notice(std::string text) {
    // Only the latest notice is kept: a second one before TakeNotice replaces the first. The mutex
    // guards m_notice between threads.
    std::lock_guard lock(m_noticeMutex);
    m_notice = std::move(text);
}

std::optional<std::string> Backend::TakeNotice() {
    // Hands out the pending notice and clears it in one locked step, so each notice is taken once.
    std::lock_guard lock(m_noticeMutex);
    return std::exchange(m_notice, std::nullopt);
}

std::optional<std::wstring> Backend::DevicePath(char letter) {
    // An alias for the letter wins over the drive letter itself; otherwise only uppercase A to Z
    // give a volume path such as "\\.\E:".
    if (const auto unit = AliasedUnit(letter)) {
        return Widen(*unit);
    }
    if (letter < 'A' || letter > 'Z') {
        return std::nullopt;
    }
    return std::wstring(L"\\\\.\\") + static_cast<wchar_t>(letter) + L":";
}

std::vector<Backend::Interface> Backend::Interfaces(const GUID& interfaceClass) {
    // Lists each present interface of the class with its path and device instance; a set that
    // cannot be opened gives an empty list.
    std::vector<Interface> found;
    DeviceInfoSet set(*m_api, m_api->SetupDiGetClassDevsW(&interfaceClass,
                                                          DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (!set.Valid()) {
        return found;
    }
    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof(data);
        if (!m_api->SetupDiEnumDeviceInterfaces(set.Get(), &interfaceClass, index, &data)) {
            break;  // ERROR_NO_MORE_ITEMS, or the set cannot be read further
        }
        // The detail's size first, then the detail with its device instance.
        DWORD required = 0;
        // This call passes no buffer and only reports the size needed; its expected failure is
        // ignored.
        m_api->SetupDiGetDeviceInterfaceDetailW(set.Get(), &data, nullptr, 0, &required, nullptr);
        if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
            continue;
        }
        // DWORD elements keep the detail structure aligned, and the extra element covers rounding
        // down: required 10 gives 3 DWORDs, 12 bytes.
        std::vector<DWORD> storage(required / sizeof(DWORD) + 1);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
        // cbSize is the fixed structure's size, not the buffer's, as SetupAPI expects.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof(device);
        if (!m_api->SetupDiGetDeviceInterfaceDetailW(set.Get(), &data, detail, required, nullptr,
                                                     &device)) {
            continue;
        }
        // Characters available after DevicePath's offset; wcsnlen stops there even if no
        // terminator is found.
        const size_t chars =
            (required - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) / sizeof(wchar_t);
        found.push_back(
            {std::wstring(detail->DevicePath, wcsnlen(detail->DevicePath, chars)), device.DevInst});
    }
    return found;
}

std::optional<STORAGE_DEVICE_NUMBER> Backend::StorageNumber(const std::wstring& path) {
    // No access rights are needed for the number, and none are asked: any user may ask, and
    // nothing else that uses the device is kept out.
    UniqueHandle handle(*m_api, m_api->CreateFileW(path.c_str(), 0, 0, OPEN_EXISTING, 0));
    if (!handle.Valid()) {
        return std::nullopt;
    }
    STORAGE_DEVICE_NUMBER number{};
    DWORD returned = 0;
    // The number counts only when the whole structure came back.
    if (!m_api->DeviceIoControl(handle.Get(), IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number,
                                sizeof(number), &returned) ||
        returned < sizeof(number)) {
        return std::nullopt;
    }
    return number;
}

std::optional<std::string> Backend::UsbDeviceOf(DEVINST instance) {
    // Tests only the ancestors, never `instance` itself, and gives up after kMaxTreeLevels parents
    // or on any configuration manager failure.
    DEVINST current = instance;
    for (int level = 0; level < kMaxTreeLevels; ++level) {
        DEVINST parent = 0;
        if (m_api->CM_Get_Parent(&parent, current) != CR_SUCCESS) {
            return std::nullopt;
        }
        wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
        // One less than the buffer's length is passed, so the zeroed last character always
        // terminates the ID.
        if (m_api->CM_Get_Device_IDW(parent, id, MAX_DEVICE_ID_LEN) != CR_SUCCESS) {
            return std::nullopt;
        }
        // A composite device's interface ("USB\VID_x&PID_y&MI_00\...") is not the device yet.
        const std::wstring_view text(id);
        if (StartsWithNoCase(text, L"USB\\") && !ContainsNoCase(text, L"&MI_")) {
            return "usb:" + Narrow(text);
        }
        current = parent;
    }
    return std::nullopt;
}

std::vector<StorageUnit> Backend::UsbUnits() {
    std::vector<StorageUnit> units;
    // CD-ROM interfaces are listed before disks, so within one device its CD-ROM unit comes before
    // its disk units.
    for (const GUID* interfaceClass : {&kCdRomInterface, &kDiskInterface}) {
        for (const Interface& entry : Interfaces(*interfaceClass)) {
            auto device = UsbDeviceOf(entry.instance);
            if (!device) {
                continue;  // not on USB
            }
            // A unit whose storage number cannot be read is dropped.
            const auto number = StorageNumber(entry.path);
            if (!number) {
                continue;
            }
            units.push_back(
                {entry.path, std::move(*device), number->DeviceType, number->DeviceNumber});
        }
    }
    // A device's units together, in the order the devices first appear.
    std::vector<StorageUnit> ordered;
    // On a device's first appearance all its units are appended in found order: found A-cd, B-cd,
    // A-disk gives A-cd, A-disk, B-cd.
    for (const StorageUnit& unit : units) {
        if (std::none_of(ordered.begin(), ordered.end(),
                         [&](const StorageUnit& o) { return o.device == unit.device; })) {
            for (const StorageUnit& same : units) {
                if (same.device == unit.device) {
                    ordered.push_back(same);
                }
            }
        }
    }
    return ordered;
}

std::optional<StorageUnit> Backend::UnitOf(char letter) {
    const auto units = UsbUnits();
    // An aliased letter is matched by path only; if no USB unit has that path the result is empty,
    // without trying the letter's own volume.
    if (const auto aliased = AliasedUnit(letter)) {
        for (const StorageUnit& unit : units) {
            if (Narrow(unit.path) == *aliased) {
                return unit;
            }
        }
        return std::nullopt;
    }
    const auto path = DevicePath(letter);
    // Otherwise the letter's volume is matched to a unit by device type and device number
    // together.
    const auto number = path ? StorageNumber(*path) : std::nullopt;
    if (!number) {
        return std::nullopt;
    }
    for (const StorageUnit& unit : units) {
        if (unit.deviceType == number->DeviceType && unit.deviceNumber == number->DeviceNumber) {
            return unit;
        }
    }
    return std::nullopt;
}

}  // namespace quorvan::platform::windows_backend
