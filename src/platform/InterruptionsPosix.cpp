// SPDX-License-Identifier: GPL-3.0-or-later
// Interruptions on POSIX: one handler for SIGINT, SIGTERM and SIGHUP, installed while a held part
// or a workflow with safe points runs, and the previous dispositions put back when the last one
// ends. The handler touches atomics and write(2) only, which is all a handler may do.
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/Interruptions.h"
#include "platform/InterruptionsSystem.h"
#include "platform/Text.h"

namespace quorvan::platform {
namespace {

constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};

// The dispositions found when the first scope started; written under the scopes' lock only.
std::array<struct sigaction, kSignals.size()> g_previous{};

extern "C" void OnStopRequest(int signal) {
    const int savedErrno = errno;
    if (interruptions::TakeRequest(signal) == interruptions::Taken::NotTaken) {
        // The last scope ended while this signal was on its way: act as the signal always does.
        ::signal(signal, SIG_DFL);
        ::raise(signal);
    }
    errno = savedErrno;
}

}  // namespace

namespace interruptions {

void InstallHandler() {
    struct sigaction action {};
    action.sa_handler = OnStopRequest;
    sigemptyset(&action.sa_mask);
    for (int s : kSignals) {
        sigaddset(&action.sa_mask, s);
    }
    // Reads and writes of the key and of files go on where they were.
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < kSignals.size(); ++i) {
        sigaction(kSignals[i], nullptr, &g_previous[i]);
        // A signal the run was told to ignore (nohup) stays ignored.
        if (g_previous[i].sa_handler != SIG_IGN) {
            sigaction(kSignals[i], &action, nullptr);
        }
    }
}

void RemoveHandler() {
    for (size_t i = 0; i < kSignals.size(); ++i) {
        sigaction(kSignals[i], &g_previous[i], nullptr);
    }
}

void WriteToStandardError(const char* line) {
    size_t left = std::strlen(line);
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, line, left);
        if (n <= 0) {
            return;
        }
        line += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace interruptions

std::string NameOf(int what) {
    switch (what) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        case kWindowClose:
            return Tr("the window's close");
        default:
            return "signal " + std::to_string(what);
    }
}

}  // namespace quorvan::platform
