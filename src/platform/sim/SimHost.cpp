// SPDX-License-Identifier: GPL-3.0-or-later
// The machine's own facilities: the current account, the virtual clock (it counts, never waits),
// the captured debugger output and the recorded shell notifications.
#include "platform/sim/SimCore.h"

namespace quorvan::sim::detail {
namespace {

// Answers account queries from the core's user and privilege fields, opening a Session on the core
// before each read.
class SimAccounts : public platform::Accounts {
public:
    explicit SimAccounts(std::shared_ptr<Core> core) : m_core(std::move(core)) {}

    std::optional<std::string> CurrentUserName() override {
        Session session(*m_core);
        // An empty stored user name means no one is logged on, so callers get nullopt rather than
        // an empty string.
        if (m_core->user.empty()) {
            return std::nullopt;
        }
        return m_core->user;
    }

    // Windows 4.x has no local account database: every lookup fails.
    std::optional<int> PrivilegeLevel(std::string_view userName) override {
        Session session(*m_core);
        // Only the current user's name, as SameText matches it, yields a privilege level; any
        // other name gets nullopt.
        if (m_core->Win4x() || !SameText(userName, m_core->user)) {
            return std::nullopt;
        }
        return m_core->privilege;
    }

private:
    std::shared_ptr<Core> m_core;
};

// Time only moves when Sleep is called: Sleep returns at once after advancing virtualMs, so
// starting from 1000, two Sleep(250) calls make NowMilliseconds return 1500.
class SimClock : public platform::Clock {
public:
    explicit SimClock(std::shared_ptr<Core> core) : m_core(std::move(core)) {}

    void Sleep(uint32_t milliseconds) override {
        Session session(*m_core);
        m_core->virtualMs += milliseconds;
        TraceEntry t;
        t.kind = TraceEntry::Kind::Pause;
        t.pauseMs = milliseconds;
        // Each pause is also recorded as a trace entry with its length, so a test can check the
        // order and size of waits.
        m_core->Record(t);
    }

    uint64_t NowMilliseconds() override {
        Session session(*m_core);
        return m_core->virtualMs;
    }

private:
    std::shared_ptr<Core> m_core;
};

class SimDebugOutput : public platform::DebugOutput {
public:
    explicit SimDebugOutput(std::shared_ptr<Core> core) : m_core(std::move(core)) {}

    // Every write is added to debugText, then handed to debugEcho when one is set, both while the
    // Session is held.
    void Write(std::string_view text) override {
        Session session(*m_core);
        m_core->debugText.append(text);
        if (m_core->debugEcho) {
            m_core->debugEcho(text);
        }
    }

private:
    std::shared_ptr<Core> m_core;
};

// Notifications are only appended to the core's shell list in call order; RefreshExplorer stores 0
// in place of a drive letter.
class SimShell : public platform::Shell {
public:
    explicit SimShell(std::shared_ptr<Core> core) : m_core(std::move(core)) {}

    void NotifyMediaChanged(char letter) override {
        Session session(*m_core);
        m_core->shell.push_back({ShellEvent::Kind::MediaChanged, letter});
    }

    void RefreshExplorer() override {
        Session session(*m_core);
        m_core->shell.push_back({ShellEvent::Kind::RefreshExplorer, 0});
    }

private:
    std::shared_ptr<Core> m_core;
};

}  // namespace

// Each factory hands the facility shared ownership of the same core, which keeps the core alive
// for as long as the facility exists.
std::unique_ptr<platform::Accounts> MakeAccounts(std::shared_ptr<Core> core) {
    return std::make_unique<SimAccounts>(std::move(core));
}

std::unique_ptr<platform::Clock> MakeClock(std::shared_ptr<Core> core) {
    return std::make_unique<SimClock>(std::move(core));
}

std::unique_ptr<platform::DebugOutput> MakeDebugOutput(std::shared_ptr<Core> core) {
    return std::make_unique<SimDebugOutput>(std::move(core));
}

std::unique_ptr<platform::Shell> MakeShell(std::shared_ptr<Core> core) {
    return std::make_unique<SimShell>(std::move(core));
}

}  // namespace quorvan::sim::detail
