// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/LinuxSystem.h"

#include <fcntl.h>
#include <linux/fs.h>

#include <cstdint>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <map>
#include <set>

#include "platform/DebugSwitch.h"
#include "platform/linux/FileSystems.h"
#include "platform/linux/SgIo.h"

namespace quorvan::platform::linux_backend {

namespace {

constexpr std::string_view kDebugKey = "SOFTWARE\\SMISDK";
constexpr std::string_view kDebugValue = "ShowDebugMsg";
constexpr const char* kDebugEnvironment = "QUORVAN_DEBUG";
constexpr const char* kConfigFile = "etc/quorvan.conf";
constexpr std::string_view kEnumRoot = "SYSTEM\\CurrentControlSet\\Enum\\";
constexpr std::string_view kMountedDevices = "SYSTEM\\MountedDevices";
constexpr std::string_view kFloppyInterfaceClass = "{53f56311-b6bf-11d0-94f2-00a0c91efb8b}";
// A control request that a key leaves unanswered fails after this long, as a command does.
constexpr uint32_t kUsbRequestTimeoutMs = 5000;

std::string_view Trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return text;
}

std::string AccessHint(int error) {
    if (error == EACCES || error == EPERM) {
        return " (no access rights: install the udev rule of docs/linux.md, or run as root)";
    }
    return {};
}

// ---------------------------------------------------------------------------------------------

class LinuxVolumes : public Volumes {
public:
    explicit LinuxVolumes(std::shared_ptr<Backend> backend) : m_backend(std::move(backend)) {}

    std::unique_ptr<Volume> Open(char letter) override {
        auto unit = m_backend->UnitOf(letter);
        if (!unit) {
            return nullptr;
        }
        if (unit->sgName.empty()) {
            m_backend->Notice(unit->BlockNode() +
                              " has no SCSI generic node: load the sg module (modprobe sg)");
            return nullptr;
        }
        int error = 0;
        // O_NONBLOCK: do not wait for another program's exclusive open of the sg node.
        UniqueFd sg = OpenFd(m_backend->Sys(), unit->SgNode(), O_RDWR | O_NONBLOCK, &error);
        if (!sg.Valid()) {
            m_backend->Notice("cannot open " + unit->SgNode() + ": " + ErrorText(error) +
                              AccessHint(error));
            return nullptr;
        }
        return std::make_unique<LinuxVolume>(m_backend, std::move(*unit), std::move(sg));
    }

    std::optional<std::string> FileSystemName(char letter) override {
        auto unit = m_backend->UnitOf(letter);
        if (!unit) {
            return std::nullopt;
        }
        // The volume of a drive letter is the first partition, or the whole unit without one.
        auto partitions = PartitionNames(m_backend->Sys(), unit->name);
        std::string node = partitions.empty() ? unit->BlockNode() : "/dev/" + partitions.front();
        UniqueFd fd = OpenFd(m_backend->Sys(), node, O_RDONLY | O_NONBLOCK);
        if (!fd.Valid()) {
            return std::nullopt;
        }
        return ProbeFileSystemName(fd.Get());
    }

    DriveType GetDriveType(char letter) override {
        auto unit = m_backend->UnitOf(letter);
        if (!unit) {
            return DriveType::NoRootDir;
        }
        return unit->kind == UnitKind::CdRom ? DriveType::CdRom : DriveType::Removable;
    }

    uint32_t LogicalDrives() override {
        uint32_t bits = 0;
        for (const auto& [letter, unit] : m_backend->Units()) {
            bits |= 1u << (letter - 'A');
        }
        return bits;
    }

    // The unit's block device number in the kernel's own layout (major << 20 | minor): the same
    // for every question about one unit, different for two units.
    std::optional<uint32_t> DeviceNumber(char letter) override {
        auto unit = m_backend->UnitOf(letter);
        if (!unit) {
            return std::nullopt;
        }
        return KernelDeviceNumber(unit->device);
    }

    std::string Describe(char letter) override {
        auto unit = m_backend->UnitOf(letter);
        if (!unit) {
            return {};
        }
        return unit->BlockNode() + " (" + (unit->sgName.empty() ? "no sg node" : unit->sgName) +
               ")";
    }

    // The USB device in sysfs: every unit (LUN) of one key hangs below the same one.
    std::optional<std::string> PhysicalDevice(char letter) override {
        auto unit = m_backend->UnitOf(letter);
        if (!unit || unit->usbDevicePath.empty()) {
            return std::nullopt;
        }
        return "usb:" + unit->usbDevicePath;
    }

    // Every removable USB unit in port order; those beyond D to W have no letter.
    std::vector<UnitEntry> Units() override {
        const auto lettered = m_backend->Units();
        std::vector<UnitEntry> units;
        for (const auto& unit : ScanUsbUnits(m_backend->Sys())) {
            UnitEntry entry{
                unit.Identity(),
                unit.usbDevicePath.empty() ? std::string() : "usb:" + unit.usbDevicePath, 0};
            for (const auto& [letter, other] : lettered) {
                if (other.Identity() == entry.unit) {
                    entry.letter = letter;
                }
            }
            units.push_back(std::move(entry));
        }
        return units;
    }

private:
    std::shared_ptr<Backend> m_backend;
};

// The debug switch, and what the keys publish (Published.h): their device keys below Enum and the
// drive-letter table. Nothing else.
class LinuxRegistry : public Registry {
public:
    explicit LinuxRegistry(std::shared_ptr<Backend> backend) : m_backend(std::move(backend)) {}

    std::optional<uint32_t> ReadDword(RegistryRoot root, std::string_view keyPath,
                                      std::string_view valueName) override {
        if (root != RegistryRoot::LocalMachine || !SameText(keyPath, kDebugKey) ||
            !SameText(valueName, kDebugValue)) {
            return std::nullopt;
        }
        return m_backend->DebugSwitch();
    }

    std::optional<std::string> ReadString(RegistryRoot root, std::string_view keyPath,
                                          std::string_view valueName) override {
        const auto enumKey = EnumKey(root, keyPath);
        if (!enumKey) {
            return std::nullopt;
        }
        const Published published = m_backend->Publish();
        if (const PublishedDevice* device = published.FindDeviceByKey(*enumKey)) {
            if (SameText(valueName, "Driver")) {
                return device->driverKey;
            }
            if (SameText(valueName, "ParentIdPrefix")) {
                return device->parentIdPrefix;
            }
        }
        if (const PublishedUnit* unit = published.FindUnitByKey(*enumKey)) {
            if (SameText(valueName, "ParentIdPrefix")) {
                return unit->volumeId;
            }
        }
        return std::nullopt;
    }

    std::optional<std::string> SubkeyName(RegistryRoot, std::string_view, uint32_t) override {
        return std::nullopt;
    }

    bool KeyExists(RegistryRoot root, std::string_view keyPath) override {
        if (root != RegistryRoot::LocalMachine) {
            return false;
        }
        if (SameText(keyPath, kDebugKey) || IsMountedDevices(keyPath)) {
            return true;
        }
        const auto enumKey = EnumKey(root, keyPath);
        if (!enumKey) {
            return false;
        }
        const Published published = m_backend->Publish();
        return published.FindDeviceByKey(*enumKey) != nullptr ||
               published.FindUnitByKey(*enumKey) != nullptr;
    }

    // "\DosDevices\X:" of the letter table: the letter's unit as UTF-16LE text.
    std::optional<std::vector<uint8_t>> ReadBinary(RegistryRoot root, std::string_view keyPath,
                                                   std::string_view valueName) override {
        constexpr std::string_view kPrefix = "\\DosDevices\\";
        if (root != RegistryRoot::LocalMachine || !IsMountedDevices(keyPath) ||
            valueName.size() != kPrefix.size() + 2 ||
            !SameText(valueName.substr(0, kPrefix.size()), kPrefix) || valueName.back() != ':') {
            return std::nullopt;
        }
        const char letter =
            static_cast<char>(std::toupper(static_cast<unsigned char>(valueName[kPrefix.size()])));
        for (const PublishedDevice& device : m_backend->Publish().devices) {
            for (const PublishedUnit& unit : device.units) {
                if (unit.letter != 0 && unit.letter == letter) {
                    std::vector<uint8_t> bytes;
                    for (const char c : unit.MountedText()) {
                        bytes.push_back(static_cast<uint8_t>(c));
                        bytes.push_back(0);
                    }
                    return bytes;
                }
            }
        }
        return std::nullopt;
    }

private:
    static bool IsMountedDevices(std::string_view keyPath) {
        while (!keyPath.empty() && keyPath.back() == '\\') {
            keyPath.remove_suffix(1);
        }
        return SameText(keyPath, kMountedDevices);
    }

    // The part of a key path below the Enum root; nullopt for any other key.
    static std::optional<std::string_view> EnumKey(RegistryRoot root, std::string_view keyPath) {
        if (root != RegistryRoot::LocalMachine || keyPath.size() <= kEnumRoot.size() ||
            !SameText(keyPath.substr(0, kEnumRoot.size()), kEnumRoot)) {
            return std::nullopt;
        }
        return keyPath.substr(kEnumRoot.size());
    }

    std::shared_ptr<Backend> m_backend;
};

// An open interface path: a storage unit, a key's USB device or a hub. A hub's requests go to the
// device at its port through sysfs and that device's USB node; nothing stays open between them.
class LinuxDeviceHandle : public DeviceHandle {
public:
    enum class Kind : uint8_t { Storage, UsbDevice, Hub };
    LinuxDeviceHandle(std::shared_ptr<Backend> backend, Kind kind, std::string sysfsDir,
                      uint32_t deviceNumber)
        : m_backend(std::move(backend)),
          m_kind(kind),
          m_sysfsDir(std::move(sysfsDir)),
          m_deviceNumber(deviceNumber) {}

    std::optional<uint32_t> DeviceNumber() override {
        return m_kind == Kind::Storage ? std::optional<uint32_t>(m_deviceNumber) : std::nullopt;
    }

    // The hub's "maxchild": the number of its ports.
    std::optional<uint8_t> HubPortCount() override {
        if (m_kind != Kind::Hub) {
            return std::nullopt;
        }
        const auto ports =
            ReadNumber(m_backend->Sys(), std::filesystem::path(m_sysfsDir) / "maxchild");
        if (!ports || *ports > UINT8_MAX) {
            return std::nullopt;
        }
        return static_cast<uint8_t>(*ports);
    }

    std::optional<std::string> DriverKeyName(uint32_t port) override {
        const auto child = ChildDir(port);
        if (!child) {
            return std::nullopt;
        }
        return DriverKeyOf(child->filename().string());
    }

    // The hub driver sends a standard GET_DESCRIPTOR request from the device and nothing else, so
    // any other setup packet is refused before the device is reached.
    UsbRequestOutcome DescriptorRequest(uint32_t port, const UsbSetupPacket& setup,
                                        std::span<uint8_t> data) override {
        constexpr uint8_t kDeviceToHostStandardDevice = 0x80;
        constexpr uint8_t kGetDescriptor = 0x06;
        UsbRequestOutcome outcome;
        if (setup[0] != kDeviceToHostStandardDevice || setup[1] != kGetDescriptor) {
            outcome.osError = EINVAL;
            return outcome;
        }
        const auto child = ChildDir(port);
        const auto node = child ? UsbNode(*child) : std::nullopt;
        if (!node) {
            outcome.osError = ENODEV;  // nothing at that port
            return outcome;
        }
        Syscalls& sys = m_backend->Sys();
        int error = 0;
        UniqueFd fd = OpenFd(sys, *node, O_RDWR, &error);
        if (!fd.Valid()) {
            m_backend->Notice("cannot open " + *node + ": " + ErrorText(error) + AccessHint(error));
            outcome.osError = error;
            return outcome;
        }
        const SysResult result = sys.UsbControlIn(fd.Get(), setup, data, kUsbRequestTimeoutMs);
        if (!result.Ok()) {
            outcome.osError = result.error;
            return outcome;
        }
        outcome.accepted = true;
        outcome.bytesTransferred = static_cast<uint32_t>(result.value);
        return outcome;
    }

private:
    // The sysfs directory of the USB device at the hub's port; nullopt when none is there.
    std::optional<std::filesystem::path> ChildDir(uint32_t port) {
        if (m_kind != Kind::Hub) {
            return std::nullopt;
        }
        const std::filesystem::path hub = m_sysfsDir;
        const auto name = ChildName(hub.filename().string(), port);
        if (!name || !m_backend->Sys().ReadText(hub / *name / "busnum")) {
            return std::nullopt;
        }
        return hub / *name;
    }

    // "/dev/bus/usb/BBB/DDD" of the USB device in that sysfs directory.
    std::optional<std::string> UsbNode(const std::filesystem::path& dir) {
        const auto bus = ReadNumber(m_backend->Sys(), dir / "busnum");
        const auto device = ReadNumber(m_backend->Sys(), dir / "devnum");
        if (!bus || !device || *bus > 999 || *device > 999) {
            return std::nullopt;
        }
        char node[32];
        std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", *bus, *device);
        return std::string(node);
    }

    std::shared_ptr<Backend> m_backend;
    Kind m_kind;
    std::string m_sysfsDir;
    uint32_t m_deviceNumber;
};

// The interfaces of what the keys publish: their disk and CD-ROM units, their USB devices and the
// hubs they hang below. No floppies.
class LinuxDeviceInterfaces : public DeviceInterfaces {
public:
    explicit LinuxDeviceInterfaces(std::shared_ptr<Backend> backend)
        : m_backend(std::move(backend)) {}

    std::optional<std::string> InterfacePath(std::string_view classGuid, uint32_t index) override {
        const Published published = m_backend->Publish();
        std::vector<std::string> paths;
        if (SameText(classGuid, kUsbHubInterfaceClass)) {
            for (const PublishedHub& hub : published.hubs) {
                paths.push_back(hub.path);
            }
        }
        for (const PublishedDevice& device : published.devices) {
            if (SameText(classGuid, kUsbDeviceInterfaceClass)) {
                paths.push_back(device.usbPath);
            }
            for (const PublishedUnit& unit : device.units) {
                const auto unitClass =
                    unit.kind == UnitKind::CdRom ? kCdRomInterfaceClass : kDiskInterfaceClass;
                if (SameText(classGuid, unitClass)) {
                    paths.push_back(unit.interfacePath);
                }
            }
        }
        if (SameText(classGuid, kFloppyInterfaceClass) || index >= paths.size()) {
            return std::nullopt;
        }
        return paths[index];
    }

    // Any user may open a published interface, as on the system whose forms these are; the access
    // asked for makes no difference.
    std::unique_ptr<DeviceHandle> Open(std::string_view path, DeviceAccess) override {
        using Kind = LinuxDeviceHandle::Kind;
        const Published published = m_backend->Publish();
        if (const PublishedHub* hub = published.FindHub(path)) {
            return std::make_unique<LinuxDeviceHandle>(m_backend, Kind::Hub, hub->sysfsDir, 0);
        }
        for (const PublishedDevice& device : published.devices) {
            if (SameText(device.usbPath, path)) {
                return std::make_unique<LinuxDeviceHandle>(m_backend, Kind::UsbDevice,
                                                           device.sysfsDir, 0);
            }
            for (const PublishedUnit& unit : device.units) {
                if (SameText(unit.interfacePath, path)) {
                    return std::make_unique<LinuxDeviceHandle>(m_backend, Kind::Storage,
                                                               device.sysfsDir, unit.deviceNumber);
                }
            }
        }
        return nullptr;
    }

private:
    std::shared_ptr<Backend> m_backend;
};

// The effective user; an administrator when it may open the keys' sg nodes read-write. One who may
// open a key's USB device node but none of the sg nodes is a standard user: the library then
// lists the published units and takes the hub path for login, logout and the hint.
class LinuxAccounts : public Accounts {
public:
    explicit LinuxAccounts(std::shared_ptr<Backend> backend) : m_backend(std::move(backend)) {}

    std::optional<std::string> CurrentUserName() override {
        return m_backend->Sys().UserName(m_backend->Sys().EffectiveUid());
    }

    std::optional<int> PrivilegeLevel(std::string_view userName) override {
        auto uid = m_backend->Sys().UserId(std::string(userName));
        if (!uid) {
            return std::nullopt;
        }
        if (*uid == 0) {
            return kUserPrivAdmin;
        }
        if (*uid != m_backend->Sys().EffectiveUid()) {
            return kUserPrivUser;  // another user's rights cannot be tried from here
        }
        // Any key it can reach counts: the pass-through path then serves that key, and a key it
        // cannot reach fails on its own with a notice naming the node.
        for (const auto& [letter, unit] : m_backend->Units()) {
            if (!unit.sgName.empty() &&
                OpenFd(m_backend->Sys(), unit.SgNode(), O_RDWR | O_NONBLOCK).Valid()) {
                return kUserPrivAdmin;
            }
        }
        return kUserPrivUser;
    }

private:
    std::shared_ptr<Backend> m_backend;
};

// The kernel's clock, through the syscall seam (a fake kernel keeps virtual time).
class KernelClock : public Clock {
public:
    explicit KernelClock(std::shared_ptr<Backend> backend) : m_backend(std::move(backend)) {}
    void Sleep(uint32_t milliseconds) override { m_backend->Sys().SleepMs(milliseconds); }
    uint64_t NowMilliseconds() override { return m_backend->Sys().MonotonicMs(); }

private:
    std::shared_ptr<Backend> m_backend;
};

class StderrOutput : public DebugOutput {
public:
    void Write(std::string_view text) override {
        std::lock_guard lock(m_mutex);
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }

private:
    std::mutex m_mutex;
};

// A login or logout changes what the key's disk unit shows: the kernel has to read the unit
// again (capacity, cached blocks, partition table) before anyone sees the other area. Desktops
// then notice the change through udev on their own, so there is no window to refresh.
class RereadingShell : public Shell {
public:
    explicit RereadingShell(LinuxSystem& system) : m_system(system) {}
    void NotifyMediaChanged(char letter) override { m_system.RereadKey(letter); }
    void RefreshExplorer() override {}

private:
    LinuxSystem& m_system;
};

// Holds a key's units open exclusively through the disk service: while a descriptor is open
// nothing can mount the unit or its partitions, so an automounter's attempt fails. The key is
// its USB device, so units it shows later (a layout change makes new ones) are found too.
class ExclusiveHold : public SessionDisks::Hold {
public:
    ExclusiveHold(std::shared_ptr<Backend> backend, std::string usbDevicePath)
        : m_backend(std::move(backend)), m_usbDevicePath(std::move(usbDevicePath)) {}
    ~ExclusiveHold() override {
        for (const auto& [node, fd] : m_held) {
            m_backend->SetHeld(node, false);
        }
    }
    ExclusiveHold(const ExclusiveHold&) = delete;
    ExclusiveHold& operator=(const ExclusiveHold&) = delete;

    void Refresh() override {
        DiskService* disks = m_backend->Disks();
        if (disks == nullptr) {
            return;
        }
        for (const auto& unit : ScanUsbUnits(m_backend->Sys())) {
            const std::string node = unit.BlockNode();
            // A node tried once is not asked again: a refusal by polkit stays a refusal, and
            // asking every slice of a pause would ask the user as often.
            if (unit.usbDevicePath != m_usbDevicePath || !m_tried.insert(node).second) {
                continue;
            }
            std::string error;
            FileDescriptor fd = disks->OpenExclusive(node, error);
            if (!fd.Valid()) {
                // Best effort: the volume lock and the checks before each write still refuse a
                // key the desktop mounts. No notice, which would read as a failed re-read.
                if (m_backend->DebugSwitch().value_or(0) != 0) {
                    std::fprintf(stderr, "could not keep the desktop from mounting %s (%s)\n",
                                 node.c_str(), error.c_str());
                }
                continue;
            }
            m_backend->SetHeld(node, true);
            m_held.emplace(node, std::move(fd));
        }
    }

    bool HoldsAny() const { return !m_held.empty(); }

private:
    std::shared_ptr<Backend> m_backend;
    std::string m_usbDevicePath;
    std::set<std::string> m_tried;
    std::map<std::string, FileDescriptor> m_held;
};

// Unmounting and holding through the disk service, for a user without root.
class ServiceSessionDisks : public SessionDisks {
public:
    explicit ServiceSessionDisks(std::shared_ptr<Backend> backend)
        : m_backend(std::move(backend)) {}

    std::vector<std::string> MountedVolumes(char letter) override {
        std::vector<std::string> volumes;
        if (const auto unit = m_backend->UnitOf(letter)) {
            for (const auto& mount : m_backend->MountsOfUnits(m_backend->KeyUnits(*unit))) {
                volumes.push_back(mount.source + " at " + mount.mountPoint);
            }
        }
        return volumes;
    }

    bool UnmountKey(char letter) override {
        DiskService* disks = m_backend->Disks();
        const auto unit = m_backend->UnitOf(letter);
        if (disks == nullptr || !unit) {
            return false;
        }
        bool allDone = true;
        for (const auto& mount : m_backend->MountsOfUnits(m_backend->KeyUnits(*unit))) {
            std::string error;
            if (!disks->Unmount(mount.source, error)) {
                m_backend->Notice("could not unmount " + mount.source + " from " +
                                  mount.mountPoint + " (" + error + ")");
                allDone = false;
            }
        }
        if (allDone) {
            m_backend->TakeNotice();  // the refusal that led here is settled
        }
        return allDone;
    }

    std::unique_ptr<Hold> HoldAutomount(char letter) override {
        const auto unit = m_backend->UnitOf(letter);
        if (!unit || unit->usbDevicePath.empty()) {
            return nullptr;
        }
        auto hold = std::make_unique<ExclusiveHold>(m_backend, unit->usbDevicePath);
        hold->Refresh();
        return hold->HoldsAny() ? std::move(hold) : nullptr;
    }

private:
    std::shared_ptr<Backend> m_backend;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Backend

Backend::Backend(std::shared_ptr<Syscalls> syscalls, std::unique_ptr<DiskService> disks)
    : m_syscalls(std::move(syscalls)), m_disks(std::move(disks)) {}

DiskService* Backend::Disks() {
    // Root reaches the kernel directly; the service is for a user without root.
    return m_syscalls->EffectiveUid() == 0 ? nullptr : m_disks.get();
}

void Backend::SetHeld(const std::string& node, bool held) {
    std::lock_guard lock(m_mutex);
    if (held) {
        m_held.insert(node);
    } else {
        m_held.erase(node);
    }
}

bool Backend::IsHeld(const std::string& node) {
    std::lock_guard lock(m_mutex);
    return m_held.count(node) != 0;
}

std::map<char, UsbUnit> Backend::Units() {
    auto units = ScanUsbUnits(*m_syscalls);
    std::map<char, size_t> letters;
    {
        std::lock_guard lock(m_mutex);
        letters = m_letters.Assign(units);
    }
    std::map<char, UsbUnit> result;
    for (const auto& [letter, index] : letters) {
        result.emplace(letter, units[index]);
    }
    return result;
}

std::optional<UsbUnit> Backend::UnitOf(char letter) {
    // A letter this thread lent to a unit by its identity (a unit beyond the letters).
    if (const auto aliased = AliasedUnit(letter)) {
        for (auto& unit : ScanUsbUnits(*m_syscalls)) {
            if (unit.Identity() == *aliased) {
                return std::move(unit);
            }
        }
        return std::nullopt;
    }
    if (letter < kFirstLetter || letter > kLastLetter) {
        return std::nullopt;
    }
    auto units = Units();
    auto found = units.find(letter);
    if (found == units.end()) {
        return std::nullopt;
    }
    return found->second;
}

Published Backend::Publish() {
    const auto lent = LentUnits();
    const uint64_t now = m_syscalls->MonotonicMs();
    {
        std::lock_guard lock(m_mutex);
        if (m_published && m_publishedLent == lent && now - m_publishedAt < kPublishedFreshMs) {
            return *m_published;
        }
    }
    const auto units = ScanUsbUnits(*m_syscalls);
    std::vector<char> letters(units.size(), 0);
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [letter, index] : m_letters.Assign(units)) {
            letters[index] = letter;
        }
    }
    for (size_t i = 0; i < lent.size(); ++i) {
        for (size_t u = 0; u < units.size(); ++u) {
            if (units[u].Identity() == lent[i]) {
                letters[u] = static_cast<char>(UnitAliases::kFirstLetter + i);
            }
        }
    }
    Published published = linux_backend::Publish(*m_syscalls, units, letters);
    std::lock_guard lock(m_mutex);
    m_published = published;
    m_publishedLent = lent;
    m_publishedAt = now;
    return published;
}

std::vector<UsbUnit> Backend::KeyUnits(const UsbUnit& unit) {
    std::vector<UsbUnit> siblings;
    for (auto& other : ScanUsbUnits(*m_syscalls)) {
        if (other.usbDevicePath == unit.usbDevicePath) {
            siblings.push_back(std::move(other));
        }
    }
    if (siblings.empty()) {
        siblings.push_back(unit);
    }
    return siblings;
}

std::vector<MountEntry> Backend::MountsOfUnits(const std::vector<UsbUnit>& units,
                                               bool everyNamespace) {
    std::vector<DeviceNumbers> devices;
    for (const auto& sibling : units) {
        devices.push_back(sibling.device);
        auto partitions = PartitionNumbers(*m_syscalls, sibling.name);
        devices.insert(devices.end(), partitions.begin(), partitions.end());
    }
    return everyNamespace ? MountsOfAnyNamespace(*m_syscalls, devices)
                          : MountsOf(*m_syscalls, devices);
}

std::optional<std::string> Backend::InUseText(const UsbUnit& unit,
                                              const std::vector<UsbUnit>& units,
                                              bool everyNamespace) {
    const std::string key = " of the key at " + unit.BlockNode();
    auto mounts = MountsOfUnits(units, everyNamespace);
    if (!mounts.empty()) {
        const auto& first = mounts.front();
        return first.source + key + " is mounted at " + first.mountPoint + ": unmount it first";
    }
    const auto swaps = SwapFiles(*m_syscalls);
    for (const auto& sibling : units) {
        std::vector<std::string> names{sibling.name};
        auto partitions = PartitionNames(*m_syscalls, sibling.name);
        names.insert(names.end(), partitions.begin(), partitions.end());
        for (const auto& name : names) {
            const std::string node = "/dev/" + name;
            if (auto holders = HolderNames(*m_syscalls, name); !holders.empty()) {
                return node + key + " is held by /dev/" + holders.front() +
                       " (device-mapper or md): remove that device first";
            }
            if (std::find(swaps.begin(), swaps.end(), node) != swaps.end()) {
                return node + key + " is in use as swap: swapoff it first";
            }
        }
    }
    return std::nullopt;
}

void Backend::Notice(std::string text) {
    std::lock_guard lock(m_noticeMutex);
    m_notice = std::move(text);
}

std::optional<std::string> Backend::TakeNotice() {
    std::lock_guard lock(m_noticeMutex);
    return std::exchange(m_notice, std::nullopt);
}

std::optional<std::string> Backend::LastNotice() const {
    std::lock_guard lock(m_noticeMutex);
    return m_notice;
}

std::optional<uint32_t> Backend::DebugSwitch() {
    if (auto value = m_syscalls->GetEnv(kDebugEnvironment)) {
        return DebugSwitchValue(*value);
    }
    auto config = m_syscalls->ReadText(kConfigFile);
    if (!config) {
        return std::nullopt;
    }
    // Lines "Name=value"; blanks around both are ignored, "#" starts a comment line.
    std::optional<uint32_t> result;
    std::string_view rest = *config;
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = Trim(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        size_t equals = line.find('=');
        if (line.empty() || line.front() == '#' || equals == std::string_view::npos) {
            continue;
        }
        if (SameText(Trim(line.substr(0, equals)), kDebugValue)) {
            result = DebugSwitchValue(line.substr(equals + 1));
        }
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// LinuxVolume

LinuxVolume::LinuxVolume(std::shared_ptr<Backend> backend, UsbUnit unit, UniqueFd sg)
    : m_backend(std::move(backend)), m_unit(std::move(unit)), m_sg(std::move(sg)) {}

void LinuxVolume::Refuse(std::string text) {
    m_lastError = text;
    m_backend->Notice(std::move(text));
}

const std::vector<UsbUnit>& LinuxVolume::KeyUnits() {
    if (m_keyUnits.empty()) {
        m_keyUnits = m_backend->KeyUnits(m_unit);
    }
    return m_keyUnits;
}

std::optional<std::string> LinuxVolume::InUseText(bool everyNamespace) {
    return m_backend->InUseText(m_unit, KeyUnits(), everyNamespace);
}

PassThroughOutcome LinuxVolume::PassThrough(const PassThroughRequest& request) {
    if (request.direction == DataDirection::Out && !Locked()) {
        // Every command of a long write is checked: this process's own mounts and the holders
        // are cheap to read; the namespaces of all processes were looked at by the lock.
        if (auto mounted = InUseText(false)) {
            Refuse(*mounted);
            PassThroughOutcome refused;
            refused.osError = EBUSY;
            return refused;
        }
    }
    return SendSgIo(m_backend->Sys(), m_sg.Get(), request);
}

bool LinuxVolume::Flush() {
    return m_sg.Valid();
}

bool LinuxVolume::LockVolume() {
    if (Locked()) {
        return true;
    }
    if (auto inUse = InUseText(true)) {
        Refuse(*inUse);
        return false;
    }
    // O_EXCL on a block device: refused with EBUSY while anything else holds it exclusively
    // (a mount, another tool), and while we hold it nothing can mount it. O_NONBLOCK lets a
    // CD-ROM unit open whatever its medium state.
    std::vector<UniqueFd> held;
    for (const auto& unit : KeyUnits()) {
        if (m_backend->IsHeld(unit.BlockNode())) {
            continue;  // this process's automount hold keeps it already
        }
        int error = 0;
        UniqueFd fd =
            OpenFd(m_backend->Sys(), unit.BlockNode(), O_RDONLY | O_EXCL | O_NONBLOCK, &error);
        if (!fd.Valid()) {
            if (error == EACCES || error == EPERM) {
                // Only root and the disk group may open a disk's block node. Not a refusal: no
                // unit is mounted, held or swapped on as far as this user can see, so the work
                // goes on unheld, and writes are then checked one by one.
                m_lastError = "cannot hold " + unit.BlockNode() +
                              " exclusively: " + ErrorText(error) +
                              " (needs root or the disk group)";
                return true;  // what was held so far is released with `held`
            }
            Refuse(error == EBUSY ? unit.BlockNode() + " is in use by another program"
                                  : "cannot lock " + unit.BlockNode() + ": " + ErrorText(error));
            return false;  // what was held so far is released with `held`
        }
        held.push_back(std::move(fd));
    }
    m_exclusive = std::move(held);
    return true;
}

bool LinuxVolume::UnlockVolume() {
    if (!Locked()) {
        return false;
    }
    m_exclusive.clear();
    return true;
}

bool LinuxVolume::DismountVolume() {
    if (auto mounted = InUseText(!Locked())) {
        Refuse(*mounted);
        return false;
    }
    // What the unit shows may change under the kernel (a login opens another area): drop its
    // cached blocks. Needs CAP_SYS_ADMIN; without it a later re-read or re-plug does the same.
    for (const auto& fd : m_exclusive) {
        m_backend->Sys().Ioctl(fd.Get(), BLKFLSBUF, nullptr);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// LinuxSystem

LinuxSystem::LinuxSystem(std::shared_ptr<Syscalls> syscalls, std::unique_ptr<DiskService> disks)
    : m_backend(std::make_shared<Backend>(std::move(syscalls), std::move(disks))),
      m_volumes(std::make_unique<LinuxVolumes>(m_backend)),
      m_registry(std::make_unique<LinuxRegistry>(m_backend)),
      m_accounts(std::make_unique<LinuxAccounts>(m_backend)),
      m_clock(std::make_unique<KernelClock>(m_backend)),
      m_debug(std::make_unique<StderrOutput>()),
      m_shell(std::make_unique<RereadingShell>(*this)),
      m_sessionDisks(std::make_unique<ServiceSessionDisks>(m_backend)),
      m_interfaces(std::make_unique<LinuxDeviceInterfaces>(m_backend)) {}

LinuxSystem::~LinuxSystem() = default;

Volumes& LinuxSystem::GetVolumes() {
    return *m_volumes;
}
DeviceInterfaces& LinuxSystem::GetDeviceInterfaces() {
    return *m_interfaces;
}
Registry& LinuxSystem::GetRegistry() {
    return *m_registry;
}
Accounts& LinuxSystem::GetAccounts() {
    return *m_accounts;
}
Clock& LinuxSystem::GetClock() {
    return *m_clock;
}
DebugOutput& LinuxSystem::GetDebugOutput() {
    return *m_debug;
}
Shell& LinuxSystem::GetShell() {
    return *m_shell;
}
SessionDisks* LinuxSystem::GetSessionDisks() {
    return m_backend->Disks() != nullptr ? m_sessionDisks.get() : nullptr;
}

std::optional<std::string> LinuxSystem::TakeNotice() {
    return m_backend->TakeNotice();
}

bool LinuxSystem::RereadKey(char letter) {
    auto unit = m_backend->UnitOf(letter);
    if (!unit) {
        m_backend->Notice(std::string("no key at ") + letter + ": re-plug the key");
        return false;
    }
    Syscalls& sys = m_backend->Sys();
    bool allDone = true;
    const auto refused = [&](const UsbUnit& target, const std::string& step,
                             const std::string& why) {
        m_backend->Notice("could not " + step + " " + target.BlockNode() + " (" + why +
                          "): re-plug the key");
        allDone = false;
    };
    auto fail = [&](const UsbUnit& target, const std::string& step, int error) {
        refused(target, step, ErrorText(error));
    };
    if (DiskService* disks = m_backend->Disks()) {
        // Without root: udisks2 rescans each unit (and re-reads a disk's partition table).
        for (const auto& target : m_backend->KeyUnits(*unit)) {
            if (std::string error; !disks->Rescan(target.BlockNode(), error)) {
                refused(target, "rescan", error);
            }
        }
        return allDone;
    }
    for (const auto& target : m_backend->KeyUnits(*unit)) {
        int error = 0;
        UniqueFd fd = OpenFd(sys, target.BlockNode(), O_RDONLY | O_NONBLOCK, &error);
        if (!fd.Valid()) {
            fail(target, "open", error);
            continue;
        }
        if (auto flushed = sys.Ioctl(fd.Get(), BLKFLSBUF, nullptr); !flushed.Ok()) {
            fail(target, "flush the cache of", flushed.error);
        }
        // A new capacity and medium state after a layout change or a login.
        auto rescan = sys.WriteText("sys/class/block/" + target.name + "/device/rescan", "1");
        if (!rescan.Ok()) {
            fail(target, "rescan", rescan.error);
        }
        if (target.kind == UnitKind::Disk) {
            if (auto reread = sys.Ioctl(fd.Get(), BLKRRPART, nullptr); !reread.Ok()) {
                fail(target, "re-read the partition table of", reread.error);
            }
        }
    }
    return allDone;
}

std::shared_ptr<LinuxSystem> CreateLinuxSystem() {
    auto syscalls = std::make_shared<RealSyscalls>();
    auto disks = syscalls->EffectiveUid() != 0 ? ConnectUDisks2() : nullptr;
    return std::make_shared<LinuxSystem>(std::move(syscalls), std::move(disks));
}

}  // namespace quorvan::platform::linux_backend
