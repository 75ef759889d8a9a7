// SPDX-License-Identifier: GPL-3.0-or-later
// A repartition's progress through its fixed pauses, on the simulated machine's virtual clock:
// the workflow layer's progress channel moves the share done up and the time left down with
// every slice of a pause, and the time left is the pause time the clock has still to pass.
#include <gtest/gtest.h>

#include "AppFixture.h"

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "app/Keys.h"
#include "app/Repartition.h"
#include "device/DiskInfo.h"
#include "device/Library.h"
#include "library/Operations.h"
#include "platform/System.h"
#include "platform/sim/SimMachine.h"

namespace quorvan::app {
namespace {

class RepartitionProgressTest : public AppFixture {
protected:
    // Plans a repartition of the machine's one key, of `model`, into `mode` (mode 2: a CD-ROM
    // area of 8 MB; the public area takes the rest).
    RepartitionPlan Plan(const std::string& model, int32_t mode) {
        sim::KeyOptions options;
        options.model = model;
        options.sizeMb = 64;
        std::string error;
        EXPECT_GE(m_machine->AddKey(options, &error), 0) << error;
        const KeyList keys = ListKeys();
        Target target;
        EXPECT_EQ(keys.keys.size(), 1u);
        EXPECT_TRUE(
            ResolveTarget(keys, keys.keys.front().letters.front(), Access::Write, target).Ok());
        PlanRequest request;
        request.mode = mode;
        if (mode == 2) {
            request.cdromMb = 8;
        }
        RepartitionPlan plan;
        EXPECT_TRUE(PlanRepartition(target, request, plan).Ok());
        return plan;
    }
};

TEST_F(RepartitionProgressTest, ShareDoneRisesAndTimeLeftFallsWithTheVirtualClock) {
    const struct {
        const char* model;
        int32_t mode;
        uint32_t pausesMs;  // both passes: the first pass is always mode 5
    } cases[] = {
        {"3257EN", 2, 7000 + 7000},
        {"SM3255", 0, 7000 + 7000},
        {"SM3252", 2, 5000 + 5000},
        {"SM3252", 0, 5000 + 3000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " mode " + std::to_string(c.mode));
        SetUp();
        const RepartitionPlan plan = Plan(c.model, c.mode);
        EXPECT_EQ(PlannedPausesMs(plan), c.pausesMs);
        const uint64_t start = m_machine->VirtualTimeMs();
        std::vector<RepartitionProgress> seen;
        const RepartitionRun run = RunRepartition(
            plan, platform::kNoWindow, nullptr, nullptr, [&](const RepartitionProgress& progress) {
                // The time left is the pause time the clock has still to pass.
                EXPECT_EQ(progress.millisecondsLeft,
                          c.pausesMs - (m_machine->VirtualTimeMs() - start));
                seen.push_back(progress);
            });
        ASSERT_TRUE(run.result.Ok()) << run.result.message;
        EXPECT_EQ(m_machine->VirtualTimeMs() - start, c.pausesMs);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.front().percent, 0);
        EXPECT_EQ(seen.front().millisecondsLeft, c.pausesMs);
        EXPECT_EQ(seen.back().percent, 100);
        EXPECT_EQ(seen.back().millisecondsLeft, 0u);
        // Every slice of every pause is heard: at least one report per kPauseSliceMs.
        EXPECT_GE(seen.size(), c.pausesMs / device::kPauseSliceMs);
        for (size_t i = 1; i < seen.size(); ++i) {
            EXPECT_GE(seen[i].percent, seen[i - 1].percent) << "report " << i;
            EXPECT_LT(seen[i].millisecondsLeft, seen[i - 1].millisecondsLeft) << "report " << i;
        }
        TearDown();
    }
}

TEST_F(RepartitionProgressTest, APauseListenerHearsOnlyItsOwnThreadAndGoesWithItsScope) {
    const uint64_t start = m_machine->VirtualTimeMs();
    uint32_t heard = 0;
    {
        const device::ScopedPauseListener listener([&](uint32_t sliceMs) { heard += sliceMs; });
        device::Pause(250);  // 100 + 100 + 50
        EXPECT_EQ(heard, 250u);
        std::thread other([] { device::Pause(300); });
        other.join();
        EXPECT_EQ(heard, 250u);
    }
    device::Pause(500);
    EXPECT_EQ(heard, 250u);
    EXPECT_EQ(m_machine->VirtualTimeMs() - start, 250u + 300 + 500);
}

}  // namespace
}  // namespace quorvan::app
