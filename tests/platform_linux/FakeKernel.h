// SPDX-License-Identifier: GPL-3.0-or-later
// A fake kernel for the Linux backend's tests: a sysfs/proc/etc tree in a temporary directory
// (built to the kernel's real layout, symlinks included) and scripted device opens and ioctls.
#pragma once

#include <scsi/sg.h>
#include <sys/types.h>

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/linux/Syscalls.h"

namespace quorvan::platform::linux_backend::testing {

namespace fs = std::filesystem;

// One SCSI unit below a USB mass-storage interface.
struct FakeUsbUnit {
    std::string port = "1-2";  // USB device directory name
    uint32_t host = 6;
    uint32_t lun = 0;
    std::string name = "sdb";  // sdX or srN
    std::string sg = "sg2";    // empty: no sg node
    std::string dev = "8:16";
    bool removable = true;
    std::string interfaceClass = "08";
    std::string vendorId = "090c";
    std::string productId = "1000";
    std::string serial;
    // The INQUIRY texts the kernel keeps for the unit; empty: none.
    std::string scsiVendor;
    std::string scsiModel;
};

FakeUsbUnit MakeUnit(std::string port, uint32_t host, uint32_t lun, std::string name,
                     std::string sg, std::string dev);

class FakeTree {
public:
    FakeTree();
    ~FakeTree();
    const fs::path& Root() const { return m_root; }

    // The unit below its USB device, which is created on first use below its hub: root hub usbN
    // for "N-P", the hub "N-P" for "N-P.Q" (created as a hub of 4 ports when absent). Every USB
    // device gets its own device number on its bus.
    void AddUsbUnit(const FakeUsbUnit& unit);
    // A hub with that many ports: "usb1" (a root hub) or a port path such as "1-3".
    void AddHub(const std::string& name, uint32_t ports);
    // The sysfs directory of a USB device or hub, relative to the root.
    fs::path UsbDir(const std::string& name) const;
    // A fixed disk on a SATA port (never removable).
    void AddSataDisk(const std::string& name, const std::string& dev, const std::string& sg);
    void AddVirtualDisk(const std::string& name, const std::string& dev);
    void AddPartition(const std::string& disk, int number, const std::string& dev);
    // Unplug: the unit's entries in class/block (and its partitions) go away.
    void RemoveUnit(const std::string& name);
    void WriteFile(const fs::path& relative, const std::string& text);

private:
    fs::path AddScsiDevice(const fs::path& hostParent, uint32_t host, uint32_t lun,
                           const std::string& name, const std::string& sg, const std::string& dev,
                           bool removable);
    fs::path m_root;
    std::map<std::string, fs::path> m_blockDirs;   // name → devices/.../block/<name>
    std::map<std::string, uint32_t> m_nextDevnum;  // bus → next device number
};

struct SgIoCall {
    std::string path;  // the node the fd was opened on
    sg_io_hdr header{};
    std::vector<uint8_t> cdb;
    std::vector<uint8_t> dataOut;
};

struct UsbControlCall {
    std::string path;  // the node the fd was opened on
    std::array<uint8_t, 8> setup{};
    size_t length = 0;  // the room given for the answer
};

struct OpenCall {
    std::string path;
    int flags = 0;
};

class FakeKernel : public RealSyscalls {
public:
    explicit FakeKernel(const fs::path& root) : RealSyscalls(root) {}

    SysResult Open(const std::string& path, int flags) override;
    void Close(int fd) override;
    SysResult Ioctl(int fd, unsigned long request, void* argument) override;
    SysResult UsbControlIn(int fd, const std::array<uint8_t, 8>& setup, std::span<uint8_t> data,
                           uint32_t timeoutMs) override;
    SysResult WriteText(const fs::path& relative, const std::string& text) override;
    std::optional<std::string> GetEnv(const std::string& name) override;
    uid_t EffectiveUid() override { return euid; }
    std::optional<std::string> UserName(uid_t uid) override;
    std::optional<uid_t> UserId(const std::string& name) override;
    // Virtual time: a pause only counts.
    void SleepMs(uint32_t milliseconds) override { virtualMs += milliseconds; }
    uint64_t MonotonicMs() override { return virtualMs; }

    // Scripts.
    std::map<std::string, int> openErrors;      // path → errno of its open
    std::map<std::string, fs::path> realFiles;  // path → file really opened instead
    std::map<unsigned long, int> ioctlErrors;   // request → errno (all nodes)
    std::map<std::string, int> writeErrors;     // relative path → errno
    int sgErrno = 0;                            // errno of SG_IO
    std::function<void(sg_io_hdr&)> sgAnswer;   // fills status fields; default: all good
    // Answers a control transfer on a USB node (the bytes received, or -1 and errno); default:
    // the device stalls it.
    std::function<SysResult(const std::string& node, const std::array<uint8_t, 8>& setup,
                            std::span<uint8_t> data)>
        usbAnswer;
    std::map<std::string, std::string> environment;
    uid_t euid = 1000;
    uint64_t virtualMs = 0;
    std::map<uid_t, std::string> users{{0, "root"}, {1000, "alice"}, {1001, "bob"}};

    // Records.
    std::vector<OpenCall> opens;
    std::vector<std::string> closes;  // paths of closed fds
    std::vector<SgIoCall> sgCalls;
    std::vector<UsbControlCall> usbCalls;
    std::vector<std::pair<std::string, unsigned long>> ioctls;  // path, request (not SG_IO)
    std::vector<std::pair<std::string, std::string>> writes;    // relative path, text
    std::vector<std::string> events;  // every open/ioctl/write/close in order, as text

    std::set<std::string> OpenPaths() const;

private:
    std::map<int, std::string> m_fds;
    std::set<int> m_realFds;
    int m_nextFd = 100;
};

}  // namespace quorvan::platform::linux_backend::testing

namespace quorvan::platform::linux_backend::testing {

// The machine most tests use:
//   key A on port 1-2: CD-ROM unit sr0 (LUN 0, sg1) and disk sdb (LUN 1, sg2) with sdb1;
//   key B on port 1-10: disk sdc (sg3);
//   a SATA disk sda (sg0) with sda1 and sda2, a USB hard disk sdd on port 1-3 (not removable),
//   a removable unit sde behind a vendor-specific interface on port 1-4, and loop0.
// Letters: D = sr0, E = sdb, F = sdc.
void BuildStandardTree(FakeTree& tree);

}  // namespace quorvan::platform::linux_backend::testing
