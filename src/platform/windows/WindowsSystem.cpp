// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/windows/WindowsSystem.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/Text.h"
#include "platform/windows/PassThrough.h"
#include "platform/windows/WindowsBackend.h"

// After windows.h (WindowsSystem.h): the hub driver's requests and the shell's notifications.
#include <shlobj.h>
#include <usbioctl.h>

namespace quorvan::platform::windows_backend {

namespace {

// Letters that may stand for a key's unit, as the library scans them.
constexpr char kFirstKeyLetter = 'D';
constexpr char kLastKeyLetter = 'W';

// The storage device as one number: its type in the high half, its number of that type in the
// low half. The system numbers CD-ROM units and disks apart (CdRom1 and PhysicalDrive1 are two
// devices), so the number alone made a key's CD-ROM unit equal to another unit's disk wherever
// the two numbers met, and a listing that compares numbers then gave one drive to both.
uint32_t StorageIdentity(const STORAGE_DEVICE_NUMBER& number) {
    return (number.DeviceType & 0xFFFF) << 16 | (number.DeviceNumber & 0xFFFF);
}

std::wstring RootOf(char letter) {
    return std::wstring(1, static_cast<wchar_t>(letter)) + L":\\";
}

// ---------------------------------------------------------------------------------------------

class WindowsVolumes : public Volumes {
public:
    explicit WindowsVolumes(std::shared_ptr<Backend> backend) : m_backend(std::move(backend)) {}

    std::unique_ptr<Volume> Open(char letter) override {
        const auto path = m_backend->DevicePath(letter);
        if (!path) {
            return nullptr;
        }
        Win32Api& api = m_backend->Api();
        UniqueHandle handle(api, api.CreateFileW(path->c_str(), GENERIC_READ | GENERIC_WRITE,
                                                 FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                                                 FILE_FLAG_NO_BUFFERING));
        const std::string name = Narrow(*path);
        if (!handle.Valid()) {
            const DWORD error = api.GetLastError();
            // A letter without a drive is no news; being refused is.
            if (error == ERROR_ACCESS_DENIED) {
                m_backend->Notice(Fill(Tr("cannot open %1: %2; run quorvan as administrator"),
                                       {name, m_backend->ErrorText(error)}));
            } else if (error == ERROR_SHARING_VIOLATION) {
                m_backend->Notice(
                    Fill(Tr("cannot open %1: %2"), {name, m_backend->ErrorText(error)}));
            }
            return nullptr;
        }
        return std::make_unique<WindowsVolume>(m_backend, std::move(handle), name);
    }

    std::optional<std::string> FileSystemName(char letter) override {
        if (letter < 'A' || letter > 'Z') {
            return std::nullopt;
        }
        wchar_t name[MAX_PATH + 1] = {};
        if (!m_backend->Api().GetVolumeInformationW(RootOf(letter).c_str(), name, MAX_PATH + 1)) {
            return std::nullopt;
        }
        return Narrow(name);
    }

    DriveType GetDriveType(char letter) override {
        if (letter < 'A' || letter > 'Z') {
            return DriveType::NoRootDir;
        }
        switch (m_backend->Api().GetDriveTypeW(RootOf(letter).c_str())) {
            case DRIVE_NO_ROOT_DIR:
                return DriveType::NoRootDir;
            case DRIVE_REMOVABLE:
                return DriveType::Removable;
            case DRIVE_FIXED:
                return DriveType::Fixed;
            case DRIVE_REMOTE:
                return DriveType::Remote;
            case DRIVE_CDROM:
                return DriveType::CdRom;
            case DRIVE_RAMDISK:
                return DriveType::RamDisk;
            default:
                return DriveType::Unknown;
        }
    }

    uint32_t LogicalDrives() override { return m_backend->Api().GetLogicalDrives(); }

    std::optional<uint32_t> DeviceNumber(char letter) override {
        const auto path = m_backend->DevicePath(letter);
        const auto number = path ? m_backend->StorageNumber(*path) : std::nullopt;
        if (!number) {
            return std::nullopt;
        }
        return StorageIdentity(*number);
    }

    // The storage device behind the letter, as the system names it ("PhysicalDrive2", "CdRom0").
    std::string Describe(char letter) override {
        const auto path = m_backend->DevicePath(letter);
        const auto number = path ? m_backend->StorageNumber(*path) : std::nullopt;
        if (!number) {
            return {};
        }
        const char* kind = number->DeviceType == FILE_DEVICE_CD_ROM ? "CdRom" : "PhysicalDrive";
        return kind + std::to_string(number->DeviceNumber);
    }

    std::optional<std::string> PhysicalDevice(char letter) override {
        auto unit = m_backend->UnitOf(letter);
        if (!unit) {
            return std::nullopt;
        }
        return std::move(unit->device);
    }

    // Every disk and CD-ROM unit of a USB device; a unit with a volume at one of the letters a
    // key may have gets the first such letter.
    std::vector<UnitEntry> Units() override {
        const auto units = m_backend->UsbUnits();
        std::vector<UnitEntry> entries;
        if (units.empty()) {
            return entries;
        }
        std::vector<std::pair<char, STORAGE_DEVICE_NUMBER>> letters;
        const uint32_t drives = m_backend->Api().GetLogicalDrives();
        for (char letter = kFirstKeyLetter; letter <= kLastKeyLetter; ++letter) {
            if ((drives & (1u << (letter - 'A'))) == 0) {
                continue;
            }
            if (const auto number = m_backend->StorageNumber(*m_backend->DevicePath(letter))) {
                letters.emplace_back(letter, *number);
            }
        }
        for (const StorageUnit& unit : units) {
            UnitEntry entry{Narrow(unit.path), unit.device, 0};
            for (const auto& [letter, number] : letters) {
                if (number.DeviceType == unit.deviceType &&
                    number.DeviceNumber == unit.deviceNumber) {
                    entry.letter = letter;
                    break;
                }
            }
            entries.push_back(std::move(entry));
        }
        return entries;
    }

private:
    std::shared_ptr<Backend> m_backend;
};

// ---------------------------------------------------------------------------------------------

class WindowsRegistry : public Registry {
public:
    explicit WindowsRegistry(std::shared_ptr<Backend> backend) : m_backend(std::move(backend)) {}

    std::optional<uint32_t> ReadDword(RegistryRoot root, std::string_view keyPath,
                                      std::string_view valueName) override {
        const auto value = Read(root, keyPath, valueName);
        if (!value || value->type != REG_DWORD || value->bytes.size() != sizeof(DWORD)) {
            return std::nullopt;
        }
        DWORD number = 0;
        std::memcpy(&number, value->bytes.data(), sizeof(number));
        return number;
    }

    std::optional<std::string> ReadString(RegistryRoot root, std::string_view keyPath,
                                          std::string_view valueName) override {
        const auto value = Read(root, keyPath, valueName);
        if (!value || (value->type != REG_SZ && value->type != REG_EXPAND_SZ)) {
            return std::nullopt;
        }
        std::wstring text(value->bytes.size() / sizeof(wchar_t), L'\0');
        std::memcpy(text.data(), value->bytes.data(), text.size() * sizeof(wchar_t));
        // A stored text need not end with its terminator, and may hold more than one.
        text.resize(wcsnlen(text.c_str(), text.size()));
        return Narrow(text);
    }

    std::optional<std::string> SubkeyName(RegistryRoot root, std::string_view keyPath,
                                          uint32_t index) override {
        const auto key = OpenKey(root, keyPath);
        if (!key) {
            return std::nullopt;
        }
        wchar_t name[256] = {};  // a key name has at most 255 characters
        DWORD chars = 256;
        if (m_backend->Api().RegEnumKeyExW(key->Get(), index, name, &chars) != ERROR_SUCCESS) {
            return std::nullopt;
        }
        return Narrow(std::wstring_view(name, chars));
    }

    bool KeyExists(RegistryRoot root, std::string_view keyPath) override {
        return OpenKey(root, keyPath) != nullptr;
    }

    std::optional<std::vector<uint8_t>> ReadBinary(RegistryRoot root, std::string_view keyPath,
                                                   std::string_view valueName) override {
        auto value = Read(root, keyPath, valueName);
        if (!value) {
            return std::nullopt;
        }
        return std::move(value->bytes);
    }

private:
    struct Value {
        DWORD type = REG_NONE;
        std::vector<uint8_t> bytes;
    };

    std::unique_ptr<RegistryKey> OpenKey(RegistryRoot root, std::string_view keyPath) {
        // The library writes some key paths with a closing backslash.
        while (!keyPath.empty() && keyPath.back() == '\\') {
            keyPath.remove_suffix(1);
        }
        const HKEY base = root == RegistryRoot::DynData ? HKEY_DYN_DATA : HKEY_LOCAL_MACHINE;
        HKEY key = nullptr;
        if (m_backend->Api().RegOpenKeyExW(base, Widen(keyPath).c_str(), KEY_READ, &key) !=
            ERROR_SUCCESS) {
            return nullptr;
        }
        return std::make_unique<RegistryKey>(m_backend->Api(), key);
    }

    std::optional<Value> Read(RegistryRoot root, std::string_view keyPath,
                              std::string_view valueName) {
        const auto key = OpenKey(root, keyPath);
        if (!key) {
            return std::nullopt;
        }
        Win32Api& api = m_backend->Api();
        const std::wstring name = Widen(valueName);
        // The size first; a value that grows in between is asked again.
        for (int attempt = 0; attempt < 3; ++attempt) {
            Value value;
            DWORD size = 0;
            if (api.RegQueryValueExW(key->Get(), name.c_str(), &value.type, nullptr, &size) !=
                ERROR_SUCCESS) {
                return std::nullopt;
            }
            value.bytes.resize(size);
            const LSTATUS status = api.RegQueryValueExW(key->Get(), name.c_str(), &value.type,
                                                        value.bytes.data(), &size);
            if (status == ERROR_MORE_DATA) {
                continue;
            }
            if (status != ERROR_SUCCESS) {
                return std::nullopt;
            }
            value.bytes.resize(size);
            return value;
        }
        return std::nullopt;
    }

    std::shared_ptr<Backend> m_backend;
};

// ---------------------------------------------------------------------------------------------

// An open device interface: a storage unit, a USB device or a hub.
class WindowsDeviceHandle : public DeviceHandle {
public:
    WindowsDeviceHandle(std::shared_ptr<Backend> backend, UniqueHandle handle)
        : m_backend(std::move(backend)), m_handle(std::move(handle)) {}

    std::optional<uint32_t> DeviceNumber() override {
        STORAGE_DEVICE_NUMBER number{};
        DWORD returned = 0;
        if (!Api().DeviceIoControl(m_handle.Get(), IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0,
                                   &number, sizeof(number), &returned) ||
            returned < sizeof(number)) {
            return std::nullopt;
        }
        return StorageIdentity(number);
    }

    std::optional<uint8_t> HubPortCount() override {
        USB_NODE_INFORMATION node{};
        DWORD returned = 0;
        if (!Api().DeviceIoControl(m_handle.Get(), IOCTL_USB_GET_NODE_INFORMATION, &node,
                                   sizeof(node), &node, sizeof(node), &returned) ||
            node.NodeType != UsbHub) {
            return std::nullopt;
        }
        return node.u.HubInformation.HubDescriptor.bNumberOfPorts;
    }

    // Asked twice: once for the name's length (the answer's ActualLength), then with room for it.
    std::optional<std::string> DriverKeyName(uint32_t port) override {
        USB_NODE_CONNECTION_DRIVERKEY_NAME probe{};
        probe.ConnectionIndex = port;
        DWORD returned = 0;
        if (!Api().DeviceIoControl(m_handle.Get(), IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME,
                                   &probe, sizeof(probe), &probe, sizeof(probe), &returned) ||
            probe.ActualLength <= sizeof(probe)) {
            return std::nullopt;  // nothing attached, or no driver
        }
        const DWORD size = probe.ActualLength;
        std::vector<DWORD> storage(size / sizeof(DWORD) + 1);
        auto* name = reinterpret_cast<USB_NODE_CONNECTION_DRIVERKEY_NAME*>(storage.data());
        name->ConnectionIndex = port;
        if (!Api().DeviceIoControl(m_handle.Get(), IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME,
                                   name, size, name, size, &returned)) {
            return std::nullopt;
        }
        const size_t chars =
            (size - offsetof(USB_NODE_CONNECTION_DRIVERKEY_NAME, DriverKeyName)) / sizeof(WCHAR);
        return Narrow(std::wstring_view(name->DriverKeyName, wcsnlen(name->DriverKeyName, chars)));
    }

    // The record: the connection index, the 8 setup bytes in wire order, then the data. Both
    // directions use the record; the driver answers with its header and the data it received.
    UsbRequestOutcome DescriptorRequest(uint32_t port, const UsbSetupPacket& setup,
                                        std::span<uint8_t> data) override {
        static_assert(sizeof(USB_DESCRIPTOR_REQUEST::SetupPacket) == sizeof(UsbSetupPacket));
        constexpr size_t kHeader = offsetof(USB_DESCRIPTOR_REQUEST, Data);
        std::vector<DWORD> storage((kHeader + data.size()) / sizeof(DWORD) + 1);
        auto* request = reinterpret_cast<USB_DESCRIPTOR_REQUEST*>(storage.data());
        request->ConnectionIndex = port;
        std::memcpy(&request->SetupPacket, setup.data(), setup.size());
        const auto size = static_cast<DWORD>(kHeader + data.size());
        DWORD returned = 0;
        UsbRequestOutcome outcome;
        if (!Api().DeviceIoControl(m_handle.Get(), IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION,
                                   request, size, request, size, &returned)) {
            outcome.osError = static_cast<int>(Api().GetLastError());
            return outcome;
        }
        outcome.accepted = true;
        const size_t received = returned > kHeader ? std::min(returned - kHeader, data.size()) : 0;
        const auto* bytes = reinterpret_cast<const uint8_t*>(request) + kHeader;
        std::copy_n(bytes, received, data.begin());
        outcome.bytesTransferred = static_cast<uint32_t>(received);
        return outcome;
    }

private:
    Win32Api& Api() { return m_backend->Api(); }

    std::shared_ptr<Backend> m_backend;
    UniqueHandle m_handle;
};

class WindowsDeviceInterfaces : public DeviceInterfaces {
public:
    explicit WindowsDeviceInterfaces(std::shared_ptr<Backend> backend)
        : m_backend(std::move(backend)) {}

    std::optional<std::string> InterfacePath(std::string_view classGuid, uint32_t index) override {
        const auto guid = ParseGuid(classGuid);
        if (!guid) {
            return std::nullopt;
        }
        const auto interfaces = m_backend->Interfaces(*guid);
        if (index >= interfaces.size()) {
            return std::nullopt;
        }
        return Narrow(interfaces[index].path);
    }

    std::unique_ptr<DeviceHandle> Open(std::string_view path, DeviceAccess access) override {
        DWORD rights = 0;
        DWORD share = 0;
        if (access == DeviceAccess::Read) {
            rights = GENERIC_READ;
            share = FILE_SHARE_READ;
        } else if (access == DeviceAccess::Execute) {
            rights = GENERIC_EXECUTE;
        }
        Win32Api& api = m_backend->Api();
        UniqueHandle handle(api,
                            api.CreateFileW(Widen(path).c_str(), rights, share, OPEN_EXISTING, 0));
        if (!handle.Valid()) {
            return nullptr;
        }
        return std::make_unique<WindowsDeviceHandle>(m_backend, std::move(handle));
    }

private:
    std::shared_ptr<Backend> m_backend;
};

// ---------------------------------------------------------------------------------------------

// The process's own account. The administrator question is answered by the token: whether it
// holds the Administrators group enabled. That is the right that opening a volume for
// pass-through needs: an administrator's process that was not elevated gets the non-administrator
// path (which works for it) instead of failing on the volumes, and a domain account in a group
// nested into Administrators counts as what it is.
class TokenAccounts : public Accounts {
public:
    explicit TokenAccounts(std::shared_ptr<Backend> backend) : m_backend(std::move(backend)) {}

    std::optional<std::string> CurrentUserName() override {
        wchar_t name[257] = {};  // UNLEN + 1
        DWORD chars = 257;
        if (!m_backend->Api().GetUserNameW(name, &chars)) {
            return std::nullopt;
        }
        return Narrow(name);
    }

    // Only the process's own account can be asked: another name is not known here.
    std::optional<int> PrivilegeLevel(std::string_view userName) override {
        const auto current = CurrentUserName();
        if (!current || *current != userName) {
            return std::nullopt;
        }
        BYTE sid[SECURITY_MAX_SID_SIZE] = {};
        DWORD sidSize = sizeof(sid);
        if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &sidSize)) {
            return std::nullopt;
        }
        BOOL member = FALSE;
        // No token: the calling thread's, or the process's when the thread impersonates nobody.
        if (!m_backend->Api().CheckTokenMembership(nullptr, sid, &member)) {
            return std::nullopt;
        }
        return member ? kUserPrivAdmin : kUserPrivUser;
    }

private:
    std::shared_ptr<Backend> m_backend;
};

class SystemClock : public Clock {
public:
    explicit SystemClock(std::shared_ptr<Backend> backend) : m_backend(std::move(backend)) {}
    void Sleep(uint32_t milliseconds) override { m_backend->Api().Sleep(milliseconds); }
    uint64_t NowMilliseconds() override { return m_backend->Api().GetTickCount64(); }

private:
    std::shared_ptr<Backend> m_backend;
};

// To a debugger, and to standard error for whoever runs the command line without one.
class DebuggerOutput : public DebugOutput {
public:
    explicit DebuggerOutput(std::shared_ptr<Backend> backend) : m_backend(std::move(backend)) {}
    void Write(std::string_view text) override {
        std::lock_guard lock(m_mutex);
        m_backend->Api().OutputDebugStringW(Widen(text).c_str());
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }

private:
    std::shared_ptr<Backend> m_backend;
    std::mutex m_mutex;
};

// Explorer's refresh command (the View menu's Refresh).
constexpr WPARAM kExplorerRefresh = 0xA220;

class ExplorerShell : public Shell {
public:
    explicit ExplorerShell(std::shared_ptr<Backend> backend) : m_backend(std::move(backend)) {}

    // The volume the letter showed is gone and another one is there.
    void NotifyMediaChanged(char letter) override {
        if (letter < 'A' || letter > 'Z') {
            return;
        }
        const std::wstring root = RootOf(letter);
        m_backend->Api().SHChangeNotify(SHCNE_MEDIAREMOVED, SHCNF_PATHW, root.c_str(), nullptr);
        m_backend->Api().SHChangeNotify(SHCNE_MEDIAINSERTED, SHCNF_PATHW, root.c_str(), nullptr);
    }

    // Tells the shell that anything may have changed, and asks every open Explorer window to
    // refresh. The request is posted, never sent: a busy Explorer cannot hold this program up.
    // Nothing is typed into the window and its size and place stay the user's.
    void RefreshExplorer() override {
        Win32Api& api = m_backend->Api();
        api.SHChangeNotify(SHCNE_ALLEVENTS, SHCNF_IDLIST, nullptr, nullptr);
        HWND window = nullptr;
        while ((window = api.FindWindowExW(nullptr, window, L"CabinetWClass", nullptr)) !=
               nullptr) {
            api.PostMessageW(window, WM_COMMAND, MAKEWPARAM(kExplorerRefresh, 1), 0);
        }
    }

private:
    std::shared_ptr<Backend> m_backend;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// WindowsVolume

WindowsVolume::WindowsVolume(std::shared_ptr<Backend> backend, UniqueHandle handle,
                             std::string name)
    : m_backend(std::move(backend)), m_handle(std::move(handle)), m_name(std::move(name)) {}

PassThroughOutcome WindowsVolume::PassThrough(const PassThroughRequest& request) {
    return SendPassThrough(m_backend->Api(), m_handle.Get(), request);
}

bool WindowsVolume::Flush() {
    return m_backend->Api().FlushFileBuffers(m_handle.Get()) != FALSE;
}

bool WindowsVolume::Control(DWORD code, const char* pattern) {
    Win32Api& api = m_backend->Api();
    DWORD returned = 0;
    if (api.DeviceIoControl(m_handle.Get(), code, nullptr, 0, nullptr, 0, &returned)) {
        return true;
    }
    const DWORD error = api.GetLastError();
    m_backend->Notice(Fill(pattern, {m_name, m_backend->ErrorText(error)}));
    return false;
}

bool WindowsVolume::LockVolume() {
    if (m_locked) {
        return true;
    }
    m_locked =
        Control(FSCTL_LOCK_VOLUME, Tr("%1 is in use: another program has files open on it (%2)"));
    return m_locked;
}

bool WindowsVolume::UnlockVolume() {
    if (!m_locked) {
        return false;
    }
    m_locked = !Control(FSCTL_UNLOCK_VOLUME, Tr("cannot unlock %1: %2"));
    return !m_locked;
}

bool WindowsVolume::DismountVolume() {
    if (!LockVolume()) {
        return false;
    }
    return Control(FSCTL_DISMOUNT_VOLUME, Tr("cannot dismount %1: %2"));
}

// ---------------------------------------------------------------------------------------------
// WindowsSystem

WindowsSystem::WindowsSystem(std::shared_ptr<Win32Api> api)
    : m_backend(std::make_shared<Backend>(std::move(api))),
      m_volumes(std::make_unique<WindowsVolumes>(m_backend)),
      m_registry(std::make_unique<WindowsRegistry>(m_backend)),
      m_accounts(std::make_unique<TokenAccounts>(m_backend)),
      m_clock(std::make_unique<SystemClock>(m_backend)),
      m_debug(std::make_unique<DebuggerOutput>(m_backend)),
      m_shell(std::make_unique<ExplorerShell>(m_backend)),
      m_interfaces(std::make_unique<WindowsDeviceInterfaces>(m_backend)) {}

WindowsSystem::~WindowsSystem() = default;

Volumes& WindowsSystem::GetVolumes() {
    return *m_volumes;
}
Registry& WindowsSystem::GetRegistry() {
    return *m_registry;
}
Accounts& WindowsSystem::GetAccounts() {
    return *m_accounts;
}
Clock& WindowsSystem::GetClock() {
    return *m_clock;
}
DebugOutput& WindowsSystem::GetDebugOutput() {
    return *m_debug;
}
Shell& WindowsSystem::GetShell() {
    return *m_shell;
}
DeviceInterfaces& WindowsSystem::GetDeviceInterfaces() {
    return *m_interfaces;
}

OsVersion WindowsSystem::GetOsVersion() {
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    if (!m_backend->Api().GetVersionExW(&info)) {
        return {6, 2};
    }
    if (info.dwMajorVersion > 6) {
        return {6, 2};
    }
    return {info.dwMajorVersion, info.dwMinorVersion};
}

WindowsBackend CreateWindowsBackend() {
    auto system = std::make_shared<WindowsSystem>();
    return {system, [system] { return system->TakeNotice(); }};
}

}  // namespace quorvan::platform::windows_backend
