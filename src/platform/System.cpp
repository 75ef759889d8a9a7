#include "platform/System.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/RecordingWindows.h"

namespace quorvan::platform {

bool CommandSucceeded(const PassThroughOutcome& outcome) {
    return outcome.systemOk && outcome.transportStatus == 0 && outcome.scsiStatus == kScsiGood;
}

System::System() : m_windows(std::make_shared<RecordingWindows>()) {}
System::~System() = default;

Windows& System::GetWindows() { return *m_windows; }

void System::SetWindows(std::shared_ptr<Windows> windows) {
    m_windows = windows ? std::move(windows) : std::make_shared<RecordingWindows>();
}

bool RecordingWindows::Post(WindowHandle window, uint32_t message, uintptr_t wParam,
                            intptr_t lParam) {
    PostedMessage posted{window, message, wParam, lParam};
    std::function<void(const PostedMessage&)> listener;
    {
        std::lock_guard lock(m_mutex);
        m_messages.push_back(posted);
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
// The installed system. Written by main() before any library call; read by every operation.
std::shared_ptr<System>& Installed() {
    static std::shared_ptr<System> system;
    return system;
}
}  // namespace

void Install(std::shared_ptr<System> system) { Installed() = std::move(system); }

System& CurrentSystem() {
    auto& system = Installed();
    if (!system) {
        std::fputs("quorvan: no platform backend was installed\n", stderr);
        std::abort();
    }
    return *system;
}

bool HasSystem() { return Installed() != nullptr; }

}  // namespace quorvan::platform
