// The simulated machine: every platform facility over a set of emulated keys (SimKey.h), drive
// letters, volume handles, fault injection, the command trace and write-through persistence.
//
// Choices where nothing is prescribed: the machine has a fixed disk C: (not openable) besides the
// keys' letters D..W; device numbers are (key index + 1) × 8 + unit slot (C: is 0); a second
// volume lock on the same letter is refused; plugging a key in (and every Replug) closes its
// security area and derives its units afresh; the apply step keeps a key's letters for the
// units that remain, frees the rest and gives new units the first free letters. The machine's
// mutex is held for every command, so a command never interleaves with another.
#include "platform/sim/SimMachine.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/sim/SimKey.h"

namespace quorvan::sim {

using detail::Key;
using detail::KeyConfig;
using detail::UnitRole;
namespace fs = std::filesystem;

namespace {

constexpr char kFirstLetter = 'D';
constexpr char kLastLetter = 'W';
constexpr int kFormatVersion = 1;
constexpr uint32_t kMaxSizeMb = 2097151;  // 2048 sectors per MB, sector counts are 32-bit
constexpr size_t kMaxStringChars = 30;    // a 62-byte string descriptor slot

struct KeySlot {
    std::unique_ptr<Key> key;
    bool plugged = false;
    std::vector<char> letters;  // one per unit, 0 when no letter was free
    uint64_t generation = 0;    // changes at every plug and unplug: stale handles fail
    std::optional<std::string> fsOverride;
};

struct FaultState {
    FaultRule rule;
    uint32_t matches = 0;
};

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

bool SameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Writes a whole file through a temporary name, so that a run ending at any point leaves either
// the old or the new content.
bool WriteFileAtomically(const fs::path& file, std::span<const uint8_t> bytes, std::string* error) {
    const fs::path temp = file.string() + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            if (error) {
                *error = temp.string() + ": cannot write";
            }
            return false;
        }
    }
    std::error_code ec;
    fs::rename(temp, file, ec);
    if (ec) {
        if (error) {
            *error = file.string() + ": " + ec.message();
        }
        return false;
    }
    return true;
}

bool ReadWholeFile(const fs::path& file, std::vector<uint8_t>& out, std::string* error) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        if (error) {
            *error = file.string() + ": cannot open";
        }
        return false;
    }
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// ---------------------------------------------------------------------------------------------
// State shared by the machine and the handles it gives out

struct Core {
    mutable std::mutex mutex;
    platform::OsVersion os;
    std::string user = "user";
    std::optional<int> privilege = platform::kUserPrivAdmin;
    std::optional<uint32_t> debugSwitch;
    std::string debugText;
    uint64_t virtualMs = 0;
    std::vector<ShellEvent> shell;
    std::vector<KeySlot> keys;
    std::vector<FaultState> faults;
    std::deque<TraceEntry> trace;  // the newest kTraceLimit entries
    fs::path dir;                  // empty: in memory only
    std::map<char, uint64_t> lockOwner;
    uint64_t nextHandle = 1;
    std::string saveError;  // the latest failure to save, empty when all went well

    // Every member below expects the mutex to be held.
    bool Persistent() const { return !dir.empty(); }
    fs::path KeyDir(size_t k) const { return dir / "keys" / std::to_string(k); }

    std::optional<std::pair<size_t, size_t>> UnitAt(char letter) const {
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
        ks.key->SetLoggedIn(false);
        ks.key->ApplyLayout();
        ks.plugged = true;
        ++ks.generation;
        ks.letters.clear();
        for (size_t s = 0; s < ks.key->Units().size(); ++s) {
            ks.letters.push_back(FreeLetter());
        }
    }

    void Unplug(size_t k) {
        KeySlot& ks = keys[k];
        for (char c : ks.letters) {
            lockOwner.erase(c);
        }
        ks.plugged = false;
        ++ks.generation;
        ks.letters.clear();
        ks.key->SetLoggedIn(false);
    }

    // After the apply step: letters for the units that remain, new letters for new units.
    void ReassignLetters(size_t k) {
        KeySlot& ks = keys[k];
        const size_t n = ks.key->Units().size();
        while (ks.letters.size() > n) {
            lockOwner.erase(ks.letters.back());
            ks.letters.pop_back();
        }
        while (ks.letters.size() < n) {
            ks.letters.push_back(FreeLetter());
        }
    }

    nlohmann::json KeyJson(size_t k) const {
        const KeySlot& ks = keys[k];
        const KeyConfig& c = ks.key->Config();
        nlohmann::json letters = nlohmann::json::array();
        for (char l : ks.letters) {
            letters.push_back(l ? std::string(1, l) : std::string());
        }
        nlohmann::json j = {
            {"index", k},
            {"model", c.model},
            {"size_mb", c.sizeMb},
            {"inquiry", InquiryName(c.inquiry)},
            {"manufacturer", c.manufacturer},
            {"product", c.product},
            {"serial", c.serial},
            {"plugged", ks.plugged},
            {"letters", letters},
            {"logged_in", ks.key->LoggedIn()},
            {"mode", ks.key->Decode().mode},
        };
        j["fs_override"] = ks.fsOverride ? nlohmann::json(*ks.fsOverride) : nlohmann::json();
        return j;
    }

    void SaveMachine() {
        if (!Persistent()) {
            return;
        }
        nlohmann::json j = {
            {"format", "quorvan-sim"},
            {"version", kFormatVersion},
            {"os", {{"major", os.major}, {"minor", os.minor}}},
            {"user", user},
        };
        j["privilege"] = privilege ? nlohmann::json(*privilege) : nlohmann::json();
        j["debug_switch"] = debugSwitch ? nlohmann::json(*debugSwitch) : nlohmann::json();
        j["keys"] = nlohmann::json::array();
        for (size_t k = 0; k < keys.size(); ++k) {
            j["keys"].push_back(KeyJson(k));
        }
        const std::string text = j.dump(2) + "\n";
        std::string error;
        if (!WriteFileAtomically(
                dir / "machine.json",
                std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), &error)) {
            saveError = error;
        }
    }

    void SaveBlocks(size_t k) {
        if (!Persistent()) {
            return;
        }
        const Key& key = *keys[k].key;
        const fs::path d = KeyDir(k);
        std::string error;
        bool ok = WriteFileAtomically(d / "cid.bin", key.cid, &error) &&
                  WriteFileAtomically(d / "wpro.bin", key.wpro, &error) &&
                  WriteFileAtomically(d / "par.bin", key.par, &error) &&
                  WriteFileAtomically(d / "flashblock.bin", key.flashBlock, &error) &&
                  WriteFileAtomically(d / "sfr.bin", key.sfr, &error) &&
                  WriteFileAtomically(d / "ram.bin", key.ram, &error);
        if (!ok) {
            saveError = error;
        }
    }

    // The outcome of a command on a key that is no longer there.
    static platform::PassThroughOutcome Gone() {
        platform::PassThroughOutcome o;
        o.systemOk = false;
        o.osError = ENODEV;
        return o;
    }

    platform::PassThroughOutcome Command(size_t k, size_t slot, uint64_t generation, char letter,
                                         const platform::PassThroughRequest& request) {
        TraceEntry t;
        t.kind = TraceEntry::Kind::Command;
        t.letter = letter;
        t.cdb = request.cdb;
        t.cdbLength = request.cdbLength;
        t.direction = request.direction;
        t.length = static_cast<uint32_t>(request.data.size());
        t.outcome = Run(k, slot, generation, letter, request);
        Record(t);
        return t.outcome;
    }

    platform::PassThroughOutcome Run(size_t k, size_t slot, uint64_t generation, char letter,
                                     const platform::PassThroughRequest& request) {
        if (k >= keys.size() || !keys[k].plugged || keys[k].generation != generation ||
            slot >= keys[k].letters.size()) {
            return Gone();
        }
        const FaultRule* fired = nullptr;
        for (FaultState& f : faults) {
            bool match = f.rule.letter == 0 || f.rule.letter == letter;
            for (size_t i = 0; match && i < 16; ++i) {
                match = (request.cdb[i] & f.rule.mask[i]) == (f.rule.pattern[i] & f.rule.mask[i]);
            }
            if (!match) {
                continue;
            }
            ++f.matches;
            if (fired == nullptr && (f.rule.nth == 0 || f.matches == f.rule.nth)) {
                fired = &f.rule;
            }
        }
        using Action = FaultRule::Action;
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
                    SaveMachine();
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
            outcome = key.Execute(slot, request);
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
        if (changes & detail::kChangedBlocks) {
            SaveBlocks(k);
        }
        if (changes & (detail::kChangedUnits | detail::kChangedLogin)) {
            SaveMachine();
        }
        return outcome;
    }

    // Keeps the trace bounded, so that a long session does not grow it without end.
    void Record(const TraceEntry& entry) {
        if (trace.size() == kTraceLimit) {
            trace.pop_front();
        }
        trace.push_back(entry);
    }
};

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

    platform::PassThroughOutcome PassThrough(const platform::PassThroughRequest& request) override {
        std::lock_guard lock(m_core->mutex);
        return m_core->Command(m_key, m_slot, m_generation, m_letter, request);
    }

    bool Flush() override {
        std::lock_guard lock(m_core->mutex);
        return Present();
    }

    bool LockVolume() override {
        std::lock_guard lock(m_core->mutex);
        if (!Present()) {
            return false;
        }
        auto [it, inserted] = m_core->lockOwner.emplace(m_letter, m_id);
        return inserted || it->second == m_id;
    }

    bool UnlockVolume() override {
        std::lock_guard lock(m_core->mutex);
        auto it = m_core->lockOwner.find(m_letter);
        if (it == m_core->lockOwner.end() || it->second != m_id) {
            return false;
        }
        m_core->lockOwner.erase(it);
        return true;
    }

    bool DismountVolume() override {
        std::lock_guard lock(m_core->mutex);
        return Present();
    }

private:
    bool Present() const {
        return m_key < m_core->keys.size() && m_core->keys[m_key].plugged &&
               m_core->keys[m_key].generation == m_generation;
    }

    std::shared_ptr<Core> m_core;
    size_t m_key;
    size_t m_slot;
    uint64_t m_generation;
    char m_letter;
    uint64_t m_id;
};

class SimVolumes : public platform::Volumes {
public:
    explicit SimVolumes(std::shared_ptr<Core> core) : m_core(std::move(core)) {}

    std::unique_ptr<platform::Volume> Open(char letter) override {
        std::lock_guard lock(m_core->mutex);
        const auto unit = m_core->UnitAt(letter);
        if (!unit) {
            return nullptr;
        }
        const auto& ks = m_core->keys[unit->first];
        return std::make_unique<SimVolume>(m_core, unit->first, unit->second, ks.generation,
                                           ks.letters[unit->second], m_core->nextHandle++);
    }

    std::optional<std::string> FileSystemName(char letter) override {
        std::lock_guard lock(m_core->mutex);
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
        std::lock_guard lock(m_core->mutex);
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
        std::lock_guard lock(m_core->mutex);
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
        std::lock_guard lock(m_core->mutex);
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
        std::lock_guard lock(m_core->mutex);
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

private:
    std::shared_ptr<Core> m_core;
};

class SimRegistry : public platform::Registry {
public:
    explicit SimRegistry(std::shared_ptr<Core> core) : m_core(std::move(core)) {}

    std::optional<uint32_t> ReadDword(platform::RegistryRoot root, std::string_view keyPath,
                                      std::string_view valueName) override {
        std::lock_guard lock(m_core->mutex);
        if (root == platform::RegistryRoot::LocalMachine && SameText(keyPath, "SOFTWARE\\SMISDK") &&
            SameText(valueName, "ShowDebugMsg")) {
            return m_core->debugSwitch;
        }
        return std::nullopt;
    }

    std::optional<std::string> ReadString(platform::RegistryRoot, std::string_view,
                                          std::string_view) override {
        return std::nullopt;
    }

    std::optional<std::string> SubkeyName(platform::RegistryRoot, std::string_view,
                                          uint32_t) override {
        return std::nullopt;
    }

private:
    std::shared_ptr<Core> m_core;
};

class SimAccounts : public platform::Accounts {
public:
    explicit SimAccounts(std::shared_ptr<Core> core) : m_core(std::move(core)) {}

    std::optional<std::string> CurrentUserName() override {
        std::lock_guard lock(m_core->mutex);
        if (m_core->user.empty()) {
            return std::nullopt;
        }
        return m_core->user;
    }

    std::optional<int> PrivilegeLevel(std::string_view userName) override {
        std::lock_guard lock(m_core->mutex);
        if (!SameText(userName, m_core->user)) {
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
        std::lock_guard lock(m_core->mutex);
        m_core->virtualMs += milliseconds;
        TraceEntry t;
        t.kind = TraceEntry::Kind::Pause;
        t.pauseMs = milliseconds;
        m_core->Record(t);
    }

    uint64_t NowMilliseconds() override {
        std::lock_guard lock(m_core->mutex);
        return m_core->virtualMs;
    }

private:
    std::shared_ptr<Core> m_core;
};

class SimDebugOutput : public platform::DebugOutput {
public:
    explicit SimDebugOutput(std::shared_ptr<Core> core) : m_core(std::move(core)) {}

    void Write(std::string_view text) override {
        std::lock_guard lock(m_core->mutex);
        m_core->debugText.append(text);
    }

private:
    std::shared_ptr<Core> m_core;
};

class SimShell : public platform::Shell {
public:
    explicit SimShell(std::shared_ptr<Core> core) : m_core(std::move(core)) {}

    void NotifyMediaChanged(char letter) override {
        std::lock_guard lock(m_core->mutex);
        m_core->shell.push_back({ShellEvent::Kind::MediaChanged, letter});
    }

    void RefreshExplorer() override {
        std::lock_guard lock(m_core->mutex);
        m_core->shell.push_back({ShellEvent::Kind::RefreshExplorer, 0});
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
    fs::create_directories(dir, ec);
    if (ec) {
        if (error) {
            *error = dir.string() + ": " + ec.message();
        }
        return nullptr;
    }
    auto machine = std::make_shared<ConstructibleMachine>();
    Core& core = *machine->m_impl->core;
    std::lock_guard lock(core.mutex);
    core.dir = dir;
    core.SaveMachine();
    if (!core.saveError.empty()) {
        if (error) {
            *error = core.saveError;
        }
        return nullptr;
    }
    return machine;
}

std::shared_ptr<SimMachine> SimMachine::Load(const fs::path& dir, std::string* error) {
    auto fail = [error](std::string text) -> std::shared_ptr<SimMachine> {
        if (error) {
            *error = std::move(text);
        }
        return nullptr;
    };
    const fs::path file = dir / "machine.json";
    std::ifstream in(file);
    if (!in) {
        return fail(file.string() + ": cannot open (no machine there?)");
    }
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(in);
    } catch (const nlohmann::json::exception& e) {
        return fail(file.string() + ": not valid JSON: " + e.what());
    }
    auto machine = std::make_shared<ConstructibleMachine>();
    Core& core = *machine->m_impl->core;
    std::lock_guard lock(core.mutex);
    try {
        if (j.value("format", "") != "quorvan-sim" || j.value("version", 0) != kFormatVersion) {
            return fail(file.string() + ": not a simulated machine of this version");
        }
        core.os.major = j.at("os").at("major").get<uint32_t>();
        core.os.minor = j.at("os").at("minor").get<uint32_t>();
        core.user = j.at("user").get<std::string>();
        if (!j.at("privilege").is_null()) {
            core.privilege = j.at("privilege").get<int>();
        } else {
            core.privilege.reset();
        }
        if (!j.at("debug_switch").is_null()) {
            core.debugSwitch = j.at("debug_switch").get<uint32_t>();
        }
        const auto& keys = j.at("keys");
        for (size_t k = 0; k < keys.size(); ++k) {
            const auto& kj = keys.at(k);
            const std::string where = file.string() + ": key " + std::to_string(k) + ": ";
            KeyConfig c;
            c.model = kj.at("model").get<std::string>();
            c.sizeMb = kj.at("size_mb").get<uint32_t>();
            const auto form = InquiryFromName(kj.at("inquiry").get<std::string>());
            if (!form) {
                return fail(where + "unknown inquiry form");
            }
            c.inquiry = *form;
            c.manufacturer = kj.at("manufacturer").get<std::string>();
            c.product = kj.at("product").get<std::string>();
            c.serial = kj.at("serial").get<std::string>();
            if (c.model.empty() || c.sizeMb == 0 || c.sizeMb > kMaxSizeMb) {
                return fail(where + "bad model or size");
            }
            const fs::path kd = dir / "keys" / std::to_string(k);
            std::string flashError;
            auto flash = detail::OpenFileFlash(kd / "flash.bin", uint64_t{c.sizeMb} * 2048 * 512,
                                               &flashError);
            if (!flash) {
                return fail(where + flashError);
            }
            auto key = std::make_unique<Key>(c, std::move(flash));
            struct BlockFile {
                const char* name;
                std::span<uint8_t> target;
            };
            const BlockFile files[] = {
                {"cid.bin", key->cid}, {"wpro.bin", key->wpro},
                {"par.bin", key->par}, {"flashblock.bin", key->flashBlock},
                {"sfr.bin", key->sfr}, {"ram.bin", key->ram},
            };
            for (const BlockFile& bf : files) {
                std::vector<uint8_t> bytes;
                std::string readError;
                if (!ReadWholeFile(kd / bf.name, bytes, &readError)) {
                    return fail(where + readError);
                }
                if (bytes.size() != bf.target.size()) {
                    return fail(where + bf.name + " has " + std::to_string(bytes.size()) +
                                " bytes, expected " + std::to_string(bf.target.size()));
                }
                std::copy(bytes.begin(), bytes.end(), bf.target.begin());
            }
            KeySlot ks;
            ks.key = std::move(key);
            if (kj.contains("fs_override") && !kj.at("fs_override").is_null()) {
                ks.fsOverride = kj.at("fs_override").get<std::string>();
            }
            core.keys.push_back(std::move(ks));
            KeySlot& slot = core.keys.back();
            slot.key->ApplyLayout();
            if (kj.at("plugged").get<bool>()) {
                // Keep the letters the machine had when they still fit; else plug afresh.
                std::vector<char> letters;
                for (const auto& l : kj.at("letters")) {
                    const std::string s = l.get<std::string>();
                    letters.push_back(s.size() == 1 ? s[0] : 0);
                }
                bool fits = letters.size() == slot.key->Units().size();
                for (char c2 : letters) {
                    fits = fits && c2 >= kFirstLetter && c2 <= kLastLetter && !core.UnitAt(c2);
                }
                if (fits) {
                    slot.plugged = true;
                    ++slot.generation;
                    slot.letters = letters;
                    slot.key->SetLoggedIn(kj.value("logged_in", false));
                } else {
                    core.Plug(k);
                }
            }
        }
    } catch (const nlohmann::json::exception& e) {
        return fail(file.string() + ": " + e.what());
    }
    core.dir = dir;
    return machine;
}

platform::Volumes& SimMachine::GetVolumes() {
    return m_impl->volumes;
}
platform::OsVersion SimMachine::GetOsVersion() {
    std::lock_guard lock(m_impl->core->mutex);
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
platform::Shell& SimMachine::GetShell() {
    return m_impl->shell;
}

void SimMachine::SetOsVersion(platform::OsVersion version) {
    Core& core = *m_impl->core;
    std::lock_guard lock(core.mutex);
    core.os = version;
    core.SaveMachine();
}

void SimMachine::SetUser(std::string name, std::optional<int> privilege) {
    Core& core = *m_impl->core;
    std::lock_guard lock(core.mutex);
    core.user = std::move(name);
    core.privilege = privilege;
    core.SaveMachine();
}

void SimMachine::SetDebugSwitch(std::optional<uint32_t> value) {
    Core& core = *m_impl->core;
    std::lock_guard lock(core.mutex);
    core.debugSwitch = value;
    core.SaveMachine();
}

std::string SimMachine::DebugOutputText() const {
    std::lock_guard lock(m_impl->core->mutex);
    return m_impl->core->debugText;
}

uint64_t SimMachine::VirtualTimeMs() const {
    std::lock_guard lock(m_impl->core->mutex);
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
    for (const std::string* s : {&options.manufacturer, &options.product, &givenSerial}) {
        if (s->size() > kMaxStringChars) {
            return fail("\"" + *s + "\" is longer than 30 characters");
        }
    }
    Core& core = *m_impl->core;
    std::lock_guard lock(core.mutex);
    const size_t index = core.keys.size();
    KeyConfig c;
    c.model = options.model;
    c.sizeMb = options.sizeMb;
    c.inquiry = options.inquiry;
    c.manufacturer = options.manufacturer;
    c.product = options.product;
    c.serial = givenSerial;
    if (!options.serial) {
        char serial[24];
        std::snprintf(serial, sizeof serial, "QV%010zu", index + 1);
        c.serial = serial;
    }
    const uint64_t bytes = uint64_t{c.sizeMb} * 2048 * 512;
    // Check the layout on a key without storage first, so that a refused key leaves no files.
    {
        Key probe(c, detail::MakeMemoryFlash(0));
        if (!probe.Initialise(options.layout, error)) {
            return -1;
        }
    }
    std::unique_ptr<detail::FlashStore> flash;
    if (core.Persistent()) {
        // A key directory left by an earlier machine in the same place is not this key's.
        std::error_code ec;
        fs::remove_all(core.KeyDir(index), ec);
        fs::create_directories(core.KeyDir(index), ec);
        if (ec) {
            return fail(core.KeyDir(index).string() + ": " + ec.message());
        }
        flash = detail::OpenFileFlash(core.KeyDir(index) / "flash.bin", bytes, error);
        if (!flash) {
            return -1;
        }
    } else {
        flash = detail::MakeMemoryFlash(bytes);
    }
    KeySlot ks;
    ks.key = std::make_unique<Key>(c, std::move(flash));
    ks.key->Initialise(options.layout, nullptr);
    core.keys.push_back(std::move(ks));
    core.Plug(index);
    core.SaveBlocks(index);
    core.SaveMachine();
    return static_cast<int>(index);
}

int SimMachine::KeyCount() const {
    std::lock_guard lock(m_impl->core->mutex);
    return static_cast<int>(m_impl->core->keys.size());
}

void SimMachine::Replug() {
    Core& core = *m_impl->core;
    std::lock_guard lock(core.mutex);
    for (size_t k = 0; k < core.keys.size(); ++k) {
        if (core.keys[k].plugged) {
            core.Unplug(k);
        }
    }
    for (size_t k = 0; k < core.keys.size(); ++k) {
        core.Plug(k);
    }
    core.SaveMachine();
}

bool SimMachine::Unplug(char letter) {
    Core& core = *m_impl->core;
    std::lock_guard lock(core.mutex);
    const auto unit = core.UnitAt(letter);
    if (!unit) {
        return false;
    }
    core.Unplug(unit->first);
    core.SaveMachine();
    return true;
}

bool SimMachine::Plug(int keyIndex) {
    Core& core = *m_impl->core;
    std::lock_guard lock(core.mutex);
    if (keyIndex < 0 || static_cast<size_t>(keyIndex) >= core.keys.size() ||
        core.keys[keyIndex].plugged) {
        return false;
    }
    core.Plug(static_cast<size_t>(keyIndex));
    core.SaveMachine();
    return true;
}

std::vector<char> SimMachine::LettersOf(int keyIndex) const {
    const Core& core = *m_impl->core;
    std::lock_guard lock(core.mutex);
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
    std::lock_guard lock(m_impl->core->mutex);
    const auto unit = m_impl->core->UnitAt(letter);
    if (!unit) {
        return std::nullopt;
    }
    return static_cast<int>(unit->first);
}

std::optional<UnitKind> SimMachine::UnitKindAt(char letter) const {
    const Core& core = *m_impl->core;
    std::lock_guard lock(core.mutex);
    const auto unit = core.UnitAt(letter);
    if (!unit) {
        return std::nullopt;
    }
    return core.keys[unit->first].key->UnitBlockSize(unit->second) == Key::kCdBlock
               ? UnitKind::CdRom
               : UnitKind::Disk;
}

bool SimMachine::ExportUnit(char letter, const fs::path& file, std::string* error) const {
    const Core& core = *m_impl->core;
    std::lock_guard lock(core.mutex);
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
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) {
        return fail(file.string() + ": cannot create");
    }
    constexpr size_t kPiece = 1 << 20;  // 1 MiB per read and write
    const uint64_t size = extent->sectors * Key::kSector;
    for (uint64_t offset = 0; offset < size; offset += kPiece) {
        const auto bytes = key.ReadUnitBytes(unit->second, offset, kPiece);
        if (bytes.empty()) {
            return fail(std::string("the flash of the unit at ") + letter + ": cannot be read");
        }
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    if (!out) {
        return fail(file.string() + ": cannot write");
    }
    return true;
}

std::vector<uint8_t> SimMachine::ReadUnit(char letter, uint64_t offset, size_t length) const {
    const Core& core = *m_impl->core;
    std::lock_guard lock(core.mutex);
    const auto unit = core.UnitAt(letter);
    if (!unit) {
        return {};
    }
    return core.keys[unit->first].key->ReadUnitBytes(unit->second, offset, length);
}

std::vector<uint8_t> SimMachine::ReadFlash(int keyIndex, uint64_t sector, uint32_t count) const {
    const Core& core = *m_impl->core;
    std::lock_guard lock(core.mutex);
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
    std::lock_guard lock(core.mutex);
    if (keyIndex < 0 || static_cast<size_t>(keyIndex) >= core.keys.size()) {
        return false;
    }
    return core.keys[keyIndex].key->Flash().Write(sector * Key::kSector, data);
}

std::vector<uint8_t> SimMachine::ReadHidden(int keyIndex, uint64_t sector, uint32_t count) const {
    const Core& core = *m_impl->core;
    std::lock_guard lock(core.mutex);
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
    const Core& core = *m_impl->core;
    std::lock_guard lock(core.mutex);
    if (keyIndex < 0 || static_cast<size_t>(keyIndex) >= core.keys.size()) {
        return {};
    }
    const auto bytes = BlockOf(*core.keys[keyIndex].key, block);
    return {bytes.begin(), bytes.end()};
}

void SimMachine::WriteBlock(int keyIndex, Block block, std::span<const uint8_t> data) {
    Core& core = *m_impl->core;
    std::lock_guard lock(core.mutex);
    if (keyIndex < 0 || static_cast<size_t>(keyIndex) >= core.keys.size()) {
        return;
    }
    const auto bytes = BlockOf(*core.keys[keyIndex].key, block);
    std::copy_n(data.begin(), std::min(data.size(), bytes.size()), bytes.begin());
    core.SaveBlocks(static_cast<size_t>(keyIndex));
}

std::vector<uint8_t> SimMachine::ReadRamPage(int keyIndex, uint8_t page) const {
    const Core& core = *m_impl->core;
    std::lock_guard lock(core.mutex);
    if (keyIndex < 0 || static_cast<size_t>(keyIndex) >= core.keys.size()) {
        return {};
    }
    const auto bytes = core.keys[keyIndex].key->RamPage(page);
    return {bytes.begin(), bytes.end()};
}

bool SimMachine::LoggedIn(int keyIndex) const {
    const Core& core = *m_impl->core;
    std::lock_guard lock(core.mutex);
    return keyIndex >= 0 && static_cast<size_t>(keyIndex) < core.keys.size() &&
           core.keys[keyIndex].key->LoggedIn();
}

void SimMachine::SetFileSystemOverride(int keyIndex, std::optional<std::string> name) {
    Core& core = *m_impl->core;
    std::lock_guard lock(core.mutex);
    if (keyIndex < 0 || static_cast<size_t>(keyIndex) >= core.keys.size()) {
        return;
    }
    core.keys[keyIndex].fsOverride = std::move(name);
    core.SaveMachine();
}

std::vector<ShellEvent> SimMachine::ShellEvents() const {
    std::lock_guard lock(m_impl->core->mutex);
    return m_impl->core->shell;
}

void SimMachine::ClearShellEvents() {
    std::lock_guard lock(m_impl->core->mutex);
    m_impl->core->shell.clear();
}

nlohmann::json SimMachine::Describe() const {
    const Core& core = *m_impl->core;
    std::lock_guard lock(core.mutex);
    nlohmann::json j = {
        {"os", {{"major", core.os.major}, {"minor", core.os.minor}}},
        {"user", core.user},
    };
    j["privilege"] = core.privilege ? nlohmann::json(*core.privilege) : nlohmann::json();
    j["debug_switch"] = core.debugSwitch ? nlohmann::json(*core.debugSwitch) : nlohmann::json();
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
                    {"size_mb", sectors / 2048},
                });
            }
        }
        j["keys"].push_back({
            {"index", k},
            {"model", key.Config().model},
            {"capacity_mb", key.Config().sizeMb},
            {"manufacturer", key.Config().manufacturer},
            {"product", key.Config().product},
            {"serial", key.Config().serial},
            {"inquiry", InquiryName(key.Config().inquiry)},
            {"plugged", ks.plugged},
            {"letters", letters},
            {"logged_in", key.LoggedIn()},
            {"mode", fields.mode},
            {"cdrom_mb", fields.cdrom / 2048},
            {"public_mb", fields.publicSize / 2048},
            {"security_mb", fields.security / 2048},
            {"hidden_sectors", fields.hidden},
            {"units", units},
        });
    }
    return j;
}

void SimMachine::AddFault(const FaultRule& rule) {
    std::lock_guard lock(m_impl->core->mutex);
    m_impl->core->faults.push_back({rule, 0});
}

void SimMachine::ClearFaults() {
    std::lock_guard lock(m_impl->core->mutex);
    m_impl->core->faults.clear();
}

std::vector<TraceEntry> SimMachine::Trace() const {
    std::lock_guard lock(m_impl->core->mutex);
    const auto& trace = m_impl->core->trace;
    return {trace.begin(), trace.end()};
}

void SimMachine::ClearTrace() {
    std::lock_guard lock(m_impl->core->mutex);
    m_impl->core->trace.clear();
}

}  // namespace quorvan::sim
