// SPDX-License-Identifier: GPL-3.0-or-later
// The machine directory's lock. The file machine.lock is locked (flock) around every command
// and every control call (or a run of at most 64 of them that follow each other within 1 ms),
// and holds the machine's revision, which every save raises. A process that finds a revision
// other than the one it last saw or wrote reads the machine afresh before it acts, so it never
// works on stale blocks and never undoes another process's change.
#include <cerrno>
#include <cstring>

#include "platform/sim/SimCore.h"

namespace quorvan::sim::detail {

namespace fs = std::filesystem;

namespace {

// Revisions count up from 0 by two per save and never reach this: a larger value is damage.
constexpr uint64_t kMaxRevision = uint64_t{1} << 62;
// Sessions of this process that may follow each other without letting the directory's lock go,
// so that another process waiting for it is not kept out for long.
constexpr int kMaxLockHandoffs = 64;
// How long this process keeps the directory's lock after its last session when no thread waits:
// a command that follows sooner (as the commands of a transfer do) neither locks nor reads the
// revision; another process waits at most this long once this one goes idle.
constexpr std::chrono::microseconds kLockLeaseIdle{1000};

}  // namespace

void Core::BeginSession() {
    if (!Persistent() || !lockFile.Valid()) {
        return;
    }
    if (lockFileHeld && revision != kUnknownRevision) {
        return;  // handed over by this process's last session: nothing changed since
    }
    // Not held, or held after a save that failed: that change is dropped by reading afresh.
    if (!lockFileHeld) {
        platform::LockFile(lockFile.Get(), true);
        lockFileHeld = true;
        lockHandoffs = 0;
    }
    const std::optional<uint64_t> onDisk = ReadRevision();
    if (!onDisk) {
        loadError = DamagedLockText();
        revision = kUnknownRevision;
        return;
    }
    if (*onDisk != revision) {
        std::string error;
        if (ReadMachine(&error)) {
            revision = *onDisk;
            loadError.clear();
        } else {
            loadError = error;
            revision = kUnknownRevision;
        }
    }
}

void Core::EndSession() {
    if (!Persistent() || !lockFile.Valid()) {
        return;
    }
    Save();
    if (++lockHandoffs < kMaxLockHandoffs) {
        // The next session of this process takes the lock over while the lease lasts: a
        // waiting thread's at once, or this thread's next command.
        leaseEnds = std::chrono::steady_clock::now() + kLockLeaseIdle;
        if (!leaseKeeper.joinable()) {
            leaseKeeper = std::thread([this] { KeepLeases(); });
        } else if (keeperWaitsForLock) {
            // Later leases the keeper finds when the lease it waits out ends.
            leaseChanged.notify_one();
        }
        return;
    }
    ReleaseLockFile();
}

void Core::ReleaseLockFile() {
    platform::UnlockFile(lockFile.Get());
    lockFileHeld = false;
}

void Core::KeepLeases() {
    std::unique_lock lock(mutex);
    while (!keeperStops) {
        if (!lockFileHeld) {
            keeperWaitsForLock = true;
            leaseChanged.wait(lock, [this] { return lockFileHeld || keeperStops; });
            keeperWaitsForLock = false;
        } else if (std::chrono::steady_clock::now() >= leaseEnds) {
            ReleaseLockFile();
        } else {
            const auto ends = leaseEnds;
            leaseChanged.wait_until(lock, ends, [this] { return keeperStops; });
        }
    }
}

std::optional<uint64_t> Core::ReadRevision() const {
    const std::optional<platform::FileInfo> info = platform::InfoOf(lockFile.Get());
    if (!info) {
        return std::nullopt;
    }
    if (info->size == 0) {
        return 0;
    }
    uint64_t value = 0;
    if (info->size != sizeof value ||
        platform::ReadAt(lockFile.Get(),
                         std::span(reinterpret_cast<uint8_t*>(&value), sizeof value),
                         0) != sizeof value ||
        value > kMaxRevision) {
        return std::nullopt;
    }
    return value;
}

std::string Core::DamagedLockText() const {
    return (dir / "machine.lock").string() +
           ": damaged (it holds no revision of the machine); nothing was read or changed";
}

bool Core::WriteRevision(uint64_t value) {
    return platform::WriteAt(lockFile.Get(),
                             std::span(reinterpret_cast<const uint8_t*>(&value), sizeof value),
                             0) == sizeof value;
}

bool Core::OpenLockFile(std::string* error) {
    const fs::path file = dir / "machine.lock";
    lockFile = platform::OpenFile(file, platform::FileAccess::ReadWrite,
                                  platform::FileCreation::Create, kFileMode);
    if (!lockFile.Valid()) {
        if (error) {
            *error = file.string() + ": " + std::strerror(errno);
        }
        return false;
    }
    return true;
}

}  // namespace quorvan::sim::detail
