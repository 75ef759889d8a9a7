// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated machine: every platform facility over a set of emulated keys (SimKey.h), drive
// letters, volume handles, fault injection, the command trace and write-through persistence.
//
// Choices where nothing is prescribed: a volume opens for reading and writing only while the
// user is an administrator (a user the account database does not know counts as one); the
// machine has a fixed disk C: (not openable) besides the
// keys' letters D..W; device numbers are (key index + 1) × 8 + unit slot (C: is 0); a second
// volume lock on the same letter is refused; plugging a key in (and every Replug) closes its
// security area and derives its units afresh; the apply step keeps a key's letters for the
// units that remain, frees the rest and gives new units the first free letters. The machine's
// mutex is held for every command's checks and changes of state, so those never interleave with
// another's; the data of a READ(10), WRITE(10), D3 or D4 then moves without it, so that the
// transfers of several keys run at the same time (as keys on their own ports do).
//
// Several processes on one machine directory: the file machine.lock is locked (flock) around
// every command and every control call (or a run of at most 64 of them that follow each other
// within 1 ms), and holds the machine's revision, which every save raises. A
// process that finds a revision other than the one it last saw or wrote reads the machine afresh
// before it acts, so it never works on stale blocks and never undoes another process's change.
// Fault rules and their counts are part of the machine, so that a rule fires on the command of
// whichever process sends it. Volume locks, the trace, the clock and the debugger output belong to
// the process.
#include "platform/sim/SimMachine.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/CodePage936.h"
#include "platform/Files.h"
#include "platform/SizeFields.h"
#include "platform/sim/SimKey.h"
#include "platform/sim/SimPublished.h"
#include "platform/sim/SimWin4x.h"

namespace quorvan::sim {

using detail::Key;
using detail::KeyConfig;
using detail::UnitRole;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr char kFirstLetter = 'D';
constexpr char kLastLetter = 'W';
constexpr int kFormatVersion = 1;
constexpr uint32_t kMaxSizeMb = 2097151;  // 2048 sectors per MB, sector counts are 32-bit
constexpr size_t kMaxStringChars = 30;    // a 62-byte string descriptor slot
constexpr size_t kMaxPasswordBytes = 64;
constexpr size_t kMaxHintBytes = 16;
constexpr const char* kTempSuffix = ".tmp";
// The revision this process has not seen yet: the next lock reads the machine afresh.
constexpr uint64_t kUnknownRevision = ~uint64_t{0};
// Revisions count up from 0 by two per save and never reach this: a larger value is damage.
constexpr uint64_t kMaxRevision = uint64_t{1} << 62;
// Sessions of this process that may follow each other without letting the directory's lock go,
// so that another process waiting for it is not kept out for long.
constexpr int kMaxLockHandoffs = 64;
// How long this process keeps the directory's lock after its last session when no thread waits:
// a command that follows sooner (as the commands of a transfer do) neither locks nor reads the
// revision; another process waits at most this long once this one goes idle.
constexpr std::chrono::microseconds kLockLeaseIdle{1000};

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

struct ActionName {
    FaultRule::Action action;
    const char* name;
};
constexpr ActionName kActionNames[] = {
    {FaultRule::Action::CheckCondition, "check-condition"},
    {FaultRule::Action::SystemError, "system-error"},
    {FaultRule::Action::ShortRead, "short"},
    {FaultRule::Action::Garble, "garble"},
    {FaultRule::Action::Unplug, "unplug"},
    {FaultRule::Action::Stall, "stall"},
};

const char* FaultActionName(FaultRule::Action action) {
    for (const ActionName& a : kActionNames) {
        if (a.action == action) {
            return a.name;
        }
    }
    return "check-condition";
}

std::optional<FaultRule::Action> FaultActionFromName(std::string_view name) {
    for (const ActionName& a : kActionNames) {
        if (name == a.name) {
            return a.action;
        }
    }
    return std::nullopt;
}

std::string HexBytes(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (uint8_t b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 0xF];
    }
    return text;
}

std::optional<std::array<uint8_t, 16>> BytesFromHex(std::string_view text) {
    std::array<uint8_t, 16> bytes{};
    if (text.size() != 2 * bytes.size()) {
        return std::nullopt;
    }
    for (size_t i = 0; i < bytes.size(); ++i) {
        const auto [ptr, ec] =
            std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, bytes[i], 16);
        if (ec != std::errc{} || ptr != text.data() + 2 * i + 2) {
            return std::nullopt;
        }
    }
    return bytes;
}

const char* AspiName(AspiModuleState state) {
    switch (state) {
        case AspiModuleState::Present:
            return "present";
        case AspiModuleState::Missing:
            return "missing";
        case AspiModuleState::NoSupportInfo:
            return "no-support-info";
        case AspiModuleState::NoSendCommand:
            return "no-send-command";
    }
    return "present";
}

std::optional<AspiModuleState> AspiFromName(std::string_view name) {
    for (AspiModuleState state : {AspiModuleState::Present, AspiModuleState::Missing,
                                  AspiModuleState::NoSupportInfo, AspiModuleState::NoSendCommand}) {
        if (name == AspiName(state)) {
            return state;
        }
    }
    return std::nullopt;
}

const char* InquiryName(InquiryForm form) {
    switch (form) {
        case InquiryForm::Smi:
            return "SMI";
        case InquiryForm::SmiLower:
            return "smi";
        case InquiryForm::MemoryBar:
            return "memory-bar";
        default:
            return "generic";
    }
}

std::optional<InquiryForm> InquiryFromName(std::string_view name) {
    for (InquiryForm f :
         {InquiryForm::Smi, InquiryForm::SmiLower, InquiryForm::MemoryBar, InquiryForm::Generic}) {
        if (name == InquiryName(f)) {
            return f;
        }
    }
    return std::nullopt;
}

const char* RoleName(UnitRole role) {
    switch (role) {
        case UnitRole::CdRom:
            return "cdrom";
        case UnitRole::Public:
            return "public";
        case UnitRole::Security:
            return "security";
        default:
            return "public-or-security";
    }
}

std::optional<UnitRole> RoleFromName(std::string_view name) {
    for (UnitRole r : {UnitRole::CdRom, UnitRole::Public, UnitRole::Security, UnitRole::Switched}) {
        if (name == RoleName(r)) {
            return r;
        }
    }
    return std::nullopt;
}

bool SameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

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

// UTF-8 to code page 936 through the system's converter; nullopt when a character has no code
// page 936 form or the text is not UTF-8.
std::optional<std::string> ToCodePage936(const std::string& text) {
    std::string out(text.size() * 2 + 4, '\0');
    size_t written = 0;
    const platform::Cp936Status status = platform::Utf8ToCodePage936(
        text, std::span(reinterpret_cast<uint8_t*>(out.data()), out.size()), written);
    if (status != platform::Cp936Status::Ok) {
        std::fill(out.begin(), out.end(), '\0');
        return std::nullopt;
    }
    out.resize(written);
    return out;
}

// A machine directory and its folders are this user's alone, and so are its files.
constexpr uint32_t kFileMode = 0600;
constexpr fs::perms kDirectoryMode = fs::perms::owner_all;

// Creates `dir` (and its parents) and makes it this user's alone.
void MakePrivateDirectory(const fs::path& dir, std::error_code& ec) {
    fs::create_directories(dir, ec);
    if (!ec) {
        fs::permissions(dir, kDirectoryMode, fs::perm_options::replace, ec);
    }
}

// Writes a whole file through a temporary name, so that a run ending at any point leaves either
// the old or the new content (and at worst a temporary file, which the next start removes).
bool WriteFileAtomically(const fs::path& file, std::span<const uint8_t> bytes, std::string* error) {
    const fs::path temp = file.string() + kTempSuffix;
    {
        // The machine's files hold every key's flash and password records: this user's alone.
        platform::FileDescriptor out = platform::OpenFile(
            temp, platform::FileAccess::Write, platform::FileCreation::Truncate, kFileMode);
        size_t written = 0;
        while (out.Valid() && written < bytes.size()) {
            const int64_t n = platform::WriteSome(out.Get(), bytes.subspan(written));
            if (n <= 0) {
                break;
            }
            written += static_cast<size_t>(n);
        }
        if (!out.Valid() || written != bytes.size()) {
            if (error) {
                *error = temp.string() + ": cannot write";
            }
            std::error_code ignored;
            fs::remove(temp, ignored);
            return false;
        }
    }
    if (!platform::RenameReplacing(temp, file)) {
        if (error) {
            *error = file.string() + ": " + std::strerror(errno);
        }
        std::error_code ignored;
        fs::remove(temp, ignored);
        return false;
    }
    return true;
}

// Reads a whole regular file; a directory, a FIFO or a missing file is an error naming it.
bool ReadRegularFile(const fs::path& file, std::vector<uint8_t>& out, std::string* error) {
    std::error_code ec;
    const auto status = fs::status(file, ec);
    std::string why;
    if (ec || !fs::exists(status)) {
        why = "missing";
    } else if (!fs::is_regular_file(status)) {
        why = "not a regular file";
    } else {
        std::ifstream in(file, std::ios::binary);
        if (in) {
            out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        if (!in && !in.eof()) {
            why = "cannot be read";
        }
    }
    if (!why.empty()) {
        if (error) {
            *error = file.string() + ": " + why;
        }
        return false;
    }
    return true;
}

// Removes the temporary files of saves that a killed run left (name ending in ".tmp").
void RemoveTemporaryFiles(const fs::path& dir) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().ends_with(kTempSuffix)) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
}

// A value of machine.json outside what it may hold.
struct BadValue {
    std::string text;
};

const json& Field(const json& j, const char* name) {
    if (!j.is_object() || !j.contains(name)) {
        throw BadValue{std::string("\"") + name + "\" is missing"};
    }
    return j.at(name);
}

uint64_t UnsignedField(const json& j, const char* name, uint64_t low, uint64_t high) {
    const json& v = Field(j, name);
    if (!v.is_number_unsigned() || v.get<uint64_t>() < low || v.get<uint64_t>() > high) {
        throw BadValue{std::string("\"") + name + "\" must be a whole number from " +
                       std::to_string(low) + " to " + std::to_string(high) + ", not " + v.dump()};
    }
    return v.get<uint64_t>();
}

std::string TextField(const json& j, const char* name, size_t maxLength) {
    const json& v = Field(j, name);
    if (!v.is_string() || v.get<std::string>().size() > maxLength) {
        throw BadValue{std::string("\"") + name + "\" must be a text of at most " +
                       std::to_string(maxLength) + " characters"};
    }
    return v.get<std::string>();
}

bool BoolField(const json& j, const char* name) {
    const json& v = Field(j, name);
    if (!v.is_boolean()) {
        throw BadValue{std::string("\"") + name + "\" must be true or false"};
    }
    return v.get<bool>();
}

// What a rule matches, as the `sim fault` commands write it: "F0:2A" (op and sub), "2A" (the
// op alone), "C1" for a hub request of that descriptor type; "masked" for a rule of another form.
std::string FaultTarget(const FaultRule& r) {
    const auto hex = [](uint8_t b) { return HexBytes(std::span(&b, 1)); };
    std::array<uint8_t, 16> onlyType{};
    onlyType[3] = 0xFF;
    if (r.hubRequest) {
        return r.mask == onlyType ? hex(r.pattern[3]) : "masked";
    }
    std::array<uint8_t, 16> op{};
    op[0] = 0xFF;
    std::array<uint8_t, 16> opSub = op;
    opSub[1] = 0xFF;
    if (r.mask == op) {
        return hex(r.pattern[0]);
    }
    return r.mask == opSub ? hex(r.pattern[0]) + ":" + hex(r.pattern[1]) : "masked";
}

json FaultJson(const FaultState& f) {
    const FaultRule& r = f.rule;
    json j = {
        {r.hubRequest ? "hub_request" : "command", FaultTarget(r)},
        {"pattern", HexBytes(r.pattern)},
        {"mask", HexBytes(r.mask)},
        {"nth", r.nth},
        {"every", r.every},
        {"action", FaultActionName(r.action)},
        {"ms", r.stallMs},
        {"matches", f.matches},
        {"fired", f.matches >= std::max<uint32_t>(r.nth, 1)},
    };
    j["letter"] = r.letter != 0 ? json(std::string(1, r.letter)) : json();
    j["key"] = r.key ? json(*r.key) : json();
    return j;
}

// One rule of machine.json. Throws BadValue for a value out of range.
FaultState FaultFromJson(const json& j) {
    FaultState f;
    FaultRule& r = f.rule;
    r.hubRequest = j.contains("hub_request");
    const auto pattern = BytesFromHex(TextField(j, "pattern", 32));
    const auto mask = BytesFromHex(TextField(j, "mask", 32));
    if (!pattern || !mask) {
        throw BadValue{"a fault's \"pattern\" and \"mask\" must be 16 bytes in hex"};
    }
    r.pattern = *pattern;
    r.mask = *mask;
    r.nth = static_cast<uint32_t>(UnsignedField(j, "nth", 0, 0xFFFFFFFFu));
    r.every = BoolField(j, "every");
    const auto action = FaultActionFromName(TextField(j, "action", 32));
    if (!action) {
        throw BadValue{"a fault's \"action\" is not a known action"};
    }
    r.action = *action;
    r.stallMs = static_cast<uint32_t>(UnsignedField(j, "ms", 0, 0xFFFFFFFFu));
    if (!Field(j, "letter").is_null()) {
        const std::string letter = TextField(j, "letter", 1);
        if (letter.size() != 1 || letter[0] < 'A' || letter[0] > 'Z') {
            throw BadValue{"a fault's \"letter\" must be one of A to Z"};
        }
        r.letter = letter[0];
    }
    if (!Field(j, "key").is_null()) {
        r.key = static_cast<size_t>(UnsignedField(j, "key", 0, 0xFFFFFFFFu));
    }
    f.matches = static_cast<uint32_t>(UnsignedField(j, "matches", 0, 0xFFFFFFFFu));
    return f;
}

json StateJson(const detail::ControllerState& s) {
    const auto& a = s.applied;
    json units = json::array();
    for (UnitRole role : s.units) {
        units.push_back(RoleName(role));
    }
    json attention = json::array();
    for (bool pending : s.unitAttention) {
        attention.push_back(pending);
    }
    return {
        {"applied",
         {{"mode", a.mode},
          {"total", a.total},
          {"cdrom", a.cdrom},
          {"public", a.publicSize},
          {"security", a.security},
          {"hidden", a.hidden},
          {"hidden_enabled", a.hiddenEnabled}}},
        {"units", units},
        {"unit_attention", attention},
        {"layout_change", s.layoutChange},
        {"close_requested", s.closeRequested},
    };
}

detail::ControllerState StateFromJson(const json& j, bool loggedIn) {
    detail::ControllerState s;
    const json& a = Field(j, "applied");
    constexpr uint64_t kMax32 = 0xFFFFFFFFu;
    s.applied.mode = static_cast<int>(UnsignedField(a, "mode", 0, 5));
    s.applied.total = static_cast<uint32_t>(UnsignedField(a, "total", 0, kMax32));
    s.applied.cdrom = static_cast<uint32_t>(UnsignedField(a, "cdrom", 0, kMax32));
    s.applied.publicSize = static_cast<uint32_t>(UnsignedField(a, "public", 0, kMax32));
    s.applied.security = static_cast<uint32_t>(UnsignedField(a, "security", 0, kMax32));
    s.applied.hidden = static_cast<uint32_t>(UnsignedField(a, "hidden", 0, kMax32));
    s.applied.hiddenEnabled = BoolField(a, "hidden_enabled");
    const json& units = Field(j, "units");
    const json& attention = Field(j, "unit_attention");
    if (!units.is_array() || units.empty() || units.size() > 2 || !attention.is_array() ||
        attention.size() != units.size()) {
        throw BadValue{"\"units\" and \"unit_attention\" must be lists of one or two entries"};
    }
    for (size_t i = 0; i < units.size(); ++i) {
        const auto role =
            units[i].is_string() ? RoleFromName(units[i].get<std::string>()) : std::nullopt;
        if (!role || !attention[i].is_boolean()) {
            throw BadValue{"unknown unit " + units[i].dump()};
        }
        s.units.push_back(*role);
        s.unitAttention.push_back(attention[i].get<bool>());
    }
    s.layoutChange = BoolField(j, "layout_change");
    s.closeRequested = BoolField(j, "close_requested");
    s.loggedIn = loggedIn;
    return s;
}

// The block files of a key, with the block each holds.
struct BlockFile {
    const char* name;
    std::span<uint8_t> bytes;
};

std::vector<BlockFile> BlockFiles(Key& key) {
    return {{"cid.bin", key.cid}, {"wpro.bin", key.wpro},
            {"par.bin", key.par}, {"flashblock.bin", key.flashBlock},
            {"sfr.bin", key.sfr}, {"ram.bin", key.ram}};
}

// The configuration zone's copies, on disk only while a layout change is open.
constexpr const char* kZoneCidFile = "cid.zone.bin";
constexpr const char* kZoneWproFile = "wpro.zone.bin";

// ---------------------------------------------------------------------------------------------
// State shared by the machine and the handles it gives out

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
    fs::path dir;                                             // empty: in memory only
    std::map<std::pair<size_t, size_t>, uint64_t> lockOwner;  // by key and unit
    std::set<char> refusedOpen;  // letters whose storage interface cannot be opened
    uint64_t nextHandle = 1;
    std::string saveError;  // the latest failure to save, empty once a save went well
    std::string loadError;  // the machine's files could not be read: no key answers

    platform::FileDescriptor lockFile;     // machine.lock (persistent machines)
    uint64_t revision = kUnknownRevision;  // as this process last read or wrote it
    // The directory's lock passes from one session of this process to the next, at most
    // kMaxLockHandoffs times in a row: no other process can have changed the machine in between,
    // so the next session neither locks nor reads the revision. After a session the lock is kept
    // for kLockLeaseIdle (a lease), and leaseKeeper lets it go once that time passed without a
    // session. Under `mutex`.
    // Raised, under `mutex`, whenever a key may have been plugged, unplugged or read afresh: a
    // volume's flush answers without the mutex while it has not moved.
    std::atomic<uint64_t> plugEpoch{0};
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
    ~Core() {
        {
            const std::lock_guard lock(mutex);
            keeperStops = true;
        }
        leaseChanged.notify_all();
        if (leaseKeeper.joinable()) {
            leaseKeeper.join();
        }
    }

    // Every member below expects the mutex to be held.
    bool Persistent() const { return !dir.empty(); }
    bool Win4x() const { return os.major == 4; }
    fs::path KeyDir(size_t k) const { return dir / "keys" / std::to_string(k); }

    // The unit behind a drive letter, or behind a letter this thread lent to a unit by name.
    std::optional<std::pair<size_t, size_t>> UnitAt(char letter) const {
        if (const auto aliased = platform::AliasedUnit(letter)) {
            return UnitNamed(*aliased);
        }
        letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
        for (size_t k = 0; k < keys.size(); ++k) {
            if (!keys[k].plugged) {
                continue;
            }
            const auto& letters = keys[k].letters;
            for (size_t s = 0; s < letters.size(); ++s) {
                if (letters[s] == letter && letter != 0) {
                    return std::make_pair(k, s);
                }
            }
        }
        return std::nullopt;
    }

    // "sim:K/S": unit S of key slot K, when that key is plugged in and has the unit.
    std::optional<std::pair<size_t, size_t>> UnitNamed(std::string_view name) const {
        constexpr std::string_view kPrefix = "sim:";
        const size_t slash = name.find('/');
        if (!name.starts_with(kPrefix) || slash == std::string_view::npos) {
            return std::nullopt;
        }
        size_t k = 0;
        size_t s = 0;
        const auto keyText = name.substr(kPrefix.size(), slash - kPrefix.size());
        const auto unitText = name.substr(slash + 1);
        if (std::from_chars(keyText.data(), keyText.data() + keyText.size(), k).ptr !=
                keyText.data() + keyText.size() ||
            std::from_chars(unitText.data(), unitText.data() + unitText.size(), s).ptr !=
                unitText.data() + unitText.size()) {
            return std::nullopt;
        }
        if (k >= keys.size() || !keys[k].plugged || s >= keys[k].letters.size()) {
            return std::nullopt;
        }
        return std::make_pair(k, s);
    }

    char FreeLetter() const {
        for (char c = kFirstLetter; c <= kLastLetter; ++c) {
            if (!UnitAt(c)) {
                return c;
            }
        }
        return 0;
    }

    void Plug(size_t k) {
        KeySlot& ks = keys[k];
        ks.key->PowerCycle();
        ks.changed = true;
        ks.plugged = true;
        ++ks.generation;
        plugEpoch.fetch_add(1);
        ks.letters.clear();
        for (size_t s = 0; s < ks.key->Units().size(); ++s) {
            ks.letters.push_back(FreeLetter());
        }
        dirty = true;
    }

    void Unplug(size_t k) {
        KeySlot& ks = keys[k];
        ks.changed = true;
        std::erase_if(lockOwner, [k](const auto& entry) { return entry.first.first == k; });
        ks.plugged = false;
        ++ks.generation;
        plugEpoch.fetch_add(1);
        ks.letters.clear();
        dirty = true;
    }

    // After the apply step: letters for the units that remain, new letters for new units.
    void ReassignLetters(size_t k) {
        KeySlot& ks = keys[k];
        const size_t n = ks.key->Units().size();
        while (ks.letters.size() > n) {
            lockOwner.erase({k, ks.letters.size() - 1});
            ks.letters.pop_back();
        }
        while (ks.letters.size() < n) {
            ks.letters.push_back(FreeLetter());
        }
    }

    // ------------------------------------------------------------------ the lock and the revision

    // Takes the directory's lock and, when another process saved since, reads the machine afresh.
    void BeginSession() {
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

    // Writes what changed through and lets the lock go.
    void EndSession() {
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

    void ReleaseLockFile() {
        platform::UnlockFile(lockFile.Get());
        lockFileHeld = false;
    }

    // leaseKeeper's body: lets the directory's lock go once a lease ran out without a session.
    void KeepLeases() {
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

    // The revision machine.lock holds: 0 for a new, empty file. nullopt when it holds anything
    // else, which no save writes (a damaged file): the machine cannot tell whether what it
    // holds in memory is current, so it reads nothing and writes nothing.
    std::optional<uint64_t> ReadRevision() const {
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

    std::string DamagedLockText() const {
        return (dir / "machine.lock").string() +
               ": damaged (it holds no revision of the machine); nothing was read or changed";
    }

    bool WriteRevision(uint64_t value) {
        return platform::WriteAt(lockFile.Get(),
                                 std::span(reinterpret_cast<const uint8_t*>(&value), sizeof value),
                                 0) == sizeof value;
    }

    bool OpenLockFile(std::string* error) {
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

    // ------------------------------------------------------------------------------ saving

    // Writes every change since the last save. false (and lastError) when a file could not be
    // written: the next session then reads the machine afresh, so the change is dropped, not
    // kept in this process only.
    bool Save() {
        if (!dirty) {
            return true;
        }
        dirty = false;
        if (!Persistent()) {
            return true;
        }
        // Machine state that could not be read afresh is stale: writing it would undo what
        // another process saved, or drop every key.
        if (!loadError.empty()) {
            saveError = loadError;
            return false;
        }
        // An odd revision while the files are written: a process that finds it reads afresh.
        const std::optional<uint64_t> onDisk =
            revision == kUnknownRevision ? ReadRevision() : std::optional(revision);
        if (!onDisk) {
            saveError = DamagedLockText();
            return false;
        }
        const uint64_t base = *onDisk;
        std::string error;
        bool ok = WriteRevision(base + 1);
        for (size_t k = 0; ok && k < keys.size(); ++k) {
            if (keys[k].changed) {
                ok = SaveBlocks(k, &error);
                keys[k].changed = !ok;
            }
        }
        ok = ok && SaveMachineFile(&error);
        if (ok && WriteRevision(base + 2)) {
            revision = base + 2;
            saveError.clear();
            return true;
        }
        saveError = error.empty() ? (dir / "machine.lock").string() + ": cannot write" : error;
        revision = kUnknownRevision;
        return false;
    }

    json KeyJson(size_t k) const {
        const KeySlot& ks = keys[k];
        const KeyConfig& c = ks.key->Config();
        json letters = json::array();
        for (char l : ks.letters) {
            letters.push_back(l ? std::string(1, l) : std::string());
        }
        json j = {
            {"index", k},
            {"model", c.model},
            {"size_mb", c.sizeMb},
            {"capacity_mb", ks.key->TotalSectors() / 2048},
            {"inquiry", InquiryName(c.inquiry)},
            {"manufacturer", c.manufacturer},
            {"product", c.product},
            {"serial", c.serial},
            {"cdrom_last", c.cdromLast},
            {"plugged", ks.plugged},
            {"generation", ks.generation},
            {"letters", letters},
            {"logged_in", ks.key->LoggedIn()},
            {"mode", ks.key->Decode().mode},
            {"controller", StateJson(ks.key->State())},
            {"hub", ks.hub},
            {"port", ks.port},
        };
        j["fs_override"] = ks.fsOverride ? json(*ks.fsOverride) : json();
        return j;
    }

    bool SaveMachineFile(std::string* error) {
        json j = {
            {"format", "quorvan-sim"},
            {"version", kFormatVersion},
            {"os", {{"major", os.major}, {"minor", os.minor}}},
            {"user", user},
        };
        j["privilege"] = privilege ? json(*privilege) : json();
        j["debug_switch"] = debugSwitch ? json(*debugSwitch) : json();
        j["aspi"] = AspiName(aspi);
        j["faults"] = json::array();
        for (const FaultState& f : faults) {
            j["faults"].push_back(FaultJson(f));
        }
        j["keys"] = json::array();
        for (size_t k = 0; k < keys.size(); ++k) {
            j["keys"].push_back(KeyJson(k));
        }
        std::string text = j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
        if (text == savedMachineText) {
            return true;  // a change of block files only: machine.json stays as it is
        }
        savedMachineText.clear();
        if (!WriteFileAtomically(
                dir / "machine.json",
                std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), error)) {
            return false;
        }
        savedMachineText = std::move(text);
        return true;
    }

    // Writes the block files whose bytes changed since they were last read or written.
    bool SaveBlocks(size_t k, std::string* error) {
        KeySlot& ks = keys[k];
        Key& key = *ks.key;
        const fs::path d = KeyDir(k);
        const auto write = [&](const std::string& name, std::span<const uint8_t> bytes) {
            auto it = ks.saved.find(name);
            if (it != ks.saved.end() &&
                std::equal(bytes.begin(), bytes.end(), it->second.begin(), it->second.end())) {
                return true;
            }
            if (!WriteFileAtomically(d / name, bytes, error)) {
                ks.saved.erase(name);
                return false;
            }
            ks.saved[name].assign(bytes.begin(), bytes.end());
            return true;
        };
        for (const BlockFile& bf : BlockFiles(key)) {
            if (!write(bf.name, bf.bytes)) {
                return false;
            }
        }
        const auto& state = key.State();
        if (state.layoutChange) {
            return write(kZoneCidFile, state.zoneCid) && write(kZoneWproFile, state.zoneWpro);
        }
        // The zone's copies are read only while a layout change is open; an old one is harmless.
        for (const char* name : {kZoneCidFile, kZoneWproFile}) {
            if (ks.saved.erase(name) != 0) {
                std::error_code ec;
                fs::remove(d / name, ec);
            }
        }
        return true;
    }

    // ------------------------------------------------------------------------------ reading

    // Reads machine.json and every key's files into this core (replacing its machine state, not
    // the process's own: faults, trace, clock, volume locks). false and *error, with the core
    // unchanged, when a file is missing, unreadable or holds a value outside its range.
    bool ReadMachine(std::string* error) {
        savedMachineText.clear();  // another process may have written it
        const fs::path file = dir / "machine.json";
        auto fail = [error](std::string text) {
            if (error) {
                *error = std::move(text);
            }
            return false;
        };
        std::vector<uint8_t> bytes;
        if (!ReadRegularFile(file, bytes, error)) {
            return false;
        }
        json j;
        try {
            j = json::parse(bytes.begin(), bytes.end());
        } catch (const json::exception& e) {
            return fail(file.string() + ": not valid JSON: " + e.what());
        }
        platform::OsVersion newOs;
        std::string newUser;
        std::optional<int> newPrivilege;
        std::optional<uint32_t> newDebug;
        AspiModuleState newAspi = AspiModuleState::Present;
        std::vector<KeySlot> newKeys;
        std::vector<FaultState> newFaults;
        std::string where = file.string() + ": ";
        try {
            if (!j.is_object() || j.value("format", "") != "quorvan-sim" ||
                j.value("version", 0) != kFormatVersion) {
                return fail(file.string() + ": not a simulated machine of this version");
            }
            const json& osJson = Field(j, "os");
            newOs.major = static_cast<uint32_t>(UnsignedField(osJson, "major", 1, 99));
            newOs.minor = static_cast<uint32_t>(UnsignedField(osJson, "minor", 0, 99));
            newUser = TextField(j, "user", 256);
            if (!Field(j, "privilege").is_null()) {
                newPrivilege = static_cast<int>(UnsignedField(j, "privilege", 0, 2));
            }
            if (!Field(j, "debug_switch").is_null()) {
                newDebug = static_cast<uint32_t>(UnsignedField(j, "debug_switch", 0, 0xFFFFFFFFu));
            }
            // Machines saved before the Windows 4.x flavours have no "aspi": the module is there.
            if (j.contains("aspi")) {
                const auto state = AspiFromName(TextField(j, "aspi", 32));
                if (!state) {
                    throw BadValue{"\"aspi\" is not a known module state"};
                }
                newAspi = *state;
            }
            // Machines saved before fault rules were kept have none.
            if (j.contains("faults")) {
                const json& faultsJson = j.at("faults");
                if (!faultsJson.is_array()) {
                    throw BadValue{"\"faults\" must be a list"};
                }
                for (const json& fj : faultsJson) {
                    newFaults.push_back(FaultFromJson(fj));
                }
            }
            const json& keysJson = Field(j, "keys");
            if (!keysJson.is_array()) {
                throw BadValue{"\"keys\" must be a list"};
            }
            for (size_t k = 0; k < keysJson.size(); ++k) {
                where = file.string() + ": key " + std::to_string(k) + ": ";
                KeySlot slot;
                std::string keyError;
                if (!ReadKey(k, keysJson[k], newKeys, slot, &keyError)) {
                    return fail(where + keyError);
                }
                newKeys.push_back(std::move(slot));
            }
        } catch (const BadValue& e) {
            return fail(where + e.text);
        } catch (const json::exception& e) {
            return fail(where + e.what());
        }
        os = newOs;
        user = std::move(newUser);
        privilege = newPrivilege;
        debugSwitch = newDebug;
        aspi = newAspi;
        keys = std::move(newKeys);
        faults = std::move(newFaults);
        plugEpoch.fetch_add(1);
        for (auto it = lockOwner.begin(); it != lockOwner.end();) {
            const auto [k, s] = it->first;
            const bool present = k < keys.size() && keys[k].plugged && s < keys[k].letters.size();
            it = present ? std::next(it) : lockOwner.erase(it);
        }
        return true;
    }

    // One key of machine.json with its files. Throws BadValue for a value out of range.
    bool ReadKey(size_t k, const json& kj, const std::vector<KeySlot>& before, KeySlot& slot,
                 std::string* error) {
        KeyConfig c;
        c.model = TextField(kj, "model", kMaxStringChars);
        c.sizeMb = static_cast<uint32_t>(UnsignedField(kj, "size_mb", 1, kMaxSizeMb));
        const auto form = InquiryFromName(TextField(kj, "inquiry", 16));
        if (!form) {
            throw BadValue{"unknown inquiry form"};
        }
        c.inquiry = *form;
        c.manufacturer = TextField(kj, "manufacturer", kMaxStringChars);
        c.product = TextField(kj, "product", kMaxStringChars);
        c.serial = TextField(kj, "serial", kMaxStringChars);
        // Machines saved before the field existed list the CD-ROM unit first.
        c.cdromLast = kj.contains("cdrom_last") && BoolField(kj, "cdrom_last");
        if (c.model.empty()) {
            throw BadValue{"the model text is empty"};
        }
        const fs::path kd = dir / "keys" / std::to_string(k);
        auto flash =
            detail::OpenFileFlash(kd / "flash.bin", uint64_t{c.sizeMb} * 2048 * 512, error);
        if (!flash) {
            return false;
        }
        // After the flash file: a size that no longer matches it is named by the file.
        c.capacityMb = kj.contains("capacity_mb")
                           ? static_cast<uint32_t>(UnsignedField(kj, "capacity_mb", 1, c.sizeMb))
                           : c.sizeMb;
        slot.key = std::make_unique<Key>(c, std::move(flash));
        Key& key = *slot.key;
        const auto readBlock = [&](const std::string& name, std::span<uint8_t> target) {
            std::vector<uint8_t> bytes;
            if (!ReadRegularFile(kd / name, bytes, error)) {
                return false;
            }
            if (bytes.size() != target.size()) {
                if (error) {
                    *error = (kd / name).string() + " has " + std::to_string(bytes.size()) +
                             " bytes, expected " + std::to_string(target.size());
                }
                return false;
            }
            std::copy(bytes.begin(), bytes.end(), target.begin());
            slot.saved[name] = std::move(bytes);
            return true;
        };
        for (const BlockFile& bf : BlockFiles(key)) {
            if (!readBlock(bf.name, bf.bytes)) {
                return false;
            }
        }
        if (kj.contains("fs_override") && !kj.at("fs_override").is_null()) {
            slot.fsOverride = TextField(kj, "fs_override", 16);
        }
        const bool loggedIn = BoolField(kj, "logged_in");
        if (kj.contains("controller")) {
            detail::ControllerState state = StateFromJson(kj.at("controller"), loggedIn);
            if (state.layoutChange && (!readBlock(kZoneCidFile, state.zoneCid) ||
                                       !readBlock(kZoneWproFile, state.zoneWpro))) {
                return false;
            }
            key.RestoreState(std::move(state));
        } else {
            key.ApplyLayout();  // a machine saved before the controller state was kept
        }
        slot.generation =
            kj.contains("generation") ? UnsignedField(kj, "generation", 0, ~uint64_t{0} >> 1) : 1;
        // A machine saved before keys had ports: each key on its own port of hub 1.
        slot.hub = kj.contains("hub")
                       ? static_cast<uint32_t>(UnsignedField(kj, "hub", 1, kHubCount))
                       : static_cast<uint32_t>(std::min<size_t>(k / kPortsPerHub + 1, kHubCount));
        slot.port = kj.contains("port")
                        ? static_cast<uint32_t>(UnsignedField(kj, "port", 1, kPortsPerHub))
                        : static_cast<uint32_t>(k % kPortsPerHub + 1);
        for (const KeySlot& other : before) {
            if (other.hub == slot.hub && other.port == slot.port) {
                throw BadValue{"hub " + std::to_string(slot.hub) + " port " +
                               std::to_string(slot.port) + " holds two keys"};
            }
        }
        if (BoolField(kj, "plugged")) {
            const json& lettersJson = Field(kj, "letters");
            if (!lettersJson.is_array()) {
                throw BadValue{"\"letters\" must be a list"};
            }
            std::vector<char> letters;
            for (const auto& l : lettersJson) {
                const std::string s = l.is_string() ? l.get<std::string>() : std::string("?");
                const char letter = s.size() == 1 ? s[0] : 0;
                if (!s.empty() && (letter < kFirstLetter || letter > kLastLetter)) {
                    throw BadValue{"letter " + l.dump() + " is not one of D to W"};
                }
                for (const KeySlot& other : before) {
                    if (letter != 0 && other.plugged &&
                        std::count(other.letters.begin(), other.letters.end(), letter) != 0) {
                        throw BadValue{std::string("letter ") + letter + " is given twice"};
                    }
                }
                letters.push_back(letter);
            }
            if (letters.size() != key.Units().size()) {
                throw BadValue{"the letters do not match the key's units"};
            }
            slot.plugged = true;
            slot.letters = std::move(letters);
        }
        return true;
    }

    // ------------------------------------------------------------------------------ commands

    // The outcome of a command on a key that is no longer there.
    static platform::PassThroughOutcome Gone() {
        platform::PassThroughOutcome o;
        o.systemOk = false;
        o.osError = ENODEV;
        return o;
    }

    // A whole command. When a Stall rule fires on it, gate->ms is set and nothing else happens:
    // the caller waits and sends it again.
    platform::PassThroughOutcome Command(size_t k, size_t slot, uint64_t generation, char letter,
                                         const platform::PassThroughRequest& request,
                                         StallGate& gate) {
        TraceEntry t = BeginCommand(k, slot, generation, letter, request, nullptr, gate);
        if (gate.ms == 0 || gate.passed) {
            EndCommand(k, slot, t);
        }
        return t.outcome;
    }

    // A command up to its data: every check and every change of the key's state; the data of a
    // transfer is left in *deferred when that is given (and no fault fired on the command).
    // When a Stall rule fires, gate.ms is set and the command is not run (nor traced).
    TraceEntry BeginCommand(size_t k, size_t slot, uint64_t generation, char letter,
                            const platform::PassThroughRequest& request,
                            detail::DeferredTransfer* deferred, StallGate& gate) {
        TraceEntry t;
        t.kind = TraceEntry::Kind::Command;
        t.letter = letter;
        t.cdb = request.cdb;
        t.cdbLength = request.cdbLength;
        t.direction = request.direction;
        t.length = static_cast<uint32_t>(request.data.size());
        if (!loadError.empty()) {
            // The machine's files could not be read: no key answers until they can.
            t.outcome.systemOk = false;
            t.outcome.osError = EIO;
        } else {
            t.outcome = Run(k, slot, generation, letter, request, deferred, gate);
            if (gate.ms != 0 && !gate.passed) {
                Save();  // the rules' counts, so that other processes see the rule fired
                return t;
            }
            if (!Save()) {
                // The change could not be written through: the command fails.
                detail::SetCheckCondition(t.outcome, detail::kSenseWriteError);
                if (deferred != nullptr) {
                    deferred->flash.reset();
                }
            }
        }
        return t;
    }

    // A command's end, once its data moved: the trace.
    void EndCommand(size_t k, size_t slot, const TraceEntry& t) {
        Record(t);
        AppendTraceLine(k, slot, t);
    }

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
                                     detail::DeferredTransfer* deferred, StallGate& gate) {
        if (k >= keys.size() || !keys[k].plugged || keys[k].generation != generation ||
            slot >= keys[k].letters.size()) {
            return Gone();
        }
        using Action = FaultRule::Action;
        const FaultRule* fired = nullptr;
        if (!gate.passed) {
            fired = FireFaults([&](const FaultRule& rule) {
                bool match = !rule.hubRequest && (rule.letter == 0 || rule.letter == letter) &&
                             (!rule.key || *rule.key == k);
                for (size_t i = 0; match && i < 16; ++i) {
                    match = (request.cdb[i] & rule.mask[i]) == (rule.pattern[i] & rule.mask[i]);
                }
                return match;
            });
        }
        if (fired != nullptr && fired->action == Action::Stall) {
            gate.ms = std::max<uint32_t>(fired->stallMs, 1);
            return {};
        }
        const bool dataIn =
            request.direction == platform::DataDirection::In && !request.data.empty();
        if (fired != nullptr) {
            switch (fired->action) {
                case Action::CheckCondition: {
                    platform::PassThroughOutcome o;
                    o.systemOk = true;
                    detail::SetCheckCondition(o, detail::kSenseMediumError);
                    return o;
                }
                case Action::SystemError: {
                    platform::PassThroughOutcome o;
                    o.systemOk = false;
                    o.osError = EIO;
                    return o;
                }
                case Action::Unplug:
                    Unplug(k);
                    return Gone();
                default:
                    break;
            }
        }
        Key& key = *keys[k].key;
        platform::PassThroughOutcome outcome;
        if (fired != nullptr && fired->action == Action::ShortRead && dataIn) {
            std::vector<uint8_t> whole(request.data.size());
            platform::PassThroughRequest copy = request;
            copy.data = whole;
            outcome = key.Execute(slot, copy);
            const size_t half = outcome.bytesTransferred / 2;
            std::copy_n(whole.begin(), half, request.data.begin());
            outcome.bytesTransferred = static_cast<uint32_t>(half);
        } else {
            outcome = key.Execute(slot, request, fired == nullptr ? deferred : nullptr);
            if (fired != nullptr && fired->action == Action::Garble && dataIn) {
                for (size_t i = 0; i < outcome.bytesTransferred; ++i) {
                    request.data[i] = static_cast<uint8_t>(~request.data[i]);
                }
            }
        }
        const uint32_t changes = key.TakeChanges();
        if (changes & detail::kChangedUnits) {
            ReassignLetters(k);
        }
        if (changes != 0) {
            keys[k].changed = true;
            dirty = true;
        }
        return outcome;
    }

    // ------------------------------------------------------------------ what the system publishes

    // The interfaces, device keys and letter-table entries of every plugged key.
    // What the system knows of plugged key k without opening it.
    detail::KeyFacts Facts(size_t k) const {
        const KeySlot& ks = keys[k];
        const KeyConfig& c = ks.key->Config();
        detail::KeyFacts facts;
        facts.index = k;
        facts.hub = ks.hub;
        facts.port = ks.port;
        facts.serial = c.serial;
        facts.inquiry = c.inquiry;
        facts.product = c.product;
        for (size_t o = 0; o < keys.size(); ++o) {
            facts.serialShared =
                facts.serialShared || (o != k && SameText(keys[o].key->Config().serial, c.serial));
        }
        for (size_t s = 0; s < ks.letters.size(); ++s) {
            facts.units.push_back(
                {ks.letters[s], ks.key->UnitBlockSize(s) == Key::kCdBlock, DeviceNumberOf(k, s)});
        }
        return facts;
    }

    // An NT machine's interfaces, device keys and letter-table entries of every plugged key.
    std::vector<std::pair<size_t, detail::PublishedKey>> Published() const {
        std::vector<std::pair<size_t, detail::PublishedKey>> out;
        if (Win4x()) {
            return out;
        }
        for (size_t k = 0; k < keys.size(); ++k) {
            if (keys[k].plugged) {
                out.emplace_back(k, detail::Publish(Facts(k)));
            }
        }
        return out;
    }

    // A Windows 4.x machine's configuration-manager entries; empty on NT.
    std::vector<detail::Win4xEntry> Win4xEntries() const {
        if (!Win4x()) {
            return {};
        }
        std::vector<detail::KeyFacts> facts;
        for (size_t k = 0; k < keys.size(); ++k) {
            if (keys[k].plugged) {
                facts.push_back(Facts(k));
            }
        }
        return detail::Win4xRegistry(facts, os.minor == kWindowsMe.minor);
    }

    // ASPI host adapters: 0 is the IDE controller (nullopt), then each plugged key in order.
    std::vector<std::optional<size_t>> AspiAdapters() const {
        std::vector<std::optional<size_t>> adapters{std::nullopt};
        for (size_t k = 0; k < keys.size(); ++k) {
            if (keys[k].plugged) {
                adapters.emplace_back(k);
            }
        }
        return adapters;
    }

    // One execute-SCSI-command request block. The key reads its command block from the 16-byte
    // field of the bulk-only wrapper, so the bytes past SRB_CDBLen arrive as zeros. A key that
    // moved fewer bytes than asked is an underrun of the host adapter, as ASPI reports it.
    platform::AspiOutcome AspiExecute(const platform::AspiRequest& r, StallGate& gate) {
        constexpr uint8_t kDirIn = 0x08;
        constexpr uint8_t kDirOut = 0x10;
        constexpr uint8_t kHostSelectionTimeout = 0x11;
        constexpr uint8_t kHostDataOverUnderrun = 0x12;
        platform::AspiOutcome o;
        const auto adapters = AspiAdapters();
        if (r.adapter >= adapters.size()) {
            o.status = platform::kAspiInvalidAdapter;
            return o;
        }
        const bool in = (r.flags & kDirIn) != 0;
        const bool out = (r.flags & kDirOut) != 0;
        if ((in && out) || (!r.data.empty() && !in && !out) || r.cdbLength == 0 ||
            r.cdbLength > 16) {
            o.status = platform::kAspiInvalidCommand;
            return o;
        }
        platform::PassThroughRequest request;
        std::copy_n(r.cdb.begin(), r.cdbLength, request.cdb.begin());
        request.cdbLength = 16;
        request.direction = r.data.empty()
                                ? platform::DataDirection::None
                                : (in ? platform::DataDirection::In : platform::DataDirection::Out);
        request.data = r.data;
        request.timeoutSeconds = r.timeoutMs / 1000;
        if (!adapters[r.adapter]) {
            // The fixed disk on the IDE controller answers INQUIRY and nothing else here.
            if (r.target != 0 || r.lun != 0) {
                o.status = platform::kAspiNoDevice;
                return o;
            }
            if (request.cdb[0] == 0x12 && in) {
                static constexpr char kAnswer[] = "\0\0\x02\x02\x1f\0\0\0ATA     GENERIC IDE DISK";
                std::fill(r.data.begin(), r.data.end(), uint8_t{0});
                std::copy_n(kAnswer, std::min(r.data.size(), sizeof kAnswer - 1), r.data.begin());
                o.status = platform::kAspiCompleted;
            } else {
                o.status = platform::kAspiError;
                o.targetStatus = platform::kScsiCheckCondition;
                o.sense = {0x70, 0, 0x05, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x20, 0x00};
            }
            return o;
        }
        const size_t k = *adapters[r.adapter];
        if (r.target != 0 || r.lun >= keys[k].letters.size()) {
            o.status = platform::kAspiNoDevice;
            return o;
        }
        const platform::PassThroughOutcome outcome =
            Command(k, r.lun, keys[k].generation, keys[k].letters[r.lun], request, gate);
        if (gate.ms != 0 && !gate.passed) {
            return o;  // sent again after the wait
        }
        if (!outcome.systemOk) {
            o.status = platform::kAspiError;
            o.hostStatus = kHostSelectionTimeout;
            return o;
        }
        o.targetStatus = outcome.scsiStatus;
        std::copy_n(outcome.sense.begin(), std::min<size_t>(o.sense.size(), r.senseLength),
                    o.sense.begin());
        if (outcome.scsiStatus != platform::kScsiGood) {
            o.status = platform::kAspiError;
        } else if (outcome.bytesTransferred < r.data.size()) {
            o.status = platform::kAspiError;
            o.hostStatus = kHostDataOverUnderrun;
        } else {
            o.status = platform::kAspiCompleted;
        }
        return o;
    }

    static uint32_t DeviceNumberOf(size_t k, size_t slot) {
        return static_cast<uint32_t>((k + 1) * 8 + slot);
    }

    // Hubs 1 to the highest hub a key uses.
    uint32_t HubCount() const {
        uint32_t count = 1;
        for (const KeySlot& ks : keys) {
            count = std::max(count, ks.hub);
        }
        return count;
    }

    std::optional<size_t> KeyAtPort(uint32_t hub, uint32_t port) const {
        for (size_t k = 0; k < keys.size(); ++k) {
            if (keys[k].plugged && keys[k].hub == hub && keys[k].port == port) {
                return k;
            }
        }
        return std::nullopt;
    }

    // A GET_DESCRIPTOR request that hub `hub` forwards to the device at `port`.
    // When a Stall rule fires on it, gate.ms is set and nothing else happens (nor is it traced):
    // the caller waits and sends it again.
    platform::UsbRequestOutcome HubRequest(uint32_t hub, uint32_t port,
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

    // Keeps the trace bounded, so that a long session does not grow it without end.
    void Record(const TraceEntry& entry) {
        const std::lock_guard lock(traceMutex);
        if (trace.size() == kTraceLimit) {
            trace.pop_front();
        }
        trace.push_back(entry);
    }

    // One line per command: key, unit (LUN), CDB in hex, data length, status. A hub request
    // shows as "hub" and its port in place of the unit, with its setup bytes as the CDB.
    void AppendTraceLine(size_t k, size_t slot, const TraceEntry& t) {
        if (!traceFile.Valid()) {
            return;
        }
        const char* via = t.kind == TraceEntry::Kind::HubRequest ? " hub " : " lun ";
        std::string line = "key " + std::to_string(k) + via + std::to_string(slot) + " cdb ";
        char hex[4];
        for (size_t i = 0; i < t.cdbLength && i < t.cdb.size(); ++i) {
            std::snprintf(hex, sizeof hex, "%02X", t.cdb[i]);
            line += hex;
        }
        line += " length " + std::to_string(t.length) + " status ";
        const auto& o = t.outcome;
        if (!o.systemOk) {
            line += std::string("system-error ") + std::strerror(o.osError);
        } else if (o.scsiStatus != platform::kScsiGood) {
            char sense[32];
            std::snprintf(sense, sizeof sense, "check-condition %X/%02X/%02X", o.SenseKey(),
                          o.senseLength > 12 ? o.sense[12] : 0,
                          o.senseLength > 13 ? o.sense[13] : 0);
            line += sense;
        } else {
            line += "good";
        }
        line += '\n';
        // One write per line with O_APPEND: lines of several processes never interleave.
        platform::WriteSome(traceFile.Get(),
                            std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
    }

    void OpenTraceFile() {
        const char* path = std::getenv("QUORVAN_SIM_TRACE");
        if (path != nullptr && *path != '\0') {
            traceFile = platform::OpenFile(path, platform::FileAccess::Write,
                                           platform::FileCreation::Append, kFileMode);
        }
    }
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

// ---------------------------------------------------------------------------------------------
// Facilities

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
        detail::DeferredTransfer deferred;
        TraceEntry t = Stalled(*m_core, [&](StallGate& gate) {
            return m_core->BeginCommand(m_key, m_slot, m_generation, m_letter, request, &deferred,
                                        gate);
        });
        if (deferred.flash) {
            detail::RunDeferredTransfer(deferred, request, t.outcome);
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
        return detail::FileSystemNameOf(*ks.key, unit->second);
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
               RoleName(key.Units()[unit->second]) + " unit";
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
            return detail::FixedDiskMountedEntry();
        }
        for (const auto& [k, key] : m_core->Published()) {
            for (const auto& unit : key.units) {
                if (unit.letter != 0 &&
                    SameText(valueName, std::string("\\DosDevices\\") + unit.letter + ":")) {
                    return detail::Utf16Le(unit.mountedText);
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
    const detail::Win4xEntry* Win4xEntryAt(platform::RegistryRoot root, std::string_view keyPath) {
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
        for (const detail::Win4xEntry& entry : m_entries) {
            if (SameText(name, dyn ? entry.subkey : entry.hardwareKey)) {
                return &entry;
            }
        }
        return nullptr;
    }

    static std::optional<std::string> Win4xValue(platform::RegistryRoot root,
                                                 const detail::Win4xEntry& entry,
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
    std::vector<detail::Win4xEntry> m_entries;  // the latest answer, under the mutex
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
                paths.push_back(detail::PublishedHubPath(hub));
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
            if (SameText(path, detail::PublishedHubPath(hub))) {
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

class SimAccounts : public platform::Accounts {
public:
    explicit SimAccounts(std::shared_ptr<Core> core) : m_core(std::move(core)) {}

    std::optional<std::string> CurrentUserName() override {
        Session session(*m_core);
        if (m_core->user.empty()) {
            return std::nullopt;
        }
        return m_core->user;
    }

    // Windows 4.x has no local account database: every lookup fails.
    std::optional<int> PrivilegeLevel(std::string_view userName) override {
        Session session(*m_core);
        if (m_core->Win4x() || !SameText(userName, m_core->user)) {
            return std::nullopt;
        }
        return m_core->privilege;
    }

private:
    std::shared_ptr<Core> m_core;
};

class SimClock : public platform::Clock {
public:
    explicit SimClock(std::shared_ptr<Core> core) : m_core(std::move(core)) {}

    void Sleep(uint32_t milliseconds) override {
        Session session(*m_core);
        m_core->virtualMs += milliseconds;
        TraceEntry t;
        t.kind = TraceEntry::Kind::Pause;
        t.pauseMs = milliseconds;
        m_core->Record(t);
    }

    uint64_t NowMilliseconds() override {
        Session session(*m_core);
        return m_core->virtualMs;
    }

private:
    std::shared_ptr<Core> m_core;
};

class SimDebugOutput : public platform::DebugOutput {
public:
    explicit SimDebugOutput(std::shared_ptr<Core> core) : m_core(std::move(core)) {}

    void Write(std::string_view text) override {
        Session session(*m_core);
        m_core->debugText.append(text);
        if (m_core->debugEcho) {
            m_core->debugEcho(text);
        }
    }

private:
    std::shared_ptr<Core> m_core;
};

class SimShell : public platform::Shell {
public:
    explicit SimShell(std::shared_ptr<Core> core) : m_core(std::move(core)) {}

    void NotifyMediaChanged(char letter) override {
        Session session(*m_core);
        m_core->shell.push_back({ShellEvent::Kind::MediaChanged, letter});
    }

    void RefreshExplorer() override {
        Session session(*m_core);
        m_core->shell.push_back({ShellEvent::Kind::RefreshExplorer, 0});
    }

private:
    std::shared_ptr<Core> m_core;
};

// wnaspi32.dll of a Windows 4.x machine. Its handle value is made up and stable.
class SimAspiModule : public platform::AspiModule {
public:
    SimAspiModule(std::shared_ptr<Core> core, AspiModuleState state)
        : m_core(std::move(core)), m_state(state) {}

    uintptr_t Handle() const override { return kModuleHandle; }

    uintptr_t ProcAddress(std::string_view name) const override {
        if (name == "GetASPI32SupportInfo" && m_state != AspiModuleState::NoSupportInfo) {
            return kModuleHandle + 0x1040;
        }
        if (name == "SendASPI32Command" && m_state != AspiModuleState::NoSendCommand) {
            return kModuleHandle + 0x10A0;
        }
        return 0;
    }

    // SS_COMP in the high byte, the number of host adapters in the low byte.
    std::optional<uint32_t> GetSupportInfo() override {
        if (ProcAddress("GetASPI32SupportInfo") == 0) {
            return std::nullopt;
        }
        Session session(*m_core);
        const auto count = static_cast<uint32_t>(m_core->AspiAdapters().size());
        return (uint32_t{platform::kAspiCompleted} << 8) | (count & 0xFF);
    }

    std::optional<platform::AspiOutcome> Execute(const platform::AspiRequest& request) override {
        if (ProcAddress("SendASPI32Command") == 0) {
            return std::nullopt;
        }
        return Stalled(*m_core,
                       [&](StallGate& gate) { return m_core->AspiExecute(request, gate); });
    }

private:
    static constexpr uintptr_t kModuleHandle = 0x7FC00000;
    std::shared_ptr<Core> m_core;
    AspiModuleState m_state;
};

// "\\.\vwin32": the DOS generic block-device request 440Dh with the lock (4Ah) and unlock (6Ah)
// of a logical volume, category 48h (FAT32-aware) or 08h. A lock holds the unit as a volume lock
// does (a second holder is refused) until it is unlocked on its own drive: closing the device
// does not end it (the system keeps the lock for the drive, not for the handle), so a lock
// released on another drive, or not at all, stays held for as long as the process runs.
class SimVwin32 : public platform::Vwin32Device {
public:
    SimVwin32(std::shared_ptr<Core> core, uint64_t id) : m_core(std::move(core)), m_id(id) {}

    std::optional<platform::DosRegisters> DosIoctl(const platform::DosRegisters& in) override {
        constexpr uint32_t kGenericIoctl = 0x440D;
        constexpr uint8_t kLock = 0x4A;
        constexpr uint8_t kUnlock = 0x6A;
        constexpr uint16_t kErrorInvalidFunction = 0x01;
        constexpr uint16_t kErrorAccessDenied = 0x05;
        constexpr uint16_t kErrorInvalidDrive = 0x0F;
        Session session(*m_core);
        platform::DosRegisters out = in;
        const auto refuse = [&out](uint16_t error) {
            out.eax = error;
            out.flags |= platform::kDosCarryFlag;
            return out;
        };
        out.flags &= ~platform::kDosCarryFlag;
        const auto minor = static_cast<uint8_t>(in.ecx & 0xFF);
        const auto category = static_cast<uint8_t>((in.ecx >> 8) & 0xFF);
        const auto drive = static_cast<uint8_t>(in.ebx & 0xFF);
        const auto level = static_cast<uint8_t>((in.ebx >> 8) & 0xFF);
        if ((in.eax & 0xFFFF) != kGenericIoctl || (category != 0x48 && category != 0x08) ||
            (minor != kLock && minor != kUnlock) || (minor == kLock && level > 3)) {
            return refuse(kErrorInvalidFunction);
        }
        if (drive == 0 || drive > 26) {
            return refuse(kErrorInvalidDrive);
        }
        const char letter = static_cast<char>('A' + drive - 1);
        if (letter == 'C') {
            return out;  // the fixed disk: nothing else uses it here
        }
        const auto unit = m_core->UnitAt(letter);
        if (!unit) {
            return refuse(kErrorInvalidDrive);
        }
        auto it = m_core->lockOwner.find(*unit);
        if (minor == kLock) {
            if (it != m_core->lockOwner.end() && it->second != m_id) {
                return refuse(kErrorAccessDenied);
            }
            m_core->lockOwner[*unit] = m_id;
        } else if (it != m_core->lockOwner.end() && it->second == m_id) {
            m_core->lockOwner.erase(it);
        } else {
            return refuse(kErrorAccessDenied);
        }
        return out;
    }

private:
    std::shared_ptr<Core> m_core;
    uint64_t m_id;
};

class SimWin4x : public platform::Win4x {
public:
    explicit SimWin4x(std::shared_ptr<Core> core) : m_core(std::move(core)) {}

    std::unique_ptr<platform::AspiModule> LoadAspi() override {
        Session session(*m_core);
        if (!m_core->Win4x() || m_core->aspi == AspiModuleState::Missing) {
            return nullptr;
        }
        return std::make_unique<SimAspiModule>(m_core, m_core->aspi);
    }

    std::unique_ptr<platform::Vwin32Device> OpenVwin32() override {
        Session session(*m_core);
        if (!m_core->Win4x()) {
            return nullptr;
        }
        return std::make_unique<SimVwin32>(m_core, m_core->nextHandle++);
    }

private:
    std::shared_ptr<Core> m_core;
};

}  // namespace

struct SimMachine::Impl {
    std::shared_ptr<Core> core = std::make_shared<Core>();
    SimVolumes volumes{core};
    SimRegistry registry{core};
    SimAccounts accounts{core};
    SimClock clock{core};
    SimDebugOutput debug{core};
    SimShell shell{core};
    SimDeviceInterfaces interfaces{core};
    SimWin4x win4x{core};
};

namespace {
// Gives std::make_shared access to the protected constructor.
struct ConstructibleMachine : SimMachine {
    ConstructibleMachine() = default;
};
}  // namespace

SimMachine::SimMachine() : m_impl(std::make_unique<Impl>()) {}
SimMachine::~SimMachine() = default;

std::shared_ptr<SimMachine> SimMachine::CreateInMemory() {
    return std::make_shared<ConstructibleMachine>();
}

std::shared_ptr<SimMachine> SimMachine::Create(const fs::path& dir, std::string* error) {
    std::error_code ec;
    if (fs::exists(dir / "machine.json", ec)) {
        if (error) {
            *error = (dir / "machine.json").string() + ": a machine exists there already";
        }
        return nullptr;
    }
    // A new folder, or an empty one: never one with other files, which the machine would mix
    // its own into (a home folder).
    if (fs::exists(dir, ec)) {
        const bool folder = fs::is_directory(dir, ec);
        if (!folder || !fs::is_empty(dir, ec)) {
            if (error) {
                *error = dir.string() + (folder ? ": the folder is not empty (a new machine needs "
                                                  "a new or empty folder)"
                                                : ": not a folder");
            }
            return nullptr;
        }
    }
    MakePrivateDirectory(dir, ec);
    if (ec) {
        if (error) {
            *error = dir.string() + ": " + ec.message();
        }
        return nullptr;
    }
    auto machine = std::make_shared<ConstructibleMachine>();
    Core& core = *machine->m_impl->core;
    core.dir = dir;
    if (!core.OpenLockFile(error)) {
        return nullptr;
    }
    core.OpenTraceFile();
    core.revision = 0;  // a new, empty machine.lock: nothing to read yet
    Session session(core);
    RemoveTemporaryFiles(dir);
    core.dirty = true;
    if (!core.Save()) {
        if (error) {
            *error = core.saveError;
        }
        return nullptr;
    }
    return machine;
}

std::shared_ptr<SimMachine> SimMachine::Load(const fs::path& dir, std::string* error) {
    std::error_code ec;
    if (!fs::is_regular_file(dir / "machine.json", ec)) {
        if (error) {
            *error = (dir / "machine.json").string() + (fs::exists(dir / "machine.json", ec)
                                                            ? ": not a regular file"
                                                            : ": missing (no machine there?)");
        }
        return nullptr;
    }
    auto machine = std::make_shared<ConstructibleMachine>();
    Core& core = *machine->m_impl->core;
    core.dir = dir;
    if (!core.OpenLockFile(error)) {
        return nullptr;
    }
    core.OpenTraceFile();
    Session session(core);  // reads the machine: its revision is unknown to a new process
    if (!core.loadError.empty()) {
        if (error) {
            *error = core.loadError;
        }
        return nullptr;
    }
    RemoveTemporaryFiles(dir);
    return machine;
}

std::string SimMachine::LastError() const {
    Core& core = *m_impl->core;
    Session session(core);
    return core.loadError.empty() ? core.saveError : core.loadError;
}

platform::Volumes& SimMachine::GetVolumes() {
    return m_impl->volumes;
}
platform::OsVersion SimMachine::GetOsVersion() {
    Session session(*m_impl->core);
    return m_impl->core->os;
}
platform::Registry& SimMachine::GetRegistry() {
    return m_impl->registry;
}
platform::Accounts& SimMachine::GetAccounts() {
    return m_impl->accounts;
}
platform::Clock& SimMachine::GetClock() {
    return m_impl->clock;
}
platform::DebugOutput& SimMachine::GetDebugOutput() {
    return m_impl->debug;
}
platform::DeviceInterfaces& SimMachine::GetDeviceInterfaces() {
    return m_impl->interfaces;
}

platform::Shell& SimMachine::GetShell() {
    return m_impl->shell;
}

platform::Win4x& SimMachine::GetWin4x() {
    return m_impl->win4x;
}

std::filesystem::path SimMachine::StateDirectory() {
    const fs::path& dir = m_impl->core->dir;
    return dir.empty() ? fs::path() : dir / "state";
}

void SimMachine::SetAspiModule(AspiModuleState state) {
    Core& core = *m_impl->core;
    Session session(core);
    core.aspi = state;
    core.dirty = true;
}

void SimMachine::SetOsVersion(platform::OsVersion version) {
    Core& core = *m_impl->core;
    Session session(core);
    core.os = version;
    core.dirty = true;
}

void SimMachine::SetUser(std::string name, std::optional<int> privilege) {
    Core& core = *m_impl->core;
    Session session(core);
    core.user = std::move(name);
    core.privilege = privilege;
    core.dirty = true;
}

void SimMachine::SetDebugSwitch(std::optional<uint32_t> value) {
    Core& core = *m_impl->core;
    Session session(core);
    core.debugSwitch = value;
    core.dirty = true;
}

void SimMachine::EchoDebugOutput(std::function<void(std::string_view)> sink) {
    Session session(*m_impl->core);
    m_impl->core->debugEcho = std::move(sink);
}

std::string SimMachine::DebugOutputText() const {
    Session session(*m_impl->core);
    return m_impl->core->debugText;
}

uint64_t SimMachine::VirtualTimeMs() const {
    Session session(*m_impl->core);
    return m_impl->core->virtualMs;
}

int SimMachine::AddKey(const KeyOptions& options, std::string* error) {
    auto fail = [error](std::string text) {
        if (error) {
            *error = std::move(text);
        }
        return -1;
    };
    if (options.model.empty()) {
        return fail("the model text is empty");
    }
    if (options.sizeMb == 0 || options.sizeMb > kMaxSizeMb) {
        return fail("the size must be 1 to " + std::to_string(kMaxSizeMb) + " MB");
    }
    const std::string givenSerial = options.serial.value_or("");
    for (const std::string* s :
         {&options.model, &options.manufacturer, &options.product, &givenSerial}) {
        if (s->size() > kMaxStringChars) {
            return fail("\"" + *s + "\" is longer than 30 characters");
        }
        try {
            (void)json(*s).dump();  // machine.json holds UTF-8 only
        } catch (const json::exception&) {
            return fail("a model, manufacturer, product or serial text is not UTF-8");
        }
    }
    Core& core = *m_impl->core;
    Session session(core);
    const size_t index = core.keys.size();
    const auto taken = [&core](uint32_t hub, uint32_t port) {
        return std::any_of(core.keys.begin(), core.keys.end(), [&](const KeySlot& other) {
            return other.hub == hub && other.port == port;
        });
    };
    if ((options.hub && (*options.hub < 1 || *options.hub > kHubCount)) ||
        (options.port && (*options.port < 1 || *options.port > kPortsPerHub))) {
        return fail("hubs are numbered 1 to " + std::to_string(kHubCount) + ", ports 1 to " +
                    std::to_string(kPortsPerHub));
    }
    uint32_t hub = options.hub.value_or(1);
    uint32_t port = options.port.value_or(0);
    if (port == 0) {
        // The first free port: of the given hub, or of any hub from hub 1 on.
        for (uint32_t h = hub; port == 0 && h <= (options.hub ? hub : kHubCount); ++h) {
            for (uint32_t p = 1; p <= kPortsPerHub && port == 0; ++p) {
                if (!taken(h, p)) {
                    hub = h;
                    port = p;
                }
            }
        }
        if (port == 0) {
            return fail("no free hub port for the key");
        }
    } else if (taken(hub, port)) {
        return fail("hub " + std::to_string(hub) + " port " + std::to_string(port) +
                    " already holds a key");
    }
    KeyConfig c;
    c.model = options.model;
    c.sizeMb = options.sizeMb;
    c.inquiry = options.inquiry;
    c.manufacturer = options.manufacturer;
    c.product = options.product;
    c.serial = givenSerial;
    c.cdromLast = options.cdromLast;
    if (!options.serial) {
        char serial[24];
        std::snprintf(serial, sizeof serial, "QV%010zu", index + 1);
        c.serial = serial;
    }
    detail::SecretRequest secret;
    if (options.password) {
        secret.password = ToCodePage936(*options.password);
        if (!secret.password) {
            return fail("the password has a character that code page 936 cannot hold");
        }
        if (secret.password->size() > kMaxPasswordBytes) {
            return fail("the password has more than 64 bytes in code page 936");
        }
    }
    if (!options.hint.empty()) {
        const auto hint = ToCodePage936(options.hint);
        if (!hint) {
            return fail("the hint has a character that code page 936 cannot hold");
        }
        if (hint->size() > kMaxHintBytes) {
            return fail("the hint has more than 16 bytes in code page 936");
        }
        secret.hint = *hint;
    }
    // Wipes the password's bytes on every way out.
    struct Wipe {
        detail::SecretRequest& s;
        ~Wipe() {
            if (s.password) {
                std::fill(s.password->begin(), s.password->end(), '\0');
            }
        }
    } wipe{secret};
    const uint64_t bytes = uint64_t{c.sizeMb} * 2048 * 512;
    // Check the layout on a key without storage first, so that a refused key leaves no files.
    {
        Key probe(c, detail::MakeMemoryFlash(0));
        if (!probe.Initialise(options.layout, secret, error)) {
            return -1;
        }
    }
    std::unique_ptr<detail::FlashStore> flash;
    if (core.Persistent()) {
        // A key directory left by an earlier machine in the same place is not this key's.
        std::error_code ec;
        fs::remove_all(core.KeyDir(index), ec);
        MakePrivateDirectory(core.KeyDir(index).parent_path(), ec);
        MakePrivateDirectory(core.KeyDir(index), ec);
        if (ec) {
            return fail(core.KeyDir(index).string() + ": " + ec.message());
        }
        flash = detail::CreateFileFlash(core.KeyDir(index) / "flash.bin", bytes, error);
        if (!flash) {
            return -1;
        }
    } else {
        flash = detail::MakeMemoryFlash(bytes);
    }
    KeySlot ks;
    ks.key = std::make_unique<Key>(c, std::move(flash));
    ks.key->Initialise(options.layout, secret, nullptr);
    ks.hub = hub;
    ks.port = port;
    core.keys.push_back(std::move(ks));
    core.Plug(index);
    if (!core.Save()) {
        return fail(core.saveError);
    }
    return static_cast<int>(index);
}

int SimMachine::KeyCount() const {
    Session session(*m_impl->core);
    return static_cast<int>(m_impl->core->keys.size());
}

bool SimMachine::Replug() {
    Core& core = *m_impl->core;
    Session session(core);
    for (size_t k = 0; k < core.keys.size(); ++k) {
        if (core.keys[k].plugged) {
            core.Unplug(k);
        }
    }
    for (size_t k = 0; k < core.keys.size(); ++k) {
        core.Plug(k);
    }
    return core.Save();
}

bool SimMachine::Unplug(char letter) {
    Core& core = *m_impl->core;
    Session session(core);
    const auto unit = core.UnitAt(letter);
    if (!unit) {
        return false;
    }
    core.Unplug(unit->first);
    return core.Save();
}

bool SimMachine::Plug(int keyIndex) {
    Core& core = *m_impl->core;
    Session session(core);
    if (keyIndex < 0 || static_cast<size_t>(keyIndex) >= core.keys.size() ||
        core.keys[keyIndex].plugged) {
        return false;
    }
    core.Plug(static_cast<size_t>(keyIndex));
    return core.Save();
}

bool SimMachine::ReplugDevice(std::string_view device) {
    Core& core = *m_impl->core;
    Session session(core);
    // Every plugged key has a unit 0, so the key's first unit finds it.
    const auto unit = core.UnitNamed(std::string(device) + "/0");
    if (!unit) {
        return false;
    }
    core.Unplug(unit->first);
    core.Plug(unit->first);
    return core.Save();
}

std::vector<char> SimMachine::LettersOf(int keyIndex) const {
    Core& core = *m_impl->core;
    Session session(core);
    std::vector<char> out;
    if (keyIndex < 0 || static_cast<size_t>(keyIndex) >= core.keys.size() ||
        !core.keys[keyIndex].plugged) {
        return out;
    }
    for (char c : core.keys[keyIndex].letters) {
        if (c != 0) {
            out.push_back(c);
        }
    }
    return out;
}

std::optional<int> SimMachine::KeyAt(char letter) const {
    Session session(*m_impl->core);
    const auto unit = m_impl->core->UnitAt(letter);
    if (!unit) {
        return std::nullopt;
    }
    return static_cast<int>(unit->first);
}

std::optional<UnitKind> SimMachine::UnitKindAt(char letter) const {
    Core& core = *m_impl->core;
    Session session(core);
    const auto unit = core.UnitAt(letter);
    if (!unit) {
        return std::nullopt;
    }
    return core.keys[unit->first].key->UnitBlockSize(unit->second) == Key::kCdBlock
               ? UnitKind::CdRom
               : UnitKind::Disk;
}

bool SimMachine::ExportUnit(char letter, const fs::path& file, std::string* error) const {
    Core& core = *m_impl->core;
    Session session(core);
    auto fail = [error](std::string text) {
        if (error) {
            *error = std::move(text);
        }
        return false;
    };
    const auto unit = core.UnitAt(letter);
    if (!unit) {
        return fail(std::string("no unit at ") + letter + ":");
    }
    const Key& key = *core.keys[unit->first].key;
    const auto extent = key.UnitExtent(unit->second);
    if (!extent) {
        return fail(std::string("the unit at ") + letter +
                    ": shows nothing (security area closed)");
    }
    platform::FileDescriptor out = platform::OpenFile(file, platform::FileAccess::Write,
                                                      platform::FileCreation::Truncate, kFileMode);
    if (!out.Valid()) {
        return fail(file.string() + ": " + std::strerror(errno));
    }
    // Sparse: a piece of zeros is skipped, the file's length set at the end leaves a hole.
    constexpr size_t kPiece = 1 << 20;  // 1 MiB per read and write
    const uint64_t size = extent->sectors * Key::kSector;
    for (uint64_t offset = 0; offset < size; offset += kPiece) {
        // Skip the stretches the flash has never stored, whole pieces at a time.
        const uint64_t data = key.Flash().NextData(extent->start * Key::kSector + offset);
        if (data >= extent->start * Key::kSector + size) {
            break;
        }
        offset += (data - extent->start * Key::kSector - offset) / kPiece * kPiece;
        const auto bytes = key.ReadUnitBytes(unit->second, offset, kPiece);
        if (bytes.empty()) {
            return fail(std::string("the flash of the unit at ") + letter + ": cannot be read");
        }
        if (std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; })) {
            continue;
        }
        size_t done = 0;
        while (done < bytes.size()) {
            const int64_t n =
                platform::WriteAt(out.Get(), std::span(bytes).subspan(done), offset + done);
            if (n <= 0) {
                return fail(file.string() + ": " + std::strerror(errno));
            }
            done += static_cast<size_t>(n);
        }
    }
    if (!platform::SetFileLength(out.Get(), size)) {
        return fail(file.string() + ": " + std::strerror(errno));
    }
    return true;
}

std::vector<uint8_t> SimMachine::ReadUnit(char letter, uint64_t offset, size_t length) const {
    Core& core = *m_impl->core;
    Session session(core);
    const auto unit = core.UnitAt(letter);
    if (!unit) {
        return {};
    }
    return core.keys[unit->first].key->ReadUnitBytes(unit->second, offset, length);
}

std::vector<uint8_t> SimMachine::ReadFlash(int keyIndex, uint64_t sector, uint32_t count) const {
    Core& core = *m_impl->core;
    Session session(core);
    if (keyIndex < 0 || static_cast<size_t>(keyIndex) >= core.keys.size()) {
        return {};
    }
    std::vector<uint8_t> out(size_t{count} * Key::kSector);
    if (!core.keys[keyIndex].key->Flash().Read(sector * Key::kSector, out)) {
        return {};
    }
    return out;
}

bool SimMachine::WriteFlash(int keyIndex, uint64_t sector, std::span<const uint8_t> data) {
    Core& core = *m_impl->core;
    Session session(core);
    if (keyIndex < 0 || static_cast<size_t>(keyIndex) >= core.keys.size()) {
        return false;
    }
    return core.keys[keyIndex].key->Flash().Write(sector * Key::kSector, data);
}

std::vector<uint8_t> SimMachine::ReadHidden(int keyIndex, uint64_t sector, uint32_t count) const {
    Core& core = *m_impl->core;
    Session session(core);
    if (keyIndex < 0 || static_cast<size_t>(keyIndex) >= core.keys.size()) {
        return {};
    }
    const Key& key = *core.keys[keyIndex].key;
    const auto hidden = key.HiddenExtent();
    if (sector >= hidden.sectors) {
        return {};
    }
    const uint64_t n = std::min<uint64_t>(count, hidden.sectors - sector);
    std::vector<uint8_t> out(static_cast<size_t>(n * Key::kSector));
    if (!key.Flash().Read((hidden.start + sector) * Key::kSector, out)) {
        return {};
    }
    return out;
}

namespace {
std::span<uint8_t> BlockOf(Key& key, Block block) {
    switch (block) {
        case Block::Cid:
            return key.cid;
        case Block::Wpro:
            return key.wpro;
        case Block::Par:
            return key.par;
        case Block::Flash:
            return key.flashBlock;
        default:
            return key.sfr;
    }
}
}  // namespace

std::vector<uint8_t> SimMachine::ReadBlock(int keyIndex, Block block) const {
    Core& core = *m_impl->core;
    Session session(core);
    if (keyIndex < 0 || static_cast<size_t>(keyIndex) >= core.keys.size()) {
        return {};
    }
    const auto bytes = BlockOf(*core.keys[keyIndex].key, block);
    return {bytes.begin(), bytes.end()};
}

void SimMachine::WriteBlock(int keyIndex, Block block, std::span<const uint8_t> data) {
    Core& core = *m_impl->core;
    Session session(core);
    if (keyIndex < 0 || static_cast<size_t>(keyIndex) >= core.keys.size()) {
        return;
    }
    const auto bytes = BlockOf(*core.keys[keyIndex].key, block);
    std::copy_n(data.begin(), std::min(data.size(), bytes.size()), bytes.begin());
    core.keys[keyIndex].changed = true;
    core.dirty = true;
}

std::vector<uint8_t> SimMachine::ReadRamPage(int keyIndex, uint8_t page) const {
    Core& core = *m_impl->core;
    Session session(core);
    if (keyIndex < 0 || static_cast<size_t>(keyIndex) >= core.keys.size()) {
        return {};
    }
    const auto bytes = core.keys[keyIndex].key->RamPage(page);
    return {bytes.begin(), bytes.end()};
}

bool SimMachine::LoggedIn(int keyIndex) const {
    Core& core = *m_impl->core;
    Session session(core);
    return keyIndex >= 0 && static_cast<size_t>(keyIndex) < core.keys.size() &&
           core.keys[keyIndex].key->LoggedIn();
}

std::pair<uint32_t, uint32_t> SimMachine::HubPortOf(int keyIndex) const {
    Core& core = *m_impl->core;
    Session session(core);
    if (keyIndex < 0 || static_cast<size_t>(keyIndex) >= core.keys.size()) {
        return {0, 0};
    }
    return {core.keys[keyIndex].hub, core.keys[keyIndex].port};
}

std::string SimMachine::HubPath(uint32_t hub) {
    return detail::PublishedHubPath(hub);
}

void SimMachine::RefuseInterfaceOpen(char letter, bool refuse) {
    Core& core = *m_impl->core;
    Session session(core);
    letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    if (refuse) {
        core.refusedOpen.insert(letter);
    } else {
        core.refusedOpen.erase(letter);
    }
}

void SimMachine::SetFileSystemOverride(int keyIndex, std::optional<std::string> name) {
    Core& core = *m_impl->core;
    Session session(core);
    if (keyIndex < 0 || static_cast<size_t>(keyIndex) >= core.keys.size()) {
        return;
    }
    core.keys[keyIndex].fsOverride = std::move(name);
    core.dirty = true;
}

std::vector<ShellEvent> SimMachine::ShellEvents() const {
    Session session(*m_impl->core);
    return m_impl->core->shell;
}

void SimMachine::ClearShellEvents() {
    Session session(*m_impl->core);
    m_impl->core->shell.clear();
}

nlohmann::json SimMachine::Describe() const {
    Core& core = *m_impl->core;
    Session session(core);
    nlohmann::json j = {
        {"os", {{"major", core.os.major}, {"minor", core.os.minor}}},
        {"user", core.user},
    };
    j["privilege"] = core.privilege ? nlohmann::json(*core.privilege) : nlohmann::json();
    j["debug_switch"] = core.debugSwitch ? nlohmann::json(*core.debugSwitch) : nlohmann::json();
    if (core.Win4x()) {
        j["flavour"] = core.os.minor == kWindowsMe.minor ? "Windows ME" : "Windows 98";
        j["aspi"] = AspiName(core.aspi);
        nlohmann::json adapters = nlohmann::json::array();
        const auto list = core.AspiAdapters();
        for (size_t a = 0; a < list.size(); ++a) {
            adapters.push_back({{"adapter", a},
                                {"device", list[a] ? "key " + std::to_string(*list[a])
                                                   : std::string("IDE controller, fixed disk")}});
        }
        j["aspi_adapters"] = adapters;
        nlohmann::json entries = nlohmann::json::array();
        for (const detail::Win4xEntry& entry : core.Win4xEntries()) {
            nlohmann::json e = {{"subkey", entry.subkey},
                                {"hardware_key", entry.hardwareKey},
                                {"class", entry.deviceClass}};
            if (entry.storage) {
                e["letter"] = entry.letter ? std::string(1, entry.letter) : std::string();
                e["lun"] = entry.lun;
                e["target"] = entry.target;
            }
            entries.push_back(e);
        }
        j["config_manager_enum"] = entries;
    } else {
        j["flavour"] = core.os.major == 5 ? "Windows NT 5" : "Windows NT 6";
    }
    j["faults"] = nlohmann::json::array();
    for (const FaultState& f : core.faults) {
        j["faults"].push_back(FaultJson(f));
    }
    j["keys"] = nlohmann::json::array();
    for (size_t k = 0; k < core.keys.size(); ++k) {
        const KeySlot& ks = core.keys[k];
        const Key& key = *ks.key;
        const auto fields = key.Decode();
        nlohmann::json units = nlohmann::json::array();
        nlohmann::json letters = nlohmann::json::array();
        if (ks.plugged) {
            for (size_t s = 0; s < key.Units().size(); ++s) {
                const auto extent = key.UnitExtent(s);
                const uint32_t blockSize = key.UnitBlockSize(s);
                const uint64_t sectors = extent ? extent->sectors : 0;
                if (ks.letters[s] != 0) {
                    letters.push_back(std::string(1, ks.letters[s]));
                }
                units.push_back({
                    {"letter", ks.letters[s] ? std::string(1, ks.letters[s]) : std::string()},
                    {"kind", blockSize == Key::kCdBlock ? "cdrom" : "disk"},
                    {"shows", RoleName(key.Units()[s])},
                    {"open", extent.has_value()},
                    {"block_size", blockSize},
                    {"blocks", sectors * Key::kSector / blockSize},
                });
                platform::PutSize(units.back(), "size", sectors);
            }
        }
        j["keys"].push_back({
            {"index", k},
            {"model", key.Config().model},

            {"manufacturer", key.Config().manufacturer},
            {"product", key.Config().product},
            {"serial", key.Config().serial},
            {"inquiry", InquiryName(key.Config().inquiry)},
            {"plugged", ks.plugged},
            {"letters", letters},
            {"logged_in", key.LoggedIn()},
            {"mode", fields.mode},
            {"units", units},
            {"hub", ks.hub},
            {"port", ks.port},
        });
        nlohmann::json& described = j["keys"].back();
        platform::PutSize(described, "capacity", key.TotalSectors());
        platform::PutSize(described, "flash", uint64_t{key.Config().sizeMb} * 2048);
        platform::PutSize(described, "cdrom", fields.cdrom);
        platform::PutSize(described, "public", fields.publicSize);
        platform::PutSize(described, "security", fields.security);
        platform::PutSize(described, "hidden", fields.hidden);
    }
    return j;
}

void SimMachine::AddFault(const FaultRule& rule) {
    Session session(*m_impl->core);
    m_impl->core->faults.push_back({rule, 0});
    m_impl->core->dirty = true;
}

void SimMachine::ClearFaults() {
    Session session(*m_impl->core);
    m_impl->core->faults.clear();
    m_impl->core->dirty = true;
}

std::vector<SimMachine::FaultStatus> SimMachine::Faults() const {
    Session session(*m_impl->core);
    std::vector<FaultStatus> out;
    for (const FaultState& f : m_impl->core->faults) {
        out.push_back({f.rule, f.matches, f.matches >= std::max<uint32_t>(f.rule.nth, 1)});
    }
    return out;
}

std::vector<TraceEntry> SimMachine::Trace() const {
    const std::lock_guard lock(m_impl->core->traceMutex);
    const auto& trace = m_impl->core->trace;
    return {trace.begin(), trace.end()};
}

void SimMachine::ClearTrace() {
    const std::lock_guard lock(m_impl->core->traceMutex);
    m_impl->core->trace.clear();
}

}  // namespace quorvan::sim
