// SPDX-License-Identifier: GPL-3.0-or-later
#include "FakeKernel.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace quorvan::platform::linux_backend::testing {

FakeUsbUnit MakeUnit(std::string port, uint32_t host, uint32_t lun, std::string name,
                     std::string sg, std::string dev) {
    FakeUsbUnit unit;
    unit.port = std::move(port);
    unit.host = host;
    unit.lun = lun;
    unit.name = std::move(name);
    unit.sg = std::move(sg);
    unit.dev = std::move(dev);
    return unit;
}

// Makes a fresh temporary root for each tree. mkdtemp overwrites the XXXXXX of the pattern in
// place, which is why it gets pattern.data() and the changed string becomes m_root. Throws when
// the directory cannot be made.
FakeTree::FakeTree() {
    std::string pattern = (fs::temp_directory_path() / "quorvan-sysfs-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_root = pattern;
    // class/block is made up front because every added disk, virtual disk and partition links into
    // it.
    fs::create_directories(m_root / "sys/class/block");
    fs::create_directories(m_root / "proc/self");
    // Only the root and proc mounts are listed, so nothing of the fake units starts out mounted;
    // tests rewrite this file to mount something.
    WriteFile("proc/self/mountinfo",
              "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
              "23 22 0:21 / /proc rw,nosuid shared:2 - proc proc rw\n");
}

// The error_code overload of remove_all keeps the destructor from throwing.
FakeTree::~FakeTree() {
    std::error_code error;
    fs::remove_all(m_root, error);
}

// The path is relative to the root. Missing parent directories are made first, and the file is
// truncated, so a second write replaces the text instead of appending. An empty text still creates
// the file.
void FakeTree::WriteFile(const fs::path& relative, const std::string& text) {
    fs::create_directories((m_root / relative).parent_path());
    std::ofstream(m_root / relative, std::ios::binary | std::ios::trunc) << text;
}

// hostParent is an absolute path under the root, which is why the WriteFile calls below go through
// lexically_relative. For host 6 and LUN 1 the SCSI directory is host6/target6:0:0/6:0:0:1, with
// block/<name> beneath it.
fs::path FakeTree::AddScsiDevice(const fs::path& hostParent, uint32_t host, uint32_t lun,
                                 const std::string& name, const std::string& sg,
                                 const std::string& dev, bool removable) {
    std::string h = std::to_string(host);
    fs::path scsi =
        hostParent / ("host" + h) / ("target" + h + ":0:0") / (h + ":0:0:" + std::to_string(lun));
    fs::path block = scsi / "block" / name;
    fs::create_directories(block);
    auto relative = [&](const fs::path& p) { return p.lexically_relative(m_root); };
    WriteFile(relative(block / "dev"), dev + "\n");
    WriteFile(relative(block / "removable"), removable ? "1\n" : "0\n");
    // Every unit gets this same size.
    WriteFile(relative(block / "size"), "8388608\n");
    WriteFile(relative(scsi / "rescan"), "");
    // An empty sg leaves out scsi_generic, so the unit has no sg node to find.
    if (!sg.empty()) {
        fs::create_directories(scsi / "scsi_generic" / sg);
    }
    // The device link points from the block directory back to the SCSI device directory.
    fs::create_directory_symlink(scsi, block / "device");
    // An earlier class/block entry of the same name is removed first, ignoring errors, so the
    // symlink creation below does not fail on an existing entry.
    std::error_code error;
    fs::remove(m_root / "sys/class/block" / name, error);
    fs::create_directory_symlink(block, m_root / "sys/class/block" / name);
    // AddPartition looks the disk up here to place its partitions inside the disk's directory.
    m_blockDirs[name] = block;
    return block;
}

// Works by recursion on the last dot: "1-5.2" gives UsbDir("1-5")/"1-5.2", which is the controller
// directory, then usb1/1-5/1-5.2. A name starting with "usb" sits directly under the controller.
// The result is relative to the root.
fs::path FakeTree::UsbDir(const std::string& name) const {
    const fs::path controller = "sys/devices/pci0000:00/0000:00:14.0";
    if (name.starts_with("usb")) {
        return controller / name;
    }
    const std::string bus = name.substr(0, name.find('-'));
    const size_t dot = name.rfind('.');
    return (dot == std::string::npos ? controller / ("usb" + bus) : UsbDir(name.substr(0, dot))) /
           name;
}

// The bus comes after "usb" for a root hub ("usb1" gives "1") and before '-' otherwise. Root hubs
// and other hubs get different vendor and product ids.
void FakeTree::AddHub(const std::string& name, uint32_t ports) {
    const fs::path dir = UsbDir(name);
    const std::string bus =
        name.starts_with("usb") ? name.substr(3) : name.substr(0, name.find('-'));
    WriteFile(dir / "maxchild", std::to_string(ports) + "\n");
    WriteFile(dir / "bDeviceClass", "09\n");
    WriteFile(dir / "idVendor", name.starts_with("usb") ? "1d6b\n" : "05e3\n");
    WriteFile(dir / "idProduct", name.starts_with("usb") ? "0002\n" : "0608\n");
    WriteFile(dir / "busnum", bus + "\n");
    // A bus not yet in m_nextDevnum starts at 0, so its first device gets devnum 1, the next 2,
    // and so on.
    WriteFile(dir / "devnum", std::to_string(m_nextDevnum[bus]++ + 1) + "\n");
}

// A missing root hub is made with 15 ports. For a dotted port, a missing parent (the port up to
// its last dot) is made with 4 ports. Hub files are written only for that immediate parent; any
// deeper levels get bare directories.
void FakeTree::AddUsbUnit(const FakeUsbUnit& unit) {
    const std::string bus = unit.port.substr(0, unit.port.find('-'));
    if (!fs::exists(m_root / UsbDir("usb" + bus))) {
        AddHub("usb" + bus, 15);
    }
    if (const size_t dot = unit.port.rfind('.');
        dot != std::string::npos && !fs::exists(m_root / UsbDir(unit.port.substr(0, dot)))) {
        AddHub(unit.port.substr(0, dot), 4);
    }
    const fs::path usbDevice = m_root / UsbDir(unit.port);
    const fs::path interface = usbDevice / (unit.port + ":1.0");
    auto relative = [&](const fs::path& p) { return p.lexically_relative(m_root); };
    // devnum is written only once per USB device, so a second unit on the same port shares that
    // port's device number.
    if (!fs::exists(usbDevice / "devnum")) {
        WriteFile(relative(usbDevice / "devnum"), std::to_string(m_nextDevnum[bus]++ + 1) + "\n");
    }
    fs::create_directories(interface);
    WriteFile(relative(usbDevice / "idVendor"), unit.vendorId + "\n");
    WriteFile(relative(usbDevice / "idProduct"), unit.productId + "\n");
    WriteFile(relative(usbDevice / "busnum"), bus + "\n");
    if (!unit.serial.empty()) {
        WriteFile(relative(usbDevice / "serial"), unit.serial + "\n");
    }
    WriteFile(relative(interface / "bInterfaceClass"), unit.interfaceClass + "\n");
    const fs::path block =
        AddScsiDevice(interface, unit.host, unit.lun, unit.name, unit.sg, unit.dev, unit.removable);
    // vendor and model are written only when scsiVendor is set; a model given alone is not
    // written.
    if (!unit.scsiVendor.empty()) {
        WriteFile(relative(block / "device" / "vendor"), unit.scsiVendor + "\n");
        WriteFile(relative(block / "device" / "model"), unit.scsiModel + "\n");
    }
}

void FakeTree::AddSataDisk(const std::string& name, const std::string& dev, const std::string& sg) {
    AddScsiDevice(m_root / "sys/devices/pci0000:00/0000:00:17.0/ata1", 0, 0, name, sg, dev, false);
}

// A virtual disk has no device link, size or sg node, and AddPartition cannot find it because it
// is not stored in m_blockDirs.
void FakeTree::AddVirtualDisk(const std::string& name, const std::string& dev) {
    fs::path block = m_root / "sys/devices/virtual/block" / name;
    fs::create_directories(block);
    WriteFile(block.lexically_relative(m_root) / "dev", dev + "\n");
    WriteFile(block.lexically_relative(m_root) / "removable", "0\n");
    fs::create_directory_symlink(block, m_root / "sys/class/block" / name);
}

// The partition name is the disk name followed by the number ("sda" and 2 give "sda2"). at()
// throws when the disk was not added through AddScsiDevice.
void FakeTree::AddPartition(const std::string& disk, int number, const std::string& dev) {
    std::string name = disk + std::to_string(number);
    fs::path partition = m_blockDirs.at(disk) / name;
    fs::create_directories(partition);
    WriteFile(partition.lexically_relative(m_root) / "dev", dev + "\n");
    WriteFile(partition.lexically_relative(m_root) / "partition", std::to_string(number) + "\n");
    fs::create_directory_symlink(partition, m_root / "sys/class/block" / name);
}

// Removes every class/block entry whose name starts with the given name, so "sdb" also removes
// "sdb1". The devices tree itself stays in place.
void FakeTree::RemoveUnit(const std::string& name) {
    for (const auto& entry : fs::directory_iterator(m_root / "sys/class/block")) {
        std::string other = entry.path().filename().string();
        if (other.starts_with(name)) {
            fs::remove(entry.path());
        }
    }
}

// ---------------------------------------------------------------------------------------------

SysResult FakeKernel::Open(const std::string& path, int flags) {
    // Each call is recorded before any scripted error is checked, so failed opens also appear in
    // opens and events.
    opens.push_back({path, flags});
    events.push_back("open " + path);
    if (auto error = openErrors.find(path); error != openErrors.end()) {
        return {-1, error->second};
    }
    // A path mapped in realFiles opens the real file read-only, whatever flags were asked for. Its
    // descriptor is tracked in m_realFds so that Close really closes it.
    if (auto file = realFiles.find(path); file != realFiles.end()) {
        int fd = ::open(file->second.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return {-1, errno};
        }
        m_fds[fd] = path;
        m_realFds.insert(fd);
        return {fd, 0};
    }
    // Other opens get made-up descriptors counting up from 100, which are not reused.
    int fd = m_nextFd++;
    m_fds[fd] = path;
    return {fd, 0};
}

void FakeKernel::Close(int fd) {
    auto found = m_fds.find(fd);
    // A descriptor this fake did not hand out is recorded as "?".
    std::string path = found != m_fds.end() ? found->second : "?";
    closes.push_back(path);
    events.push_back("close " + path);
    if (m_realFds.erase(fd) > 0) {
        ::close(fd);
    }
    // Dropping the entry here is what empties OpenPaths once every descriptor is closed.
    if (found != m_fds.end()) {
        m_fds.erase(found);
    }
}

// For SG_IO, the header, CDB and outgoing data are copied into sgCalls before sgErrno or sgAnswer
// are applied, so a failed call is still recorded. When no sgAnswer is set, the header's status
// fields are left as the caller set them.
SysResult FakeKernel::Ioctl(int fd, unsigned long request, void* argument) {
    std::string path = m_fds.count(fd) ? m_fds[fd] : "?";
    if (request == SG_IO) {
        auto* header = static_cast<sg_io_hdr*>(argument);
        SgIoCall call;
        call.path = path;
        call.header = *header;
        call.cdb.assign(header->cmdp, header->cmdp + header->cmd_len);
        if (header->dxfer_direction == SG_DXFER_TO_DEV) {
            auto* data = static_cast<uint8_t*>(header->dxferp);
            call.dataOut.assign(data, data + header->dxfer_len);
        }
        sgCalls.push_back(std::move(call));
        events.push_back("SG_IO " + path);
        if (sgErrno != 0) {
            return {-1, sgErrno};
        }
        if (sgAnswer) {
            sgAnswer(*header);
        }
        return {0, 0};
    }
    // Other requests go to ioctls. Events name BLKFLSBUF and BLKRRPART; other requests are shown
    // by number. An ioctlErrors entry fails that request on every path.
    ioctls.emplace_back(path, request);
    std::string name = request == BLKFLSBUF   ? "BLKFLSBUF"
                       : request == BLKRRPART ? "BLKRRPART"
                                              : std::to_string(request);
    events.push_back(name + " " + path);
    if (auto error = ioctlErrors.find(request); error != ioctlErrors.end()) {
        return {-1, error->second};
    }
    return {0, 0};
}

SysResult FakeKernel::UsbControlIn(int fd, const std::array<uint8_t, 8>& setup,
                                   std::span<uint8_t> data, uint32_t /*timeoutMs*/) {
    const std::string path = m_fds.count(fd) ? m_fds[fd] : "?";
    // The timeout is not used. data.size() is recorded as the room offered for the answer.
    usbCalls.push_back({path, setup, data.size()});
    events.push_back("USB control " + path);
    // With no usbAnswer set, every transfer fails with EPIPE, as a stalled request would.
    if (!usbAnswer) {
        return {-1, EPIPE};
    }
    return usbAnswer(path, setup, data);
}

// No file is written. On success the result is the text's byte count, like a full write.
// writeErrors is matched on the relative path exactly as given.
SysResult FakeKernel::WriteText(const fs::path& relative, const std::string& text) {
    writes.emplace_back(relative.string(), text);
    events.push_back("write " + relative.string() + "=" + text);
    if (auto error = writeErrors.find(relative.string()); error != writeErrors.end()) {
        return {-1, error->second};
    }
    return {static_cast<int>(text.size()), 0};
}

// Only the environment map is read, never the process environment.
std::optional<std::string> FakeKernel::GetEnv(const std::string& name) {
    auto found = environment.find(name);
    if (found == environment.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::optional<std::string> FakeKernel::UserName(uid_t uid) {
    auto found = users.find(uid);
    if (found == users.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::optional<uid_t> FakeKernel::UserId(const std::string& name) {
    // users is searched in uid order, so if two uids share a name the lower one is returned.
    for (const auto& [uid, user] : users) {
        if (user == name) {
            return uid;
        }
    }
    return std::nullopt;
}

// Duplicate paths of several open descriptors collapse into one entry.
std::set<std::string> FakeKernel::OpenPaths() const {
    std::set<std::string> paths;
    for (const auto& [fd, path] : m_fds) {
        paths.insert(path);
    }
    return paths;
}

}  // namespace quorvan::platform::linux_backend::testing

namespace quorvan::platform::linux_backend::testing {

// The order of calls fixes device numbers on bus 1: usb1 gets 1, 1-10 gets 2, 1-2 gets 3, 1-3 gets
// 4 and 1-4 gets 5. sdb is added before sr0 on 1-2, so sr0 reuses the devnum already written. Each
// AddPartition must come after its disk is added, because it looks the disk up in m_blockDirs.
void BuildStandardTree(FakeTree& tree) {
    tree.AddSataDisk("sda", "8:0", "sg0");
    tree.AddPartition("sda", 1, "8:1");
    tree.AddPartition("sda", 2, "8:2");
    tree.AddUsbUnit(MakeUnit("1-10", 7, 0, "sdc", "sg3", "8:32"));
    auto keyADisk = MakeUnit("1-2", 6, 1, "sdb", "sg2", "8:16");
    keyADisk.serial = "AA01";
    tree.AddUsbUnit(keyADisk);
    tree.AddPartition("sdb", 1, "8:17");
    auto keyACdRom = MakeUnit("1-2", 6, 0, "sr0", "sg1", "11:0");
    keyACdRom.serial = "AA01";
    tree.AddUsbUnit(keyACdRom);
    auto usbHardDisk = MakeUnit("1-3", 8, 0, "sdd", "sg4", "8:48");
    usbHardDisk.removable = false;
    tree.AddUsbUnit(usbHardDisk);
    auto vendorSpecific = MakeUnit("1-4", 9, 0, "sde", "sg5", "8:64");
    vendorSpecific.interfaceClass = "ff";
    tree.AddUsbUnit(vendorSpecific);
    tree.AddVirtualDisk("loop0", "7:0");
}

}  // namespace quorvan::platform::linux_backend::testing
