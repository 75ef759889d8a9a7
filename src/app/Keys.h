// SPDX-License-Identifier: GPL-3.0-or-later
// Which key a letter means. A key is one physical device: its CD-ROM unit and its disk unit are
// one key because the system says they belong to one device, not because their serial numbers
// agree. The key list comes from one enumeration with one identification per key, for the whole
// list; the target of every command is resolved against it before anything is sent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/Outcome.h"
#include "device/KeyIdentity.h"
#include "partition/PartitionInfo.h"
#include "platform/System.h"

namespace quorvan::app {

struct Key {
    // The physical device ("sim:0", "usb:devices/.../1-2"); where the system cannot tell, the
    // serial-number grouping the letters came from ("serial:TEXT").
    std::string id;
    std::vector<char> letters;  // in alphabetical order; empty for a key beyond the letters
    // The system's names of the key's units (platform::UnitEntry::unit), where it lists them.
    std::vector<std::string> units;
    // The letters are lent to the key's units for one target (a key beyond the letters).
    bool lent = false;
    std::string manufacturer;
    std::string product;
    std::string serial;
    // The letters were grouped by serial text only and there is more than one: they may belong
    // to two keys, so nothing is written through them.
    bool ambiguous = false;

    // As the device list shows the key: "E;F", or "E".
    std::string Entry() const;
    bool HasLetter(char letter) const;
};

struct KeyList {
    std::vector<Key> keys;  // in the order of their entries

    const Key* FindByLetter(char letter) const;
    const Key* FindById(std::string_view id) const;
};

// How a command names its key: by a drive letter, or by the key's id (for keys beyond the
// letters, and for a key that may come back on another letter).
struct KeyRef {
    char letter = 0;
    std::string id;  // used when not empty
};

// Every key this system lists, with no manufacturer or product filter. For a user without
// administrator rights, the USB storage volumes the system publishes (any vendor's, without
// identity strings), grouped by physical device where the system tells it.
KeyList ListKeys();
// True when the user lacks administrator rights: the list is the published volumes only.
bool NeedsRightsToList();

// A key's layout as the status query reads it; sizes in 512-byte sectors.
using KeyStatus = partition::PartitionStatus;

// One status query. nullopt when the key did not answer (a failed query reads as total 0).
std::optional<KeyStatus> ReadStatus(char letter);

// What the key behind the letter says of itself (controller model, USB strings, serial), for
// showing it; nullopt when no SMI key answers there.
using KeyIdentity = device::KeyIdentity;
std::optional<KeyIdentity> ReadIdentity(char letter);

// A front end's own copy of the library's diagnostics (its log pane): `listener` hears every
// diagnostic text, on the thread that logs it, until another one (or an empty one) replaces it.
void SetDiagnosticsListener(std::function<void(std::string_view)> listener);

enum class Access : uint8_t {
    Read,   // reads the key: any key found behind the letter
    Write,  // changes what the key holds: also refused when the key's letters may be two keys
    // Login and logout (as Write) and the hint (as Read): served for a user without
    // administrator rights too, through the USB hub and without a status query; every other
    // access needs the rights.
    Security,
    SecurityRead,
};

// What a plan records of the key it was made for, so that each writing phase can tell whether the
// key at that place is still the one the user confirmed: the physical device, and what the key
// says of itself. Keys of one batch share model, capacity and often the serial number; the device
// tells them apart. Where the system cannot name devices (`device` empty), serial, model and
// capacity decide; where it names them by port (Linux), a key plugged into the confirmed key's
// port has the device but not the serial number or model of the confirmed one.
struct KeyBinding {
    std::string device;
    std::string serial;  // as the key's CID block holds it, uncut
    std::string model;   // the PAR block's model text
    uint32_t totalSectors = 0;

    bool operator==(const KeyBinding&) const = default;
};

// The key a command is for, resolved before anything is sent to it.
// A target of a key beyond the letters holds the aliases that lend its units letters: it is then
// used on the thread that resolved it (the letters mean its units there only).
struct Target {
    Key key;
    char letter = 0;  // the letter the user named, or the first one lent to the key
    KeyStatus status;
    std::shared_ptr<platform::UnitAliases> aliases;
    // Resolved for a user without administrator rights: the status could not be read and the
    // key is reached through the USB hub only.
    bool withoutRights = false;
    // Resolved for a write: the key as it was when resolved, which every writing phase checks
    // (CheckSameKey) before it sends anything that changes the key.
    std::optional<KeyBinding> bound;
};

// Resolves a letter against a fresh key list and reads the key's status. Failures: NoKey when no
// key stands behind the letter, Failed when the key does not answer the status query or (for a
// write) when its letters may belong to two keys.
Result ResolveTarget(char letter, Access access, Target& target);
// The same against a key list the caller already has (a front end's last refresh).
Result ResolveTarget(const KeyList& keys, char letter, Access access, Target& target);
// The same for a letter or a key id. A key with letters is reached through its first letter; a
// key beyond the letters through letters lent to its units (see Target).
Result ResolveTarget(const KeyList& keys, const KeyRef& ref, Access access, Target& target);
Result ResolveTarget(const KeyRef& ref, Access access, Target& target);
// A key of an earlier list found again by its id without asking every key: its units and letters
// as the system shows them now (a re-plug or re-read may have changed them), then resolved as
// above. Where the system cannot tell a key's units (a key known by its serial text, a user
// without administrator rights, no unit list) it falls back to a fresh list. For work on many
// keys at once, where each key's steps would otherwise each enumerate all keys.
Result ResolveKnownKey(const Key& known, Access access, Target& target);

// Whether the key at `letter` (the unit a writing phase is about to send to) is still the one the
// target was resolved for: reads the key's device, identity and capacity there afresh. NoKey
// with "the key at E: is no longer the one you confirmed" (the place the user named it by) when
// another key, or none, stands there, or when the target was not resolved for a write. Every
// workflow that changes a key calls it after the user's answer and before each writing phase.
Result CheckSameKey(const Target& target, char letter);
// A target found again for a later phase of one plan (provisioning re-finds each key by its id):
// NoKey as above unless the key found is the one confirmed, whose binding the target then keeps.
Result KeepConfirmedKey(Target& target, const KeyBinding& confirmed);
// The refusal of CheckSameKey for the target's key.
Result NotTheConfirmedKey(const Target& target);

// Busy, naming the key, when a unit of it is mounted or held by another program (the volume lock
// is refused); the system's notice names the mount point or holder. Sends nothing that changes
// the key. Every workflow that changes what a key shows asks this first, so that a key in use is
// refused with its own outcome before any question, rather than fail half-way.
Result CheckNotInUse(const Target& target);

// A failure of an operation that reached the key, told apart by asking afresh: NoKey when the
// key is no longer there, Busy when a unit of it is now held by another program (a holder that
// took the key between the check before the operation and the operation itself), otherwise
// `failure` as it was. The message keeps the failure's text and adds the cause on a line of its
// own.
Result ExplainFailure(const Target& target, Result failure);

// A key in use (`busy`, as CheckNotInUse or a plan gave it): where the system can unmount the
// key's mounted volumes for this user (the session's disk service), `ask` is asked whether to,
// with a question naming each volume and where it is mounted; on yes they are unmounted and
// `retry` runs again, its result returned. Otherwise (no such service, nothing mounted that
// unmounting would free, the answer no, an unmount refused) `busy` comes back as it was.
Result OfferUnmount(const Target& target, const Result& busy,
                    const std::function<bool(const std::string& question)>& ask,
                    const std::function<Result()>& retry);

// After a change of what a key shows (a repartition, an image load): asks the system to show the
// key's new units (a re-read on Linux). Where it cannot, the system leaves a notice that the
// front ends show below the outcome: the user then re-plugs the key.
void ShowNewUnits(char letter);

// "drive E:" or "drives E: and F:" for messages that name a key; "key ID" for a key beyond the
// letters.
std::string DrivesText(const Key& key);

}  // namespace quorvan::app
