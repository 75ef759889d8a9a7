// SPDX-License-Identifier: GPL-3.0-or-later
// The platform layer: every facility of the operating system that the device library uses,
// declared as interfaces. One System object provides them all; main() of a front end or a test
// installs one (the simulated machine or the Linux backend) and the library reaches it only
// through CurrentSystem(). Nothing here knows what a key or a vendor command is.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvan::platform {

// ---------------------------------------------------------------------------------------------
// Pass-through

enum class DataDirection : uint8_t { None, In, Out };

struct PassThroughRequest {
    std::array<uint8_t, 16> cdb{};
    uint8_t cdbLength = 16;  // 6 for the recognition INQUIRY, 10 or 16 otherwise
    DataDirection direction = DataDirection::None;
    // In: the caller's buffer the device fills. Out: the bytes sent. None: empty.
    std::span<uint8_t> data;
    uint32_t timeoutSeconds = 5;
};

// SCSI status bytes (SAM-5).
inline constexpr uint8_t kScsiGood = 0x00;
inline constexpr uint8_t kScsiCheckCondition = 0x02;

// The four outcome categories of a pass-through request are kept apart, as sg3_utils does:
// the system call, the transport (host adapter / driver), the SCSI status byte and sense.
struct PassThroughOutcome {
    bool systemOk = false;        // the system carried out the request (DeviceIoControl, ioctl)
    int osError = 0;              // errno or system error code when !systemOk
    uint8_t transportStatus = 0;  // 0: the transport delivered the command; else host/driver code
    uint8_t scsiStatus = kScsiGood;  // status byte from the device
    std::array<uint8_t, 32> sense{};
    uint8_t senseLength = 0;
    uint32_t bytesTransferred = 0;

    uint8_t SenseKey() const { return senseLength > 2 ? (sense[2] & 0x0F) : 0; }
};

// The one place that decides whether a pass-through request succeeded, so that no backend can
// rank the categories differently: the system call, the transport and the device must all agree.
bool CommandSucceeded(const PassThroughOutcome& outcome);

// ---------------------------------------------------------------------------------------------
// Volumes

enum class DriveType : uint8_t { Unknown, NoRootDir, Removable, Fixed, Remote, CdRom, RamDisk };

// An open handle on one drive volume. Owned by the caller; closing is destruction. May be used
// from one thread at a time; two handles on the same volume may be used from two threads.
class Volume {
public:
    virtual ~Volume() = default;
    // Sends one command block. Never throws; every failure is in the outcome.
    virtual PassThroughOutcome PassThrough(const PassThroughRequest& request) = 0;
    virtual bool Flush() = 0;
    // File-system volume lock (FSCTL_LOCK_VOLUME / FSCTL_UNLOCK_VOLUME / FSCTL_DISMOUNT_VOLUME).
    virtual bool LockVolume() = 0;
    virtual bool UnlockVolume() = 0;
    virtual bool DismountVolume() = 0;
};

// One unit (logical unit) of a key as the system lists it, whether or not it has a drive letter.
struct UnitEntry {
    // Names the unit while its key stays in the same port ("sim:3/1", a USB port path with the
    // SCSI target and LUN); what UnitAliases takes.
    std::string unit;
    std::string device;  // the physical device, as PhysicalDevice tells it
    char letter = 0;     // 0: the unit is beyond the letters
};

class Volumes {
public:
    virtual ~Volumes() = default;
    // Opens "\\.\X:" for reading and writing with shared access. nullptr when it cannot be opened.
    virtual std::unique_ptr<Volume> Open(char letter) = 0;
    // File-system name of the volume's root ("FAT", "FAT32", "NTFS", ...); nullopt on failure.
    virtual std::optional<std::string> FileSystemName(char letter) = 0;
    virtual DriveType GetDriveType(char letter) = 0;
    // Bit n set: letter 'A' + n exists.
    virtual uint32_t LogicalDrives() = 0;
    // Storage device number of the volume; nullopt when the volume cannot be asked.
    virtual std::optional<uint32_t> DeviceNumber(char letter) = 0;
    // A human-readable name of what stands behind the letter (a device node, a simulated key);
    // empty when there is nothing to say.
    virtual std::string Describe(char /*letter*/) { return {}; }
    // The physical device the unit behind the letter belongs to: one text for every unit of one
    // device (a key's CD-ROM unit and its disk unit), different texts for different devices, and
    // stable while the device stays plugged in. nullopt when this system cannot tell, or when no
    // unit stands behind the letter.
    virtual std::optional<std::string> PhysicalDevice(char /*letter*/) { return std::nullopt; }
    // Every unit of a key this system shows, also those that got no drive letter because the
    // letters ran out, in a stable order (a key's units together). Empty where the system cannot
    // tell units apart from letters.
    virtual std::vector<UnitEntry> Units() { return {}; }
};

// Units beyond the letters. The library names a key by the drive letter of one of its units; a
// UnitAliases object lends the units it is given the letters X, Y and Z (no backend gives a key
// one of them: keys get D to W), in order, on the calling thread and for the object's life. Every
// backend asks AliasedUnit before it looks a letter up, so each operation reaches a key that has
// no letter as it reaches one that has. The aliases are the thread's own: two threads may each
// lend X to a unit of their own key. A unit already lent on this thread keeps its letter for a
// second object; a unit for which no letter is free gets none, nor do the units after it.
class UnitAliases {
public:
    explicit UnitAliases(const std::vector<std::string>& units);
    ~UnitAliases();
    UnitAliases(const UnitAliases&) = delete;
    UnitAliases& operator=(const UnitAliases&) = delete;

    static constexpr size_t kMaxUnits = 3;
    static constexpr char kFirstLetter = 'X';

    // The letters lent, one per unit in the order given.
    const std::vector<char>& Letters() const { return m_letters; }

private:
    std::vector<char> m_letters;
};

// The unit that `letter` stands for on this thread through a UnitAliases object; nullopt when the
// letter is no alias here.
std::optional<std::string> AliasedUnit(char letter);
// The units lent on this thread, from X on, up to the first free letter: a worker thread that
// carries on an operation lends them again (UnitAliases of this list) to reach the same units
// through the same letters.
std::vector<std::string> LentUnits();

// ---------------------------------------------------------------------------------------------
// Small facilities

struct OsVersion {
    uint32_t major = 10;
    uint32_t minor = 0;
};

enum class RegistryRoot : uint8_t { LocalMachine, DynData };

// Read-only view of the registry (or of the backend's equivalent settings).
class Registry {
public:
    virtual ~Registry() = default;
    virtual std::optional<uint32_t> ReadDword(RegistryRoot root, std::string_view keyPath,
                                              std::string_view valueName) = 0;
    virtual std::optional<std::string> ReadString(RegistryRoot root, std::string_view keyPath,
                                                  std::string_view valueName) = 0;
    // Name of the index-th subkey of keyPath; nullopt past the last one or when keyPath is absent.
    virtual std::optional<std::string> SubkeyName(RegistryRoot root, std::string_view keyPath,
                                                  uint32_t index) = 0;
    // Whether keyPath can be opened for reading.
    virtual bool KeyExists(RegistryRoot root, std::string_view keyPath) = 0;
    // The raw bytes of a binary value (REG_BINARY, for example a MountedDevices entry).
    virtual std::optional<std::vector<uint8_t>> ReadBinary(RegistryRoot root,
                                                           std::string_view keyPath,
                                                           std::string_view valueName) = 0;
};

// ---------------------------------------------------------------------------------------------
// Device interfaces and USB hubs

// The eight bytes of a USB control request's setup stage in wire order: bmRequest, bRequest,
// wValue (low, high), wIndex (low, high), wLength (low, high).
using UsbSetupPacket = std::array<uint8_t, 8>;

struct UsbRequestOutcome {
    bool accepted = false;  // the hub driver (or the device) carried the request out
    int osError = 0;        // the system's error code when !accepted
    uint32_t bytesTransferred = 0;
};

// An open device-interface path (CreateFileA on "\\?\..."). Owned by the caller; closing is
// destruction. A request that the thing behind the path does not serve fails.
class DeviceHandle {
public:
    virtual ~DeviceHandle() = default;
    // IOCTL_STORAGE_GET_DEVICE_NUMBER of a storage interface; nullopt when it cannot be asked.
    virtual std::optional<uint32_t> DeviceNumber() = 0;
    // IOCTL_USB_GET_NODE_INFORMATION of a hub: its bNumberOfPorts; nullopt when the request fails.
    virtual std::optional<uint8_t> HubPortCount() = 0;
    // IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME: the driver key of the device at the 1-based
    // port, converted to the ANSI code page; nullopt when nothing is attached or the request fails.
    virtual std::optional<std::string> DriverKeyName(uint32_t port) = 0;
    // IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION: sends the setup packet to the device at the
    // 1-based port; `data` (wLength bytes) receives the answer.
    virtual UsbRequestOutcome DescriptorRequest(uint32_t port, const UsbSetupPacket& setup,
                                                std::span<uint8_t> data) = 0;
};

enum class DeviceAccess : uint8_t {
    Query,    // no access rights: enough for the device number
    Read,     // GENERIC_READ with shared reading
    Execute,  // GENERIC_EXECUTE without sharing
};

class DeviceInterfaces {
public:
    virtual ~DeviceInterfaces() = default;
    // Device path of the index-th present interface of the class (its GUID in braces, any case);
    // nullopt past the last one or when the enumeration fails.
    virtual std::optional<std::string> InterfacePath(std::string_view classGuid,
                                                     uint32_t index) = 0;
    // nullptr when the path cannot be opened with that access.
    virtual std::unique_ptr<DeviceHandle> Open(std::string_view path, DeviceAccess access) = 0;
};

// ---------------------------------------------------------------------------------------------
// Windows 4.x: the ASPI module and the VWIN32 device

// One execute-SCSI-command request block (SRB_ExecSCSICmd of ASPI for Win32) as the library fills
// it. Only the first cdbLength bytes of the command block reach the device.
struct AspiRequest {
    uint8_t adapter = 0;       // SRB_HaId
    uint8_t flags = 0;         // SRB_Flags: kAspiFlagsDataIn / kAspiFlagsDataOut
    uint8_t target = 0;        // SRB_Target
    uint8_t lun = 0;           // SRB_Lun
    std::span<uint8_t> data;   // SRB_BufLen / SRB_BufPointer
    uint8_t senseLength = 14;  // SRB_SenseLen
    uint8_t cdbLength = 12;    // SRB_CDBLen
    std::array<uint8_t, 16> cdb{};
    uint32_t timeoutMs = 100000;  // how long the caller waits on the request's event
};

// SRB_Flags: direction bits plus event notification (SRB_EVENT_NOTIFY).
inline constexpr uint8_t kAspiFlagsDataIn = 0x48;
inline constexpr uint8_t kAspiFlagsDataOut = 0x50;

// SRB_Status values (SS_*).
inline constexpr uint8_t kAspiPending = 0x00;
inline constexpr uint8_t kAspiCompleted = 0x01;
inline constexpr uint8_t kAspiAborted = 0x02;
inline constexpr uint8_t kAspiError = 0x04;
inline constexpr uint8_t kAspiInvalidCommand = 0x80;
inline constexpr uint8_t kAspiInvalidAdapter = 0x81;
inline constexpr uint8_t kAspiNoDevice = 0x82;

// The request block as the module left it once its event was signalled or the wait ran out.
struct AspiOutcome {
    uint8_t status = kAspiPending;    // SRB_Status; still pending: the wait ran out
    uint8_t hostStatus = 0;           // SRB_HaStat
    uint8_t targetStatus = 0;         // SRB_TargStat (the SCSI status byte)
    std::array<uint8_t, 14> sense{};  // SenseArea, SRB_SenseLen bytes of it
};

// A loaded wnaspi32.dll. Owned by the caller; destruction is FreeLibrary. Any thread.
class AspiModule {
public:
    virtual ~AspiModule() = default;
    // The module's handle value, as a diagnostics line names it.
    virtual uintptr_t Handle() const = 0;
    // GetProcAddress: the export's address, 0 when the module does not export it.
    virtual uintptr_t ProcAddress(std::string_view name) const = 0;
    // GetASPI32SupportInfo; nullopt when the module lacks the export. The low byte of the
    // answer is the number of host adapters.
    virtual std::optional<uint32_t> GetSupportInfo() = 0;
    // SendASPI32Command with one execute request, waited on as the request asks; nullopt when the
    // module lacks the export.
    virtual std::optional<AspiOutcome> Execute(const AspiRequest& request) = 0;
};

// The register record of a VWIN32 DOS-IOCTL request (DIOC_REGISTERS, 28 bytes), used as input
// and output.
struct DosRegisters {
    uint32_t ebx = 0;
    uint32_t edx = 0;
    uint32_t ecx = 0;
    uint32_t eax = 0;
    uint32_t edi = 0;
    uint32_t esi = 0;
    uint32_t flags = 0;  // bit 0: carry, set when DOS refused the request
};
inline constexpr uint32_t kDosCarryFlag = 0x0001;

// An open "\\.\vwin32" (opened with FILE_FLAG_DELETE_ON_CLOSE). Owned by the caller; closing is
// destruction, which also ends every volume lock taken through it.
class Vwin32Device {
public:
    virtual ~Vwin32Device() = default;
    // DeviceIoControl with VWIN32_DIOC_DOS_IOCTL (1), interrupt 21h function 44xxh: the registers
    // as DOS returned them, nullopt when DeviceIoControl itself failed.
    virtual std::optional<DosRegisters> DosIoctl(const DosRegisters& registers) = 0;
};

// What only a Windows 4.x system has. Every other system answers nullptr to both.
class Win4x {
public:
    virtual ~Win4x() = default;
    // LoadLibrary("wnaspi32.dll"); nullptr when the module is missing.
    virtual std::unique_ptr<AspiModule> LoadAspi() = 0;
    // CreateFile("\\.\vwin32"); nullptr when the open fails.
    virtual std::unique_ptr<Vwin32Device> OpenVwin32() = 0;
};

// The facility of a system that is not Windows 4.x: no ASPI module, no VWIN32 device.
class NoWin4x : public Win4x {
public:
    std::unique_ptr<AspiModule> LoadAspi() override { return nullptr; }
    std::unique_ptr<Vwin32Device> OpenVwin32() override { return nullptr; }
};

// Privilege levels of the local account database (USER_PRIV_*).
inline constexpr int kUserPrivGuest = 0;
inline constexpr int kUserPrivUser = 1;
inline constexpr int kUserPrivAdmin = 2;

class Accounts {
public:
    virtual ~Accounts() = default;
    // nullopt when the name cannot be had.
    virtual std::optional<std::string> CurrentUserName() = 0;
    // Privilege level of a local account; nullopt when the account database does not know it.
    virtual std::optional<int> PrivilegeLevel(std::string_view userName) = 0;
};

class Clock {
public:
    virtual ~Clock() = default;
    virtual void Sleep(uint32_t milliseconds) = 0;
    // Milliseconds since an arbitrary start; virtual on the simulated machine.
    virtual uint64_t NowMilliseconds() = 0;
};

class DebugOutput {
public:
    virtual ~DebugOutput() = default;
    // Passes the text on unchanged (OutputDebugStringA). May be called from any thread.
    virtual void Write(std::string_view text) = 0;
};

// A window that receives the library's messages. 0 is no window.
using WindowHandle = intptr_t;
inline constexpr WindowHandle kNoWindow = 0;

class Windows {
public:
    virtual ~Windows() = default;
    // PostMessage: may be called from any thread. false when the window does not exist.
    virtual bool Post(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) = 0;
    // Removes, translates and dispatches every pending message of the calling thread's queue.
    virtual void DrainQueue() = 0;
};

// Shell notifications after a login or logout changed what a volume shows.
class Shell {
public:
    virtual ~Shell() = default;
    virtual void NotifyMediaChanged(char letter) = 0;  // SHChangeNotify for the drive
    virtual void RefreshExplorer() = 0;                // refresh of an open Explorer window
};

// What the desktop session's disk service lets a user without administrator rights do with a
// key's volumes (udisks2 on Linux, where polkit decides, as for the desktop's own disk tools).
// Optional: a system without such a service has none (System::GetSessionDisks), and the front
// ends then do what they do without it. Every call names the key by a drive letter of one of its
// units; a refusal leaves the system's notice saying why. User-interface or command thread.
class SessionDisks {
public:
    // Keeps the desktop from mounting the key's volumes while it lives; destruction releases it.
    class Hold {
    public:
        virtual ~Hold() = default;
        // Holds the units the key shows now that it did not show before (a layout change makes
        // new ones). Cheap when nothing changed.
        virtual void Refresh() = 0;
    };

    virtual ~SessionDisks() = default;
    // The key's volumes mounted where this user's session sees them, each as "/dev/sdb1 at
    // /media/alice/KEY"; empty when none.
    virtual std::vector<std::string> MountedVolumes(char letter) = 0;
    // Unmounts every mounted volume of the key. false when one could not be unmounted.
    virtual bool UnmountKey(char letter) = 0;
    // Holds automounting off for the key; nullptr when nothing can be held.
    virtual std::unique_ptr<Hold> HoldAutomount(char letter) = 0;
};

// ---------------------------------------------------------------------------------------------
// The system object

// Windows messages as a front end records them when it has nothing better to do with them.
struct PostedMessage {
    WindowHandle window;
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
};

class System {
public:
    System();
    virtual ~System();
    System(const System&) = delete;
    System& operator=(const System&) = delete;

    virtual Volumes& GetVolumes() = 0;
    virtual OsVersion GetOsVersion() = 0;
    virtual Registry& GetRegistry() = 0;
    virtual Accounts& GetAccounts() = 0;
    virtual Clock& GetClock() = 0;
    virtual DebugOutput& GetDebugOutput() = 0;
    virtual Shell& GetShell() = 0;
    // The session's disk service, or nullptr where this system has none for this user.
    virtual SessionDisks* GetSessionDisks() { return nullptr; }
    virtual DeviceInterfaces& GetDeviceInterfaces() = 0;
    virtual Win4x& GetWin4x() = 0;
    // Where this system keeps what must outlive a run (the journal of layout changes), private to
    // the user: $XDG_STATE_HOME/quorvan, else ~/.local/state/quorvan. Empty where nothing is
    // kept. Not created here.
    virtual std::filesystem::path StateDirectory();

    // The windows facility belongs to the front end: the GUI installs one that turns messages
    // into Qt events; until then messages are recorded (see RecordingWindows).
    Windows& GetWindows();
    void SetWindows(std::shared_ptr<Windows> windows);

private:
    std::shared_ptr<Windows> m_windows;
};

// Installs the process's system object. Only main() of a front end or a test calls it.
void Install(std::shared_ptr<System> system);
// The installed system; aborts with a message when none was installed.
System& CurrentSystem();
bool HasSystem();

}  // namespace quorvan::platform
