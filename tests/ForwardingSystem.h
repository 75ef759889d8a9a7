// SPDX-License-Identifier: GPL-3.0-or-later
// A system object that passes every facility on to another one, for tests that change one
// facility's answers (derive and override the getter of that facility).
#pragma once

#include <memory>

#include "platform/System.h"

namespace quorvan::test {

class ForwardingSystem : public platform::System {
public:
    explicit ForwardingSystem(std::shared_ptr<platform::System> inner)
        : m_inner(std::move(inner)) {}
    platform::Volumes& GetVolumes() override { return m_inner->GetVolumes(); }
    platform::OsVersion GetOsVersion() override { return m_inner->GetOsVersion(); }
    platform::Registry& GetRegistry() override { return m_inner->GetRegistry(); }
    platform::Accounts& GetAccounts() override { return m_inner->GetAccounts(); }
    platform::Clock& GetClock() override { return m_inner->GetClock(); }
    platform::DebugOutput& GetDebugOutput() override { return m_inner->GetDebugOutput(); }
    platform::Shell& GetShell() override { return m_inner->GetShell(); }
    platform::DeviceInterfaces& GetDeviceInterfaces() override {
        return m_inner->GetDeviceInterfaces();
    }
    platform::Win4x& GetWin4x() override { return m_inner->GetWin4x(); }
    // The host's journal goes where the inner system keeps it (a simulated machine's own folder,
    // or none), never into the user's real state folder.
    std::filesystem::path StateDirectory() override { return m_inner->StateDirectory(); }

protected:
    platform::System& Inner() { return *m_inner; }

private:
    std::shared_ptr<platform::System> m_inner;
};

}  // namespace quorvan::test
