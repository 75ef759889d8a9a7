// SPDX-License-Identifier: GPL-3.0-or-later
// Interruptions on POSIX: one handler for SIGINT, SIGTERM and SIGHUP, installed while a held part
// or a workflow with safe points runs and the previous dispositions put back when the last one
// ends. The handler touches atomics and write(2) only, which is all a handler may do.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>

#include "platform/Interruptions.h"
#include "platform/Text.h"

namespace quorvan::platform {
namespace {

constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};

// What the handler reads. The line pointer is the newest held part's line, published once the
// line is complete and withdrawn before it goes away.
std::atomic<int> g_requested{0};
std::atomic<int> g_held{0};
std::atomic<int> g_safePoints{0};
std::atomic<const char*> g_line{nullptr};

// What the scopes share, outside the handler.
struct Scopes {
    std::mutex mutex;
    int users = 0;  // held parts and safe-point scopes alive
    std::array<struct sigaction, kSignals.size()> previous{};
    std::list<const HeldPart*> parts;  // the held parts, oldest first
};

Scopes& TheScopes() {
    static Scopes scopes;
    return scopes;
}

void WriteLine(const char* line) {
    if (line == nullptr) {
        return;
    }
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

extern "C" void OnStopRequest(int signal) {
    const int savedErrno = errno;
    int none = 0;
    g_requested.compare_exchange_strong(none, signal);
    if (g_held.load() > 0) {
        WriteLine(g_line.load());
    } else if (g_safePoints.load() == 0) {
        // The last scope ended while this signal was on its way: act as the signal always does.
        ::signal(signal, SIG_DFL);
        ::raise(signal);
    }
    errno = savedErrno;
}

void Enter() {
    Scopes& scopes = TheScopes();
    const std::lock_guard lock(scopes.mutex);
    if (scopes.users++ > 0) {
        return;
    }
    struct sigaction action {};
    action.sa_handler = OnStopRequest;
    sigemptyset(&action.sa_mask);
    for (int s : kSignals) {
        sigaddset(&action.sa_mask, s);
    }
    // Reads and writes of the key and of files go on where they were.
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < kSignals.size(); ++i) {
        sigaction(kSignals[i], nullptr, &scopes.previous[i]);
        // A signal the run was told to ignore (nohup) stays ignored.
        if (scopes.previous[i].sa_handler != SIG_IGN) {
            sigaction(kSignals[i], &action, nullptr);
        }
    }
}

void Leave() {
    Scopes& scopes = TheScopes();
    const std::lock_guard lock(scopes.mutex);
    if (--scopes.users > 0) {
        return;
    }
    for (size_t i = 0; i < kSignals.size(); ++i) {
        sigaction(kSignals[i], &scopes.previous[i], nullptr);
    }
}

void PublishNewestLine(Scopes& scopes) {
    g_line.store(scopes.parts.empty() ? nullptr : scopes.parts.back()->Line().c_str());
}

}  // namespace

HeldPart::HeldPart(std::string_view finishing, uint32_t atMostMs) {
    const uint32_t seconds = std::max<uint32_t>(1, (atMostMs + 999) / 1000);
    m_text = Fill(Tr("Interrupted: finishing %1 first, at most %2 s; it must not stop half-way."),
                  {finishing, std::to_string(seconds)});
    m_line = "quorvan: " + m_text + '\n';
    Scopes& scopes = TheScopes();
    {
        const std::lock_guard lock(scopes.mutex);
        scopes.parts.push_back(this);
        PublishNewestLine(scopes);
    }
    g_held.fetch_add(1);
    Enter();
}

HeldPart::~HeldPart() {
    Scopes& scopes = TheScopes();
    {
        const std::lock_guard lock(scopes.mutex);
        scopes.parts.remove(this);
        PublishNewestLine(scopes);
    }
    g_held.fetch_sub(1);
    Leave();
}

SafePoints::SafePoints() {
    g_safePoints.fetch_add(1);
    Enter();
}

SafePoints::~SafePoints() {
    Leave();
    g_safePoints.fetch_sub(1);
}

int Interrupted() {
    return g_requested.load();
}

void ClearInterrupted() {
    g_requested.store(0);
}

bool PartHeld() {
    return g_held.load() > 0;
}

bool RequestInterruption(int what) {
    int none = 0;
    g_requested.compare_exchange_strong(none, what);
    if (!PartHeld()) {
        return false;
    }
    WriteLine(g_line.load());
    return true;
}

std::string HeldLine() {
    Scopes& scopes = TheScopes();
    const std::lock_guard lock(scopes.mutex);
    return scopes.parts.empty() ? std::string() : scopes.parts.back()->Text();
}

int ExitStatusOf(int what) {
    return what > 0 ? 128 + what : 128 + SIGINT;
}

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
