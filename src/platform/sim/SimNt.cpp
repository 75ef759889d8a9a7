// SPDX-License-Identifier: GPL-3.0-or-later
// The NT facilities: volumes routed to the emulated keys (pass-through, flush, locks), the
// registry view generated from the plugged keys, the device interfaces of the disk, CD-ROM, USB
// device and USB hub classes, and the hubs that forward descriptor requests to their ports.
//
// Choices where nothing is prescribed: a volume opens for reading and writing only while the
// user is an administrator (a user the account database does not know counts as one); the
// machine has a fixed disk C: (not openable) besides the keys' letters D..W; device numbers are
// (key index + 1) x 8 + unit slot (C: is 0); a second volume lock on the same letter is refused.
// The machine's mutex is held for every command's checks and changes of state, so those never
// interleave with another's; the data of a READ(10), WRITE(10), D3 or D4 then moves without it,
// so that the transfers of several keys run at the same time (as keys on their own ports do).
#include <cctype>
#include <cerrno>

#include "platform/sim/SimStore.h"

namespace quorvan::sim::detail {

namespace fs = std::filesystem;

namespace {

// Registry key paths may end in a backslash.
std::string_view WithoutTrailingBackslash(std::string_view path) {
    while (!path.empty() && path.back() == '\\') {
        path.remove_suffix(1);
    }
    return path;
}

constexpr std::string_view kEnumRoot = "SYSTEM\\CurrentControlSet\\Enum\\";
constexpr std::string_view kMountedDevices = "SYSTEM\\MountedDevices";

// The device key below Enum that a key path names, or nullopt for any other path.
std::optional<std::string> EnumKey(platform::RegistryRoot root, std::string_view keyPath) {
    if (root != platform::RegistryRoot::LocalMachine || keyPath.size() <= kEnumRoot.size() ||
        !SameText(keyPath.substr(0, kEnumRoot.size()), kEnumRoot)) {
        return std::nullopt;
    }
    return std::string(WithoutTrailingBackslash(keyPath.substr(kEnumRoot.size())));
}

}  // namespace

std::vector<std::pair<size_t, PublishedKey>> Core::Published() const {
    std::vector<std::pair<size_t, PublishedKey>> out;
    if (Win4x()) {
        return out;
    }
    for (size_t k = 0; k < keys.size(); ++k) {
        if (keys[k].plugged) {
            out.emplace_back(k, Publish(Facts(k)));
        }
    }
    return out;
}

uint32_t Core::HubCount() const {
    uint32_t count = 1;
    for (const KeySlot& ks : keys) {
        count = std::max(count, ks.hub);
    }
    return count;
}

std::optional<size_t> Core::KeyAtPort(uint32_t hub, uint32_t port) const {
    for (size_t k = 0; k < keys.size(); ++k) {
        if (keys[k].plugged && keys[k].hub == hub && keys[k].port == port) {
            return k;
        }
    }
    return std::nullopt;
}

platform::UsbRequestOutcome Core::HubRequest(uint32_t hub, uint32_t port,
                                             const platform::UsbSetupPacket& setup,
                                             std::span<uint8_t> data, StallGate& gate) {
    TraceEntry t;
    t.kind = TraceEntry::Kind::HubRequest;
    std::copy(setup.begin(), setup.end(), t.cdb.begin());
    t.cdbLength = static_cast<uint8_t>(setup.size());
    t.direction = platform::DataDirection::In;
    t.length = static_cast<uint32_t>(setup[6] | (setup[7] << 8));
    platform::UsbRequestOutcome outcome;
    outcome.osError = ENODEV;
    const auto k = KeyAtPort(hub, port);
    if (k && loadError.empty()) {
        const FaultRule* fired = nullptr;
        if (!gate.passed) {
            fired = FireFaults([&](const FaultRule& rule) {
                bool match = rule.hubRequest;
                for (size_t i = 0; match && i < setup.size(); ++i) {
                    match = (setup[i] & rule.mask[i]) == (rule.pattern[i] & rule.mask[i]);
                }
                return match;
            });
        }
        if (fired && fired->action == FaultRule::Action::Stall) {
            gate.ms = std::max<uint32_t>(fired->stallMs, 1);
            return outcome;
        }
        if (fired && fired->action == FaultRule::Action::Unplug) {
            Unplug(*k);
        } else if (fired) {
            outcome.osError = EIO;
        } else {
            outcome = keys[*k].key->HubRequest(setup, data);
            if (keys[*k].key->TakeChanges() != 0) {
                keys[*k].changed = true;
                dirty = true;
            }
            if (!Save()) {
                outcome = {};
                outcome.osError = EIO;
            }
        }
    }
    t.outcome.systemOk = outcome.accepted;
    t.outcome.osError = outcome.osError;
    t.outcome.bytesTransferred = outcome.bytesTransferred;
    Record(t);
    if (k) {
        AppendTraceLine(*k, port, t);
    }
    return outcome;
}

namespace {

class SimVolume : public platform::Volume {
public:
    SimVolume(std::shared_ptr<Core> core, size_t key, size_t slot, uint64_t generation, char letter,
              uint64_t id)
        : m_core(std::move(core)),
          m_key(key),
          m_slot(slot),
          m_generation(generation),
          m_letter(letter),
          m_id(id) {}

    ~SimVolume() override { UnlockVolume(); }

    // The data of a transfer moves outside the machine's lock, so that keys (each on a port of
    // its own) move their data at the same time; the command's checks and its changes of state
    // come first, under the lock, and the trace records it once its data moved.
    platform::PassThroughOutcome PassThrough(const platform::PassThroughRequest& request) override {
        DeferredTransfer deferred;
        TraceEntry t = Stalled(*m_core, [&](StallGate& gate) {
            return m_core->BeginCommand(m_key, m_slot, m_generation, m_letter, request, &deferred,
                                        gate);
        });
        if (deferred.flash) {
            RunDeferredTransfer(deferred, request, t.outcome);
        }
        // The trace has a mutex of its own: the end of a command does not wait for the machine.
        m_core->EndCommand(m_key, m_slot, t);
        return t.outcome;
    }

    bool Flush() override {
        // Commands are carried out as they arrive, so there is nothing to write out: the answer
        // is whether the key was there when this process last looked. The process's mutex
        // suffices; the machine is read afresh by the next command, not by a flush. The answer
        // is kept until a key is plugged, unplugged or read afresh, so that the flush after
        // every command of several busy keys does not queue for the mutex.
        const uint64_t seen = m_flushSeen.load();
        if (seen != kNotSeen && seen >> 1 == m_core->plugEpoch.load()) {
            return (seen & 1) != 0;
        }
        const std::lock_guard lock(m_core->mutex);
        const bool present = Present();
        m_flushSeen.store(m_core->plugEpoch.load() << 1 | (present ? 1 : 0));
        return present;
    }

    // A volume lock holds for the whole machine: in this process through the lock table, for
    // other processes on the same directory through an flock on locks/KEY-UNIT.lock, which the
    // system lets go when the process ends, however it ends.
    bool LockVolume() override {
        Session session(*m_core);
        if (!Present()) {
            return false;
        }
        auto [it, inserted] = m_core->lockOwner.emplace(std::make_pair(m_key, m_slot), m_id);
        if (!inserted) {
            return it->second == m_id;
        }
        if (m_core->Persistent() && !LockAcrossProcesses()) {
            m_core->lockOwner.erase(it);
            return false;
        }
        return true;
    }

    bool UnlockVolume() override {
        Session session(*m_core);
        m_lockFile = platform::FileDescriptor();
        auto it = m_core->lockOwner.find({m_key, m_slot});
        if (it == m_core->lockOwner.end() || it->second != m_id) {
            return false;
        }
        m_core->lockOwner.erase(it);
        return true;
    }

    bool DismountVolume() override {
        Session session(*m_core);
        return Present();
    }

private:
    bool Present() const {
        return m_key < m_core->keys.size() && m_core->keys[m_key].plugged &&
               m_core->keys[m_key].generation == m_generation;
    }

    bool LockAcrossProcesses() {
        const fs::path locks = m_core->dir / "locks";
        std::error_code ec;
        MakePrivateDirectory(locks, ec);
        const fs::path file =
            locks / (std::to_string(m_key) + "-" + std::to_string(m_slot) + ".lock");
        platform::FileDescriptor fd = platform::OpenFile(file, platform::FileAccess::ReadWrite,
                                                         platform::FileCreation::Create, kFileMode);
        if (!fd.Valid() || !platform::LockFile(fd.Get(), false)) {
            return false;
        }
        m_lockFile = std::move(fd);
        return true;
    }

    std::shared_ptr<Core> m_core;
    size_t m_key;
    size_t m_slot;
    uint64_t m_generation;
    char m_letter;
    uint64_t m_id;
    platform::FileDescriptor m_lockFile;  // held while this handle locks its volume
    // The last flush's answer: the machine's plug epoch << 1 | present.
    static constexpr uint64_t kNotSeen = ~uint64_t{0};
    std::atomic<uint64_t> m_flushSeen{kNotSeen};
};

class SimVolumes : public platform::Volumes {
public:
    explicit SimVolumes(std::shared_ptr<Core> core) : m_core(std::move(core)) {}

    // Opening a volume for reading and writing needs administrator rights; asking its device
    // number (an open without access rights) does not. Windows 4.x opens no volume for
    // pass-through and has no storage device numbers: its keys are reached through ASPI.
    std::unique_ptr<platform::Volume> Open(char letter) override {
        Session session(*m_core);
        const auto unit = m_core->UnitAt(letter);
        if (!unit || m_core->Win4x() ||
            (m_core->privilege && *m_core->privilege != platform::kUserPrivAdmin)) {
            return nullptr;
        }
        const auto& ks = m_core->keys[unit->first];
        return std::make_unique<SimVolume>(m_core, unit->first, unit->second, ks.generation,
                                           ks.letters[unit->second], m_core->nextHandle++);
    }

    std::optional<std::string> FileSystemName(char letter) override {
        Session session(*m_core);
        const auto unit = m_core->UnitAt(letter);
        if (!unit) {
            return std::nullopt;
        }
        const KeySlot& ks = m_core->keys[unit->first];
        if (ks.fsOverride) {
            return ks.fsOverride;
        }
        return FileSystemNameOf(*ks.key, unit->second);
    }

    platform::DriveType GetDriveType(char letter) override {
        Session session(*m_core);
        if (std::toupper(static_cast<unsigned char>(letter)) == 'C') {
            return platform::DriveType::Fixed;
        }
        const auto unit = m_core->UnitAt(letter);
        if (!unit) {
            return platform::DriveType::NoRootDir;
        }
        return m_core->keys[unit->first].key->UnitBlockSize(unit->second) == Key::kCdBlock
                   ? platform::DriveType::CdRom
                   : platform::DriveType::Removable;
    }

    uint32_t LogicalDrives() override {
        Session session(*m_core);
        uint32_t bits = 1u << ('C' - 'A');
        for (const KeySlot& ks : m_core->keys) {
            if (!ks.plugged) {
                continue;
            }
            for (char c : ks.letters) {
                if (c != 0) {
                    bits |= 1u << (c - 'A');
                }
            }
        }
        return bits;
    }

    std::optional<uint32_t> DeviceNumber(char letter) override {
        Session session(*m_core);
        if (m_core->Win4x()) {
            return std::nullopt;
        }
        if (std::toupper(static_cast<unsigned char>(letter)) == 'C') {
            return 0;
        }
        const auto unit = m_core->UnitAt(letter);
        if (!unit) {
            return std::nullopt;
        }
        return static_cast<uint32_t>((unit->first + 1) * 8 + unit->second);
    }

    std::string Describe(char letter) override {
        Session session(*m_core);
        const auto unit = m_core->UnitAt(letter);
        if (!unit) {
            return {};
        }
        const Key& key = *m_core->keys[unit->first].key;
        return "simulated key " + std::to_string(unit->first) + " (" + key.Config().model + "), " +
               std::string(ToName(kUnitRoleNames, key.Units()[unit->second])) + " unit";
    }

    // Every unit of one simulated key names the key's slot, which stays the key's for its life.
    std::optional<std::string> PhysicalDevice(char letter) override {
        std::lock_guard lock(m_core->mutex);
        const auto unit = m_core->UnitAt(letter);
        if (!unit) {
            return std::nullopt;
        }
        return "sim:" + std::to_string(unit->first);
    }

    std::vector<platform::UnitEntry> Units() override {
        Session session(*m_core);
        std::vector<platform::UnitEntry> units;
        for (size_t k = 0; k < m_core->keys.size(); ++k) {
            const KeySlot& ks = m_core->keys[k];
            if (!ks.plugged) {
                continue;
            }
            for (size_t s = 0; s < ks.letters.size(); ++s) {
                units.push_back({"sim:" + std::to_string(k) + "/" + std::to_string(s),
                                 "sim:" + std::to_string(k), ks.letters[s]});
            }
        }
        return units;
    }

private:
    std::shared_ptr<Core> m_core;
};

class SimRegistry : public platform::Registry {
public:
    explicit SimRegistry(std::shared_ptr<Core> core) : m_core(std::move(core)) {}

    std::optional<uint32_t> ReadDword(platform::RegistryRoot root, std::string_view keyPath,
                                      std::string_view valueName) override {
        Session session(*m_core);
        if (root == platform::RegistryRoot::LocalMachine && SameText(keyPath, "SOFTWARE\\SMISDK") &&
            SameText(valueName, "ShowDebugMsg")) {
            return m_core->debugEcho ? std::optional<uint32_t>(1) : m_core->debugSwitch;
        }
        return std::nullopt;
    }

    // The device keys under Enum: "Driver" and "ParentIdPrefix" of the keys' USB devices and
    // storage units.
    std::optional<std::string> ReadString(platform::RegistryRoot root, std::string_view keyPath,
                                          std::string_view valueName) override {
        Session session(*m_core);
        if (const auto* entry = Win4xEntryAt(root, keyPath)) {
            return Win4xValue(root, *entry, valueName);
        }
        const auto device = EnumKey(root, keyPath);
        if (!device) {
            return std::nullopt;
        }
        const auto published = m_core->Published();
        for (const auto& [k, key] : published) {
            if (SameText(*device, key.usbEnumKey)) {
                if (SameText(valueName, "Driver")) {
                    return key.driverKey;
                }
                if (SameText(valueName, "ParentIdPrefix")) {
                    return key.parentIdPrefix;
                }
            }
            for (const auto& unit : key.units) {
                if (SameText(*device, unit.enumKey) && SameText(valueName, "ParentIdPrefix")) {
                    return unit.parentIdPrefix;
                }
            }
        }
        return std::nullopt;
    }

    // The configuration manager's list of present devices (Windows 4.x only).
    std::optional<std::string> SubkeyName(platform::RegistryRoot root, std::string_view keyPath,
                                          uint32_t index) override {
        Session session(*m_core);
        if (root != platform::RegistryRoot::DynData ||
            !SameText(WithoutTrailingBackslash(keyPath), kConfigManagerEnum)) {
            return std::nullopt;
        }
        m_entries = m_core->Win4xEntries();
        if (index >= m_entries.size()) {
            return std::nullopt;
        }
        return m_entries[index].subkey;
    }

    bool KeyExists(platform::RegistryRoot root, std::string_view keyPath) override {
        Session session(*m_core);
        if (Win4xEntryAt(root, keyPath) != nullptr ||
            (root == platform::RegistryRoot::DynData && m_core->Win4x() &&
             SameText(WithoutTrailingBackslash(keyPath), kConfigManagerEnum))) {
            return true;
        }
        if (root != platform::RegistryRoot::LocalMachine) {
            return false;
        }
        const std::string_view path = WithoutTrailingBackslash(keyPath);
        if (SameText(path, "SOFTWARE\\SMISDK") || SameText(path, kMountedDevices)) {
            return true;
        }
        const auto device = EnumKey(root, keyPath);
        if (!device) {
            return false;
        }
        for (const auto& [k, key] : m_core->Published()) {
            if (SameText(*device, key.usbEnumKey)) {
                return true;
            }
            for (const auto& unit : key.units) {
                if (SameText(*device, unit.enumKey)) {
                    return true;
                }
            }
        }
        return false;
    }

    // The letter table: "\DosDevices\X:" of every key's lettered unit and of the fixed disk C:.
    std::optional<std::vector<uint8_t>> ReadBinary(platform::RegistryRoot root,
                                                   std::string_view keyPath,
                                                   std::string_view valueName) override {
        Session session(*m_core);
        if (root != platform::RegistryRoot::LocalMachine ||
            !SameText(WithoutTrailingBackslash(keyPath), kMountedDevices)) {
            return std::nullopt;
        }
        if (SameText(valueName, "\\DosDevices\\C:")) {
            return FixedDiskMountedEntry();
        }
        for (const auto& [k, key] : m_core->Published()) {
            for (const auto& unit : key.units) {
                if (unit.letter != 0 &&
                    SameText(valueName, std::string("\\DosDevices\\") + unit.letter + ":")) {
                    return Utf16Le(unit.mountedText);
                }
            }
        }
        return std::nullopt;
    }

private:
    static constexpr std::string_view kConfigManagerEnum = "Config Manager\\Enum";
    static constexpr std::string_view kWin4xEnum = "Enum\\";

    // The Windows 4.x entry a key path names: "Config Manager\Enum\<subkey>" under
    // HKEY_DYN_DATA or "Enum\<hardware key>" under HKEY_LOCAL_MACHINE. Expects the mutex held.
    const Win4xEntry* Win4xEntryAt(platform::RegistryRoot root, std::string_view keyPath) {
        m_entries = m_core->Win4xEntries();
        keyPath = WithoutTrailingBackslash(keyPath);
        const bool dyn = root == platform::RegistryRoot::DynData;
        const std::string_view prefix =
            dyn ? std::string_view("Config Manager\\Enum\\") : kWin4xEnum;
        if (keyPath.size() <= prefix.size() ||
            !SameText(keyPath.substr(0, prefix.size()), prefix)) {
            return nullptr;
        }
        const std::string_view name = keyPath.substr(prefix.size());
        for (const Win4xEntry& entry : m_entries) {
            if (SameText(name, dyn ? entry.subkey : entry.hardwareKey)) {
                return &entry;
            }
        }
        return nullptr;
    }

    static std::optional<std::string> Win4xValue(platform::RegistryRoot root,
                                                 const Win4xEntry& entry,
                                                 std::string_view valueName) {
        if (root == platform::RegistryRoot::DynData) {
            return SameText(valueName, "HardWareKey") ? std::optional(entry.hardwareKey)
                                                      : std::nullopt;
        }
        if (SameText(valueName, "Class")) {
            return entry.deviceClass;
        }
        if (SameText(valueName, "CurrentDriveLetterAssignment") && entry.letter != 0) {
            return std::string(1, entry.letter);
        }
        if (entry.storage && SameText(valueName, "SCSILUN")) {
            return std::to_string(entry.lun);
        }
        if (entry.storage && SameText(valueName, "SCSITargetID")) {
            return std::to_string(entry.target);
        }
        return std::nullopt;
    }

    std::shared_ptr<Core> m_core;
    std::vector<Win4xEntry> m_entries;  // the latest answer, under the mutex
};

// An open device-interface path. It names what it opened and asks the machine again at every
// request, so that a handle on a device that went away fails as a real one would.
class SimDeviceHandle : public platform::DeviceHandle {
public:
    enum class Kind : uint8_t { Storage, UsbDevice, Hub };
    SimDeviceHandle(std::shared_ptr<Core> core, Kind kind, std::string path, uint32_t hub)
        : m_core(std::move(core)), m_kind(kind), m_path(std::move(path)), m_hub(hub) {}

    std::optional<uint32_t> DeviceNumber() override {
        Session session(*m_core);
        if (m_kind != Kind::Storage) {
            return std::nullopt;
        }
        for (const auto& [k, key] : m_core->Published()) {
            for (const auto& unit : key.units) {
                if (SameText(unit.interfacePath, m_path)) {
                    return unit.deviceNumber;
                }
            }
        }
        return std::nullopt;
    }

    std::optional<uint8_t> HubPortCount() override {
        if (m_kind != Kind::Hub) {
            return std::nullopt;
        }
        return static_cast<uint8_t>(kPortsPerHub);
    }

    std::optional<std::string> DriverKeyName(uint32_t port) override {
        Session session(*m_core);
        if (m_kind != Kind::Hub) {
            return std::nullopt;
        }
        for (const auto& [k, key] : m_core->Published()) {
            if (key.hub == m_hub && key.port == port) {
                return key.driverKey;
            }
        }
        return std::nullopt;
    }

    platform::UsbRequestOutcome DescriptorRequest(uint32_t port,
                                                  const platform::UsbSetupPacket& setup,
                                                  std::span<uint8_t> data) override {
        if (m_kind != Kind::Hub) {
            platform::UsbRequestOutcome refused;
            refused.osError = EINVAL;
            return refused;
        }
        return Stalled(*m_core, [&](StallGate& gate) {
            return m_core->HubRequest(m_hub, port, setup, data, gate);
        });
    }

private:
    std::shared_ptr<Core> m_core;
    Kind m_kind;
    std::string m_path;
    uint32_t m_hub;
};

// The present interfaces of the disk, CD-ROM, floppy (none), USB device and USB hub classes.
class SimDeviceInterfaces : public platform::DeviceInterfaces {
public:
    explicit SimDeviceInterfaces(std::shared_ptr<Core> core) : m_core(std::move(core)) {}

    std::optional<std::string> InterfacePath(std::string_view classGuid, uint32_t index) override {
        Session session(*m_core);
        std::vector<std::string> paths;
        if (SameText(classGuid, kUsbHubInterfaceClass)) {
            for (uint32_t hub = 1; hub <= m_core->HubCount(); ++hub) {
                paths.push_back(PublishedHubPath(hub));
            }
        }
        for (const auto& [k, key] : m_core->Published()) {
            if (SameText(classGuid, kUsbDeviceInterfaceClass)) {
                paths.push_back(key.usbPath);
            }
            for (const auto& unit : key.units) {
                if (SameText(classGuid, unit.cdrom ? kCdRomInterfaceClass : kDiskInterfaceClass)) {
                    paths.push_back(unit.interfacePath);
                }
            }
        }
        if (index >= paths.size()) {
            return std::nullopt;
        }
        return paths[index];
    }

    std::unique_ptr<platform::DeviceHandle> Open(std::string_view path,
                                                 platform::DeviceAccess) override {
        Session session(*m_core);
        using Kind = SimDeviceHandle::Kind;
        for (uint32_t hub = 1; hub <= m_core->HubCount(); ++hub) {
            if (SameText(path, PublishedHubPath(hub))) {
                return std::make_unique<SimDeviceHandle>(m_core, Kind::Hub, std::string(path), hub);
            }
        }
        for (const auto& [k, key] : m_core->Published()) {
            if (SameText(path, key.usbPath)) {
                return std::make_unique<SimDeviceHandle>(m_core, Kind::UsbDevice, std::string(path),
                                                         0);
            }
            for (const auto& unit : key.units) {
                if (SameText(path, unit.interfacePath)) {
                    if (m_core->refusedOpen.count(unit.letter) != 0) {
                        return nullptr;
                    }
                    return std::make_unique<SimDeviceHandle>(m_core, Kind::Storage,
                                                             std::string(path), 0);
                }
            }
        }
        return nullptr;
    }

private:
    std::shared_ptr<Core> m_core;
};

}  // namespace

std::unique_ptr<platform::Volumes> MakeVolumes(std::shared_ptr<Core> core) {
    return std::make_unique<SimVolumes>(std::move(core));
}

std::unique_ptr<platform::Registry> MakeRegistry(std::shared_ptr<Core> core) {
    return std::make_unique<SimRegistry>(std::move(core));
}

std::unique_ptr<platform::DeviceInterfaces> MakeDeviceInterfaces(std::shared_ptr<Core> core) {
    return std::make_unique<SimDeviceInterfaces>(std::move(core));
}

}  // namespace quorvan::sim::detail
