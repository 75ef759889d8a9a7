// SPDX-License-Identifier: GPL-3.0-or-later
// Interruptions on Windows: one console control handler (SetConsoleCtrlHandler), installed while
// a held part or a workflow with safe points runs and removed when the last one ends. Windows
// calls it on a thread of its own for Ctrl-C, Ctrl-Break and the console's close, log-off or
// shutdown. Returning FALSE passes the event on to the next handler, in the end the system's,
// which ends the process as the event always does.
//
// A close, log-off or shutdown ends the process once the handler returns (or when the system's
// time limit runs out, about 5 s for a close): so the handler waits there until the held part and
// the workflow's scope have ended, which is as much as Windows allows a console program.
#include <windows.h>

#include <csignal>
#include <cstring>

#include "platform/Interruptions.h"
#include "platform/InterruptionsSystem.h"
#include "platform/Text.h"

namespace quorvan::platform {
namespace {

// How often a handler for a closing console looks whether the scopes have ended.
constexpr DWORD kClosePollMs = 10;

BOOL WINAPI ConsoleControlHandler(DWORD event) {
    return interruptions::OnConsoleControl(event);
}

}  // namespace

namespace interruptions {

int OnConsoleControl(unsigned long event) {
    int what = 0;
    switch (event) {
        case CTRL_C_EVENT:
            what = SIGINT;
            break;
        case CTRL_BREAK_EVENT:
            what = SIGBREAK;
            break;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            what = SIGTERM;
            break;
        default:
            return FALSE;
    }
    if (TakeRequest(what) == Taken::NotTaken) {
        return FALSE;
    }
    if (what == SIGTERM) {
        while (ScopeRuns()) {
            Sleep(kClosePollMs);
        }
    }
    return TRUE;
}

void InstallHandler() {
    SetConsoleCtrlHandler(ConsoleControlHandler, TRUE);
}

void RemoveHandler() {
    SetConsoleCtrlHandler(ConsoleControlHandler, FALSE);
}

void WriteToStandardError(const char* line) {
    const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (err == nullptr || err == INVALID_HANDLE_VALUE) {
        return;
    }
    size_t left = std::strlen(line);
    while (left > 0) {
        DWORD put = 0;
        if (!WriteFile(err, line, static_cast<DWORD>(left), &put, nullptr) || put == 0) {
            return;
        }
        line += put;
        left -= put;
    }
}

}  // namespace interruptions

std::string NameOf(int what) {
    switch (what) {
        case SIGINT:
            return "Ctrl-C";
        case SIGBREAK:
            return "Ctrl-Break";
        case SIGTERM:
            return Tr("the console's close");
        case kWindowClose:
            return Tr("the window's close");
        default:
            return "event " + std::to_string(what);
    }
}

}  // namespace quorvan::platform
