// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/windows/Win32Api.h"

#include <shlobj.h>

namespace quorvan::platform::windows_backend {

namespace {

// Forwards each call to the system function of the same name, filling in the arguments the
// interface leaves out (security attributes, template handles, reserved words, overlapped
// structures, unused outputs) with null or zero; as it implements Win32Api's overrides, another
// implementation can take its place behind the same calls.
class RealWin32Api : public Win32Api {
public:
    DWORD GetLastError() override { return ::GetLastError(); }

    std::wstring ErrorMessage(DWORD error) override {
        wchar_t* text = nullptr;
        // The system allocates the message buffer itself; language 0 lets it choose, and inserts
        // are ignored so a message with placeholders is returned as written.
        const DWORD length =
            ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
        // When no message exists, length is 0 and text null, giving an empty string.
        std::wstring message(text != nullptr ? text : L"", length);
        if (text != nullptr) {
            ::LocalFree(text);
        }
        // Strips the trailing line break, spaces and period, so "Access is denied.\r\n" becomes
        // "Access is denied" and can sit inside a longer sentence such as ErrorText's.
        while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                                    message.back() == L' ' || message.back() == L'.')) {
            message.pop_back();
        }
        return message;
    }

    HANDLE CreateFileW(const wchar_t* name, DWORD access, DWORD share, DWORD disposition,
                       DWORD flags) override {
        // No security attributes and no template file are passed.
        return ::CreateFileW(name, access, share, nullptr, disposition, flags, nullptr);
    }
    BOOL CloseHandle(HANDLE handle) override { return ::CloseHandle(handle); }
    BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD inSize, void* out,
                         DWORD outSize, DWORD* returned) override {
        return ::DeviceIoControl(device, code, in, inSize, out, outSize, returned, nullptr);
    }
    BOOL FlushFileBuffers(HANDLE file) override { return ::FlushFileBuffers(file); }
    BOOL GetVolumeInformationW(const wchar_t* root, wchar_t* fileSystemName,
                               DWORD fileSystemNameChars) override {
        // Only the file system's name is asked for; the volume name, serial number, component
        // length and flags are not.
        return ::GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, nullptr, fileSystemName,
                                       fileSystemNameChars);
    }
    UINT GetDriveTypeW(const wchar_t* root) override { return ::GetDriveTypeW(root); }
    DWORD GetLogicalDrives() override { return ::GetLogicalDrives(); }

    HDEVINFO SetupDiGetClassDevsW(const GUID* interfaceClass, DWORD flags) override {
        // No enumerator and no window are given: the class and the flags alone choose the devices.
        return ::SetupDiGetClassDevsW(interfaceClass, nullptr, nullptr, flags);
    }
    BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, const GUID* interfaceClass, DWORD index,
                                     SP_DEVICE_INTERFACE_DATA* data) override {
        // No device filter is passed, so the index runs over the interfaces of every device in the
        // set.
        return ::SetupDiEnumDeviceInterfaces(set, nullptr, interfaceClass, index, data);
    }
    BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data,
                                          SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail,
                                          DWORD detailSize, DWORD* requiredSize,
                                          SP_DEVINFO_DATA* device) override {
        return ::SetupDiGetDeviceInterfaceDetailW(set, data, detail, detailSize, requiredSize,
                                                  device);
    }
    BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) override {
        return ::SetupDiDestroyDeviceInfoList(set);
    }
    CONFIGRET CM_Get_Parent(DEVINST* parent, DEVINST child) override {
        return ::CM_Get_Parent(parent, child, 0);
    }
    CONFIGRET CM_Get_Device_IDW(DEVINST device, wchar_t* buffer, ULONG chars) override {
        return ::CM_Get_Device_IDW(device, buffer, chars, 0);
    }

    LSTATUS RegOpenKeyExW(HKEY root, const wchar_t* path, REGSAM access, HKEY* key) override {
        // Options are 0; `access` alone decides the rights asked for.
        return ::RegOpenKeyExW(root, path, 0, access, key);
    }
    LSTATUS RegQueryValueExW(HKEY key, const wchar_t* name, DWORD* type, BYTE* data,
                             DWORD* size) override {
        return ::RegQueryValueExW(key, name, nullptr, type, data, size);
    }
    LSTATUS RegEnumKeyExW(HKEY key, DWORD index, wchar_t* name, DWORD* nameChars) override {
        // Only the subkey's name is asked for; its class and last write time are not.
        return ::RegEnumKeyExW(key, index, name, nameChars, nullptr, nullptr, nullptr, nullptr);
    }
    LSTATUS RegCloseKey(HKEY key) override { return ::RegCloseKey(key); }

    BOOL GetUserNameW(wchar_t* buffer, DWORD* chars) override {
        return ::GetUserNameW(buffer, chars);
    }
    BOOL CheckTokenMembership(HANDLE token, PSID sid, BOOL* isMember) override {
        return ::CheckTokenMembership(token, sid, isMember);
    }

    void Sleep(DWORD milliseconds) override { ::Sleep(milliseconds); }
    ULONGLONG GetTickCount64() override { return ::GetTickCount64(); }
    void OutputDebugStringW(const wchar_t* text) override { ::OutputDebugStringW(text); }
    BOOL GetVersionExW(OSVERSIONINFOW* info) override { return ::GetVersionExW(info); }

    void SHChangeNotify(LONG event, UINT flags, const void* item1, const void* item2) override {
        ::SHChangeNotify(event, flags, item1, item2);
    }
    HWND FindWindowExW(HWND parent, HWND after, const wchar_t* className,
                       const wchar_t* title) override {
        return ::FindWindowExW(parent, after, className, title);
    }
    BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override {
        return ::PostMessageW(window, message, wParam, lParam);
    }
};

}  // namespace

std::shared_ptr<Win32Api> CreateRealWin32Api() {
    // Each call makes a new instance; the caller shares ownership through the pointer.
    return std::make_shared<RealWin32Api>();
}

std::wstring Widen(std::string_view text) {
    // Empty text returns at once; otherwise the first call measures the UTF-16 length and the
    // second converts into a string of exactly that size. A failed measurement gives length 0 and
    // so an empty string.
    if (text.empty()) {
        return {};
    }
    const int length =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                          length);
    return wide;
}

std::string Narrow(std::wstring_view text) {
    // Same two-step measure-then-convert as Widen, towards UTF-8; the default-character arguments
    // stay null, as the UTF-8 code page requires.
    if (text.empty()) {
        return {};
    }
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                             nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(),
                          length, nullptr, nullptr);
    return narrow;
}

}  // namespace quorvan::platform::windows_backend
