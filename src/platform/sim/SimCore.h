// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated machine's state shared by the machine and the handles it gives out: the keys in
// their slots, drive letters, fault rules, the trace, and the directory's lock while the machine
// is persistent. Every facility and every control call holds a Session while it looks at it.
//
// Where each part lives: SimCore.cpp (letters, plugging, commands and the trace), SimLock.cpp
// (the directory's lock, the revision and the lease), SimStore.cpp (machine.json and the block
// files), SimFaults.cpp (fault rules as machine.json and `sim fault` write them), SimNt.cpp (the
// NT facilities: volumes, registry, device interfaces and hubs), SimWin4x.cpp (the Windows 4.x
// facilities), SimHost.cpp (account, clock, debugger output, shell) and SimMachine.cpp (the
// control API).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Files.h"
#include "platform/System.h"
#include "platform/sim/SimKey.h"
#include "platform/sim/SimMachine.h"
#include "platform/sim/SimPublished.h"
#include "platform/sim/SimWin4x.h"

namespace quorvan::sim::detail {

inline constexpr char kFirstLetter = 'D';
inline constexpr char kLastLetter = 'W';
// The revision this process has not seen yet: the next lock reads the machine afresh.
inline constexpr uint64_t kUnknownRevision = ~uint64_t{0};
// A machine directory and its folders are this user's alone, and so are its files.
inline constexpr uint32_t kFileMode = 0600;

struct KeySlot {
    std::unique_ptr<Key> key;
    bool plugged = false;
    std::vector<char> letters;  // one per unit, 0 when no letter was free
    uint64_t generation = 0;    // changes at every plug and unplug: stale handles fail
    std::optional<std::string> fsOverride;
    uint32_t hub = 1;  // the USB hub and port the key is plugged into
    uint32_t port = 1;
    // The bytes of each block file as last read or written, so that only changed files are
    // written.
    std::map<std::string, std::vector<uint8_t>> saved;
    // The key's blocks may differ from `saved`: a save looks at its block files. A save looks
    // only at the keys that changed, so that its cost does not grow with the number of keys.
    bool changed = true;
};

struct FaultState {
    FaultRule rule;
    uint32_t matches = 0;  // stops at the rule's nth match
};

// A command's pass through the fault rules: a Stall rule that fired makes the caller wait
// outside the machine's locks and send the command again, which then skips the rules (they
// counted it once).
struct StallGate {
    uint32_t ms = 0;      // set when a Stall rule fired on the command
    bool passed = false;  // the wait is over: the command runs without looking at the rules
};

// Text comparison as the system's registry and device paths make it: without regard to case.
bool SameText(std::string_view a, std::string_view b);

struct Core {
    mutable std::mutex mutex;
    platform::OsVersion os;
    std::string user = "user";
    std::optional<int> privilege = platform::kUserPrivAdmin;
    std::optional<uint32_t> debugSwitch;
    // This process's echo of the diagnostics (EchoDebugOutput); never saved.
    std::function<void(std::string_view)> debugEcho;
    AspiModuleState aspi = AspiModuleState::Present;
    std::string debugText;
    uint64_t virtualMs = 0;
    std::vector<ShellEvent> shell;
    std::vector<KeySlot> keys;
    std::vector<FaultState> faults;
    std::mutex traceMutex;  // guards the trace, which a command's end records without `mutex`
    std::deque<TraceEntry> trace;                             // the newest kTraceLimit entries
    std::filesystem::path dir;                                // empty: in memory only
    std::map<std::pair<size_t, size_t>, uint64_t> lockOwner;  // by key and unit
    std::set<char> refusedOpen;  // letters whose storage interface cannot be opened
    uint64_t nextHandle = 1;
    std::string saveError;  // the latest failure to save, empty once a save went well
    std::string loadError;  // the machine's files could not be read: no key answers

    // Raised, under `mutex`, whenever a key may have been plugged, unplugged or read afresh: a
    // volume's flush answers without the mutex while it has not moved.
    std::atomic<uint64_t> plugEpoch{0};

    platform::FileDescriptor lockFile;     // machine.lock (persistent machines)
    uint64_t revision = kUnknownRevision;  // as this process last read or wrote it
    // The directory's lock passes from one session of this process to the next, at most
    // kMaxLockHandoffs times in a row: no other process can have changed the machine in between,
    // so the next session neither locks nor reads the revision. After a session the lock is kept
    // for kLockLeaseIdle (a lease), and leaseKeeper lets it go once that time passed without a
    // session. Under `mutex`.
    bool lockFileHeld = false;
    int lockHandoffs = 0;
    std::chrono::steady_clock::time_point leaseEnds;
    std::condition_variable leaseChanged;
    bool keeperWaitsForLock = false;  // the keeper sleeps until a lock is held, not a lease's end
    bool keeperStops = false;         // the machine goes away: the keeper ends
    bool dirty = false;               // a change not yet written through
    std::string savedMachineText;     // machine.json as this process last wrote it
    platform::FileDescriptor traceFile;  // QUORVAN_SIM_TRACE, appended one line per command
    // Started with the first lease, stopped and joined by ~Core before any member goes. A plain
    // flag under `mutex` stops it, not a std::stop_token: on Windows the C++ library's wait for a
    // stop registers a destructor at exit on first use, which deadlocks against the exit that
    // destroys the machine and waits for this thread.
    std::thread leaseKeeper;

    Core() = default;
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
    ~Core();

    // Every member below expects the mutex to be held.
    bool Persistent() const { return !dir.empty(); }
    bool Win4x() const { return os.major == 4; }
    std::filesystem::path KeyDir(size_t k) const { return dir / "keys" / std::to_string(k); }

    // ------------------------------------------------------ letters and plugging (SimCore.cpp)

    // The unit behind a drive letter, or behind a letter this thread lent to a unit by name.
    std::optional<std::pair<size_t, size_t>> UnitAt(char letter) const;

    // "sim:K/S": unit S of key slot K, when that key is plugged in and has the unit.
    std::optional<std::pair<size_t, size_t>> UnitNamed(std::string_view name) const;

    char FreeLetter() const;

    void Plug(size_t k);

    void Unplug(size_t k);

    // After the apply step: letters for the units that remain, new letters for new units.
    void ReassignLetters(size_t k);

    // ------------------------------------------------- the lock and the revision (SimLock.cpp)

    // Takes the directory's lock and, when another process saved since, reads the machine afresh.
    void BeginSession();

    // Writes what changed through and lets the lock go.
    void EndSession();

    void ReleaseLockFile();

    // leaseKeeper's body: lets the directory's lock go once a lease ran out without a session.
    void KeepLeases();

    // The revision machine.lock holds: 0 for a new, empty file. nullopt when it holds anything
    // else, which no save writes (a damaged file): the machine cannot tell whether what it
    // holds in memory is current, so it reads nothing and writes nothing.
    std::optional<uint64_t> ReadRevision() const;

    std::string DamagedLockText() const;

    bool WriteRevision(uint64_t value);

    bool OpenLockFile(std::string* error);

    // --------------------------------------------- machine.json and block files (SimStore.cpp)

    // Writes every change since the last save. false (and lastError) when a file could not be
    // written: the next session then reads the machine afresh, so the change is dropped, not
    // kept in this process only.
    bool Save();

    nlohmann::json KeyJson(size_t k) const;

    bool SaveMachineFile(std::string* error);

    // Writes the block files whose bytes changed since they were last read or written.
    bool SaveBlocks(size_t k, std::string* error);

    // Reads machine.json and every key's files into this core (replacing its machine state, not
    // the process's own: faults, trace, clock, volume locks). false and *error, with the core
    // unchanged, when a file is missing, unreadable or holds a value outside its range.
    bool ReadMachine(std::string* error);

    // One key of machine.json with its files. Throws BadValue for a value out of range.
    bool ReadKey(size_t k, const nlohmann::json& kj, const std::vector<KeySlot>& before,
                 KeySlot& slot, std::string* error);

    // ---------------------------------------------------- commands and the trace (SimCore.cpp)

    // The outcome of a command on a key that is no longer there.
    static platform::PassThroughOutcome Gone();

    // A whole command. When a Stall rule fires on it, gate->ms is set and nothing else happens:
    // the caller waits and sends it again.
    platform::PassThroughOutcome Command(size_t k, size_t slot, uint64_t generation, char letter,
                                         const platform::PassThroughRequest& request,
                                         StallGate& gate);

    // A command up to its data: every check and every change of the key's state; the data of a
    // transfer is left in *deferred when that is given (and no fault fired on the command).
    // When a Stall rule fires, gate.ms is set and the command is not run (nor traced).
    TraceEntry BeginCommand(size_t k, size_t slot, uint64_t generation, char letter,
                            const platform::PassThroughRequest& request, DeferredTransfer* deferred,
                            StallGate& gate);

    // A command's end, once its data moved: the trace.
    void EndCommand(size_t k, size_t slot, const TraceEntry& t);

    // Counts a match on every rule that `matches` accepts (a count stops at the rule's nth
    // match, so that a rule that fired no longer changes the machine); the first rule that fires
    // on this match, or nullptr.
    template <typename Matches>
    const FaultRule* FireFaults(const Matches& matches) {
        const FaultRule* fired = nullptr;
        for (FaultState& f : faults) {
            if (!matches(f.rule)) {
                continue;
            }
            const uint32_t nth = std::max<uint32_t>(f.rule.nth, 1);
            bool fires = f.rule.every || f.rule.nth == 0;
            if (f.matches < nth) {
                ++f.matches;
                dirty = true;
                fires = f.matches == nth;
            }
            if (fires && fired == nullptr) {
                fired = &f.rule;
            }
        }
        return fired;
    }

    platform::PassThroughOutcome Run(size_t k, size_t slot, uint64_t generation, char letter,
                                     const platform::PassThroughRequest& request,
                                     DeferredTransfer* deferred, StallGate& gate);

    // Keeps the trace bounded, so that a long session does not grow it without end.
    void Record(const TraceEntry& entry);

    // One line per command: key, unit (LUN), CDB in hex, data length, status. A hub request
    // shows as "hub" and its port in place of the unit, with its setup bytes as the CDB.
    void AppendTraceLine(size_t k, size_t slot, const TraceEntry& t);

    void OpenTraceFile();

    // What the system knows of plugged key k without opening it.
    KeyFacts Facts(size_t k) const;

    // ------------------------------------- NT: what the system publishes, the hubs (SimNt.cpp)

    // An NT machine's interfaces, device keys and letter-table entries of every plugged key.
    std::vector<std::pair<size_t, PublishedKey>> Published() const;

    // The storage device number of unit `slot` of key k (the fixed disk C: is 0).
    static uint32_t DeviceNumberOf(size_t k, size_t slot) {
        return static_cast<uint32_t>((k + 1) * 8 + slot);
    }

    // Hubs 1 to the highest hub a key uses.
    uint32_t HubCount() const;

    std::optional<size_t> KeyAtPort(uint32_t hub, uint32_t port) const;

    // A GET_DESCRIPTOR request that hub `hub` forwards to the device at `port`.
    // When a Stall rule fires on it, gate.ms is set and nothing else happens (nor is it traced):
    // the caller waits and sends it again.
    platform::UsbRequestOutcome HubRequest(uint32_t hub, uint32_t port,
                                           const platform::UsbSetupPacket& setup,
                                           std::span<uint8_t> data, StallGate& gate);

    // -------------------------------------------------------------- Windows 4.x (SimWin4x.cpp)

    // A Windows 4.x machine's configuration-manager entries; empty on NT.
    std::vector<Win4xEntry> Win4xEntries() const;

    // ASPI host adapters: 0 is the IDE controller (nullopt), then each plugged key in order.
    std::vector<std::optional<size_t>> AspiAdapters() const;

    // One execute-SCSI-command request block. The key reads its command block from the 16-byte
    // field of the bulk-only wrapper, so the bytes past SRB_CDBLen arrive as zeros. A key that
    // moved fewer bytes than asked is an underrun of the host adapter, as ASPI reports it.
    platform::AspiOutcome AspiExecute(const platform::AspiRequest& r, StallGate& gate);
};

// Holds the machine for one command or call: the process's mutex, the directory's lock, the
// machine as other processes left it; writes the change through at the end.
class Session {
public:
    explicit Session(Core& core) : m_lock(core.mutex), m_core(core) { m_core.BeginSession(); }
    ~Session() { m_core.EndSession(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

private:
    std::unique_lock<std::mutex> m_lock;
    Core& m_core;
};

// Runs body(gate) in a session; when a Stall rule fired on it, waits the rule's time with the
// machine free and runs it again, past the rules.
template <typename Body>
auto Stalled(Core& core, const Body& body) {
    StallGate gate;
    for (;;) {
        auto result = [&] {
            Session session(core);
            return body(gate);
        }();
        if (gate.ms == 0 || gate.passed) {
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(gate.ms));
        gate.passed = true;
    }
}

// The facilities over one core, as SimMachine hands them out.
std::unique_ptr<platform::Volumes> MakeVolumes(std::shared_ptr<Core> core);
std::unique_ptr<platform::Registry> MakeRegistry(std::shared_ptr<Core> core);
std::unique_ptr<platform::DeviceInterfaces> MakeDeviceInterfaces(std::shared_ptr<Core> core);
std::unique_ptr<platform::Win4x> MakeWin4x(std::shared_ptr<Core> core);
std::unique_ptr<platform::Accounts> MakeAccounts(std::shared_ptr<Core> core);
std::unique_ptr<platform::Clock> MakeClock(std::shared_ptr<Core> core);
std::unique_ptr<platform::DebugOutput> MakeDebugOutput(std::shared_ptr<Core> core);
std::unique_ptr<platform::Shell> MakeShell(std::shared_ptr<Core> core);

}  // namespace quorvan::sim::detail
