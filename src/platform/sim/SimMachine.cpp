// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated machine's control API: making, loading and configuring a machine, its keys and
// their units, raw access to flash and blocks, fault rules and the trace, as tests, the demo and
// the `quorvan sim` commands use them. The facilities it hands out live in SimNt.cpp,
// SimWin4x.cpp and SimHost.cpp; the state they share in SimCore.h.
//
// Choices where nothing is prescribed: plugging a key in (and every Replug) closes its security
// area and derives its units afresh; the apply step keeps a key's letters for the units that
// remain, frees the rest and gives new units the first free letters.
#include "platform/sim/SimMachine.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/CodePage936.h"
#include "platform/Files.h"
#include "platform/SizeFields.h"
#include "platform/sim/SimStore.h"

namespace quorvan::sim {

using detail::Core;
using detail::FaultJson;
using detail::FaultState;
using detail::Key;
using detail::KeyConfig;
using detail::KeySlot;
using detail::kFileMode;
using detail::kUnitRoleNames;
using detail::MakePrivateDirectory;
using detail::RemoveTemporaryFiles;
using detail::Session;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Each MB is 2048 sectors of 512 bytes, so 2097151 MB gives 4294965248 sectors, just under 2^32;
// one MB more would make 4294967296 sectors, which no longer fits a 32-bit count.
constexpr uint32_t kMaxSizeMb = 2097151;  // 2048 sectors per MB, sector counts are 32-bit
constexpr size_t kMaxStringChars = 30;    // a 62-byte string descriptor slot
constexpr size_t kMaxPasswordBytes = 64;
constexpr size_t kMaxHintBytes = 16;

// UTF-8 to code page 936 through the system's converter; nullopt when a character has no code
// page 936 form or the text is not UTF-8.
std::optional<std::string> ToCodePage936(const std::string& text) {
    // Room for each input byte twice plus a little slack, so the converter has space for the
    // converted text; the string is cut to the length actually written below.
    std::string out(text.size() * 2 + 4, '\0');
    size_t written = 0;
    const platform::Cp936Status status = platform::Utf8ToCodePage936(
        text, std::span(reinterpret_cast<uint8_t*>(out.data()), out.size()), written);
    if (status != platform::Cp936Status::Ok) {
        // A failed conversion may have left part of a password in the buffer, so it is zeroed
        // before the buffer is dropped.
        std::fill(out.begin(), out.end(), '\0');
        return std::nullopt;
    }
    // Only the bytes the converter reports as written are kept, so the result carries no trailing
    // zeros.
    out.resize(written);
    return out;
}

}  // namespace

// Every facility is built around the same Core, so a change made through one is seen by all the
// others and by the control calls below.
struct SimMachine::Impl {
    // Members are initialised in declaration order, so core exists before each Make* call receives
    // it.
    std::shared_ptr<Core> core = std::make_shared<Core>();
    std::unique_ptr<platform::Volumes> volumes = detail::MakeVolumes(core);
    std::unique_ptr<platform::Registry> registry = detail::MakeRegistry(core);
    std::unique_ptr<platform::Accounts> accounts = detail::MakeAccounts(core);
    std::unique_ptr<platform::Clock> clock = detail::MakeClock(core);
    std::unique_ptr<platform::DebugOutput> debug = detail::MakeDebugOutput(core);
    std::unique_ptr<platform::Shell> shell = detail::MakeShell(core);
    std::unique_ptr<platform::DeviceInterfaces> interfaces = detail::MakeDeviceInterfaces(core);
    std::unique_ptr<platform::Win4x> win4x = detail::MakeWin4x(core);
};

namespace {
// Gives std::make_shared access to the protected constructor.
struct ConstructibleMachine : SimMachine {
    ConstructibleMachine() = default;
};
}  // namespace

// Impl is built in full here, so a machine always has its core and all of its facilities, even one
// that is only kept in memory.
SimMachine::SimMachine() : m_impl(std::make_unique<Impl>()) {}
SimMachine::~SimMachine() = default;

// An in-memory machine keeps an empty dir, so Persistent() is false for it and the directory's
// lock is never used.
std::shared_ptr<SimMachine> SimMachine::CreateInMemory() {
    return std::make_shared<ConstructibleMachine>();
}

// Makes a new machine in dir: it checks that the folder is free, opens machine.lock, writes a
// first save and returns nullptr with *error set on any failure.
std::shared_ptr<SimMachine> SimMachine::Create(const fs::path& dir, std::string* error) {
    std::error_code ec;
    // A folder that already holds machine.json is refused before anything in it is touched.
    if (fs::exists(dir / "machine.json", ec)) {
        if (error) {
            *error = (dir / "machine.json").string() + ": a machine exists there already";
        }
        return nullptr;
    }
    // A new folder, or an empty one: never one with other files, which the machine would mix
    // its own into (a home folder).
    if (fs::exists(dir, ec)) {
        // If the check fails, ec is set and folder is false, so a path that cannot be examined is
        // reported as not a folder.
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
    // The folder is created (or kept, if it is already empty) before machine.lock is opened inside
    // it.
    MakePrivateDirectory(dir, ec);
    if (ec) {
        if (error) {
            *error = dir.string() + ": " + ec.message();
        }
        return nullptr;
    }
    // The same path as CreateInMemory, with dir set so that the machine is stored on disk.
    auto machine = std::make_shared<ConstructibleMachine>();
    Core& core = *machine->m_impl->core;
    core.dir = dir;
    // OpenLockFile fills *error itself, so the failure is passed on unchanged.
    if (!core.OpenLockFile(error)) {
        return nullptr;
    }
    core.OpenTraceFile();
    core.revision = 0;  // a new, empty machine.lock: nothing to read yet
    // The session opens after revision is set to 0, so BeginSession reads the empty lock file as
    // revision 0, finds no change and does not try to read a machine.json that does not exist yet.
    Session session(core);
    RemoveTemporaryFiles(dir);
    // Marks the empty machine as changed, so the Save below writes its first state; on failure
    // saveError is handed back and no machine is returned.
    core.dirty = true;
    if (!core.Save()) {
        if (error) {
            *error = core.saveError;
        }
        return nullptr;
    }
    return machine;
}

// Opens an existing machine in dir; a missing or damaged machine yields nullptr with *error
// explaining which.
std::shared_ptr<SimMachine> SimMachine::Load(const fs::path& dir, std::string* error) {
    std::error_code ec;
    // is_regular_file rejects both a missing path and a folder; the second exists() call only
    // picks which of the two messages to give.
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
    // BeginSession sets loadError when machine.lock holds no valid revision or the machine cannot
    // be read, so a non-empty text here means no usable state was read.
    if (!core.loadError.empty()) {
        if (error) {
            *error = core.loadError;
        }
        return nullptr;
    }
    // Runs only after a successful read, while the session still holds the directory's lock.
    RemoveTemporaryFiles(dir);
    return machine;
}

// Opens a session first, so the error text reflects a fresh read if another process has changed
// the machine.
std::string SimMachine::LastError() const {
    Core& core = *m_impl->core;
    Session session(core);
    // A load error is reported first: while it stands, the revision is unknown and the state in
    // memory is not the machine on disk.
    return core.loadError.empty() ? core.saveError : core.loadError;
}

// The facility getters open no session and only return references to objects that live as long as
// this machine.
platform::Volumes& SimMachine::GetVolumes() {
    return *m_impl->volumes;
}
platform::OsVersion SimMachine::GetOsVersion() {
    Session session(*m_impl->core);
    return m_impl->core->os;
}
platform::Registry& SimMachine::GetRegistry() {
    return *m_impl->registry;
}
platform::Accounts& SimMachine::GetAccounts() {
    return *m_impl->accounts;
}
platform::Clock& SimMachine::GetClock() {
    return *m_impl->clock;
}
platform::DebugOutput& SimMachine::GetDebugOutput() {
    return *m_impl->debug;
}
platform::DeviceInterfaces& SimMachine::GetDeviceInterfaces() {
    return *m_impl->interfaces;
}

platform::Shell& SimMachine::GetShell() {
    return *m_impl->shell;
}

platform::Win4x& SimMachine::GetWin4x() {
    return *m_impl->win4x;
}

// Returns an empty path for an in-memory machine; dir is set only by Create or Load, so no session
// is needed to read it.
std::filesystem::path SimMachine::StateDirectory() {
    const fs::path& dir = m_impl->core->dir;
    return dir.empty() ? fs::path() : dir / "state";
}

// Like the setters that follow, it changes Core inside a session and sets dirty, so the Save that
// EndSession makes writes the change to disk.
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

// Sets no dirty flag: the sink is a function of this process, not part of the machine's stored
// state.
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

// Returns the new key's index, or -1 with *error set; every check that needs no storage runs
// before any file is made.
int SimMachine::AddKey(const KeyOptions& options, std::string* error) {
    auto fail = [error](std::string text) {
        if (error) {
            *error = std::move(text);
        }
        return -1;
    };
    // The lambda stores the text and yields -1, so each refusal is a single return statement.
    if (options.model.empty()) {
        return fail("the model text is empty");
    }
    if (options.sizeMb == 0 || options.sizeMb > kMaxSizeMb) {
        return fail("the size must be 1 to " + std::to_string(kMaxSizeMb) + " MB");
    }
    // An absent serial is checked as an empty string, which always passes both tests below.
    const std::string givenSerial = options.serial.value_or("");
    for (const std::string* s :
         {&options.model, &options.manufacturer, &options.product, &givenSerial}) {
        if (s->size() > kMaxStringChars) {
            return fail("\"" + *s + "\" is longer than 30 characters");
        }
        // nlohmann::json's dump throws on a string that is not valid UTF-8, so the throw serves as
        // the UTF-8 check.
        try {
            (void)json(*s).dump();  // machine.json holds UTF-8 only
        } catch (const json::exception&) {
            return fail("a model, manufacturer, product or serial text is not UTF-8");
        }
    }
    Core& core = *m_impl->core;
    Session session(core);
    // The new key's position in core.keys, also used for its default serial and its key directory.
    const size_t index = core.keys.size();
    // A hub and port pair is taken when any existing key already sits there.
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
    // Port 0 means that no port was given; hub falls back to 1 when none was given.
    uint32_t hub = options.hub.value_or(1);
    uint32_t port = options.port.value_or(0);
    if (port == 0) {
        // The first free port: of the given hub, or of any hub from hub 1 on.
        for (uint32_t h = hub; port == 0 && h <= (options.hub ? hub : kHubCount); ++h) {
            // With a hub given, only that hub is searched; otherwise hubs 1 up to kHubCount are
            // searched. For example, with no hub given and every port of hub 1 taken, the key
            // lands on hub 2, port 1.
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
        // Index 0 gives "QV0000000001"; even a 20-digit index fits the 24-byte buffer, since 2 +
        // 20 + 1 = 23.
        std::snprintf(serial, sizeof serial, "QV%010zu", index + 1);
        c.serial = serial;
    }
    // Password and hint are converted to code page 936 and their byte limits are checked after
    // conversion, since one character may take two bytes.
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
    // An empty hint is treated as no hint and is not converted.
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
    // The flash size in bytes: 1 MB gives 1 × 2048 × 512 = 1048576 bytes.
    const uint64_t bytes = uint64_t{c.sizeMb} * 2048 * 512;
    // Check the layout on a key without storage first, so that a refused key leaves no files.
    {
        // The probe's flash has zero bytes; any refusal from Initialise fills *error and returns
        // before the key directory is removed or created.
        Key probe(c, detail::MakeMemoryFlash(0));
        if (!probe.Initialise(options.layout, secret, error)) {
            return -1;
        }
    }
    // A stored machine keeps each key's flash in a file in the key's own directory; an in-memory
    // machine keeps it in memory.
    std::unique_ptr<detail::FlashStore> flash;
    if (core.Persistent()) {
        // A key directory left by an earlier machine in the same place is not this key's.
        std::error_code ec;
        // ec is not checked after the removal; only the directory creation below reports a
        // failure.
        fs::remove_all(core.KeyDir(index), ec);
        MakePrivateDirectory(core.KeyDir(index).parent_path(), ec);
        MakePrivateDirectory(core.KeyDir(index), ec);
        if (ec) {
            return fail(core.KeyDir(index).string() + ": " + ec.message());
        }
        // CreateFileFlash fills *error itself when the flash file cannot be made.
        flash = detail::CreateFileFlash(core.KeyDir(index) / "flash.bin", bytes, error);
        if (!flash) {
            return -1;
        }
    } else {
        flash = detail::MakeMemoryFlash(bytes);
    }
    // The same configuration and secret the probe accepted are applied to the real flash, so no
    // error text is asked for here.
    KeySlot ks;
    ks.key = std::make_unique<Key>(c, std::move(flash));
    ks.key->Initialise(options.layout, secret, nullptr);
    ks.hub = hub;
    ks.port = port;
    core.keys.push_back(std::move(ks));
    // Plugging the new key in closes its security area and gives its units letters before the
    // save.
    core.Plug(index);
    // Saves at once instead of waiting for the session's end, so a failed save is reported to the
    // caller as -1.
    if (!core.Save()) {
        return fail(core.saveError);
    }
    return static_cast<int>(index);
}

int SimMachine::KeyCount() const {
    Session session(*m_impl->core);
    return static_cast<int>(m_impl->core->keys.size());
}

// Returns whether the save succeeded; keys that were not plugged get plugged in as well.
bool SimMachine::Replug() {
    Core& core = *m_impl->core;
    Session session(core);
    // Every plugged key is unplugged before any key is plugged, so each Plug in index order starts
    // from a machine with no key plugged.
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

// The letter picks one unit, but the whole key that owns it is unplugged; a letter with no unit
// returns false and saves nothing.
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

// An index out of range, or a key already plugged, returns false with no change.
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
    // Unplug then Plug on the same key closes its security area and derives its units afresh.
    core.Unplug(unit->first);
    core.Plug(unit->first);
    return core.Save();
}

// Empty for an index out of range or an unplugged key.
std::vector<char> SimMachine::LettersOf(int keyIndex) const {
    Core& core = *m_impl->core;
    Session session(core);
    std::vector<char> out;
    if (keyIndex < 0 || static_cast<size_t>(keyIndex) >= core.keys.size() ||
        !core.keys[keyIndex].plugged) {
        return out;
    }
    // A zero entry is a unit that has no letter; it is skipped, so the list may be shorter than
    // the key's unit count.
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

// A unit whose block size is the CD block size counts as a CD-ROM; any other size counts as a
// disk.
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

// Writes the unit's visible bytes into file as an image; a closed security area, an unknown letter
// or any read or write failure returns false with *error set.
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
    // Truncate drops an older file's contents, so stale data never stays in the holes left below.
    platform::FileDescriptor out = platform::OpenFile(file, platform::FileAccess::Write,
                                                      platform::FileCreation::Truncate, kFileMode);
    if (!out.Valid()) {
        return fail(file.string() + ": " + std::strerror(errno));
    }
    // Sparse: a piece of zeros is skipped, the file's length set at the end leaves a hole.
    constexpr size_t kPiece = 1 << 20;  // 1 MiB per read and write
    // The image length in bytes: the unit's sector count times the sector size.
    const uint64_t size = extent->sectors * Key::kSector;
    for (uint64_t offset = 0; offset < size; offset += kPiece) {
        // Skip the stretches the flash has never stored, whole pieces at a time.
        const uint64_t data = key.Flash().NextData(extent->start * Key::kSector + offset);
        // No stored data remains before the unit's end, so the rest of the image stays a hole and
        // the loop ends.
        if (data >= extent->start * Key::kSector + size) {
            break;
        }
        // Jumps to the piece that holds the next stored data. For example, data found 5.5 MiB into
        // the unit at offset 0 moves offset to 5 MiB, the start of that piece.
        offset += (data - extent->start * Key::kSector - offset) / kPiece * kPiece;
        const auto bytes = key.ReadUnitBytes(unit->second, offset, kPiece);
        if (bytes.empty()) {
            return fail(std::string("the flash of the unit at ") + letter + ": cannot be read");
        }
        // A piece of all zeros is not written, so it becomes part of a hole.
        if (std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; })) {
            continue;
        }
        size_t done = 0;
        // WriteAt may write less than asked, so the loop continues from where the last write
        // stopped.
        while (done < bytes.size()) {
            const int64_t n =
                platform::WriteAt(out.Get(), std::span(bytes).subspan(done), offset + done);
            if (n <= 0) {
                return fail(file.string() + ": " + std::strerror(errno));
            }
            done += static_cast<size_t>(n);
        }
    }
    // Sets the full length even when the last pieces were skipped, so the image always has the
    // unit's size.
    if (!platform::SetFileLength(out.Get(), size)) {
        return fail(file.string() + ": " + std::strerror(errno));
    }
    return true;
}

// Empty when no unit has this letter; offset and length count from the unit's start.
std::vector<uint8_t> SimMachine::ReadUnit(char letter, uint64_t offset, size_t length) const {
    Core& core = *m_impl->core;
    Session session(core);
    const auto unit = core.UnitAt(letter);
    if (!unit) {
        return {};
    }
    return core.keys[unit->first].key->ReadUnitBytes(unit->second, offset, length);
}

// Reads whole sectors of the key's raw flash by absolute position, whatever its units or security
// area show; empty on a bad index or a failed read.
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

// Sector counts from the start of the hidden area. For example, with a 100-sector area, sector 98
// and count 5 give 2 sectors, and sector 100 gives an empty result.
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
// The span points into the key's own bytes, so a write through it changes the key itself.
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
        // Block::Sfr, and any other value, maps to sfr.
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

// Copies at most the block's size: shorter data changes only the leading bytes, longer data is cut
// off.
void SimMachine::WriteBlock(int keyIndex, Block block, std::span<const uint8_t> data) {
    Core& core = *m_impl->core;
    Session session(core);
    if (keyIndex < 0 || static_cast<size_t>(keyIndex) >= core.keys.size()) {
        return;
    }
    const auto bytes = BlockOf(*core.keys[keyIndex].key, block);
    std::copy_n(data.begin(), std::min(data.size(), bytes.size()), bytes.begin());
    // Marks both the key and the machine as changed, so the save at the session's end writes the
    // new block.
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

// False for an index out of range as well as for a key that is not logged in.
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
        // Hubs and ports are numbered from 1, so {0, 0} cannot be mistaken for a real position.
        return {0, 0};
    }
    return {core.keys[keyIndex].hub, core.keys[keyIndex].port};
}

// Static and sessionless: the path depends only on the hub number.
std::string SimMachine::HubPath(uint32_t hub) {
    return detail::PublishedHubPath(hub);
}

void SimMachine::RefuseInterfaceOpen(char letter, bool refuse) {
    Core& core = *m_impl->core;
    Session session(core);
    // Letters are stored in upper case, so 'e' and 'E' refer to the same unit; the setting is not
    // marked dirty.
    letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    if (refuse) {
        core.refusedOpen.insert(letter);
    } else {
        core.refusedOpen.erase(letter);
    }
}

// A bad index is ignored without an error; std::nullopt clears the override.
void SimMachine::SetFileSystemOverride(int keyIndex, std::optional<std::string> name) {
    Core& core = *m_impl->core;
    Session session(core);
    if (keyIndex < 0 || static_cast<size_t>(keyIndex) >= core.keys.size()) {
        return;
    }
    core.keys[keyIndex].fsOverride = std::move(name);
    core.dirty = true;
}

// Returns a copy, so later events do not change the vector the caller holds.
std::vector<ShellEvent> SimMachine::ShellEvents() const {
    Session session(*m_impl->core);
    return m_impl->core->shell;
}

void SimMachine::ClearShellEvents() {
    Session session(*m_impl->core);
    m_impl->core->shell.clear();
}

// Builds a JSON description of the whole machine as it stands after the session's fresh read: OS,
// user, faults, and each key with its units and sizes.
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
        // On the Windows 4.x branch, only the minor number tells Windows ME from Windows 98.
        j["flavour"] = core.os.minor == kWindowsMe.minor ? "Windows ME" : "Windows 98";
        j["aspi"] = std::string(ToName(kAspiModuleNames, core.aspi));
        nlohmann::json adapters = nlohmann::json::array();
        // An adapter with no key number is the machine's IDE controller for the fixed disk.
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
            // Only storage entries carry a letter, LUN and target; a letter of 0 is shown as an
            // empty string.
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
        // An unplugged key lists no units and no letters.
        if (ks.plugged) {
            for (size_t s = 0; s < key.Units().size(); ++s) {
                const auto extent = key.UnitExtent(s);
                const uint32_t blockSize = key.UnitBlockSize(s);
                // A closed unit shows 0 sectors. "blocks" converts sectors to the unit's own block
                // size, for example 1000 sectors of 512 bytes with 2048-byte blocks give 250.
                const uint64_t sectors = extent ? extent->sectors : 0;
                if (ks.letters[s] != 0) {
                    letters.push_back(std::string(1, ks.letters[s]));
                }
                units.push_back({
                    {"letter", ks.letters[s] ? std::string(1, ks.letters[s]) : std::string()},
                    {"kind", blockSize == Key::kCdBlock ? "cdrom" : "disk"},
                    {"shows", std::string(ToName(kUnitRoleNames, key.Units()[s]))},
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
            {"inquiry", std::string(ToName(kInquiryFormNames, key.Config().inquiry))},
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
        // The flash size is given in 512-byte sectors: sizeMb × 2048.
        platform::PutSize(described, "flash", uint64_t{key.Config().sizeMb} * 2048);
        platform::PutSize(described, "cdrom", fields.cdrom);
        platform::PutSize(described, "public", fields.publicSize);
        platform::PutSize(described, "security", fields.security);
        platform::PutSize(described, "hidden", fields.hidden);
    }
    return j;
}

// A new rule starts with zero matches.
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
        // The third field is true once the matches reach the rule's nth; an nth of 0 counts as 1,
        // so a rule with nth 3 reports true after its third match.
        out.push_back({f.rule, f.matches, f.matches >= std::max<uint32_t>(f.rule.nth, 1)});
    }
    return out;
}

// The trace is guarded by its own mutex rather than by a session, so reading or clearing it
// neither takes the directory's lock nor reads the machine afresh.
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
