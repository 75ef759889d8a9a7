// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated machine: an independent model of a computer with SM325x-family keys plugged in.
// It provides every platform facility (volumes routed to the emulated keys, a registry view, an
// account, a virtual clock, captured debugger output, recorded shell notifications) and a
// control API for tests, the demo and the `quorvan sim` commands.
//
// It is written from the controller's command and field tables, never from the device library:
// a test passes only when the library and this model agree.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/System.h"
#include "platform/sim/SimNames.h"

namespace quorvan::sim {

enum class InquiryForm : uint8_t {
    Smi,        // vendor "SMI"
    SmiLower,   // vendor "smi"
    MemoryBar,  // eight blanks, product "USB MEMORY BAR"
    Generic,    // an ordinary stick: no SMI key
};

// As machine.json, Describe and `sim add-key --inquiry` name them.
inline constexpr NameTable<InquiryForm, 5> kInquiryFormNames{{
    {InquiryForm::Smi, "SMI"},
    {InquiryForm::SmiLower, "smi"},
    {InquiryForm::MemoryBar, "memory-bar"},
    {InquiryForm::Generic, "generic"},
    {InquiryForm::MemoryBar, "memorybar"},  // the command line's first spelling, still accepted
}};

// A layout as a repartition would leave it, sizes in MB (2048 sectors each).
struct LayoutRequest {
    int mode = 0;
    uint32_t cdromMb = 0;
    uint32_t publicMb = 0;
    uint32_t securityMb = 0;
    std::optional<uint32_t> hiddenMb;  // absent: whatever the other areas leave
};

struct KeyOptions {
    std::string model = "3257EN";  // model text, e.g. "SM3252", "SM3255", "3255AB", "3257EN"
    uint32_t sizeMb = 4096;
    InquiryForm inquiry = InquiryForm::Smi;
    std::string manufacturer = "SMI Corporation";
    std::string product = "USB DISK";
    // absent: the machine makes one up (unique per key); empty: the key has an empty serial string
    std::optional<std::string> serial;
    std::optional<LayoutRequest> layout;  // absent: mode 0, no hidden area
    // Modes 1, 3 and 4: the password (UTF-8, at most 64 bytes in code page 936) whose record the
    // key carries, as if the user had set it; absent: the record a repartition leaves, of the
    // interim password. The hint: UTF-8, at most 16 bytes in code page 936.
    std::optional<std::string> password;
    std::string hint;
    // The USB hub (1..kHubCount) and its port (1..kPortsPerHub) the key is plugged into; absent:
    // the first free port, hub 1 first. A port holds one key.
    std::optional<uint32_t> hub;
    std::optional<uint32_t> port;
    // The CD-ROM unit comes after the disk unit (LUN 1), so it gets the later letter.
    bool cdromLast = false;
};

// The machine's USB hubs: hub 1 is always there, further hubs appear when a key uses them.
inline constexpr uint32_t kHubCount = 8;
inline constexpr uint32_t kPortsPerHub = 8;

// Device-interface classes the machine publishes (the system's interface class GUIDs).
inline constexpr const char* kDiskInterfaceClass = "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
inline constexpr const char* kCdRomInterfaceClass = "{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
inline constexpr const char* kFloppyInterfaceClass = "{53f56311-b6bf-11d0-94f2-00a0c91efb8b}";
inline constexpr const char* kUsbDeviceInterfaceClass = "{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
inline constexpr const char* kUsbHubInterfaceClass = "{f18a0e88-c30c-11d0-8815-00a0c906bed8}";

enum class UnitKind : uint8_t { CdRom, Disk };

// The information blocks as the controller holds them (sizes as kept, not as a read returns them):
// CID 2048 (the first generation answers 512, 16..28 answers 1024), WPRO 2048 (the first
// generation uses 512; 9..15 keeps its WPRO inside the CID block), PAR, Flash and SFR 512 each.
enum class Block : uint8_t { Cid, Wpro, Par, Flash, Sfr };

// A shell notification as the machine recorded it.
struct ShellEvent {
    enum class Kind : uint8_t { MediaChanged, RefreshExplorer } kind = Kind::MediaChanged;
    char letter = 0;  // MediaChanged only
};

// The trace keeps this many entries; older ones are dropped.
constexpr size_t kTraceLimit = size_t{1} << 18;

struct TraceEntry {
    // HubRequest: a control request forwarded by a hub; cdb holds its 8 setup bytes, letter is 0,
    // length is wLength and outcome.systemOk whether the key accepted it.
    enum class Kind : uint8_t { Command, Pause, HubRequest } kind = Kind::Command;
    char letter = 0;  // unit the command went to
    std::array<uint8_t, 16> cdb{};
    uint8_t cdbLength = 0;
    platform::DataDirection direction = platform::DataDirection::None;
    uint32_t length = 0;                   // data bytes the host offered or asked for
    platform::PassThroughOutcome outcome;  // as returned to the host
    uint32_t pauseMs = 0;                  // Kind::Pause
};

// Fault injection. A rule matches a command when (cdb[i] & mask[i]) == (pattern[i] & mask[i]) for
// every i, the letter matches (0: any) and the key matches (absent: any). It fires on its `nth`
// match (1-based; 0 = every match), and with `every` on each match from the nth on.
// A rule for hub requests matches their 8 setup bytes instead (bytes 8..15 of the pattern are
// ignored; letter and key are not looked at); any action but Unplug and Stall refuses the request.
// Rules are part of the machine: a persistent machine keeps them, with their counts of matches,
// in machine.json, so that a rule counts and fires on the commands of every process.
struct FaultRule {
    enum class Action : uint8_t {
        CheckCondition,  // CHECK CONDITION, sense MEDIUM ERROR, no data moved
        SystemError,     // the pass-through request itself fails (osError EIO)
        Unplug,          // the key is unplugged before the command; it fails as for a gone device
        ShortRead,       // data in: only half the data is returned, then GOOD
        Garble,          // data in: the data is returned with every byte inverted
        // The command reaches the key only after stallMs milliseconds of real time, with the
        // machine free meanwhile (another process may look at it), then runs as usual. A test
        // holds a process at a known command this way while it signals it.
        Stall,
    };
    std::array<uint8_t, 16> pattern{};
    std::array<uint8_t, 16> mask{};
    char letter = 0;
    std::optional<size_t> key;  // the key's index
    uint32_t nth = 1;
    bool every = false;
    Action action = Action::CheckCondition;
    uint32_t stallMs = 0;
    bool hubRequest = false;

    // A rule for the hub's GET_DESCRIPTOR request of the given descriptor type.
    static FaultRule ForHubDescriptor(uint8_t type, Action action = Action::SystemError,
                                      uint32_t nth = 1) {
        FaultRule rule;
        rule.pattern[3] = type;
        rule.mask[3] = 0xFF;
        rule.action = action;
        rule.nth = nth;
        rule.hubRequest = true;
        return rule;
    }

    // A rule for the command whose first two CDB bytes are op and sub, on any letter.
    static FaultRule ForCommand(uint8_t op, uint8_t sub, Action action = Action::CheckCondition,
                                uint32_t nth = 1) {
        FaultRule rule;
        rule.pattern[0] = op;
        rule.pattern[1] = sub;
        rule.mask[0] = 0xFF;
        rule.mask[1] = 0xFF;
        rule.action = action;
        rule.nth = nth;
        return rule;
    }
};

// As machine.json, Describe and `sim fault add --action` name them.
inline constexpr NameTable<FaultRule::Action, 6> kFaultActionNames{{
    {FaultRule::Action::CheckCondition, "check-condition"},
    {FaultRule::Action::SystemError, "system-error"},
    {FaultRule::Action::ShortRead, "short"},
    {FaultRule::Action::Garble, "garble"},
    {FaultRule::Action::Unplug, "unplug"},
    {FaultRule::Action::Stall, "stall"},
}};

// The ASPI module (wnaspi32.dll) of a Windows 4.x machine.
enum class AspiModuleState : uint8_t {
    Present,
    Missing,        // LoadLibrary fails
    NoSupportInfo,  // the module does not export GetASPI32SupportInfo
    NoSendCommand,  // the module does not export SendASPI32Command
};

// As machine.json, Describe and `sim set --aspi` name them.
inline constexpr NameTable<AspiModuleState, 4> kAspiModuleNames{{
    {AspiModuleState::Present, "present"},
    {AspiModuleState::Missing, "missing"},
    {AspiModuleState::NoSupportInfo, "no-support-info"},
    {AspiModuleState::NoSendCommand, "no-send-command"},
}};

// Windows 4.x flavours of the machine (OsVersion 4.10 and 4.90).
inline constexpr platform::OsVersion kWindows98{4, 10};
inline constexpr platform::OsVersion kWindowsMe{4, 90};

class SimMachine : public platform::System {
public:
    ~SimMachine() override;

    // A machine in memory only (tests). Flash contents live in memory, sparsely.
    static std::shared_ptr<SimMachine> CreateInMemory();
    // A new persistent machine in dir (created; an existing machine there is an error).
    static std::shared_ptr<SimMachine> Create(const std::filesystem::path& dir, std::string* error);
    // Loads a persistent machine; every change is written back as it happens. Several processes
    // may hold the same machine: every command and every call below takes the machine
    // directory's lock, takes up what other processes changed since, and writes its own change
    // through before it lets the lock go. Temporary files a killed run left are removed here.
    static std::shared_ptr<SimMachine> Load(const std::filesystem::path& dir, std::string* error);

    // The latest failure to save or re-read the machine's files; empty when the latest save went
    // well. A command whose change could not be saved ends with MEDIUM ERROR instead.
    std::string LastError() const;

    // platform::System
    platform::Volumes& GetVolumes() override;
    platform::OsVersion GetOsVersion() override;
    platform::Registry& GetRegistry() override;
    platform::Accounts& GetAccounts() override;
    platform::Clock& GetClock() override;
    platform::DebugOutput& GetDebugOutput() override;
    platform::Shell& GetShell() override;
    platform::DeviceInterfaces& GetDeviceInterfaces() override;
    // On a machine of major version 4: the ASPI module (host adapter 0 is the machine's IDE
    // controller with its fixed disk, then one adapter per plugged key in key order, each key
    // SCSI target 0 with its units as LUNs) and the VWIN32 device (DOS volume locks). Elsewhere
    // neither exists.
    platform::Win4x& GetWin4x() override;
    // A persistent machine keeps the host's state in DIR/state; a machine in memory keeps none.
    std::filesystem::path StateDirectory() override;

    // Machine configuration. Major version 4 also publishes the Windows 4.x registry (4.90:
    // the Windows ME forms) and has no account database (every user counts as administrator
    // there, and no volume opens for pass-through).
    void SetOsVersion(platform::OsVersion version);
    void SetAspiModule(AspiModuleState state);
    // privilege nullopt: the account database does not know the user.
    void SetUser(std::string name, std::optional<int> privilege);
    void SetDebugSwitch(std::optional<uint32_t> value);  // "ShowDebugMsg"; nullopt = absent
    std::string DebugOutputText() const;                 // everything written so far
    // For this process only (nothing is saved): the library's diagnostics on whatever the
    // machine's switch says, and each text also handed to `sink` as it is written, as a real
    // system's debug switch shows them (QUORVAN_DEBUG). An empty sink turns it off again.
    void EchoDebugOutput(std::function<void(std::string_view)> sink);
    uint64_t VirtualTimeMs() const;

    // Keys. AddKey plugs the key in at once and returns its index; -1 and *error when the options
    // are unusable (empty model, size 0 or above 2097151 MB, a string above 30 characters, a
    // layout larger than the key, a password or hint for a mode without security area, a text
    // that code page 936 cannot hold). Layout sizes: every size given is kept; one area left at 0
    // takes the rest: the area whose size the fields derive (public in mode 0, security in mode
    // 1, the CD-ROM or front area otherwise), else the hidden area when its size is absent, else
    // the public or security area. When every size is given and the areas leave flash over, the
    // key reports their sum as its capacity (Describe's "capacity_mb").
    int AddKey(const KeyOptions& options, std::string* error);
    int KeyCount() const;
    // Re-plug every key: a layout change that the closing commands did not commit is dropped,
    // units are derived afresh from the layout fields, letters reassigned.
    // false when the change could not be saved (LastError).
    bool Replug();
    bool Unplug(char letter);  // the key behind the letter
    bool Plug(int keyIndex);
    // Unplugs the key whose units PhysicalDevice names `device` ("sim:K") and plugs it in again,
    // as a user re-plugs one key after a repartition. false when no such key is plugged in or the
    // change could not be saved.
    bool ReplugDevice(std::string_view device);
    // Letters of a key's units in order (CD-ROM first), empty when unplugged.
    std::vector<char> LettersOf(int keyIndex) const;
    std::optional<int> KeyAt(char letter) const;
    std::optional<UnitKind> UnitKindAt(char letter) const;

    // The bytes of the unit behind the letter as a host reads them (whole unit).
    bool ExportUnit(char letter, const std::filesystem::path& file, std::string* error) const;
    // Reads bytes of a unit as a host would (offset and length in bytes).
    std::vector<uint8_t> ReadUnit(char letter, uint64_t offset, size_t length) const;
    // Raw access for tests: flash sectors (the key's whole capacity, hidden area at its end) and
    // the information blocks as the controller holds them. Reads are empty and WriteFlash is
    // false when the storage behind the flash fails.
    std::vector<uint8_t> ReadFlash(int keyIndex, uint64_t sector, uint32_t count) const;
    bool WriteFlash(int keyIndex, uint64_t sector, std::span<const uint8_t> data);
    std::vector<uint8_t> ReadHidden(int keyIndex, uint64_t sector, uint32_t count) const;
    std::vector<uint8_t> ReadBlock(int keyIndex, Block block) const;
    // Replaces a block (at most its kept size; the rest stays). Units change only at a replug.
    void WriteBlock(int keyIndex, Block block, std::span<const uint8_t> data);
    std::vector<uint8_t> ReadRamPage(int keyIndex, uint8_t page) const;

    // Whether the key's security area is open (logged in).
    bool LoggedIn(int keyIndex) const;
    // The hub and port a key is plugged into.
    std::pair<uint32_t, uint32_t> HubPortOf(int keyIndex) const;
    // Device-interface path of the hub (its interface of the USB hub class).
    static std::string HubPath(uint32_t hub);
    // While set, the storage interface of the unit behind the letter cannot be opened (a device
    // held exclusively by another program). Kept in this process only.
    void RefuseInterfaceOpen(char letter, bool refuse);
    // File-system name reported for every volume of the key instead of inspecting its boot
    // sector (for example "NTFS"); nullopt restores the inspection.
    void SetFileSystemOverride(int keyIndex, std::optional<std::string> name);
    // Shell notifications recorded so far, in order.
    std::vector<ShellEvent> ShellEvents() const;
    void ClearShellEvents();

    // Human-readable / machine-readable description of the machine and its keys.
    nlohmann::json Describe() const;

    // Faults and trace.
    void AddFault(const FaultRule& rule);
    void ClearFaults();
    // The rules in the order they were added, each with the matches counted so far (a count
    // stops at the rule's nth match) and whether it fired.
    struct FaultStatus {
        FaultRule rule;
        uint32_t matches = 0;
        bool fired = false;
    };
    std::vector<FaultStatus> Faults() const;
    // The newest kTraceLimit commands and pauses, oldest first.
    std::vector<TraceEntry> Trace() const;
    void ClearTrace();

protected:
    SimMachine();  // through the three factories only

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace quorvan::sim
