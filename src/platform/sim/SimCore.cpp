// SPDX-License-Identifier: GPL-3.0-or-later
// The machine's core: drive letters and the units behind them, plugging and unplugging, a
// command's way through the fault rules to its key, and the trace.
#include "platform/sim/SimCore.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quorvan::sim::detail {

// Compares case-insensitively byte by byte with tolower, and the lengths must match.
bool SameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

Core::~Core() {
    {
        // keeperStops is set under the mutex before leaseChanged is notified. The leaseKeeper
        // thread is then joined if it is running.
        const std::lock_guard lock(mutex);
        keeperStops = true;
    }
    leaseChanged.notify_all();
    if (leaseKeeper.joinable()) {
        leaseKeeper.join();
    }
}

std::optional<std::pair<size_t, size_t>> Core::UnitAt(char letter) const {
    // A letter for which AliasedUnit yields a name is looked up by that name instead.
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
            // A letter of 0 marks a unit that got no free letter, and it never matches.
            if (letters[s] == letter && letter != 0) {
                return std::make_pair(k, s);
            }
        }
    }
    return std::nullopt;
}

// "sim:2/1" names slot 1 of key 2. The name is accepted only when the key is plugged and has that
// slot.
std::optional<std::pair<size_t, size_t>> Core::UnitNamed(std::string_view name) const {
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

// Returns the lowest letter from D to W that no plugged unit holds, or 0 when all twenty are
// taken.
char Core::FreeLetter() const {
    for (char c = kFirstLetter; c <= kLastLetter; ++c) {
        if (!UnitAt(c)) {
            return c;
        }
    }
    return 0;
}

void Core::Plug(size_t k) {
    KeySlot& ks = keys[k];
    ks.key->PowerCycle();
    ks.changed = true;
    // plugged is set before the loop, so each FreeLetter call sees the letters already given to
    // this key's earlier units. Otherwise all of a key's units would get the same letter.
    ks.plugged = true;
    // Bumping the generation makes commands that carry the old generation fail in Run as Gone.
    ++ks.generation;
    plugEpoch.fetch_add(1);
    ks.letters.clear();
    for (size_t s = 0; s < ks.key->Units().size(); ++s) {
        ks.letters.push_back(FreeLetter());
    }
    dirty = true;
}

void Core::Unplug(size_t k) {
    KeySlot& ks = keys[k];
    ks.changed = true;
    // Drops the lock entries of every slot of this key.
    std::erase_if(lockOwner, [k](const auto& entry) { return entry.first.first == k; });
    ks.plugged = false;
    ++ks.generation;
    plugEpoch.fetch_add(1);
    ks.letters.clear();
    dirty = true;
}

// A command changed the key's unit count. Surplus slots are released from the end, dropping their
// locks, and new slots get free letters. Existing slots keep theirs.
void Core::ReassignLetters(size_t k) {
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

platform::PassThroughOutcome Core::Gone() {
    platform::PassThroughOutcome o;
    o.systemOk = false;
    o.osError = ENODEV;
    return o;
}

// When a stall rule fires, gate.ms is set and gate.passed is still false. In that case nothing is
// recorded and an empty outcome is returned. The trace is written only for a run without a stall
// or once the gate has passed.
platform::PassThroughOutcome Core::Command(size_t k, size_t slot, uint64_t generation, char letter,
                                           const platform::PassThroughRequest& request,
                                           StallGate& gate) {
    TraceEntry t = BeginCommand(k, slot, generation, letter, request, nullptr, gate);
    if (gate.ms == 0 || gate.passed) {
        EndCommand(k, slot, t);
    }
    return t.outcome;
}

TraceEntry Core::BeginCommand(size_t k, size_t slot, uint64_t generation, char letter,
                              const platform::PassThroughRequest& request,
                              DeferredTransfer* deferred, StallGate& gate) {
    TraceEntry t;
    t.kind = TraceEntry::Kind::Command;
    t.letter = letter;
    t.cdb = request.cdb;
    t.cdbLength = request.cdbLength;
    t.direction = request.direction;
    t.length = static_cast<uint32_t>(request.data.size());
    // While loadError is set, every command fails with EIO.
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
        // If Save fails, the command reports a write error and any deferred flash is dropped.
        if (!Save()) {
            // The change could not be written through: the command fails.
            SetCheckCondition(t.outcome, kSenseWriteError);
            if (deferred != nullptr) {
                deferred->flash.reset();
            }
        }
    }
    return t;
}

void Core::EndCommand(size_t k, size_t slot, const TraceEntry& t) {
    Record(t);
    AppendTraceLine(k, slot, t);
}

platform::PassThroughOutcome Core::Run(size_t k, size_t slot, uint64_t generation, char letter,
                                       const platform::PassThroughRequest& request,
                                       DeferredTransfer* deferred, StallGate& gate) {
    // A command from before an unplug or re-plug fails as Gone because its generation no longer
    // matches.
    if (k >= keys.size() || !keys[k].plugged || keys[k].generation != generation ||
        slot >= keys[k].letters.size()) {
        return Gone();
    }
    using Action = FaultRule::Action;
    const FaultRule* fired = nullptr;
    // Rules are checked only before the gate has passed, so a command resumed after a stall is not
    // matched again.
    if (!gate.passed) {
        fired = FireFaults([&](const FaultRule& rule) {
            // A rule matches when it is not a hub rule, its letter is 0 (any) or equal to this
            // letter, and its key, if set, is this key. In addition, each of the 16 CDB bytes must
            // match under the rule's mask. For example, mask 0xFF and pattern 0x28 at byte 0 match
            // only commands whose first byte is 0x28.
            bool match = !rule.hubRequest && (rule.letter == 0 || rule.letter == letter) &&
                         (!rule.key || *rule.key == k);
            for (size_t i = 0; match && i < 16; ++i) {
                match = (request.cdb[i] & rule.mask[i]) == (rule.pattern[i] & rule.mask[i]);
            }
            return match;
        });
    }
    if (fired != nullptr && fired->action == Action::Stall) {
        // At least 1 ms, because a gate.ms of 0 means no stall.
        gate.ms = std::max<uint32_t>(fired->stallMs, 1);
        return {};
    }
    const bool dataIn = request.direction == platform::DataDirection::In && !request.data.empty();
    if (fired != nullptr) {
        switch (fired->action) {
            case Action::CheckCondition: {
                platform::PassThroughOutcome o;
                o.systemOk = true;
                SetCheckCondition(o, kSenseMediumError);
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
    // Runs the command into a full-size scratch buffer and then hands over half of what arrived:
    // if 512 bytes were transferred, 256 are copied and reported.
    if (fired != nullptr && fired->action == Action::ShortRead && dataIn) {
        std::vector<uint8_t> whole(request.data.size());
        platform::PassThroughRequest copy = request;
        copy.data = whole;
        outcome = key.Execute(slot, copy);
        const size_t half = outcome.bytesTransferred / 2;
        std::copy_n(whole.begin(), half, request.data.begin());
        outcome.bytesTransferred = static_cast<uint32_t>(half);
    } else {
        // The deferred transfer is passed on only when no rule fired.
        outcome = key.Execute(slot, request, fired == nullptr ? deferred : nullptr);
        if (fired != nullptr && fired->action == Action::Garble && dataIn) {
            for (size_t i = 0; i < outcome.bytesTransferred; ++i) {
                request.data[i] = static_cast<uint8_t>(~request.data[i]);
            }
        }
    }
    const uint32_t changes = key.TakeChanges();
    // A change in unit count reassigns letters. Any change at all marks the key as changed and the
    // core as dirty.
    if (changes & kChangedUnits) {
        ReassignLetters(k);
    }
    if (changes != 0) {
        keys[k].changed = true;
        dirty = true;
    }
    return outcome;
}

KeyFacts Core::Facts(size_t k) const {
    const KeySlot& ks = keys[k];
    const KeyConfig& c = ks.key->Config();
    KeyFacts facts;
    facts.index = k;
    facts.hub = ks.hub;
    facts.port = ks.port;
    facts.serial = c.serial;
    facts.inquiry = c.inquiry;
    facts.product = c.product;
    for (size_t o = 0; o < keys.size(); ++o) {
        // serialShared is true when any other key's serial is equal ignoring case.
        facts.serialShared =
            facts.serialShared || (o != k && SameText(keys[o].key->Config().serial, c.serial));
    }
    for (size_t s = 0; s < ks.letters.size(); ++s) {
        facts.units.push_back(
            {ks.letters[s], ks.key->UnitBlockSize(s) == Key::kCdBlock, DeviceNumberOf(k, s)});
    }
    return facts;
}

void Core::Record(const TraceEntry& entry) {
    // Holds at most kTraceLimit entries, dropping the oldest. It is guarded by traceMutex, not by
    // mutex.
    const std::lock_guard lock(traceMutex);
    if (trace.size() == kTraceLimit) {
        trace.pop_front();
    }
    trace.push_back(entry);
}

void Core::AppendTraceLine(size_t k, size_t slot, const TraceEntry& t) {
    if (!traceFile.Valid()) {
        return;
    }
    const char* via = t.kind == TraceEntry::Kind::HubRequest ? " hub " : " lun ";
    // A line looks like "key 0 lun 1 cdb 28... length 512 status good".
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
        // Prints the sense key followed by sense bytes 12 and 13. Each of those bytes is 0 when
        // the sense data is too short to include it.
        std::snprintf(sense, sizeof sense, "check-condition %X/%02X/%02X", o.SenseKey(),
                      o.senseLength > 12 ? o.sense[12] : 0, o.senseLength > 13 ? o.sense[13] : 0);
        line += sense;
    } else {
        line += "good";
    }
    line += '\n';
    // One write per line with O_APPEND: lines of several processes never interleave.
    platform::WriteSome(traceFile.Get(),
                        std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
}

void Core::OpenTraceFile() {
    // The trace file is opened for appending, and only when QUORVAN_SIM_TRACE is set and not
    // empty.
    const char* path = std::getenv("QUORVAN_SIM_TRACE");
    if (path != nullptr && *path != '\0') {
        traceFile = platform::OpenFile(path, platform::FileAccess::Write,
                                       platform::FileCreation::Append, kFileMode);
    }
}

}  // namespace quorvan::sim::detail
