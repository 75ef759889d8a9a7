// SPDX-License-Identifier: GPL-3.0-or-later
// The seam between the Windows backend and the system: every Win32 call the backend makes goes
// through one Win32Api object, so that the tests can answer the calls from a fake (as the Linux
// backend's system calls go through Syscalls). The real object forwards each call unchanged.
// The methods take the arguments the backend varies; the fixed ones (no security attributes, no
// template file, no overlapped I/O) are filled in by the real object.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h: the platform layer's Volumes::GetDriveType must keep its name.
#undef GetDriveType

#include <cfgmgr32.h>
#include <setupapi.h>
#include <winioctl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace quorvan::platform::windows_backend {

class Win32Api {
public:
    virtual ~Win32Api() = default;

    // The calling thread's last error, read right after the call that failed.
    virtual DWORD GetLastError() = 0;
    // The system's text for an error code (FormatMessageW), without a line end.
    virtual std::wstring ErrorMessage(DWORD error) = 0;

    // Files and devices.
    virtual HANDLE CreateFileW(const wchar_t* name, DWORD access, DWORD share, DWORD disposition,
                               DWORD flags) = 0;
    virtual BOOL CloseHandle(HANDLE handle) = 0;
    virtual BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD inSize, void* out,
                                 DWORD outSize, DWORD* returned) = 0;
    virtual BOOL FlushFileBuffers(HANDLE file) = 0;
    // GetVolumeInformationW with only the file-system name asked for.
    virtual BOOL GetVolumeInformationW(const wchar_t* root, wchar_t* fileSystemName,
                                       DWORD fileSystemNameChars) = 0;
    virtual UINT GetDriveTypeW(const wchar_t* root) = 0;
    virtual DWORD GetLogicalDrives() = 0;

    // Device interfaces (SetupAPI) and the device tree (configuration manager).
    virtual HDEVINFO SetupDiGetClassDevsW(const GUID* interfaceClass, DWORD flags) = 0;
    virtual BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, const GUID* interfaceClass, DWORD index,
                                             SP_DEVICE_INTERFACE_DATA* data) = 0;
    virtual BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data,
                                                  SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail,
                                                  DWORD detailSize, DWORD* requiredSize,
                                                  SP_DEVINFO_DATA* device) = 0;
    virtual BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) = 0;
    virtual CONFIGRET CM_Get_Parent(DEVINST* parent, DEVINST child) = 0;
    virtual CONFIGRET CM_Get_Device_IDW(DEVINST device, wchar_t* buffer, ULONG chars) = 0;

    // The registry, read only.
    virtual LSTATUS RegOpenKeyExW(HKEY root, const wchar_t* path, REGSAM access, HKEY* key) = 0;
    virtual LSTATUS RegQueryValueExW(HKEY key, const wchar_t* name, DWORD* type, BYTE* data,
                                     DWORD* size) = 0;
    virtual LSTATUS RegEnumKeyExW(HKEY key, DWORD index, wchar_t* name, DWORD* nameChars) = 0;
    virtual LSTATUS RegCloseKey(HKEY key) = 0;

    // The account.
    virtual BOOL GetUserNameW(wchar_t* buffer, DWORD* chars) = 0;
    virtual BOOL CheckTokenMembership(HANDLE token, PSID sid, BOOL* isMember) = 0;

    // Time, the debugger, the system's version.
    virtual void Sleep(DWORD milliseconds) = 0;
    virtual ULONGLONG GetTickCount64() = 0;
    virtual void OutputDebugStringW(const wchar_t* text) = 0;
    virtual BOOL GetVersionExW(OSVERSIONINFOW* info) = 0;

    // The shell and its windows.
    virtual void SHChangeNotify(LONG event, UINT flags, const void* item1, const void* item2) = 0;
    virtual HWND FindWindowExW(HWND parent, HWND after, const wchar_t* className,
                               const wchar_t* title) = 0;
    virtual BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) = 0;
};

// The one that makes the calls.
std::shared_ptr<Win32Api> CreateRealWin32Api();

// Owns a handle from CreateFileW and closes it through the seam.
class UniqueHandle {
public:
    UniqueHandle() = default;
    UniqueHandle(Win32Api& api, HANDLE handle) : m_api(&api), m_handle(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept
        : m_api(other.m_api), m_handle(std::exchange(other.m_handle, INVALID_HANDLE_VALUE)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            Close();
            m_api = other.m_api;
            m_handle = std::exchange(other.m_handle, INVALID_HANDLE_VALUE);
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { Close(); }

    HANDLE Get() const { return m_handle; }
    bool Valid() const { return m_handle != INVALID_HANDLE_VALUE && m_handle != nullptr; }

private:
    void Close() {
        if (Valid()) {
            m_api->CloseHandle(m_handle);
        }
        m_handle = INVALID_HANDLE_VALUE;
    }

    Win32Api* m_api = nullptr;
    HANDLE m_handle = INVALID_HANDLE_VALUE;
};

// Owns a device information set and destroys it through the seam.
class DeviceInfoSet {
public:
    DeviceInfoSet(Win32Api& api, HDEVINFO set) : m_api(api), m_set(set) {}
    DeviceInfoSet(const DeviceInfoSet&) = delete;
    DeviceInfoSet& operator=(const DeviceInfoSet&) = delete;
    ~DeviceInfoSet() {
        if (Valid()) {
            m_api.SetupDiDestroyDeviceInfoList(m_set);
        }
    }
    HDEVINFO Get() const { return m_set; }
    bool Valid() const { return m_set != INVALID_HANDLE_VALUE && m_set != nullptr; }

private:
    Win32Api& m_api;
    HDEVINFO m_set;
};

// Owns an open registry key and closes it through the seam.
class RegistryKey {
public:
    RegistryKey(Win32Api& api, HKEY key) : m_api(api), m_key(key) {}
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;
    ~RegistryKey() {
        if (m_key != nullptr) {
            m_api.RegCloseKey(m_key);
        }
    }
    HKEY Get() const { return m_key; }

private:
    Win32Api& m_api;
    HKEY m_key;
};

// UTF-8 and UTF-16 (MultiByteToWideChar / WideCharToMultiByte, which need no faking).
std::wstring Widen(std::string_view text);
std::string Narrow(std::wstring_view text);

}  // namespace quorvan::platform::windows_backend
