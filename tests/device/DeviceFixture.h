// SPDX-License-Identifier: GPL-3.0-or-later
// A fresh simulated machine per test, installed as the platform, with the library's state reset.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "device/DiskInfo.h"
#include "platform/sim/SimMachine.h"

namespace quorvan::test {

class DeviceFixture : public ::testing::Test {
protected:
    void SetUp() override { FreshMachine(); }

    // A new machine without keys, the library state reset (the letters D to W hold twenty units
    // at most, so table-driven tests start each case afresh).
    void FreshMachine() {
        m_machine = sim::SimMachine::CreateInMemory();
        platform::Install(m_machine);
        device::ResetLibraryState();
    }
    void TearDown() override { platform::Install(nullptr); }

    sim::SimMachine& Machine() { return *m_machine; }

    // Plugs a key in and returns its first drive letter.
    char AddKey(const sim::KeyOptions& options) {
        std::string error;
        const int index = m_machine->AddKey(options, &error);
        EXPECT_GE(index, 0) << error;
        const auto letters = m_machine->LettersOf(index);
        EXPECT_FALSE(letters.empty());
        return letters.empty() ? 0 : letters.front();
    }
    char AddKey(const std::string& model) {
        sim::KeyOptions options;
        options.model = model;
        return AddKey(options);
    }

    // The vendor commands in the trace (the recognition INQUIRYs left out).
    std::vector<sim::TraceEntry> VendorCommands() const {
        std::vector<sim::TraceEntry> commands;
        for (const auto& entry : m_machine->Trace()) {
            if (entry.kind == sim::TraceEntry::Kind::Command && entry.cdb[0] != 0x12) {
                commands.push_back(entry);
            }
        }
        return commands;
    }

    std::shared_ptr<sim::SimMachine> m_machine;
};

}  // namespace quorvan::test
