// SPDX-License-Identifier: GPL-3.0-or-later
// The device library's frame: library-wide state, the diagnostics log, and the connection's open
// and close, on NT by the volume's INQUIRY and on Windows 4.x by the ASPI host adapters matched
// against the device table.
#include "device/Library.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "device/Aspi.h"
#include "device/ControllerBlocks.h"
#include "device/Discovery.h"
#include "device/Transport.h"
#include "device/VolumeLock.h"

namespace quorvan::device {

LibraryState& Library() {
    static LibraryState state;
    return state;
}

void ResetLibraryState() {
    auto& state = Library();
    state.bWin4x = false;
    state.DeviceTable = {};
    state.szManufacturerFilter = {};
    state.szProductFilter = {};
    state.ChipType = 0;
    {
        std::lock_guard lock(state.repartitionMutex);
        state.repartitionsRunning.clear();
        state.repartitionLetter = 0;
    }
    state.deviceName = {};
    state.nPortIndex = 0;
    std::lock_guard lock(state.debugSwitchMutex);
    state.debugSwitch.reset();
}

std::recursive_mutex& KeyLocks::For(char letter) {
    const char normalised = NormaliseDriveLetter(letter);
    const auto device = normalised != 0
                            ? platform::CurrentSystem().GetVolumes().PhysicalDevice(normalised)
                            : std::nullopt;
    std::string name = device ? "device " + *device : std::string("letter ") + normalised;
    std::lock_guard lock(m_mutex);
    auto& entry = m_locks[std::move(name)];
    if (!entry) {
        entry = std::make_unique<std::recursive_mutex>();
    }
    return *entry;
}

bool EnsureDebugSwitchRead() {
    auto& state = Library();
    std::lock_guard lock(state.debugSwitchMutex);
    if (!state.debugSwitch) {
        const auto value = platform::CurrentSystem().GetRegistry().ReadDword(
            platform::RegistryRoot::LocalMachine, "SOFTWARE\\SMISDK", "ShowDebugMsg");
        state.debugSwitch = value.has_value() && *value != 0;
    }
    return *state.debugSwitch;
}

namespace {

struct DebugListener {
    std::mutex mutex;
    std::function<void(std::string_view)> listener;
    std::atomic<bool> set{false};
};

DebugListener& Listener() {
    static DebugListener listener;
    return listener;
}

void Notify(std::string_view text) {
    DebugListener& state = Listener();
    if (!state.set.load()) {
        return;
    }
    std::lock_guard lock(state.mutex);
    if (state.listener) {
        state.listener(text);
    }
}

}  // namespace

void SetDebugListener(std::function<void(std::string_view)> listener) {
    DebugListener& state = Listener();
    std::lock_guard lock(state.mutex);
    state.set = static_cast<bool>(listener);
    state.listener = std::move(listener);
}

namespace {
// The listener of this thread's pauses: it belongs to the operation running on the thread, so
// it needs no lock and no other thread can call it.
PauseListener& ThreadPauseListener() {
    thread_local PauseListener listener;
    return listener;
}
}  // namespace

ScopedPauseListener::ScopedPauseListener(PauseListener listener)
    : m_previous(std::exchange(ThreadPauseListener(), std::move(listener))) {}

ScopedPauseListener::~ScopedPauseListener() {
    ThreadPauseListener() = std::move(m_previous);
}

void Pause(uint32_t milliseconds) {
    platform::Clock& clock = platform::CurrentSystem().GetClock();
    // A copy: the listener may run the window's events, which must not change the one running.
    const PauseListener listener = ThreadPauseListener();
    if (!listener) {
        clock.Sleep(milliseconds);
        return;
    }
    for (uint32_t left = milliseconds; left > 0;) {
        const uint32_t slice = std::min(left, kPauseSliceMs);
        clock.Sleep(slice);
        left -= slice;
        listener(slice);
    }
}

void DebugLog(std::string_view text) {
    if (EnsureDebugSwitchRead()) {
        platform::CurrentSystem().GetDebugOutput().Write(text);
    }
    Notify(text);
}

void DebugLogf(const char* format, ...) {
    const bool toDebugger = EnsureDebugSwitchRead();
    if (!toDebugger && !Listener().set.load()) {
        return;
    }
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length > 0) {
        std::vector<char> text(static_cast<size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        const std::string_view line(text.data(), static_cast<size_t>(length));
        if (toDebugger) {
            platform::CurrentSystem().GetDebugOutput().Write(line);
        }
        Notify(line);
    }
    va_end(args);
}

char NormaliseDriveLetter(char letter) {
    if (letter >= 'a' && letter <= 'z') {
        return static_cast<char>(letter - 'a' + 'A');
    }
    if (letter >= 'A' && letter <= 'Z') {
        return letter;
    }
    return 0;
}

namespace {

std::string_view FilterText(const std::array<char, kFilterLength + 1>& filter) {
    return std::string_view(filter.data());
}

// The open's own filter check, reached only when a filter is non-empty: reads the key's
// manufacturer and product strings from its CID block and compares them with the filters.
bool PassesFilters(DiskInfo& dinfo, std::string_view manufacturerFilter,
                   std::string_view productFilter) {
    LockSMIDisk(dinfo, 1);
    std::array<uint8_t, kCidImageBytes> cid{};
    const bool read = DoReadCID(dinfo, cid) != 0;
    bool accepted = false;
    if (read) {
        const auto offset = static_cast<size_t>(dinfo.nDescOffset);
        const std::string manufacturer = DecodeDescriptorString(cid, kManufacturerSlot + offset);
        const std::string product = DecodeDescriptorString(cid, kProductSlot + offset);
        accepted = (manufacturerFilter.empty() || manufacturerFilter == manufacturer) &&
                   (productFilter.empty() || productFilter == product);
    }
    UnLockSMIDisk(dinfo, 1);
    return accepted;
}

// The Windows 4.x open: the enumeration fills DeviceTable; then each host adapter that answers
// as an SMI key is looked up by the letter, and the table entry's adapter, target, LUN and module
// become the connection's. The entry's target is kept (a connection addresses its own target).
bool OpenWin4x(DiskInfo& dinfo, char letter) {
    auto& state = Library();
    const int32_t count = EnumerateSMIDisks();
    int adapters = 0;
    const ModuleHandle module = LoadAspiModule(adapters);
    if (!module || letter == 0) {
        return false;
    }
    for (int adapter = 0; adapter < adapters; ++adapter) {
        if (!IsSMIAdapter(module, static_cast<uint8_t>(adapter), true)) {
            continue;
        }
        for (int32_t i = 0; i < count; ++i) {
            const DeviceTableEntry& entry = state.DeviceTable[static_cast<size_t>(i)];
            if (entry.cLetter == letter && entry.cAdapterId == adapter) {
                dinfo.cAdapterId = entry.cAdapterId;
                dinfo.cTargetId = entry.cTargetId;
                dinfo.hAspiLib = entry.hAspiLib;
                dinfo.nLun = entry.nLun;
                dinfo.cLetter = entry.cLetter;
                return true;
            }
        }
    }
    return false;
}

}  // namespace

int32_t OpenSpecificSMIDisk(DiskInfo& dinfo, char letter, std::string_view manufacturerFilter,
                            std::string_view productFilter) {
    auto& state = Library();
    state.bWin4x = CheckWin4xOS() != 0;
    const char normalised = NormaliseDriveLetter(letter);
    bool found = false;
    if (state.bWin4x) {
        found = OpenWin4x(dinfo, normalised);
    } else if (normalised != 0 && IsSMIDisk(normalised, true)) {
        dinfo.cLetter = normalised;
        found = true;
    }
    // Until the lock identifies the controller, the connection carries the library-wide value
    // (which the SMI test of a lowercase answer has just set to 3).
    dinfo.nChipType = state.ChipType;
    if (!found) {
        DebugLog("FindByIndex = 0\r\n");
        return 0;
    }
    if (manufacturerFilter.empty() && productFilter.empty()) {
        return 1;
    }
    return PassesFilters(dinfo, manufacturerFilter, productFilter) ? 1 : 0;
}

int32_t CloseSMIDisk(DiskInfo& dinfo) {
    // The connection's hold on the Windows 4.x ASPI module; the NT volume handle belongs to
    // UnLockSMIDisk.
    dinfo.hAspiLib.reset();
    return 1;
}

ScopedSMIDisk::ScopedSMIDisk(char letter) {
    const auto& state = Library();
    const std::string manufacturer(FilterText(state.szManufacturerFilter));
    const std::string product(FilterText(state.szProductFilter));
    m_open = OpenSpecificSMIDisk(m_info, letter, manufacturer, product) != 0;
    if (m_open) {
        m_lockResult = LockSMIDisk(m_info, 1);
    }
}

ScopedSMIDisk::~ScopedSMIDisk() {
    if (m_open) {
        UnLockSMIDisk(m_info, 1);
        CloseSMIDisk(m_info);
    }
}

}  // namespace quorvan::device
