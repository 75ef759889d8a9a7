// SPDX-License-Identifier: GPL-3.0-or-later
// The workflow layer's tests on an in-memory simulated machine of their own.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "device/DiskInfo.h"
#include "platform/System.h"
#include "platform/sim/SimMachine.h"

namespace quorvan::app {

// Each test gets a fresh in-memory machine installed as the process-wide system, with the device
// library's state reset so nothing from an earlier test carries over; TearDown uninstalls it.
class AppFixture : public ::testing::Test {
protected:
    void SetUp() override {
        m_machine = sim::SimMachine::CreateInMemory();
        platform::Install(m_machine);
        device::ResetLibraryState();
    }
    void TearDown() override { platform::Install(nullptr); }

    void AddKey(uint32_t sizeMb, std::optional<std::string> serial,
                std::optional<sim::LayoutRequest> layout = std::nullopt) {
        sim::KeyOptions options;
        options.sizeMb = sizeMb;
        options.serial = std::move(serial);
        options.layout = layout;
        std::string error;
        // AddKey returns a negative index on failure, with its reason in `error`; the ASSERT ends
        // only this helper, not the calling test.
        ASSERT_GE(m_machine->AddKey(options, &error), 0) << error;
    }

    std::shared_ptr<sim::SimMachine> m_machine;
};

}  // namespace quorvan::app
