// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/System.h"
#include "platform/DebugSwitch.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/Files.h"
#include "platform/RecordingWindows.h"

namespace quorvan::platform {

// The sense bytes are not consulted: a CHECK CONDITION already fails through the status byte, and
// a nonzero transport code fails even when the status byte reads GOOD.
bool CommandSucceeded(const PassThroughOutcome& outcome) {
    return outcome.systemOk && outcome.transportStatus == 0 && outcome.scsiStatus == kScsiGood;
}

// Surrounding whitespace is trimmed first. A text that is wholly a decimal number gives that
// number (" 3 " gives 3). Otherwise "yes", "true" or "on" in any case gives 1, and anything else
// gives 0: "2x", the empty text, and a number too large for uint32_t all give 0.
uint32_t DebugSwitchValue(std::string_view text) {
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The parse must use up the whole text, so a partial number such as "2x" falls through to the
    // word test.
    if (error == std::errc() && end == text.data() + text.size()) {
        return value;
    }
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower == "yes" || lower == "true" || lower == "on" ? 1 : 0;
}

// Messages are recorded until a front end installs its own facility.
System::System() : m_windows(std::make_shared<RecordingWindows>()) {}
System::~System() = default;

std::filesystem::path System::StateDirectory() {
    const std::filesystem::path folder = UserStateFolder();
    // An empty folder stays empty rather than becoming the relative path "quorvan".
    return folder.empty() ? folder : folder / "quorvan";
}

Windows& System::GetWindows() {
    return *m_windows;
}

void System::SetWindows(std::shared_ptr<Windows> windows) {
    // A null argument installs a fresh recorder, so GetWindows never dereferences null.
    m_windows = windows ? std::move(windows) : std::make_shared<RecordingWindows>();
}

bool RecordingWindows::Post(WindowHandle window, uint32_t message, uintptr_t wParam,
                            intptr_t lParam) {
    PostedMessage posted{window, message, wParam, lParam};
    std::function<void(const PostedMessage&)> listener;
    {
        std::lock_guard lock(m_mutex);
        m_messages.push_back(posted);
        // The listener is copied under the lock and called after it is released, so a listener may
        // post again or replace itself without blocking on m_mutex.
        listener = m_listener;
    }
    if (listener) {
        listener(posted);
    }
    return true;
}

void RecordingWindows::DrainQueue() {
    std::function<void()> hook;
    {
        std::lock_guard lock(m_mutex);
        // The count is raised before the hook runs, so a hook that reads DrainCount sees its own
        // drain.
        ++m_drains;
        hook = m_drainHook;
    }
    if (hook) {
        hook();
    }
}

std::vector<PostedMessage> RecordingWindows::Messages() const {
    std::lock_guard lock(m_mutex);
    return m_messages;
}

// The listener and the drain hook are kept; only the record and the count are reset.
void RecordingWindows::Clear() {
    std::lock_guard lock(m_mutex);
    m_messages.clear();
    m_drains = 0;
}

void RecordingWindows::SetListener(std::function<void(const PostedMessage&)> listener) {
    std::lock_guard lock(m_mutex);
    m_listener = std::move(listener);
}

void RecordingWindows::SetDrainHook(std::function<void()> hook) {
    std::lock_guard lock(m_mutex);
    m_drainHook = std::move(hook);
}

size_t RecordingWindows::DrainCount() const {
    std::lock_guard lock(m_mutex);
    return m_drains;
}

namespace {
// The calling thread's aliases: slot i is the letter UnitAliases::kFirstLetter + i, with the unit
// it stands for and the number of UnitAliases objects that lent it. Per thread by design: an
// alias means a unit only to the thread that made it.
struct AliasSlot {
    std::string unit;
    int holders = 0;
};
thread_local std::array<AliasSlot, UnitAliases::kMaxUnits> t_aliases;
}  // namespace

// For each unit, a slot already lent to that unit is shared; otherwise the first free slot is
// taken. For example, with Y lent to "a" and X free, units {"b", "a"} give "b" the letter X and
// "a" the letter Y, with two holders.
UnitAliases::UnitAliases(const std::vector<std::string>& units) {
    for (const std::string& unit : units) {
        auto slot = std::find_if(t_aliases.begin(), t_aliases.end(), [&](const AliasSlot& s) {
            return s.holders > 0 && s.unit == unit;
        });
        if (slot == t_aliases.end()) {
            slot = std::find_if(t_aliases.begin(), t_aliases.end(),
                                [](const AliasSlot& s) { return s.holders == 0; });
        }
        // An empty unit or a full table ends the loop, so Letters can be shorter than units, and
        // no later unit gets a letter.
        if (slot == t_aliases.end() || unit.empty()) {
            break;
        }
        slot->unit = unit;
        ++slot->holders;
        // The slot's index is the offset from X, so slot 2 is Z.
        m_letters.push_back(static_cast<char>(kFirstLetter + (slot - t_aliases.begin())));
    }
}

UnitAliases::~UnitAliases() {
    for (char letter : m_letters) {
        AliasSlot& slot = t_aliases[static_cast<size_t>(letter - kFirstLetter)];
        // A slot is freed only when its last holder goes, so a shared letter outlives the first of
        // its objects.
        if (--slot.holders == 0) {
            slot.unit.clear();
        }
    }
}

std::vector<std::string> LentUnits() {
    std::vector<std::string> units;
    for (const AliasSlot& slot : t_aliases) {
        // The list ends at the first free slot, so a unit lent in Z while Y is free is not listed.
        if (slot.holders == 0) {
            break;
        }
        units.push_back(slot.unit);
    }
    return units;
}

std::optional<std::string> AliasedUnit(char letter) {
    // Clearing bit 0x20 folds lowercase ASCII to uppercase, so 'y' finds the same slot as 'Y'.
    const char upper = static_cast<char>(letter & ~0x20);
    if (upper < UnitAliases::kFirstLetter ||
        upper >= static_cast<char>(UnitAliases::kFirstLetter + UnitAliases::kMaxUnits)) {
        return std::nullopt;
    }
    const AliasSlot& slot = t_aliases[static_cast<size_t>(upper - UnitAliases::kFirstLetter)];
    if (slot.holders == 0) {
        return std::nullopt;
    }
    return slot.unit;
}

namespace {
// The installed system. Written by main() before any library call; read by every operation.
std::shared_ptr<System>& Installed() {
    static std::shared_ptr<System> system;
    return system;
}
}  // namespace

void Install(std::shared_ptr<System> system) {
    Installed() = std::move(system);
}

System& CurrentSystem() {
    auto& system = Installed();
    // A missing install is a startup error, reported on stderr before the process aborts.
    if (!system) {
        std::fputs("quorvan: no platform backend was installed\n", stderr);
        std::abort();
    }
    return *system;
}

bool HasSystem() {
    return Installed() != nullptr;
}

}  // namespace quorvan::platform
