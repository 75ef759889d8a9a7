// SPDX-License-Identifier: GPL-3.0-or-later
// machine.json and the block files of a persistent machine: written through after every change,
// read afresh when another process saved since. Fault rules and their counts are part of the
// machine, so that a rule fires on the command of whichever process sends it; volume locks, the
// trace, the clock and the debugger output belong to the process.
#include "platform/sim/SimStore.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/Files.h"

namespace quorvan::sim::detail {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// ReadMachine refuses any machine.json whose "version" differs from this value, and
// SaveMachineFile writes it, so changing it makes every existing machine unreadable.
constexpr int kFormatVersion = 1;
// 2097151 MB times 2048 sectors is 4294965248 sectors, which still fits below 2^32 (4294967295).
constexpr uint32_t kMaxSizeMb = 2097151;  // 2048 sectors per MB, sector counts are 32-bit
// A 62-byte string descriptor is a 2-byte header followed by 30 UTF-16 characters of 2 bytes each.
constexpr size_t kMaxStringChars = 30;    // a 62-byte string descriptor slot
constexpr const char* kTempSuffix = ".tmp";
// Applied with perm_options::replace, so the directory ends with read, write and search for the
// owner only, and every group and other bit is cleared.
constexpr fs::perms kDirectoryMode = fs::perms::owner_all;

// Inverse of StateFromJson: roles are written by their names in kUnitRoleNames, and pending unit
// attention is written as a parallel list in the same order. loggedIn and the zone copies are not
// written here: the key's "logged_in" field and the zone block files carry them.
json StateJson(const detail::ControllerState& s) {
    const auto& a = s.applied;
    json units = json::array();
    for (UnitRole role : s.units) {
        units.push_back(std::string(ToName(kUnitRoleNames, role)));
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

// Each 32-bit field is bounded to 0..0xFFFFFFFF before the cast, so nothing is truncated; mode
// must be 0..5. Any bad value throws BadValue, and loggedIn comes from the caller rather than from
// `j`.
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
    // A key has one or two units, and each unit has exactly one attention flag.
    if (!units.is_array() || units.empty() || units.size() > 2 || !attention.is_array() ||
        attention.size() != units.size()) {
        throw BadValue{"\"units\" and \"unit_attention\" must be lists of one or two entries"};
    }
    for (size_t i = 0; i < units.size(); ++i) {
        // A non-string entry or an unknown role name both give nullopt and are reported with the
        // entry's JSON text.
        const auto role = units[i].is_string()
                              ? FromName(kUnitRoleNames, units[i].get<std::string>())
                              : std::nullopt;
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
    // A view into the Key's own storage: ReadKey copies file bytes straight into the key through
    // it, so it is valid only while that Key lives.
    std::span<uint8_t> bytes;
};

// The order is fixed: ReadKey reads and SaveBlocks writes the files in this order, and both stop
// at the first failure.
std::vector<BlockFile> BlockFiles(Key& key) {
    return {{"cid.bin", key.cid}, {"wpro.bin", key.wpro},
            {"par.bin", key.par}, {"flashblock.bin", key.flashBlock},
            {"sfr.bin", key.sfr}, {"ram.bin", key.ram}};
}

// The configuration zone's copies, on disk only while a layout change is open.
constexpr const char* kZoneCidFile = "cid.zone.bin";
// Written by SaveBlocks only while state.layoutChange is set, and read back by ReadKey only in
// that case.
constexpr const char* kZoneWproFile = "wpro.zone.bin";

}  // namespace

// Creates `dir` (and its parents) and makes it this user's alone.
void MakePrivateDirectory(const fs::path& dir, std::error_code& ec) {
    // An existing directory is not an error here, and its permissions are still reset to
    // owner-only.
    fs::create_directories(dir, ec);
    if (!ec) {
        fs::permissions(dir, kDirectoryMode, fs::perm_options::replace, ec);
    }
}

// Writes a whole file through a temporary name, so that a run ending at any point leaves either
// the old or the new content (and at worst a temporary file, which the next start removes).
bool WriteFileAtomically(const fs::path& file, std::span<const uint8_t> bytes, std::string* error) {
    // The temporary name is the full target name plus ".tmp", the same suffix that
    // RemoveTemporaryFiles looks for.
    const fs::path temp = file.string() + kTempSuffix;
    {
        // The machine's files hold every key's flash and password records: this user's alone.
        platform::FileDescriptor out = platform::OpenFile(
            temp, platform::FileAccess::Write, platform::FileCreation::Truncate, kFileMode);
        size_t written = 0;
        // WriteSome may write fewer bytes than asked, so the loop resumes at `written`; a zero or
        // negative result stops it. An invalid descriptor skips the loop, and empty `bytes` leaves
        // an empty file.
        while (out.Valid() && written < bytes.size()) {
            const int64_t n = platform::WriteSome(out.Get(), bytes.subspan(written));
            if (n <= 0) {
                break;
            }
            written += static_cast<size_t>(n);
        }
        // Either case removes the partial temporary file so that only old content remains under
        // the real name.
        if (!out.Valid() || written != bytes.size()) {
            if (error) {
                *error = temp.string() + ": cannot write";
            }
            std::error_code ignored;
            fs::remove(temp, ignored);
            return false;
        }
    }
    // The descriptor's scope has closed before this point, so the file is renamed after it is
    // closed.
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
    // fs::status follows symlinks, so a link to a regular file is accepted. Any status error is
    // reported as "missing".
    const auto status = fs::status(file, ec);
    std::string why;
    if (ec || !fs::exists(status)) {
        why = "missing";
    } else if (!fs::is_regular_file(status)) {
        why = "not a regular file";
    } else {
        std::ifstream in(file, std::ios::binary);
        if (in) {
            // On failure to open the file, `out` is left untouched.
            out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        // An ifstream that failed to open is failed without eof, which gives "cannot be read".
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
    // Any iteration error, such as a missing directory, ends the walk silently.
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().ends_with(kTempSuffix)) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
}

// A `j` that is not an object counts as a missing field.
const json& Field(const json& j, const char* name) {
    if (!j.is_object() || !j.contains(name)) {
        throw BadValue{std::string("\"") + name + "\" is missing"};
    }
    return j.at(name);
}

uint64_t UnsignedField(const json& j, const char* name, uint64_t low, uint64_t high) {
    const json& v = Field(j, name);
    // Negative numbers and fractions are rejected because only non-negative integers parse as
    // unsigned: for example, -1 or 2.5 for "mode" throws.
    if (!v.is_number_unsigned() || v.get<uint64_t>() < low || v.get<uint64_t>() > high) {
        throw BadValue{std::string("\"") + name + "\" must be a whole number from " +
                       std::to_string(low) + " to " + std::to_string(high) + ", not " + v.dump()};
    }
    return v.get<uint64_t>();
}

std::string TextField(const json& j, const char* name, size_t maxLength) {
    const json& v = Field(j, name);
    // The limit applies to std::string::size(), the count of UTF-8 bytes, so a multibyte character
    // uses more than one.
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

bool Core::Save() {
    // Nothing changed since the last save, so there is nothing to write.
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
    // For example, with 6 on disk: 7 is written, then the changed block files and machine.json,
    // then 8, which becomes the cached revision. A failure at any step leaves the odd number or
    // the old state, and the revision is marked unknown.
    const uint64_t base = *onDisk;
    std::string error;
    bool ok = WriteRevision(base + 1);
    // Stops at the first failing key. Its `changed` flag stays true, as do the flags of later keys
    // not reached, so the next save writes them.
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
    // `error` is empty only when a WriteRevision call failed, so the message then names the lock
    // file.
    saveError = error.empty() ? (dir / "machine.lock").string() + ": cannot write" : error;
    revision = kUnknownRevision;
    return false;
}

// capacity_mb is rounded down: 1000000 sectors gives 1000000 / 2048 = 488. A unit without a letter
// is written as an empty string, which ReadKey reads back as 0.
json Core::KeyJson(size_t k) const {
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
        {"inquiry", std::string(ToName(kInquiryFormNames, c.inquiry))},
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
    // Absent is written as null, and ReadKey treats null and a missing field alike.
    j["fs_override"] = ks.fsOverride ? json(*ks.fsOverride) : json();
    return j;
}

bool Core::SaveMachineFile(std::string* error) {
    json j = {
        {"format", "quorvan-sim"},
        {"version", kFormatVersion},
        {"os", {{"major", os.major}, {"minor", os.minor}}},
        {"user", user},
    };
    j["privilege"] = privilege ? json(*privilege) : json();
    j["debug_switch"] = debugSwitch ? json(*debugSwitch) : json();
    j["aspi"] = std::string(ToName(kAspiModuleNames, aspi));
    j["faults"] = json::array();
    for (const FaultState& f : faults) {
        j["faults"].push_back(FaultJson(f));
    }
    j["keys"] = json::array();
    for (size_t k = 0; k < keys.size(); ++k) {
        j["keys"].push_back(KeyJson(k));
    }
    // The replace handler turns invalid UTF-8 in texts such as the serial into U+FFFD instead of
    // throwing.
    std::string text = j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    if (text == savedMachineText) {
        return true;  // a change of block files only: machine.json stays as it is
    }
    // Cleared before writing, so a failed write makes the next comparison miss and the file is
    // written again.
    savedMachineText.clear();
    if (!WriteFileAtomically(dir / "machine.json",
                             std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                             error)) {
        return false;
    }
    savedMachineText = std::move(text);
    return true;
}

// `ks.saved` holds the bytes last known to be on disk, from ReadKey or an earlier save; a block
// equal to its copy is not rewritten. A failed write drops the copy so the next save writes that
// file again.
bool Core::SaveBlocks(size_t k, std::string* error) {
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
        // Only a zone file this process read or wrote is removed, and a removal error is ignored.
        if (ks.saved.erase(name) != 0) {
            std::error_code ec;
            fs::remove(d / name, ec);
        }
    }
    return true;
}

bool Core::ReadMachine(std::string* error) {
    // Cleared even if this read fails, so the next SaveMachineFile always writes.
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
    // The whole file is parsed into these locals, and members are assigned only after every field
    // and key passes, so a bad file leaves the current machine unchanged.
    platform::OsVersion newOs;
    std::string newUser;
    std::optional<int> newPrivilege;
    std::optional<uint32_t> newDebug;
    AspiModuleState newAspi = AspiModuleState::Present;
    std::vector<KeySlot> newKeys;
    std::vector<FaultState> newFaults;
    std::string where = file.string() + ": ";
    try {
        // json::value gives the default when the field is missing, so a file without "version"
        // compares as 0. A field of the wrong type throws json::exception, which is reported
        // below.
        if (!j.is_object() || j.value("format", "") != "quorvan-sim" ||
            j.value("version", 0) != kFormatVersion) {
            return fail(file.string() + ": not a simulated machine of this version");
        }
        const json& osJson = Field(j, "os");
        newOs.major = static_cast<uint32_t>(UnsignedField(osJson, "major", 1, 99));
        newOs.minor = static_cast<uint32_t>(UnsignedField(osJson, "minor", 0, 99));
        newUser = TextField(j, "user", 256);
        // Null means no value; a missing field still throws through Field.
        if (!Field(j, "privilege").is_null()) {
            newPrivilege = static_cast<int>(UnsignedField(j, "privilege", 0, 2));
        }
        if (!Field(j, "debug_switch").is_null()) {
            newDebug = static_cast<uint32_t>(UnsignedField(j, "debug_switch", 0, 0xFFFFFFFFu));
        }
        // Machines saved before the Windows 4.x flavours have no "aspi": the module is there.
        if (j.contains("aspi")) {
            const auto state = FromName(kAspiModuleNames, TextField(j, "aspi", 32));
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
            // Only keys read so far are passed as `before`, so a clash of port or letter between
            // two keys is reported when the second one is read.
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
    // Each lock is keyed by key index and unit index. Locks whose key is gone or unplugged, or
    // whose unit index exceeds the key's letters, are dropped; all other locks are kept.
    for (auto it = lockOwner.begin(); it != lockOwner.end();) {
        const auto [k, s] = it->first;
        const bool present = k < keys.size() && keys[k].plugged && s < keys[k].letters.size();
        it = present ? std::next(it) : lockOwner.erase(it);
    }
    return true;
}

bool Core::ReadKey(size_t k, const json& kj, const std::vector<KeySlot>& before, KeySlot& slot,
                   std::string* error) {
    KeyConfig c;
    c.model = TextField(kj, "model", kMaxStringChars);
    c.sizeMb = static_cast<uint32_t>(UnsignedField(kj, "size_mb", 1, kMaxSizeMb));
    const auto form = FromName(kInquiryFormNames, TextField(kj, "inquiry", 16));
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
    // Widened to 64 bits first: 16 MB gives 16 * 2048 * 512 = 16777216 bytes, and the largest
    // size, 2097151 MB, exceeds 32 bits.
    auto flash = OpenFileFlash(kd / "flash.bin", uint64_t{c.sizeMb} * 2048 * 512, error);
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
        // A block file must have exactly its block's size. Its bytes are then kept in
        // `slot.saved`, so the next SaveBlocks skips it while it is unchanged.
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
        ControllerState state = StateFromJson(kj.at("controller"), loggedIn);
        // The zone copies are read into `state` before RestoreState, and only when a layout change
        // was open.
        if (state.layoutChange && (!readBlock(kZoneCidFile, state.zoneCid) ||
                                   !readBlock(kZoneWproFile, state.zoneWpro))) {
            return false;
        }
        key.RestoreState(std::move(state));
    } else {
        key.ApplyLayout();  // a machine saved before the controller state was kept
    }
    // The bound is 2^63 - 1; absent, the generation starts at 1.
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
            // A non-string entry becomes "?" and an empty text means no letter (0). A text longer
            // than one character also gives 0 but is not empty, so both of these are refused as
            // out of range.
            const std::string s = l.is_string() ? l.get<std::string>() : std::string("?");
            const char letter = s.size() == 1 ? s[0] : 0;
            if (!s.empty() && (letter < kFirstLetter || letter > kLastLetter)) {
                throw BadValue{"letter " + l.dump() + " is not one of D to W"};
            }
            // Each letter is checked only against plugged keys read earlier.
            for (const KeySlot& other : before) {
                if (letter != 0 && other.plugged &&
                    std::count(other.letters.begin(), other.letters.end(), letter) != 0) {
                    throw BadValue{std::string("letter ") + letter + " is given twice"};
                }
            }
            letters.push_back(letter);
        }
        // Each unit needs one entry, even if it has no letter.
        if (letters.size() != key.Units().size()) {
            throw BadValue{"the letters do not match the key's units"};
        }
        // For an unplugged key, "letters" is not read and the slot keeps no letters.
        slot.plugged = true;
        slot.letters = std::move(letters);
    }
    return true;
}

}  // namespace quorvan::sim::detail
