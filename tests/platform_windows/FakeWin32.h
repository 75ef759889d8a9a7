// SPDX-License-Identifier: GPL-3.0-or-later
// A fake of the Win32 calls the Windows backend makes: a small machine of named devices, device
// interfaces, a device tree and a registry, which records every call with its arguments. What a
// device answers to DeviceIoControl is the test's: `ioctl` gets the device's name and the call.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/windows/Win32Api.h"

namespace quorvan::platform::windows_backend::testing {

class FakeWin32 : public Win32Api {
public:
    struct Open {
        std::wstring name;
        DWORD access;
        DWORD share;
        DWORD disposition;
        DWORD flags;
    };
    struct Ioctl {
        std::wstring device;
        DWORD code;
        const void* in;
        DWORD inSize;
        void* out;
        DWORD outSize;
        std::vector<uint8_t> input;  // the input buffer's bytes as sent
    };
    // The answer of a device: an error code (0: success) and the bytes returned.
    struct Answer {
        DWORD error = 0;
        DWORD returned = 0;
    };
    using IoctlHandler = std::function<Answer(const Ioctl& call)>;

    // Devices: a name that opens, and the error of one that does not (default: file not found).
    std::map<std::wstring, DWORD> openErrors;
    std::vector<std::wstring> devices;
    IoctlHandler ioctl;

    struct Interface {
        GUID interfaceClass;
        std::wstring path;
        DEVINST instance;
    };
    std::vector<Interface> interfaces;
    struct Node {
        DEVINST parent;
        std::wstring id;
    };
    std::map<DEVINST, Node> tree;

    struct Value {
        DWORD type;
        std::vector<uint8_t> bytes;
    };
    // Key paths below HKEY_LOCAL_MACHINE, compared without regard to case; subkeys are the
    // paths one level below.
    std::map<std::wstring, std::map<std::wstring, Value>> registry;

    // Volumes and drives.
    DWORD logicalDrives = 0;
    std::map<wchar_t, UINT> driveTypes;
    std::map<wchar_t, std::wstring> fileSystems;

    // The account and the system. Only an administrator opens a volume ("\\.\X:") for
    // reading or writing.
    std::wstring userName = L"alice";
    bool tokenCallFails = false;
    bool administrator = true;
    DWORD versionMajor = 6;
    DWORD versionMinor = 1;
    std::vector<HWND> explorerWindows;

    // What was called.
    std::vector<Open> opens;
    std::vector<Ioctl> ioctls;
    std::vector<HANDLE> flushes;
    std::vector<std::wstring> debugOutput;
    struct ShellNote {
        LONG event;
        UINT flags;
        std::wstring path;
    };
    std::vector<ShellNote> shellNotes;
    struct Posted {
        HWND window;
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
    };
    std::vector<Posted> posted;
    std::vector<DWORD> classDevsFlags;
    std::vector<std::vector<uint8_t>> membershipSids;
    std::vector<HANDLE> membershipTokens;
    std::vector<std::wstring> openedKeys;
    std::vector<DWORD> sleeps;
    int openHandles = 0;
    int openSets = 0;
    int openKeys = 0;

    // Adds a storage device of a key's unit: its name opens and the device-number request answers
    // with the type and number.
    void AddStorage(const std::wstring& name, DWORD type, DWORD number);
    std::map<std::wstring, STORAGE_DEVICE_NUMBER> storageNumbers;
    // Answers the storage numbers of AddStorage and hands every other request to `ioctl`.
    Answer Dispatch(const Ioctl& call);

    // Win32Api
    DWORD GetLastError() override { return m_lastError; }
    std::wstring ErrorMessage(DWORD error) override;
    HANDLE CreateFileW(const wchar_t* name, DWORD access, DWORD share, DWORD disposition,
                       DWORD flags) override;
    BOOL CloseHandle(HANDLE handle) override;
    BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD inSize, void* out,
                         DWORD outSize, DWORD* returned) override;
    BOOL FlushFileBuffers(HANDLE file) override;
    BOOL GetVolumeInformationW(const wchar_t* root, wchar_t* fileSystemName,
                               DWORD fileSystemNameChars) override;
    UINT GetDriveTypeW(const wchar_t* root) override;
    DWORD GetLogicalDrives() override { return logicalDrives; }
    HDEVINFO SetupDiGetClassDevsW(const GUID* interfaceClass, DWORD flags) override;
    BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, const GUID* interfaceClass, DWORD index,
                                     SP_DEVICE_INTERFACE_DATA* data) override;
    BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data,
                                          SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail,
                                          DWORD detailSize, DWORD* requiredSize,
                                          SP_DEVINFO_DATA* device) override;
    BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) override;
    CONFIGRET CM_Get_Parent(DEVINST* parent, DEVINST child) override;
    CONFIGRET CM_Get_Device_IDW(DEVINST device, wchar_t* buffer, ULONG chars) override;
    LSTATUS RegOpenKeyExW(HKEY root, const wchar_t* path, REGSAM access, HKEY* key) override;
    LSTATUS RegQueryValueExW(HKEY key, const wchar_t* name, DWORD* type, BYTE* data,
                             DWORD* size) override;
    LSTATUS RegEnumKeyExW(HKEY key, DWORD index, wchar_t* name, DWORD* nameChars) override;
    LSTATUS RegCloseKey(HKEY key) override;
    BOOL GetUserNameW(wchar_t* buffer, DWORD* chars) override;
    BOOL CheckTokenMembership(HANDLE token, PSID sid, BOOL* isMember) override;
    void Sleep(DWORD milliseconds) override { sleeps.push_back(milliseconds); }
    ULONGLONG GetTickCount64() override { return m_now; }
    void OutputDebugStringW(const wchar_t* text) override { debugOutput.emplace_back(text); }
    BOOL GetVersionExW(OSVERSIONINFOW* info) override;
    void SHChangeNotify(LONG event, UINT flags, const void* item1, const void* item2) override;
    HWND FindWindowExW(HWND parent, HWND after, const wchar_t* className,
                       const wchar_t* title) override;
    BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override;

    bool failVersion = false;

private:
    BOOL Fail(DWORD error) {
        m_lastError = error;
        return FALSE;
    }

    DWORD m_lastError = 0;
    ULONGLONG m_now = 1000;
    uintptr_t m_nextHandle = 0x100;
    std::map<HANDLE, std::wstring> m_handles;
    std::map<HDEVINFO, GUID> m_sets;
    std::map<HKEY, std::wstring> m_keys;
};

// The bytes of a structure field at a fixed offset of a captured buffer.
template <typename T>
T At(const std::vector<uint8_t>& bytes, size_t offset) {
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

}  // namespace quorvan::platform::windows_backend::testing
