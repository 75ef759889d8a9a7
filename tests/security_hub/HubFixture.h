// SPDX-License-Identifier: GPL-3.0-or-later
// A simulated machine whose user has no administrator rights, with the debug switch on so that
// the library's log lines can be read back.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/DiskInfo.h"
#include "platform/System.h"
#include "platform/sim/SimMachine.h"

namespace quorvan::test {

class HubFixture : public ::testing::Test {
protected:
    void SetUp() override {
        device::ResetLibraryState();
        machine = sim::SimMachine::CreateInMemory();
        machine->SetUser("user", platform::kUserPrivUser);
        machine->SetDebugSwitch(1);
        platform::Install(machine);
    }
    void TearDown() override { platform::Install(nullptr); }

    // Adds a key; mode 4 by default (a CD-ROM unit and a switched disk unit).
    int Add(sim::KeyOptions options, int mode = 4) {
        sim::LayoutRequest layout;
        layout.mode = mode;
        layout.cdromMb = (mode == 2 || mode == 4) ? 8 : 0;
        layout.publicMb = 16;
        layout.securityMb = (mode == 1 || mode == 3 || mode == 4) ? 16 : 0;
        options.layout = layout;
        options.model = options.model.empty() ? "3257EN" : options.model;
        options.sizeMb = 64;
        std::string error;
        const int key = machine->AddKey(options, &error);
        EXPECT_GE(key, 0) << error;
        return key;
    }

    std::string Log() const { return machine->DebugOutputText(); }

    // Hub requests since the last ClearTrace, as their descriptor types.
    std::vector<uint8_t> HubRequestTypes() const {
        std::vector<uint8_t> types;
        for (const auto& e : machine->Trace()) {
            if (e.kind == sim::TraceEntry::Kind::HubRequest) {
                types.push_back(e.cdb[3]);
            }
        }
        return types;
    }

    std::string DeviceName() const { return device::Library().deviceName.data(); }

    std::shared_ptr<sim::SimMachine> machine;
};

}  // namespace quorvan::test
