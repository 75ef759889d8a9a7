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
        // A report comes with each slice, or with a new stage while the clock stands.
        for (size_t i = 1; i < seen.size(); ++i) {
            EXPECT_GE(seen[i].percent, seen[i - 1].percent) << "report " << i;
            if (seen[i].millisecondsLeft == seen[i - 1].millisecondsLeft) {
                EXPECT_NE(seen[i].stage, seen[i - 1].stage) << "report " << i;
            } else {
                EXPECT_LT(seen[i].millisecondsLeft, seen[i - 1].millisecondsLeft) << "report " << i;
            }
        }
        TearDown();
    }
}

// The progress names each stage as it begins, within its pass; the stages come in the order the
// run takes them.
TEST_F(RepartitionProgressTest, ProgressNamesTheStagesInTheirOrder) {
    const RepartitionPlan plan = Plan("3257EN", 2);
    std::vector<std::string> stages;
    const RepartitionRun run = RunRepartition(
        plan, platform::kNoWindow, nullptr, nullptr, [&](const RepartitionProgress& progress) {
            if (stages.empty() || stages.back() != progress.stage) {
                stages.push_back(progress.stage);
            }
        });
    ASSERT_TRUE(run.result.Ok()) << run.result.message;
    EXPECT_TRUE(run.failedStage.empty());
    // The test runs under a Chinese locale: the texts of the catalogue.
    const std::string first = "第一遍(整个设备作为CDROM区)";
    const std::string second = "第二遍(所选的分区布局)";
    const std::string planning = ":规划分区布局", temporary = ":写入临时布局",
                      pause = ":等待设备接受布局", final = ":写入最终布局",
                      closing = ":发送结束命令";
    const std::vector<std::string> expected = {
        first,
        first + planning,
        first + temporary,
        first + pause,
        first + ":格式化CDROM区",
        first + ":回读CDROM区",
        first + pause,
        first + final,
        first + pause,
        first + closing,
        first + pause,
        second,
        second + planning,
        second + temporary,
        second + pause,
        second + ":格式化U盘区",
        second + ":回读U盘区",
        second + pause,
        second + final,
        second + pause,
        second + closing,
        second + pause,
    };
    EXPECT_EQ(stages, expected);
}

// A failed pass names its stage: in the message, below the result's own text, and for scripts.
TEST_F(RepartitionProgressTest, AFailureNamesItsStage) {
    const RepartitionPlan plan = Plan("3257EN", 2);
    // The fourth CID block write: the second pass's final layout.
    m_machine->AddFault(
        sim::FaultRule::ForCommand(0xF1, 0x41, sim::FaultRule::Action::CheckCondition, 4));
    const RepartitionRun run = RunRepartition(plan, platform::kNoWindow, nullptr, nullptr);
    ASSERT_FALSE(run.result.Ok());
    EXPECT_EQ(run.firstPassResult, kSetModeOk);
    EXPECT_EQ(run.secondPassResult, kSetModeFailed);
    EXPECT_EQ(run.failedStage, "second-pass/final-layout");
    EXPECT_EQ(run.result.message.rfind(
                  "Partition fail\n失败的阶段:第二遍(所选的分区布局):写入最终布局。\n", 0),
              0u)
        << run.result.message;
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
