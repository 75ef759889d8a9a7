// SPDX-License-Identifier: GPL-3.0-or-later
// What Interruptions.cpp, which keeps the scopes and the recorded request, shares with the one
// unit per system that takes the system's requests to stop (InterruptionsPosix.cpp: signals;
// InterruptionsWindows.cpp: the console's control handler). Private to the platform layer.
#pragma once

#include <cstdint>

namespace quorvan::platform::interruptions {

// What became of a request the system delivered.
enum class Taken : uint8_t {
    Held,      // a held part runs: recorded, and its line written to standard error
    Recorded,  // a workflow with safe points runs: recorded, it stops at the next one
    NotTaken,  // no scope runs: the system's own handling applies (the process ends)
};

// Records `what` unless a request is already recorded. Safe inside a signal handler.
Taken TakeRequest(int what);

// Whether a held part or a workflow with safe points runs now.
bool ScopeRuns();

// Installs the system's handler when the first scope starts and puts the previous handling back
// when the last one ends. Called under the scopes' lock, so never two at once.
void InstallHandler();
void RemoveHandler();

// Writes a whole line to standard error. Safe inside a signal handler.
void WriteToStandardError(const char* line);

#ifdef _WIN32
// The console control handler (a CTRL_*_EVENT in, TRUE when the event was taken), reachable for
// its tests.
int OnConsoleControl(unsigned long event);
#endif

}  // namespace quorvan::platform::interruptions
