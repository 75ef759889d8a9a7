// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/Keys.h"

#include <algorithm>
#include <array>
#include <utility>

#include "device/AdminCheck.h"
#include "device/Discovery.h"
#include "device/KeyIdentity.h"
#include "device/Library.h"
#include "device/VolumeLock.h"
#include "library/Operations.h"
#include "platform/Text.h"

namespace quorvan::app {

// The letters are joined with ';', so {'E','F'} gives "E;F" and a key without letters gives "".
// ListKeys sorts keys by this string.
std::string Key::Entry() const {
    std::string entry;
    for (char c : letters) {
        if (!entry.empty()) {
            entry += ';';
        }
        entry += c;
    }
    return entry;
}

bool Key::HasLetter(char letter) const {
    return std::find(letters.begin(), letters.end(), letter) != letters.end();
}

const Key* KeyList::FindByLetter(char letter) const {
    // A letter that normalises to 0 matches no key, so the search returns nullptr.
    const char wanted = device::NormaliseDriveLetter(letter);
    for (const Key& key : keys) {
        if (wanted != 0 && key.HasLetter(wanted)) {
            return &key;
        }
    }
    return nullptr;
}

const Key* KeyList::FindById(std::string_view id) const {
    for (const Key& key : keys) {
        // The ids are compared exactly and the first match wins.
        if (key.id == id) {
            return &key;
        }
    }
    return nullptr;
}

namespace {

// The units of every physical device this system lists, in its order.
std::vector<std::pair<std::string, std::vector<platform::UnitEntry>>> UnitsByDevice() {
    std::vector<std::pair<std::string, std::vector<platform::UnitEntry>>> devices;
    // Units without a device name are skipped. Devices are listed in the order their first unit
    // appears, and each later unit joins its device's entry.
    for (platform::UnitEntry& unit : platform::CurrentSystem().GetVolumes().Units()) {
        if (unit.device.empty()) {
            continue;
        }
        auto device = std::find_if(devices.begin(), devices.end(),
                                   [&](const auto& d) { return d.first == unit.device; });
        if (device == devices.end()) {
            devices.push_back({unit.device, {}});
            device = std::prev(devices.end());
        }
        device->second.push_back(std::move(unit));
    }
    return devices;
}

// Gives the listed keys their units, and appends the keys none of whose units has a letter, each
// identified once through letters lent to its units. They follow the keys with letters, in the
// system's order; one that does not answer as an SMI key is left out, as discovery leaves it out.
void AddKeysBeyondLetters(KeyList& list) {
    // A listed key is matched only when its id equals a device name; such a key gets that device's
    // unit names, and its letters stay as discovery found them.
    for (auto& [device, units] : UnitsByDevice()) {
        std::vector<std::string> names;
        for (const auto& unit : units) {
            names.push_back(unit.unit);
        }
        const auto listed = std::find_if(list.keys.begin(), list.keys.end(),
                                         [&](const Key& k) { return k.id == device; });
        if (listed != list.keys.end()) {
            listed->units = std::move(names);
            continue;
        }
        if (std::any_of(units.begin(), units.end(), [](const auto& u) { return u.letter != 0; })) {
            continue;  // a unit with a letter that discovery did not take: no SMI key
        }
        const platform::UnitAliases aliases(names);
        // A device whose units can be lent no letter is skipped, and only the first lent letter is
        // used to read the identity.
        if (aliases.Letters().empty()) {
            continue;
        }
        const auto identity = device::ReadKeyIdentity(aliases.Letters().front());
        if (!identity) {
            continue;
        }
        Key key;
        key.id = device;
        key.units = std::move(names);
        key.manufacturer = identity->manufacturer;
        key.product = identity->product;
        // The serial is cut to the device layer's maximum group serial length.
        key.serial = identity->serial.substr(0, device::kMaxGroupSerialChars);
        list.keys.push_back(std::move(key));
    }
}

// The user-mode listing as keys: the units of one physical device form one key.
KeyList ListPublishedVolumes() {
    KeyList list;
    std::array<char, 26> letters{};
    // GetSysInfo fills the letters and returns how many it found. Each letter is then grouped by
    // its physical device.
    const int32_t count = GetSysInfo(letters, std::nullopt, std::nullopt);
    auto& volumes = platform::CurrentSystem().GetVolumes();
    for (int32_t i = 0; i < count; ++i) {
        const char letter = letters[static_cast<size_t>(i)];
        const auto device = volumes.PhysicalDevice(letter);
        // A letter with no known device becomes a key of its own, for example "volume:E".
        const std::string id = device ? *device : std::string("volume:") + letter;
        auto known = std::find_if(list.keys.begin(), list.keys.end(),
                                  [&](const Key& key) { return key.id == id; });
        if (known == list.keys.end()) {
            Key key;
            key.id = id;
            key.letters = {letter};
            list.keys.push_back(std::move(key));
        } else {
            // Letters of one device are kept sorted as they arrive, so E and F on one device give
            // a single key with {E, F}.
            known->letters.push_back(letter);
            std::sort(known->letters.begin(), known->letters.end());
        }
    }
    return list;
}

// The key at `letter` as a plan binds it; `status` when the caller has just read it. nullopt when
// no key answers there.
std::optional<KeyBinding> ReadBinding(char letter, const KeyStatus* status = nullptr) {
    const auto identity = device::ReadKeyIdentity(letter);
    // A status already read by the caller is copied instead of being read again. The binding needs
    // both the identity and the status, or it is nullopt.
    const auto fresh = status != nullptr ? std::optional<KeyStatus>(*status) : ReadStatus(letter);
    if (!identity || !fresh) {
        return std::nullopt;
    }
    // Asked after the commands above: the system's view of its units is then the one they met.
    const auto device = platform::CurrentSystem().GetVolumes().PhysicalDevice(letter);
    return KeyBinding{device.value_or(std::string()), identity->serial, identity->modelText,
                      fresh->total};
}

// Binds a target resolved for a write to the key it found.
Result Bind(Target& target) {
    // Uses the status that ResolveTarget has just read, so binding sends only the identity
    // commands again.
    target.bound = ReadBinding(target.letter, &target.status);
    if (!target.bound) {
        return Result::Failure(Outcome::Failed, Tr("the key cannot be identified"));
    }
    return Result::Success();
}

}  // namespace

Result NotTheConfirmedKey(const Target& target) {
    // Lent or letterless keys are named by their id, and others by the target's letter, for
    // example "E:".
    const std::string place = target.key.lent || target.key.letters.empty()
                                  ? target.key.id
                                  : std::string(1, target.letter) + ':';
    return Result::Failure(Outcome::NoKey,
                           Fill(Tr("the key at %1 is no longer the one you confirmed"), {place}));
}

Result CheckSameKey(const Target& target, char letter) {
    // An unbound target, or a letter where no key now answers, is reported as not the confirmed
    // key.
    if (!target.bound) {
        return NotTheConfirmedKey(target);
    }
    const auto now = ReadBinding(letter);
    if (!now) {
        return NotTheConfirmedKey(target);
    }
    // A system that names no devices names none now either; one that did must name the same.
    const bool sameDevice = target.bound->device.empty() || now->device == target.bound->device;
    // Serial, model text and total sectors must all match exactly; a change in any of them refuses
    // the key.
    if (!sameDevice || now->serial != target.bound->serial || now->model != target.bound->model ||
        now->totalSectors != target.bound->totalSectors) {
        return NotTheConfirmedKey(target);
    }
    return Result::Success();
}

Result KeepConfirmedKey(Target& target, const KeyBinding& confirmed) {
    // The whole binding is compared. An unbound target is always unequal to `confirmed`, so it is
    // refused.
    if (target.bound != confirmed) {
        return NotTheConfirmedKey(target);
    }
    return Result::Success();
}

std::optional<KeyIdentity> ReadIdentity(char letter) {
    return device::ReadKeyIdentity(letter);
}

void SetDiagnosticsListener(std::function<void(std::string_view)> listener) {
    device::SetDebugListener(std::move(listener));
}

bool NeedsRightsToList() {
    return device::IsNonAdminUser() != 0;
}

KeyList ListKeys() {
    KeyList list;
    // Without rights only the published volumes are listed. Keys whose units have no letter are
    // then never added.
    if (NeedsRightsToList()) {
        return ListPublishedVolumes();
    }
    // The list is unfiltered, as the main window asks for it.
    auto& state = device::Library();
    // Clearing the filters changes the library's shared state, so any later discovery also runs
    // unfiltered.
    state.szManufacturerFilter = {};
    state.szProductFilter = {};
    for (device::KeyGroup& group : device::DiscoverKeyGroups(false)) {
        Key key;
        key.ambiguous = group.Ambiguous();
        // The id is the device name when the group has one, otherwise "serial:" followed by the
        // serial.
        key.id = group.device ? *group.device : "serial:" + group.serial;
        key.letters = std::move(group.letters);
        std::sort(key.letters.begin(), key.letters.end());
        key.manufacturer = std::move(group.manufacturer);
        key.product = std::move(group.product);
        key.serial = std::move(group.serial);
        list.keys.push_back(std::move(key));
    }
    // Keys are ordered by their joined letters, so "E;F" comes before "G". Letterless keys are
    // appended afterwards, in the system's order.
    std::sort(list.keys.begin(), list.keys.end(),
              [](const Key& a, const Key& b) { return a.Entry() < b.Entry(); });
    AddKeysBeyondLetters(list);
    return list;
}

std::optional<KeyStatus> ReadStatus(char letter) {
    KeyStatus status;
    // A total of 0 means no key answered; the status is then nullopt whatever mode was returned.
    status.mode = GetPartitionInfo(&status.total, &status.publicArea, &status.security,
                                   &status.cdrom, &status.hidden, &status.writeProtect, letter);
    if (status.total == 0) {
        return std::nullopt;
    }
    return status;
}

Result CheckNotInUse(const Target& target) {
    device::ScopedSMIDisk disk(target.letter);
    // A failed open or lock is reported as an open failure; only a failed lock-for-change means
    // Busy.
    if (!disk.IsOpen() || disk.LockResult() == 0) {
        return Result::Failure(Outcome::Failed, Tr("Cannot open the device!"));
    }
    if (device::LockForChange(disk.Info()) == 0) {
        return Result::Failure(Outcome::Busy,
                               Fill(Tr("the key at %1 is in use (a volume is mounted or held by "
                                       "another program); nothing was changed"),
                                    {DrivesText(target.key)}));
    }
    return Result::Success();
}

Result ExplainFailure(const Target& target, Result failure) {
    // A success is returned unchanged, so callers may pass any result through.
    if (failure.Ok()) {
        return failure;
    }
    // Lists the keys again to tell a key that was pulled from one that is still there; a missing
    // key turns the outcome into NoKey.
    if (ListKeys().FindById(target.key.id) == nullptr) {
        return Result::Failure(Outcome::NoKey, failure.message + '\n' +
                                                   Fill(Tr("The key at %1 is no longer there."),
                                                        {DrivesText(target.key)}));
    }
    if (!target.withoutRights) {
        // Without rights there is no in-use probe. Only a Busy probe changes the failure; any
        // other probe result leaves it as it was.
        if (Result busy = CheckNotInUse(target); busy.outcome == Outcome::Busy) {
            return Result::Failure(Outcome::Busy, failure.message + '\n' + busy.message);
        }
    }
    return failure;
}

Result OfferUnmount(const Target& target, const Result& busy,
                    const std::function<bool(const std::string& question)>& ask,
                    const std::function<Result()>& retry) {
    platform::SessionDisks* disks = platform::CurrentSystem().GetSessionDisks();
    // Only a Busy result on a system with session disks is offered an unmount; anything else is
    // returned unchanged.
    if (busy.outcome != Outcome::Busy || disks == nullptr) {
        return busy;
    }
    const std::vector<std::string> mounted = disks->MountedVolumes(target.letter);
    if (mounted.empty()) {
        return busy;  // held some other way: unmounting would not free it
    }
    std::string question =
        Fill(Tr("The key at %1 has mounted volumes:"), {DrivesText(target.key)}) + '\n';
    for (const std::string& volume : mounted) {
        question += "  " + volume + '\n';
    }
    question += Tr("Unmount them and go on? Files still open on them keep them mounted.");
    // A refusal returns the original busy result, and nothing is unmounted.
    if (!ask(question)) {
        return busy;
    }
    if (!disks->UnmountKey(target.letter)) {
        return Result::Failure(Outcome::Busy,
                               Fill(Tr("the volumes of the key at %1 could not all be unmounted; "
                                       "nothing was changed"),
                                    {DrivesText(target.key)}));
    }
    // After a full unmount, the retry's result is returned in place of the busy one.
    return retry();
}

void ShowNewUnits(char letter) {
    platform::CurrentSystem().GetShell().NotifyMediaChanged(letter);
}

std::string DrivesText(const Key& key) {
    if (key.lent || key.letters.empty()) {
        return Fill(Tr("key %1"), {EscapeControls(key.id)});
    }
    std::string letters;
    // {E} gives "drive E:" and {E, F, G} gives "drives E:, F: and G:".
    for (size_t i = 0; i < key.letters.size(); ++i) {
        if (i > 0) {
            letters += i + 1 == key.letters.size() ? Tr(" and ") : Tr(", ");
        }
        letters += key.letters[i];
        letters += ':';
    }
    return Fill(TrN("drive %1", "drives %1", key.letters.size()), {letters});
}

Result ResolveTarget(const KeyList& keys, char letter, Access access, Target& target) {
    const char wanted = device::NormaliseDriveLetter(letter);
    const Key* key = keys.FindByLetter(wanted);
    if (key == nullptr) {
        std::string text = Fill(Tr("no key at drive %1:"), {std::string(1, wanted ? wanted : '?')});
        if (NeedsRightsToList()) {
            text += Tr(" (listing keys needs administrator rights on this system)");
        }
        return Result::Failure(Outcome::NoKey, text);
    }
    // Ambiguity refuses only writes and security changes; reads of an ambiguous key still resolve.
    if ((access == Access::Write || access == Access::Security) && key->ambiguous) {
        return Result::Failure(
            Outcome::Failed,
            Fill(Tr("%1 share the serial number \"%2\" and this system cannot tell whether they "
                    "are one key or two; nothing was written. Unplug the other key with that "
                    "serial number and try again."),
                 {DrivesText(*key), EscapeControls(key->serial)}));
    }
    if (NeedsRightsToList()) {
        // Without rights only the security accesses resolve. Their target has no status, no
        // aliases and no binding, and is marked as having no rights.
        if (access != Access::Security && access != Access::SecurityRead) {
            return Result::Failure(Outcome::PermissionDenied,
                                   Tr("this needs administrator rights on this system; without "
                                      "them only login, logout and the password hint work"));
        }
        target = Target{*key, wanted, {}, nullptr, true, std::nullopt};
        return Result::Success();
    }
    const auto status = ReadStatus(wanted);
    if (!status) {
        return Result::Failure(Outcome::Failed, Fill(Tr("cannot read the status of drive %1:"),
                                                     {std::string(1, wanted)}));
    }
    target = Target{*key, wanted, *status, nullptr, false, std::nullopt};
    // Only a write binds the target, so only writes can later be checked by CheckSameKey.
    return access == Access::Write ? Bind(target) : Result::Success();
}

Result ResolveTarget(char letter, Access access, Target& target) {
    return ResolveTarget(ListKeys(), letter, access, target);
}

Result ResolveTarget(const KeyList& keys, const KeyRef& ref, Access access, Target& target) {
    // An empty id means the reference is a letter, which takes the letter path.
    if (ref.id.empty()) {
        return ResolveTarget(keys, ref.letter, access, target);
    }
    const Key* key = keys.FindById(ref.id);
    if (key == nullptr) {
        return Result::Failure(Outcome::NoKey, Fill(Tr("no key with id %1"), {ref.id}));
    }
    if (!key->letters.empty()) {
        // A key with letters resolves through its first, lowest letter, so nothing is lent.
        return ResolveTarget(keys, key->letters.front(), access, target);
    }
    auto aliases = std::make_shared<platform::UnitAliases>(key->units);
    // All units must receive a letter; if fewer letters than units can be lent, the target is
    // refused.
    if (aliases->Letters().size() != key->units.size()) {
        return Result::Failure(
            Outcome::Failed,
            Fill(Tr("key %1 has more units than can be reached at once"), {key->id}));
    }
    Key lent = *key;
    lent.letters = aliases->Letters();
    lent.lent = true;
    const auto status = ReadStatus(lent.letters.front());
    if (!status) {
        return Result::Failure(Outcome::Failed,
                               Fill(Tr("cannot read the status of key %1"), {key->id}));
    }
    const char letter = lent.letters.front();
    // The target holds the aliases object, and its letter is the first lent one.
    target = Target{std::move(lent), letter, *status, std::move(aliases), false, std::nullopt};
    return access == Access::Write ? Bind(target) : Result::Success();
}

Result ResolveTarget(const KeyRef& ref, Access access, Target& target) {
    return ResolveTarget(ListKeys(), ref, access, target);
}

Result ResolveKnownKey(const Key& known, Access access, Target& target) {
    const KeyRef ref{0, known.id};
    auto devices = UnitsByDevice();
    // A fresh full listing is used when the system names no devices, when the id comes from a
    // serial, or when there are no rights to list.
    if (devices.empty() || known.id.starts_with("serial:") || NeedsRightsToList()) {
        return ResolveTarget(ref, access, target);
    }
    KeyList now;
    // Builds a list holding only the known device, with its current units and letters and the
    // other fields of `known`. If the device is gone, the list is empty and resolution fails with
    // "no key with id".
    for (auto& [device, units] : devices) {
        if (device != known.id) {
            continue;
        }
        Key key = known;
        key.letters.clear();
        key.units.clear();
        key.lent = false;
        for (const platform::UnitEntry& unit : units) {
            key.units.push_back(unit.unit);
            if (unit.letter != 0) {
                key.letters.push_back(unit.letter);
            }
        }
        std::sort(key.letters.begin(), key.letters.end());
        now.keys.push_back(std::move(key));
    }
    return ResolveTarget(now, ref, access, target);
}

}  // namespace quorvan::app
