// SPDX-License-Identifier: GPL-3.0-or-later
// The platform layer for real keys on Linux.
//
// Drive letters D to W stand for the removable USB units in sysfs (Sysfs.h); a volume is the
// unit's SCSI generic node, through which command blocks go as SG_IO requests (SgIo.h). Locking
// is an exclusive open of the unit's block node after a check that no unit of the key is mounted;
// a mounted key is never written to or dismounted by force. The debug switch comes from the
// environment (QUORVAN_DEBUG) or /etc/quorvan.conf; the account is the effective user, an
// administrator when it may open the keys' sg nodes read-write. For a user without that right the
// keys are published as device interfaces, device keys and a drive-letter table (Published.h),
// and a hub's descriptor request goes as a control transfer to the key's USB device node
// (/dev/bus/usb/BBB/DDD, opened read-write), which is all such a user needs for login, logout and
// the hint. ASPI has no Linux counterpart. Without root, where udisks2 answers (UDisks2.h), a key
// is re-read through it, its volumes can be unmounted through it and it is held against
// automounting during a repartition; polkit decides each request.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/System.h"
#include "platform/linux/Mounts.h"
#include "platform/linux/Published.h"
#include "platform/linux/Syscalls.h"
#include "platform/linux/Sysfs.h"
#include "platform/linux/UDisks2.h"

namespace quorvan::platform::linux_backend {

// State shared by the facilities of one LinuxSystem and the volumes it hands out (which may
// outlive a call but not the system). Thread-safe.
class Backend {
public:
    Backend(std::shared_ptr<Syscalls> syscalls, std::unique_ptr<DiskService> disks);

    Syscalls& Sys() { return *m_syscalls; }
    // The session's disk service, used only without root; nullptr when there is none.
    DiskService* Disks();
    // Block nodes this process holds exclusively through the disk service (an automount hold):
    // a volume lock counts them as held instead of opening them a second time.
    void SetHeld(const std::string& node, bool held);
    bool IsHeld(const std::string& node);

    // Present units by letter, after a fresh sysfs walk; letters stay with their units for the
    // life of the backend.
    std::map<char, UsbUnit> Units();
    std::optional<UsbUnit> UnitOf(char letter);
    // What the keys present now publish, with the letters of Units() and those lent on this
    // thread (UnitAliases). A port scan asks for it hundreds of times, so one picture serves for
    // kPublishedFreshMs: the scan's settling pause is as long, so every scan starts afresh.
    Published Publish();
    static constexpr uint64_t kPublishedFreshMs = 30;
    // Every present unit of the USB device the unit belongs to (the unit itself when it is gone).
    std::vector<UsbUnit> KeyUnits(const UsbUnit& unit);
    // Mounts of any of the units or of their partitions: in this process's mount namespace, or
    // in every namespace it can see.
    std::vector<MountEntry> MountsOfUnits(const std::vector<UsbUnit>& units,
                                          bool everyNamespace = false);
    // Why the units cannot be changed under their users, or nullopt when nothing uses them: a
    // mount of a unit or partition (named with its mount point), a holder in sysfs (a
    // device-mapper or md device built on it) or an active swap area on it. `unit` is the one
    // the text names as the key's.
    std::optional<std::string> InUseText(const UsbUnit& unit, const std::vector<UsbUnit>& units,
                                         bool everyNamespace);

    // The last refusal or access problem, for a front end to show ("/dev/sdb1 is mounted at ...").
    void Notice(std::string text);
    std::optional<std::string> TakeNotice();
    std::optional<std::string> LastNotice() const;

    // The debug switch: QUORVAN_DEBUG when set, else "ShowDebugMsg=" in etc/quorvan.conf.
    std::optional<uint32_t> DebugSwitch();

private:
    std::shared_ptr<Syscalls> m_syscalls;
    std::unique_ptr<DiskService> m_disks;
    std::mutex m_mutex;
    std::set<std::string> m_held;
    LetterTable m_letters;
    std::optional<Published> m_published;
    std::vector<std::string> m_publishedLent;
    uint64_t m_publishedAt = 0;
    mutable std::mutex m_noticeMutex;
    std::optional<std::string> m_notice;
};

// An open sg node of one unit.
class LinuxVolume : public Volume {
public:
    LinuxVolume(std::shared_ptr<Backend> backend, UsbUnit unit, UniqueFd sg);

    // Data-out commands are refused with EBUSY while a unit of the key is mounted or held
    // (unless this volume holds the exclusive open, which keeps anything from mounting it).
    PassThroughOutcome PassThrough(const PassThroughRequest& request) override;
    // Commands go straight to the device through sg; nothing is buffered on our side.
    bool Flush() override;
    // Refused while a unit of the key is mounted in any namespace, held by another block device
    // or used as swap; otherwise holds an exclusive open of the block node of every unit of the
    // key (a layout change or login makes the kernel look at all of them) until UnlockVolume or
    // destruction. EBUSY from such an open means another program uses the unit: a refusal.
    // Without the rights to open the block nodes (no root, not in the disk group) nothing can be
    // held: the lock is then granted on the strength of the checks above, and data-out commands
    // are checked again one by one.
    bool LockVolume() override;
    bool UnlockVolume() override;
    // Never forces: refused while mounted or held; otherwise drops the kernel's cached blocks of
    // the unit where the rights allow and succeeds.
    bool DismountVolume() override;

    const UsbUnit& Unit() const { return m_unit; }
    bool Locked() const { return !m_exclusive.empty(); }
    // Text of the last refusal of this volume; empty when none.
    const std::string& LastError() const { return m_lastError; }

private:
    // The units of this volume's key, found at first need.
    const std::vector<UsbUnit>& KeyUnits();
    // A text naming the mount point or holder when a unit of the key is in use.
    std::optional<std::string> InUseText(bool everyNamespace);
    void Refuse(std::string text);

    std::shared_ptr<Backend> m_backend;
    UsbUnit m_unit;
    UniqueFd m_sg;
    std::vector<UniqueFd> m_exclusive;  // one per unit of the key while locked
    std::vector<UsbUnit> m_keyUnits;
    std::string m_lastError;
};

class LinuxSystem : public System {
public:
    // `disks`: the session's disk service (udisks2), used when the effective user is not root.
    explicit LinuxSystem(std::shared_ptr<Syscalls> syscalls = std::make_shared<RealSyscalls>(),
                         std::unique_ptr<DiskService> disks = nullptr);
    ~LinuxSystem() override;

    Volumes& GetVolumes() override;
    // 6.1: an NT-family system on which the library takes the volume lock around every
    // operation, which here is the exclusive open that keeps the desktop from mounting a key
    // between two commands of a repartition.
    OsVersion GetOsVersion() override { return {6, 1}; }
    Registry& GetRegistry() override;
    Accounts& GetAccounts() override;
    Clock& GetClock() override;
    DebugOutput& GetDebugOutput() override;
    Shell& GetShell() override;
    // Present without root where udisks2 answers.
    SessionDisks* GetSessionDisks() override;
    DeviceInterfaces& GetDeviceInterfaces() override;
    // Linux is never Windows 4.x: no ASPI module, no VWIN32 device.
    Win4x& GetWin4x() override { return m_noWin4x; }

    // After a repartition, an image load, a login or logout (the shell's media-change notice):
    // asks the kernel to re-read every unit of the key behind the letter (drop cached blocks,
    // rescan the SCSI device, re-read the partition table); without root, where udisks2 answers,
    // asks udisks2 to rescan each unit instead. false when a step was refused (no rights, a
    // mounted partition, the key gone); the user then has to re-plug the key. The reason is left
    // in TakeNotice().
    bool RereadKey(char letter);

    // The last refusal or access problem of any volume or of RereadKey, taken once.
    std::optional<std::string> TakeNotice();

    Backend& GetBackend() { return *m_backend; }

private:
    std::shared_ptr<Backend> m_backend;
    std::unique_ptr<Volumes> m_volumes;
    std::unique_ptr<Registry> m_registry;
    std::unique_ptr<Accounts> m_accounts;
    std::unique_ptr<Clock> m_clock;
    std::unique_ptr<DebugOutput> m_debug;
    std::unique_ptr<Shell> m_shell;
    std::unique_ptr<SessionDisks> m_sessionDisks;
    std::unique_ptr<DeviceInterfaces> m_interfaces;
    NoWin4x m_noWin4x;
};

// The system object for real keys, as main() of a front end installs it: with udisks2 on the
// system bus when not run as root and the service answers.
std::shared_ptr<LinuxSystem> CreateLinuxSystem();

}  // namespace quorvan::platform::linux_backend
