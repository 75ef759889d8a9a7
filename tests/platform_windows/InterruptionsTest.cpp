// SPDX-License-Identifier: GPL-3.0-or-later
// The console's control events on Windows: what the handler takes, what it records and how a run
// it stops ends. The handler is called as Windows calls it, on the event's code.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "platform/Interruptions.h"
#include "platform/InterruptionsSystem.h"

namespace quorvan::platform {
namespace {

using interruptions::OnConsoleControl;

struct Event {
    DWORD code;
    int recorded;
    const char* name;
    int exitStatus;
};

class ConsoleEvents : public ::testing::Test {
protected:
    void SetUp() override { ClearInterrupted(); }
    void TearDown() override { ClearInterrupted(); }
};

TEST_F(ConsoleEvents, AHeldPartOrASafePointScopeTakesCtrlCAndCtrlBreak) {
    for (const Event& e : {Event{CTRL_C_EVENT, SIGINT, "Ctrl-C", 130},
                           Event{CTRL_BREAK_EVENT, SIGBREAK, "Ctrl-Break", 128 + SIGBREAK}}) {
        SCOPED_TRACE(e.name);
        {
            const HeldPart held("the write of hidden sectors 0 to 7", 20000);
            EXPECT_EQ(OnConsoleControl(e.code), TRUE);
            EXPECT_EQ(OnConsoleControl(CTRL_C_EVENT), TRUE);  // a second one is held too
            EXPECT_EQ(Interrupted(), e.recorded);             // the first is what counts
        }
        ClearInterrupted();
        {
            const SafePoints safePoints;
            EXPECT_EQ(OnConsoleControl(e.code), TRUE);
            EXPECT_EQ(Interrupted(), e.recorded);
        }
        EXPECT_EQ(NameOf(e.recorded), e.name);
        EXPECT_EQ(ExitStatusOf(e.recorded), e.exitStatus);
        ClearInterrupted();
    }
}

TEST_F(ConsoleEvents, OutsideEveryScopeTheSystemsHandlingEndsTheRun) {
    // FALSE passes the event on, in the end to the system's handler, which ends the process.
    EXPECT_EQ(OnConsoleControl(CTRL_C_EVENT), FALSE);
    EXPECT_EQ(OnConsoleControl(CTRL_CLOSE_EVENT), FALSE);
}

TEST_F(ConsoleEvents, ACloseWaitsForTheScopeToEndSinceTheProcessEndsAfterIt) {
    std::atomic<int> answer{-1};
    std::thread windows;  // Windows calls the handler on a thread of its own
    {
        const SafePoints safePoints;
        windows = std::thread([&] { answer.store(OnConsoleControl(CTRL_CLOSE_EVENT)); });
        while (Interrupted() == 0) {
            std::this_thread::yield();
        }
        EXPECT_EQ(Interrupted(), SIGTERM);
        // The workflow would now stop at its next safe point; until its scope ends the handler
        // must not return, or Windows would end the process half-way.
        for (int i = 0; i < 10000 && answer.load() == -1; ++i) {
            std::this_thread::yield();
        }
        EXPECT_EQ(answer.load(), -1);
    }
    windows.join();
    EXPECT_EQ(answer.load(), TRUE);
}

TEST_F(ConsoleEvents, AnEventOfAnotherKindIsLeftToTheNextHandler) {
    const SafePoints safePoints;
    EXPECT_EQ(OnConsoleControl(77), FALSE);
    EXPECT_EQ(Interrupted(), 0);
}

}  // namespace
}  // namespace quorvan::platform
