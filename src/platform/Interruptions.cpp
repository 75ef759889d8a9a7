// SPDX-License-Identifier: GPL-3.0-or-later
// Interruptions.h, the part every system shares: the scopes, the recorded request and the line a
// held request shows. The system's handler (InterruptionsPosix.cpp, InterruptionsWindows.cpp)
// hands each request to TakeRequest, which touches atomics and writes one line only, as a signal
// handler may.
#include "platform/Interruptions.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <list>
#include <mutex>

#include "platform/InterruptionsSystem.h"
#include "platform/Text.h"

namespace quorvan::platform {
namespace {

// What the handler reads. The line pointer is the newest held part's line, published once the
// line is complete and withdrawn before it goes away.
std::atomic<int> g_requested{0};
std::atomic<int> g_held{0};
std::atomic<int> g_safePoints{0};
std::atomic<const char*> g_line{nullptr};

// What the scopes share, outside the handler.
struct Scopes {
    std::mutex mutex;
    int users = 0;                     // held parts and safe-point scopes alive
    std::list<const HeldPart*> parts;  // the held parts, oldest first
};

Scopes& TheScopes() {
    static Scopes scopes;
    return scopes;
}

void Enter() {
    Scopes& scopes = TheScopes();
    const std::lock_guard lock(scopes.mutex);
    if (scopes.users++ == 0) {
        interruptions::InstallHandler();
    }
}

void Leave() {
    Scopes& scopes = TheScopes();
    const std::lock_guard lock(scopes.mutex);
    if (--scopes.users == 0) {
        interruptions::RemoveHandler();
    }
}

void PublishNewestLine(Scopes& scopes) {
    g_line.store(scopes.parts.empty() ? nullptr : scopes.parts.back()->Line().c_str());
}

}  // namespace

int ExitStatusOf(int what) {
    return what > 0 ? 128 + what : 128 + SIGINT;
}

namespace interruptions {

Taken TakeRequest(int what) {
    int none = 0;
    g_requested.compare_exchange_strong(none, what);
    if (g_held.load() > 0) {
        if (const char* line = g_line.load()) {
            WriteToStandardError(line);
        }
        return Taken::Held;
    }
    return g_safePoints.load() > 0 ? Taken::Recorded : Taken::NotTaken;
}

bool ScopeRuns() {
    return g_held.load() > 0 || g_safePoints.load() > 0;
}

}  // namespace interruptions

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
    return interruptions::TakeRequest(what) == interruptions::Taken::Held;
}

std::string HeldLine() {
    Scopes& scopes = TheScopes();
    const std::lock_guard lock(scopes.mutex);
    return scopes.parts.empty() ? std::string() : scopes.parts.back()->Text();
}

}  // namespace quorvan::platform
