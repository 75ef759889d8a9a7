// SPDX-License-Identifier: GPL-3.0-or-later
// The connection record and the library-wide state of the device library.
//
// A DiskInfo lives in the frame of one operation: opened, locked, used, unlocked and closed
// within one call. The library-wide values are the ones every operation shares; tests reset
// them with ResetLibraryState().
//
// Keys worked on by several threads at once: every value that depends on the key (the
// identified controller model, the key's lock) has a per-connection or per-key form, and the
// commands of a bracket read that form only, so brackets on different keys never see each
// other's values. The library-wide values are still written as before for whoever reads them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/System.h"

namespace quorvan::device {

// The ASPI module (wnaspi32.dll) of a Windows 4.x connection, shared by the device-table entries
// that name it and the connections opened from them: it stays loaded while one of them holds it.
// Empty on the NT family.
using ModuleHandle = std::shared_ptr<platform::AspiModule>;

struct DiskInfo {
    uint8_t cAdapterId = 0;
    uint8_t cTargetId = 0;
    ModuleHandle hAspiLib;
    // The VWIN32 device through which the Windows 4.x volume lock is held; empty when none.
    std::unique_ptr<platform::Vwin32Device> hVWin32;
    // The channel every command of the connection travels through, set by LockSMIDisk: on NT the
    // volume handle of "\\.\X:", on Windows 4.x the ASPI adapter, target and LUN of the key's
    // unit. Empty (the invalid handle) otherwise.
    std::unique_ptr<platform::Volume> hDisk;
    uint32_t nLun = 0;
    char cLetter = 0;
    uint8_t bIs3252DG = 0;
    int32_t nDescOffset = 0;
    // The controller model this connection's own identification found (or, before it, the
    // library-wide ChipType as the open saw it). Every command of the bracket chooses its bytes
    // by this value, not by the library-wide one that another thread may have rewritten since.
    int nChipType = 0;
};

inline constexpr size_t kDeviceTableSize = 20;
inline constexpr size_t kFilterLength = 31;  // characters, plus terminator

// Controller generations as ChipType ranges.
inline bool IsFirstGeneration(int chipType) {
    return chipType < 9 || chipType > 28;
}
inline bool IsGroup9To15(int chipType) {
    return chipType >= 9 && chipType <= 15;
}
inline bool IsGroup16To28(int chipType) {
    return chipType >= 16 && chipType <= 28;
}

struct DeviceTableEntry {
    uint8_t cAdapterId = 0;
    uint8_t cTargetId = 0;
    ModuleHandle hAspiLib;
    uint32_t nLun = 0;
    char cLetter = 0;
};

// The library lock, one per key: GetPartitionInfo and SetDiskCurrentMode on the same key never
// run at once, while those on different keys do. A key is named by the physical device its unit
// belongs to (the same for every letter of the key), or by the letter where the system cannot
// tell. Each key's lock is recursive, as a critical section is: a query dispatched from the
// repartitioning's queue drain runs on the same thread. A lock once made lives as long as the
// library state (a few bytes per key ever seen).
class KeyLocks {
public:
    // The lock of the key behind `letter`.
    std::recursive_mutex& For(char letter);

private:
    std::mutex m_mutex;
    std::map<std::string, std::unique_ptr<std::recursive_mutex>> m_locks;
};

struct LibraryState {
    std::atomic<bool> bWin4x{false};
    std::array<DeviceTableEntry, kDeviceTableSize> DeviceTable{};
    std::array<char, kFilterLength + 1> szManufacturerFilter{};
    std::array<char, kFilterLength + 1> szProductFilter{};
    // Controller model of the latest identification, of whichever key it was. Shared and
    // unguarded by design; atomic so that sharing it is not a data race. The commands of a
    // bracket use their connection's copy (DiskInfo::nChipType).
    std::atomic<int> ChipType{0};
    // Serialises GetPartitionInfo and SetDiskCurrentMode on one key: see KeyLocks.
    KeyLocks LibraryLock;
    // Drive letter of the key that SetDiskCurrentMode is repartitioning, 0 when none. Set for
    // the whole call: the front ends ask it (partition::IsRepartitionRunning) while the call
    // drains their message queue, and start no other operation until it is 0 again. With calls
    // on several threads it names the latest that still runs: repartitionsRunning holds the
    // letter of every running call, in the order they began, under repartitionMutex.
    std::atomic<char> repartitionLetter{0};
    std::mutex repartitionMutex;
    std::vector<char> repartitionsRunning;
    // The hub port of the latest port scan (SMIPortScan): the hub's device path, empty when the
    // scan found no port for its letter, and the 1-based port number, which keeps its value
    // when a scan finds nothing. Unguarded by design: a scan and the hub requests that follow it
    // run within one call on the user-interface thread.
    std::array<char, 256> deviceName{};
    int32_t nPortIndex = 0;
    // The debug switch, read once per process (nullopt: not read yet).
    std::optional<bool> debugSwitch;
    std::mutex debugSwitchMutex;
};

LibraryState& Library();
// Back to the process-start values (tests).
void ResetLibraryState();

}  // namespace quorvan::device
