// SPDX-License-Identifier: GPL-3.0-or-later
// The device library's frame: the diagnostics log, opening and closing a connection to one key,
// and the bracket (open, lock, commands, unlock, close) that every operation wraps around its
// vendor commands. The library-wide state itself is declared in DiskInfo.h.
//
// The Windows 4.x family (ASPI module, registry walk) is not served yet: on a system that
// reports major version 4 the open fails with a DebugLog line; the ASPI path is later work.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "device/DiskInfo.h"

namespace quorvan::device {

// Passes text unchanged to the platform's debugger output when the "ShowDebugMsg" switch is on.
// The switch is read on the first call in the process (or by controller identification, see
// EnsureDebugSwitchRead). Thread-safe.
void DebugLog(std::string_view text);
// printf-style form; formats only when the switch is on or a listener is set.
void DebugLogf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A front end's own copy of the diagnostics (its log pane): the listener receives every text
// that DebugLog and DebugLogf are given, whether or not the switch is on; the switch still
// decides the debugger output alone. One listener per process; an empty one removes it. The
// listener runs on the logging thread, under a lock that SetDebugListener also takes, so that
// once SetDebugListener returns the previous listener is never called again.
void SetDebugListener(std::function<void(std::string_view)> listener);
// Performs the one-time read of the switch if it has not happened yet; returns the switch.
bool EnsureDebugSwitchRead();

// The library's fixed pauses (the time a controller takes to apply new fields or settle) all go
// through Pause, on the platform clock. Without a listener a pause is one Sleep. A front end that
// shows a long operation's progress sets a listener for its thread with ScopedPauseListener: each
// pause is then cut into slices of at most kPauseSliceMs, and after each slice the listener hears
// how long it was, on the pausing thread inside the operation (so it may update and repaint a
// window). Pauses of other threads (an image load's worker) never reach it.
inline constexpr uint32_t kPauseSliceMs = 100;
using PauseListener = std::function<void(uint32_t sliceMs)>;
void Pause(uint32_t milliseconds);

// Sets the calling thread's pause listener for the object's life; the previous one comes back at
// its end. An empty listener turns slicing off.
class ScopedPauseListener {
public:
    explicit ScopedPauseListener(PauseListener listener);
    ~ScopedPauseListener();
    ScopedPauseListener(const ScopedPauseListener&) = delete;
    ScopedPauseListener& operator=(const ScopedPauseListener&) = delete;

private:
    PauseListener m_previous;
};

// "e" -> 'E'; 0 for anything that is not a drive letter A..Z, so that no other character can
// reach a device path.
char NormaliseDriveLetter(char letter);

// Opens a connection to the key behind `letter`: 1 when its INQUIRY answer passes the SMI test
// (and, with a non-empty filter, its identity strings equal the filters), else 0. Fills cLetter.
int32_t OpenSpecificSMIDisk(DiskInfo& dinfo, char letter, std::string_view manufacturerFilter,
                            std::string_view productFilter);
// Ends a connection; always 1. The volume handle is closed by UnLockSMIDisk, not here.
int32_t CloseSMIDisk(DiskInfo& dinfo);

// The operation bracket as one object: the constructor runs OpenSpecificSMIDisk with the
// library's current filters and, when that succeeds, LockSMIDisk(1); the destructor runs
// UnLockSMIDisk(1) and CloseSMIDisk whatever happened in between. Lives in one operation's frame
// on one thread.
class ScopedSMIDisk {
public:
    explicit ScopedSMIDisk(char letter);
    ~ScopedSMIDisk();
    ScopedSMIDisk(const ScopedSMIDisk&) = delete;
    ScopedSMIDisk& operator=(const ScopedSMIDisk&) = delete;

    // The open succeeded: the key answered as an SMI key.
    bool IsOpen() const { return m_open; }
    // Result of LockSMIDisk (0 when the open failed).
    int32_t LockResult() const { return m_lockResult; }
    DiskInfo& Info() { return m_info; }

private:
    DiskInfo m_info;
    bool m_open = false;
    int32_t m_lockResult = 0;
};

}  // namespace quorvan::device
