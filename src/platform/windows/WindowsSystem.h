// SPDX-License-Identifier: GPL-3.0-or-later
// The platform layer for real keys on Windows.
//
// A drive letter's volume is "\\.\X:", opened for reading and writing; command blocks go to it as
// SCSI pass-through requests (PassThrough.h); locking, unlocking and dismounting are the file
// system's volume controls. The device interfaces, the registry and the hub requests are the
// system's own, read as any user may. A unit's physical device is the USB device its storage
// device hangs below in the device tree (CM_Get_Parent up to the first "USB\" device that is not
// an interface of a composite device): one text for a key's CD-ROM unit and disk unit, different
// texts for two keys even when they carry one serial number. A unit without a drive letter is
// reached through its storage interface path when the library lends it a letter. The
// administrator check asks the process's token for membership of the Administrators group.
// Every Win32 call goes through the Win32Api seam.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/System.h"
#include "platform/windows/Win32Api.h"

namespace quorvan::platform::windows_backend {

// Interface classes, as the system publishes them (own constants: defining the SDK's through
// initguid.h clashes with the declarations of winioctl.h).
inline constexpr GUID kDiskInterface = {
    0x53f56307, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}};
inline constexpr GUID kCdRomInterface = {
    0x53f56308, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}};
inline constexpr GUID kFloppyInterface = {
    0x53f56311, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}};
inline constexpr GUID kUsbDeviceInterface = {
    0xa5dcbf10, 0x6530, 0x11d2, {0x90, 0x1f, 0x00, 0xc0, 0x4f, 0xb9, 0x51, 0xed}};
inline constexpr GUID kUsbHubInterface = {
    0xf18a0e88, 0xc30c, 0x11d0, {0x88, 0x15, 0x00, 0xa0, 0xc9, 0x06, 0xbe, 0xd8}};

// "{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}" in any case; nullopt when the text is no GUID.
std::optional<GUID> ParseGuid(std::string_view text);

// One storage unit (a disk or CD-ROM device) of a USB device.
struct StorageUnit {
    std::wstring path;   // its device interface path
    std::string device;  // "usb:" and the USB device's instance id
    DWORD deviceType = 0;
    DWORD deviceNumber = 0;
};

// State and helpers shared by the facilities of one WindowsSystem and the handles it gives out.
// Thread-safe.
class Backend {
public:
    explicit Backend(std::shared_ptr<Win32Api> api) : m_api(std::move(api)) {}

    Win32Api& Api() { return *m_api; }

    // The system's text of an error code, with the code: "Access is denied (error 5)".
    std::string ErrorText(DWORD error);
    // The last refusal or access problem, for a front end to show.
    void Notice(std::string text);
    std::optional<std::string> TakeNotice();

    // The path that opens the unit behind the letter: "\\.\X:", or the interface path of the unit
    // this thread lent the letter to. nullopt for a letter that is neither.
    std::optional<std::wstring> DevicePath(char letter);
    // Present interface paths of a class with their device instances, in the system's order.
    struct Interface {
        std::wstring path;
        DEVINST instance = 0;
    };
    std::vector<Interface> Interfaces(const GUID& interfaceClass);
    // IOCTL_STORAGE_GET_DEVICE_NUMBER of a path opened without access rights.
    std::optional<STORAGE_DEVICE_NUMBER> StorageNumber(const std::wstring& path);
    // "usb:" and the instance id of the USB device above the device instance; nullopt when it
    // hangs below no USB device.
    std::optional<std::string> UsbDeviceOf(DEVINST instance);
    // Every disk and CD-ROM unit of a USB device, a device's units together.
    std::vector<StorageUnit> UsbUnits();
    // The unit behind the letter (a volume on it, or a unit lent the letter); nullopt when the
    // letter shows no unit of a USB device.
    std::optional<StorageUnit> UnitOf(char letter);

private:
    std::shared_ptr<Win32Api> m_api;
    std::mutex m_noticeMutex;
    std::optional<std::string> m_notice;
};

// An open volume (or storage device) handle.
class WindowsVolume : public Volume {
public:
    WindowsVolume(std::shared_ptr<Backend> backend, UniqueHandle handle, std::string name);

    PassThroughOutcome PassThrough(const PassThroughRequest& request) override;
    bool Flush() override;
    // FSCTL_LOCK_VOLUME: refused while another program has files open on the volume.
    bool LockVolume() override;
    bool UnlockVolume() override;
    // FSCTL_DISMOUNT_VOLUME, only under the volume lock: a dismount without it would cut off the
    // files other programs hold open on the volume. Takes the lock first when it is not held;
    // refused when the lock is.
    bool DismountVolume() override;

private:
    // Sends a volume control without buffers; a refusal leaves the translated pattern filled
    // with the volume and the error as the notice.
    bool Control(DWORD code, const char* pattern);

    std::shared_ptr<Backend> m_backend;
    UniqueHandle m_handle;
    std::string m_name;
    bool m_locked = false;
};

class WindowsSystem : public System {
public:
    explicit WindowsSystem(std::shared_ptr<Win32Api> api = CreateRealWin32Api());
    ~WindowsSystem() override;

    Volumes& GetVolumes() override;
    // GetVersionExW. A version above 6 (a program declared compatible with Windows 10) is given
    // as 6.2, what those systems tell a program without that declaration: the library then takes
    // the volume lock around every operation, as on Windows Vista to 8.
    OsVersion GetOsVersion() override;
    Registry& GetRegistry() override;
    Accounts& GetAccounts() override;
    Clock& GetClock() override;
    DebugOutput& GetDebugOutput() override;
    Shell& GetShell() override;
    DeviceInterfaces& GetDeviceInterfaces() override;
    // An NT system: no ASPI module, no VWIN32 device.
    Win4x& GetWin4x() override { return m_noWin4x; }

    // The last refusal or access problem, taken once.
    std::optional<std::string> TakeNotice() { return m_backend->TakeNotice(); }

private:
    std::shared_ptr<Backend> m_backend;
    std::unique_ptr<Volumes> m_volumes;
    std::unique_ptr<Registry> m_registry;
    std::unique_ptr<Accounts> m_accounts;
    std::unique_ptr<Clock> m_clock;
    std::unique_ptr<DebugOutput> m_debug;
    std::unique_ptr<Shell> m_shell;
    std::unique_ptr<DeviceInterfaces> m_interfaces;
    NoWin4x m_noWin4x;
};

}  // namespace quorvan::platform::windows_backend
