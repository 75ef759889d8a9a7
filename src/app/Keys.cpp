#include "app/Keys.h"

#include <algorithm>

#include "device/AdminCheck.h"
#include "device/Discovery.h"
#include "device/Library.h"
#include "device/VolumeLock.h"
#include "library/Operations.h"
#include "platform/Text.h"

namespace quorvan::app {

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
        if (key.id == id) {
            return &key;
        }
    }
    return nullptr;
}

bool NeedsRightsToList() {
    return device::IsNonAdminUser() != 0;
}

KeyList ListKeys() {
    KeyList list;
    if (NeedsRightsToList()) {
        return list;
    }
    // The list is unfiltered, as the main window asks for it.
    auto& state = device::Library();
    state.szManufacturerFilter = {};
    state.szProductFilter = {};
    for (device::KeyGroup& group : device::DiscoverKeyGroups(false)) {
        Key key;
        key.ambiguous = group.Ambiguous();
        key.id = group.device ? *group.device : "serial:" + group.serial;
        key.letters = std::move(group.letters);
        std::sort(key.letters.begin(), key.letters.end());
        key.manufacturer = std::move(group.manufacturer);
        key.product = std::move(group.product);
        key.serial = std::move(group.serial);
        list.keys.push_back(std::move(key));
    }
    std::sort(list.keys.begin(), list.keys.end(),
              [](const Key& a, const Key& b) { return a.Entry() < b.Entry(); });
    return list;
}

std::optional<KeyStatus> ReadStatus(char letter) {
    KeyStatus status;
    status.mode = GetPartitionInfo(&status.total, &status.publicArea, &status.security,
                                   &status.cdrom, &status.hidden, &status.writeProtect, letter);
    if (status.total == 0) {
        return std::nullopt;
    }
    return status;
}

Result CheckNotInUse(const Target& target) {
    device::ScopedSMIDisk disk(target.letter);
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

void ShowNewUnits(char letter) {
    platform::CurrentSystem().GetShell().NotifyMediaChanged(letter);
}

std::string DrivesText(const Key& key) {
    std::string letters;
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
    if (access == Access::Write && key->ambiguous) {
        return Result::Failure(
            Outcome::Failed,
            Fill(Tr("%1 share the serial number \"%2\" and this system cannot tell whether they "
                    "are one key or two; nothing was written. Unplug the other key with that "
                    "serial number and try again."),
                 {DrivesText(*key), key->serial}));
    }
    const auto status = ReadStatus(wanted);
    if (!status) {
        return Result::Failure(Outcome::Failed, Fill(Tr("cannot read the status of drive %1:"),
                                                     {std::string(1, wanted)}));
    }
    target = Target{*key, wanted, *status};
    return Result::Success();
}

Result ResolveTarget(char letter, Access access, Target& target) {
    return ResolveTarget(ListKeys(), letter, access, target);
}

}  // namespace quorvan::app
