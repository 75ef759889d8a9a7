// SPDX-License-Identifier: GPL-3.0-or-later
#include "FakeWin32.h"

#include <algorithm>
#include <cstring>
#include <cwctype>

#include <shlobj.h>

namespace quorvan::platform::windows_backend::testing {

namespace {

// Case folding for every name comparison in the fake: device names, registry key paths and value
// names all match regardless of case, as Windows treats them.
std::wstring Upper(std::wstring text) {
    for (wchar_t& c : text) {
        c = static_cast<wchar_t>(std::towupper(c));
    }
    return text;
}

bool SameGuid(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

}  // namespace

// A fixed text built from the code, so a test can check which error a message was made from.
std::wstring FakeWin32::ErrorMessage(DWORD error) {
    return L"system error " + std::to_wstring(error);
}

// Registers the name in `devices`, so CreateFileW opens it, and stores its device number under the
// upper-cased name; a disk gets partition 1, any other type the all-ones value.
void FakeWin32::AddStorage(const std::wstring& name, DWORD type, DWORD number) {
    devices.push_back(name);
    STORAGE_DEVICE_NUMBER value{};
    value.DeviceType = type;
    value.DeviceNumber = number;
    value.PartitionNumber = type == FILE_DEVICE_DISK ? 1 : 0xFFFFFFFF;
    storageNumbers[Upper(name)] = value;
}

// Only the device-number request to a device added by AddStorage is answered here; a buffer
// smaller than the structure fails with insufficient buffer before anything is copied. Every other
// request goes to the test's `ioctl`, or fails as an invalid function when none is set.
FakeWin32::Answer FakeWin32::Dispatch(const Ioctl& call) {
    const auto number = storageNumbers.find(Upper(call.device));
    if (call.code == IOCTL_STORAGE_GET_DEVICE_NUMBER && number != storageNumbers.end()) {
        if (call.outSize < sizeof(STORAGE_DEVICE_NUMBER)) {
            return {ERROR_INSUFFICIENT_BUFFER, 0};
        }
        std::memcpy(call.out, &number->second, sizeof(STORAGE_DEVICE_NUMBER));
        return {0, sizeof(STORAGE_DEVICE_NUMBER)};
    }
    if (ioctl) {
        return ioctl(call);
    }
    return {ERROR_INVALID_FUNCTION, 0};
}

// Every attempt is recorded first, failures included. The checks run in order: a scripted error
// for the exact name, then the administrator rule, then whether the device exists; an open of a
// "\\.\" name that asks for neither read nor write passes the administrator rule.
HANDLE FakeWin32::CreateFileW(const wchar_t* name, DWORD access, DWORD share, DWORD disposition,
                              DWORD flags) {
    opens.push_back({name, access, share, disposition, flags});
    if (const auto error = openErrors.find(name); error != openErrors.end()) {
        Fail(error->second);
        return INVALID_HANDLE_VALUE;
    }
    const std::wstring wanted = Upper(name);
    if (!administrator && wanted.rfind(L"\\\\.\\", 0) == 0 &&
        (access & (GENERIC_READ | GENERIC_WRITE)) != 0) {
        Fail(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    if (std::none_of(devices.begin(), devices.end(),
                     [&](const std::wstring& d) { return Upper(d) == wanted; })) {
        Fail(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // Handles, device sets and registry keys share one counter, so no two of them ever get the
    // same value.
    const auto handle = reinterpret_cast<HANDLE>(m_nextHandle++);
    m_handles[handle] = name;
    ++openHandles;
    return handle;
}

// An unknown handle, or one already closed, fails; `openHandles` counts live handles so a test can
// check that each one was closed.
BOOL FakeWin32::CloseHandle(HANDLE handle) {
    if (m_handles.erase(handle) == 0) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    --openHandles;
    return TRUE;
}

// The input bytes are copied into the record because the caller's buffer need not outlive the
// call, and the record is kept before dispatch so failing requests show up too. `returned` is
// written only on success.
BOOL FakeWin32::DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD inSize, void* out,
                                DWORD outSize, DWORD* returned) {
    const auto open = m_handles.find(device);
    if (open == m_handles.end()) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    Ioctl call{open->second, code, in, inSize, out, outSize, {}};
    if (in != nullptr) {
        const auto* bytes = static_cast<const uint8_t*>(in);
        call.input.assign(bytes, bytes + inSize);
    }
    ioctls.push_back(call);
    const Answer answer = Dispatch(call);
    if (answer.error != 0) {
        return Fail(answer.error);
    }
    *returned = answer.returned;
    return TRUE;
}

// Recorded before the handle is checked, so flushes of invalid handles are seen as well.
BOOL FakeWin32::FlushFileBuffers(HANDLE file) {
    flushes.push_back(file);
    return m_handles.count(file) != 0 ? TRUE : Fail(ERROR_INVALID_HANDLE);
}

// Volumes are looked up by the root's first character, the drive letter. The name must fit with
// its terminator: a five-letter name needs six characters, so a buffer of five fails.
BOOL FakeWin32::GetVolumeInformationW(const wchar_t* root, wchar_t* fileSystemName,
                                      DWORD fileSystemNameChars) {
    const auto found = fileSystems.find(root[0]);
    if (found == fileSystems.end() || found->second.size() >= fileSystemNameChars) {
        return Fail(ERROR_PATH_NOT_FOUND);
    }
    std::wcscpy(fileSystemName, found->second.c_str());
    return TRUE;
}

// A letter with no scripted type reads as a drive with no root directory.
UINT FakeWin32::GetDriveTypeW(const wchar_t* root) {
    const auto found = driveTypes.find(root[0]);
    return found == driveTypes.end() ? DRIVE_NO_ROOT_DIR : found->second;
}

// Never fails; the set remembers the class it was made for, which the enumeration checks.
HDEVINFO FakeWin32::SetupDiGetClassDevsW(const GUID* interfaceClass, DWORD flags) {
    classDevsFlags.push_back(flags);
    const auto set = reinterpret_cast<HDEVINFO>(m_nextHandle++);
    m_sets[set] = *interfaceClass;
    ++openSets;
    return set;
}

// The set must exist, the caller must set cbSize, and the class must be the set's own. Index n
// picks the n-th interface of that class, skipping others: with classes [A, B, A], class A index 1
// is entry 2, whose position is kept in Reserved for the detail call.
BOOL FakeWin32::SetupDiEnumDeviceInterfaces(HDEVINFO set, const GUID* interfaceClass, DWORD index,
                                            SP_DEVICE_INTERFACE_DATA* data) {
    const auto found = m_sets.find(set);
    if (found == m_sets.end() || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) ||
        !SameGuid(found->second, *interfaceClass)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    DWORD seen = 0;
    for (size_t i = 0; i < interfaces.size(); ++i) {
        if (SameGuid(interfaces[i].interfaceClass, *interfaceClass) && seen++ == index) {
            data->InterfaceClassGuid = *interfaceClass;
            data->Reserved = i;
            return TRUE;
        }
    }
    return Fail(ERROR_NO_MORE_ITEMS);
}

// The needed size is the offset of DevicePath plus the path and its terminator in wide characters:
// a ten-character path needs the offset plus 22 bytes where wchar_t is two bytes. It is reported
// before the buffer check, so a first call with no buffer learns the size.
BOOL FakeWin32::SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data,
                                                 SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail,
                                                 DWORD detailSize, DWORD* requiredSize,
                                                 SP_DEVINFO_DATA* device) {
    if (m_sets.count(set) == 0 || data->Reserved >= interfaces.size()) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const Interface& entry = interfaces[data->Reserved];
    const DWORD needed =
        static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                           (entry.path.size() + 1) * sizeof(wchar_t));
    if (requiredSize != nullptr) {
        *requiredSize = needed;
    }
    if (detail == nullptr || detailSize < needed) {
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    // The size of the fixed part on this system, as SetupAPI checks it.
    if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
        return Fail(ERROR_INVALID_USER_BUFFER);
    }
    std::wcscpy(detail->DevicePath, entry.path.c_str());
    // The device data is optional, but when given its cbSize must be set.
    if (device != nullptr) {
        if (device->cbSize != sizeof(SP_DEVINFO_DATA)) {
            return Fail(ERROR_INVALID_USER_BUFFER);
        }
        device->DevInst = entry.instance;
    }
    return TRUE;
}

BOOL FakeWin32::SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    if (m_sets.erase(set) == 0) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    --openSets;
    return TRUE;
}

// A parent of 0 marks a root node, which has no parent to report.
CONFIGRET FakeWin32::CM_Get_Parent(DEVINST* parent, DEVINST child) {
    const auto found = tree.find(child);
    if (found == tree.end() || found->second.parent == 0) {
        return CR_NO_SUCH_DEVNODE;
    }
    *parent = found->second.parent;
    return CR_SUCCESS;
}

// The ID is copied only when it fits with its terminator.
CONFIGRET FakeWin32::CM_Get_Device_IDW(DEVINST device, wchar_t* buffer, ULONG chars) {
    const auto found = tree.find(device);
    if (found == tree.end()) {
        return CR_NO_SUCH_DEVNODE;
    }
    if (found->second.id.size() + 1 > chars) {
        return CR_BUFFER_SMALL;
    }
    std::wcscpy(buffer, found->second.id.c_str());
    return CR_SUCCESS;
}

// The path is recorded before any check, so refused opens are recorded too. Only
// HKEY_LOCAL_MACHINE opens, with every KEY_READ bit and neither set-value nor create-subkey
// rights. The handle maps to the stored path in its own case, which later calls use to index
// `registry`.
LSTATUS FakeWin32::RegOpenKeyExW(HKEY root, const wchar_t* path, REGSAM access, HKEY* key) {
    openedKeys.emplace_back(path);
    if (root != HKEY_LOCAL_MACHINE || (access & KEY_READ) != KEY_READ ||
        (access & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) != 0) {
        return ERROR_ACCESS_DENIED;
    }
    const std::wstring wanted = Upper(path);
    for (const auto& [name, values] : registry) {
        if (Upper(name) == wanted) {
            *key = reinterpret_cast<HKEY>(m_nextHandle++);
            m_keys[*key] = name;
            ++openKeys;
            return ERROR_SUCCESS;
        }
    }
    return ERROR_FILE_NOT_FOUND;
}

// The value name matches regardless of case, and the type is reported even on a size query. With
// no data buffer only the size is returned; a short buffer gets ERROR_MORE_DATA and the needed
// size. The bytes come back exactly as stored, so a string stored without its terminator is
// returned without one.
LSTATUS FakeWin32::RegQueryValueExW(HKEY key, const wchar_t* name, DWORD* type, BYTE* data,
                                    DWORD* size) {
    const auto open = m_keys.find(key);
    if (open == m_keys.end()) {
        return ERROR_INVALID_HANDLE;
    }
    const auto& values = registry[open->second];
    const auto value = std::find_if(values.begin(), values.end(), [&](const auto& entry) {
        return Upper(entry.first) == Upper(name);
    });
    if (value == values.end()) {
        return ERROR_FILE_NOT_FOUND;
    }
    const DWORD needed = static_cast<DWORD>(value->second.bytes.size());
    *type = value->second.type;
    if (data == nullptr) {
        *size = needed;
        return ERROR_SUCCESS;
    }
    if (*size < needed) {
        *size = needed;
        return ERROR_MORE_DATA;
    }
    std::copy(value->second.bytes.begin(), value->second.bytes.end(), data);
    *size = needed;
    return ERROR_SUCCESS;
}

// A child is a stored path exactly one level below the key: it starts with the key's path and a
// backslash, and has no further backslash. Children are counted in the map's order; the name is
// returned in its stored case, and the count on success leaves out the terminator that the buffer
// must hold.
LSTATUS FakeWin32::RegEnumKeyExW(HKEY key, DWORD index, wchar_t* name, DWORD* nameChars) {
    const auto open = m_keys.find(key);
    if (open == m_keys.end()) {
        return ERROR_INVALID_HANDLE;
    }
    const std::wstring prefix = Upper(open->second) + L"\\";
    DWORD seen = 0;
    for (const auto& [path, values] : registry) {
        const std::wstring upper = Upper(path);
        if (upper.size() > prefix.size() && upper.compare(0, prefix.size(), prefix) == 0 &&
            upper.find(L'\\', prefix.size()) == std::wstring::npos && seen++ == index) {
            const std::wstring child = path.substr(prefix.size());
            if (child.size() + 1 > *nameChars) {
                return ERROR_MORE_DATA;
            }
            std::wcscpy(name, child.c_str());
            *nameChars = static_cast<DWORD>(child.size());
            return ERROR_SUCCESS;
        }
    }
    return ERROR_NO_MORE_ITEMS;
}

LSTATUS FakeWin32::RegCloseKey(HKEY key) {
    if (m_keys.erase(key) == 0) {
        return ERROR_INVALID_HANDLE;
    }
    --openKeys;
    return ERROR_SUCCESS;
}

// The count includes the terminator both on success and when the buffer is short: "alice" needs 6.
BOOL FakeWin32::GetUserNameW(wchar_t* buffer, DWORD* chars) {
    if (userName.size() + 1 > *chars) {
        *chars = static_cast<DWORD>(userName.size() + 1);
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::wcscpy(buffer, userName.c_str());
    *chars = static_cast<DWORD>(userName.size() + 1);
    return TRUE;
}

// The SID's length comes from its subauthority count in byte 1: 8 bytes plus 4 per subauthority,
// so two subauthorities make 16. The call is recorded before the scripted failure, and the answer
// comes from `administrator` whatever SID is asked about.
BOOL FakeWin32::CheckTokenMembership(HANDLE token, PSID sid, BOOL* isMember) {
    membershipTokens.push_back(token);
    const auto* bytes = static_cast<const uint8_t*>(sid);
    membershipSids.emplace_back(bytes, bytes + 8 + 4 * bytes[1]);
    if (tokenCallFails) {
        return Fail(ERROR_NO_TOKEN);
    }
    *isMember = administrator ? TRUE : FALSE;
    return TRUE;
}

// The caller must set the structure's size to that of OSVERSIONINFOW; `failVersion` forces a
// failure regardless.
BOOL FakeWin32::GetVersionExW(OSVERSIONINFOW* info) {
    if (failVersion || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    info->dwMajorVersion = versionMajor;
    info->dwMinorVersion = versionMinor;
    return TRUE;
}

// A path is captured only when the flags' type is a wide path and one is given; for an ID list the
// note keeps an empty path.
void FakeWin32::SHChangeNotify(LONG event, UINT flags, const void* item1, const void*) {
    shellNotes.push_back({event, flags,
                          (flags & SHCNF_TYPE) == SHCNF_PATHW && item1 != nullptr
                              ? std::wstring(static_cast<const wchar_t*>(item1))
                              : std::wstring()});
}

// Only top-level windows of the Explorer class, without a title, are found. A null `after` starts
// at the first window and each later call passes the previous result; an `after` that is not in
// the list ends the search.
HWND FakeWin32::FindWindowExW(HWND parent, HWND after, const wchar_t* className,
                              const wchar_t* title) {
    if (parent != nullptr || title != nullptr || std::wstring(className) != L"CabinetWClass") {
        return nullptr;
    }
    auto next = explorerWindows.begin();
    if (after != nullptr) {
        next = std::find(explorerWindows.begin(), explorerWindows.end(), after);
        if (next != explorerWindows.end()) {
            ++next;
        }
    }
    return next == explorerWindows.end() ? nullptr : *next;
}

// Every post is recorded and succeeds.
BOOL FakeWin32::PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    posted.push_back({window, message, wParam, lParam});
    return TRUE;
}

}  // namespace quorvan::platform::windows_backend::testing
