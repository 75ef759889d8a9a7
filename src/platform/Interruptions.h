// SPDX-License-Identifier: GPL-3.0-or-later
// Interruptions of a run: the requests to stop that a user or the system sends (SIGINT, SIGTERM
// and SIGHUP here; Ctrl-C, Ctrl-Break and the console's close on Windows, through
// SetConsoleCtrlHandler) and the desktop's window close.
//
// A part of a workflow that must not stop half-way (a layout switch and its format, a password
// change, one chunk of a hidden write) runs inside a HeldPart: a request that comes meanwhile is
// recorded, a line on standard error says what is being finished and for how long at most, and
// the part goes on to its end; a second request is held the same way. A workflow that has safe
// points between such parts runs inside SafePoints: a request outside a held part is recorded
// too, and the workflow asks Interrupted() at each safe point and stops there, saying where.
// Outside both, a request acts as it always does (the process ends).
//
// Any thread may create either scope; they nest. The recorded request stays until
// ClearInterrupted(). This unit knows nothing of keys or workflows; app/ decides what to hold.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvan::platform {

// What asked to stop: the signal number on POSIX (SIGINT, SIGTERM, SIGHUP); kWindowClose for the
// desktop's window close. 0: nothing asked.
inline constexpr int kWindowClose = -1;

class HeldPart {
public:
    // `finishing` names what is being finished ("the repartition of drive E:"), `atMostMs` how
    // long the part takes at most; both go into the line shown when a request is held.
    HeldPart(std::string_view finishing, uint32_t atMostMs);
    ~HeldPart();
    HeldPart(const HeldPart&) = delete;
    HeldPart& operator=(const HeldPart&) = delete;

    // The sentence shown, and the line written to standard error ("quorvan: " and a newline).
    const std::string& Text() const { return m_text; }
    const std::string& Line() const { return m_line; }

private:
    std::string m_text;
    std::string m_line;
};

class SafePoints {
public:
    SafePoints();
    ~SafePoints();
    SafePoints(const SafePoints&) = delete;
    SafePoints& operator=(const SafePoints&) = delete;
};

// The first request recorded since the last ClearInterrupted(), 0 when none.
int Interrupted();
void ClearInterrupted();
// Whether a held part runs now (in any thread).
bool PartHeld();
// Records a request as a signal would (the desktop's window close): true when a held part runs,
// whose line is then written; false when nothing holds it and the caller may act at once.
bool RequestInterruption(int what);
// The line a held request shows, for a front end that shows it elsewhere (the desktop's status
// line); empty when no part is held.
std::string HeldLine();
// The exit status a run stopped by `what` ends with: 128 + the signal number (130 for SIGINT,
// 143 for SIGTERM, 129 for SIGHUP); 130 for the window close.
int ExitStatusOf(int what);
// "SIGINT", "SIGTERM", "SIGHUP", or the window close's name.
std::string NameOf(int what);

}  // namespace quorvan::platform
