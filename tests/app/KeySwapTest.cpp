// SPDX-License-Identifier: GPL-3.0-or-later
// The key confirmed is the key written. A key swapped while the user is asked (or while a
// repartition runs) is refused before each writing phase, and the key that took its place receives
// nothing: in the workflow layer on an in-memory machine, and through the command line on a
// pseudo-terminal, with the key swapped while the question waits for its answer.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include <nlohmann/json.hpp>

#include "ImageSectors.h"
#include "app/Areas.h"
#include "app/Provision.h"
#include "app/Repartition.h"
#include "app/Security.h"
#include "device/DiskInfo.h"
#include "partition/Repartition.h"
#include "platform/System.h"
#include "platform/Text.h"
#include "platform/sim/SimMachine.h"

namespace quorvan::app {
namespace {

namespace fs = std::filesystem;
using partition::testing::ScratchDir;

constexpr const char* kSerial = "BATCH0001";

// How the key at a place is replaced while the user is asked.
enum class Swap {
    None,
    Unplugged,      // the key is gone, nothing took its place
    AnotherKey,     // another key with its own serial number
    BatchTwin,      // a key of the same batch: same serial number, model and capacity
    OtherModel,     // same serial number and capacity, another controller model
    SerialInPlace,  // the same device, another serial: a key plugged into the same port
};

int Plug(sim::SimMachine& machine, const std::string& serial,
         std::optional<sim::LayoutRequest> layout, const std::string& model = "3257EN") {
    sim::KeyOptions options;
    options.model = model;
    options.sizeMb = 128;
    options.serial = serial;
    options.layout = layout;
    std::string error;
    const int index = machine.AddKey(options, &error);
    EXPECT_GE(index, 0) << error;
    return index;
}

// Changes the last character of the serial number in the key's CID block, where it sits.
void ChangeSerialInPlace(sim::SimMachine& machine, int key) {
    std::vector<uint8_t> cid = machine.ReadBlock(key, sim::Block::Cid);
    std::vector<uint8_t> utf16;
    for (const char c : std::string(kSerial)) {
        utf16.push_back(static_cast<uint8_t>(c));
        utf16.push_back(0);
    }
    const auto at = std::search(cid.begin(), cid.end(), utf16.begin(), utf16.end());
    ASSERT_NE(at, cid.end());
    *(at + static_cast<std::ptrdiff_t>(utf16.size()) - 2) = '7';
    machine.WriteBlock(key, sim::Block::Cid, cid);
}

// Replaces the key at `letter`; returns the index of the key that stands there now (-1: none).
int SwapKey(sim::SimMachine& machine, char letter, Swap swap,
            std::optional<sim::LayoutRequest> layout) {
    const int before = machine.KeyAt(letter).value_or(-1);
    switch (swap) {
        case Swap::None:
            return before;
        case Swap::SerialInPlace:
            ChangeSerialInPlace(machine, before);
            return before;
        default:
            break;
    }
    EXPECT_TRUE(machine.Unplug(letter));
    int now = -1;
    if (swap == Swap::AnotherKey) {
        now = Plug(machine, "OTHER0002", layout);
    } else if (swap == Swap::BatchTwin) {
        now = Plug(machine, kSerial, layout);
    } else if (swap == Swap::OtherModel) {
        now = Plug(machine, kSerial, layout, "SM3255");
    }
    EXPECT_EQ(machine.KeyAt(letter).value_or(-1), now) << "the swapped key is not at the place";
    return now;
}

// What a key holds that a write would change: its blocks, the start of its flash (layouts,
// volumes, the CD-ROM image) and its end (the hidden area).
std::vector<uint8_t> Snapshot(const sim::SimMachine& machine, int key) {
    std::vector<uint8_t> all;
    for (const sim::Block block : {sim::Block::Cid, sim::Block::Wpro, sim::Block::Par}) {
        const auto bytes = machine.ReadBlock(key, block);
        all.insert(all.end(), bytes.begin(), bytes.end());
    }
    const auto front = machine.ReadFlash(key, 0, 4096);
    all.insert(all.end(), front.begin(), front.end());
    const auto back = machine.ReadFlash(key, 128 * 2048 - 4096, 4096);
    all.insert(all.end(), back.begin(), back.end());
    return all;
}

std::string Refusal(char letter) {
    return Fill(Tr("the key at %1 is no longer the one you confirmed"),
                {std::string(1, letter) + ":"});
}

class KeySwap : public ::testing::Test {
protected:
    void SetUp() override { Fresh(); }
    void TearDown() override { platform::Install(nullptr); }
    void Fresh() {
        m_machine = sim::SimMachine::CreateInMemory();
        platform::Install(m_machine);
        device::ResetLibraryState();
    }
    std::shared_ptr<sim::SimMachine> m_machine;
};

// Every kind of other key at the place is refused, the batch twin (told apart by its device only)
// and a key in the same port (by its serial number only) included; the key itself passes.
TEST_F(KeySwap, OnlyTheConfirmedKeyPassesTheCheck) {
    const struct {
        const char* name;
        Swap swap;
    } cases[] = {
        {"same key", Swap::None},          {"unplugged", Swap::Unplugged},
        {"another key", Swap::AnotherKey}, {"batch twin", Swap::BatchTwin},
        {"other model", Swap::OtherModel}, {"same port, other serial", Swap::SerialInPlace},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        const int key = Plug(*m_machine, kSerial, std::nullopt);
        const char letter = m_machine->LettersOf(key).front();
        Target target;
        ASSERT_TRUE(ResolveTarget(letter, Access::Write, target).Ok());
        SwapKey(*m_machine, letter, c.swap, std::nullopt);
        const Result same = CheckSameKey(target, letter);
        EXPECT_EQ(same.Ok(), c.swap == Swap::None) << same.message;
        if (c.swap != Swap::None) {
            EXPECT_EQ(same.outcome, Outcome::NoKey);
            EXPECT_EQ(same.message, Refusal(letter));
        }
    }
    // A target resolved for reading was never confirmed for a write.
    Target read;
    ASSERT_TRUE(ResolveTarget(m_machine->LettersOf(0).front(), Access::Read, read).Ok());
    EXPECT_FALSE(CheckSameKey(read, read.letter).Ok());
}

// A key swapped while a repartition runs: the second pass, or the first password after both, is
// refused, and the key that took the place is left as it was.
TEST_F(KeySwap, ARepartitionStopsAtTheNextPhase) {
    const struct {
        const char* name;
        bool beforeSecondPass;
    } cases[] = {{"before the second pass", true}, {"before the first password", false}};
    const sim::LayoutRequest layout{3, 0, 64, 32, std::nullopt};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        const int key = Plug(*m_machine, kSerial, layout);
        const char letter = m_machine->LettersOf(key).front();
        Target target;
        ASSERT_TRUE(ResolveTarget(letter, Access::Write, target).Ok());
        RepartitionPlan plan;
        ASSERT_TRUE(PlanRepartition(
                        target,
                        PlanRequest{3, std::nullopt, std::nullopt, 16, std::nullopt, true, false},
                        plan)
                        .Ok());
        DigestSecret password;
        HintSecret hint;
        ASSERT_TRUE(DigestOfPassword("pw", password).Ok());
        ASSERT_TRUE(HintBytes("hint", hint).Ok());
        // The run reports its progress through the pauses: the first pass's pauses end at this
        // share of the whole.
        const uint32_t firstPassMs = partition::FixedPausesMs(
            device::IsFirstGeneration(plan.chipType) ? partition::Generation::First
                                                     : partition::Generation::Second,
            5);
        const int swapAt =
            c.beforeSecondPass
                ? static_cast<int>(uint64_t{firstPassMs} * 100 / PlannedPausesMs(plan))
                : 100;
        int other = -1;
        std::vector<uint8_t> otherBefore;
        const RepartitionRun run = RunRepartition(
            plan, platform::kNoWindow, &password, &hint, [&](const RepartitionProgress& progress) {
                if (other < 0 && progress.percent >= swapAt) {
                    other = SwapKey(*m_machine, plan.letter, Swap::BatchTwin, layout);
                    otherBefore = Snapshot(*m_machine, other);
                }
            });
        ASSERT_GE(other, 0);
        EXPECT_EQ(run.result.outcome, Outcome::NoKey) << run.result.message;
        EXPECT_NE(run.result.message.find(Refusal(letter)), std::string::npos);
        EXPECT_FALSE(run.passwordSet);
        if (c.beforeSecondPass) {
            EXPECT_EQ(run.secondPassResult, 0) << "the second pass ran";
        }
        EXPECT_TRUE(Snapshot(*m_machine, other) == otherBefore);
    }
}

// The new password is typed after the key was found: a key swapped meanwhile gets no password.
TEST_F(KeySwap, APasswordChangeRefusesAnotherKey) {
    const sim::LayoutRequest layout{3, 0, 0, 16, std::nullopt};
    const int key = Plug(*m_machine, kSerial, layout);
    const char letter = m_machine->LettersOf(key).front();
    Target target;
    ASSERT_TRUE(ResolveTarget(letter, Access::Write, target).Ok());
    const int other = SwapKey(*m_machine, letter, Swap::BatchTwin, layout);
    const std::vector<uint8_t> before = Snapshot(*m_machine, other);
    DigestSecret password;
    HintSecret hint;
    ASSERT_TRUE(DigestOfPassword("new", password).Ok());
    const Result changed = ChangePassword(target, password, password, hint);
    EXPECT_EQ(changed.outcome, Outcome::NoKey) << changed.message;
    EXPECT_TRUE(Snapshot(*m_machine, other) == before);
}

// Provisioning re-finds each key by its id; where ids name ports, another key can stand at the
// id. It is refused at its first step and nothing is written to it.
TEST_F(KeySwap, ProvisioningRefusesAnotherKeyAtTheConfirmedId) {
    ScratchDir dir;
    std::ofstream(dir.Path() / "recipe.toml") << "[layout]\nmode = 0\n";
    const int key = Plug(*m_machine, kSerial, std::nullopt);
    Plug(*m_machine, "OTHER0002", std::nullopt);
    Recipe recipe;
    ASSERT_TRUE(ParseRecipe(dir.Path() / "recipe.toml", recipe).Ok());
    Provisioning provisioning;
    ASSERT_TRUE(PlanProvisioning(recipe, ListKeys(), {}, provisioning).Ok());
    ChangeSerialInPlace(*m_machine, key);
    const std::vector<uint8_t> before = Snapshot(*m_machine, key);

    ProvisionOptions options;
    options.comeBackMs = 2000;
    options.bringBack = [this](const Key& k) { m_machine->ReplugDevice(k.id); };
    const DigestSecret password;
    const HintSecret hint;
    EXPECT_FALSE(RunProvisioning(provisioning, password, hint, options).Ok());
    ASSERT_EQ(provisioning.keys.size(), 2u);
    const char letter = m_machine->LettersOf(key).front();
    EXPECT_EQ(provisioning.keys[0].result, KeyResult::Failed);
    EXPECT_NE(provisioning.keys[0].reason.find(Refusal(letter)), std::string::npos)
        << provisioning.keys[0].reason;
    EXPECT_TRUE(Snapshot(*m_machine, key) == before);
    EXPECT_EQ(provisioning.keys[1].result, KeyResult::Ok) << provisioning.keys[1].reason;
}

// ---------------------------------------------------------------------------------------------
// The command line on a pseudo-terminal

struct TerminalRun {
    int exitCode = -1;
    std::string shown;
};

// Runs quorvan on a pseudo-terminal; when `prompt` shows, runs `meanwhile` (the user swaps the
// key), then answers `answer` as a user types it.
TerminalRun RunOnTerminal(std::vector<std::string> args, const std::string& prompt,
                          const std::function<void()>& meanwhile, const std::string& answer) {
    args.insert(args.begin(), QUORVAN_CLI);
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    TerminalRun run;
    bool answered = false;
    pollfd fd{master, POLLIN, 0};
    while (::poll(&fd, 1, 60000) > 0) {
        char buffer[4096];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) {
            break;  // EIO once the child has gone
        }
        run.shown.append(buffer, static_cast<size_t>(n));
        if (!answered && run.shown.find(prompt) != std::string::npos) {
            answered = true;
            meanwhile();
            const std::string line = answer + "\r";
            EXPECT_EQ(::write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        }
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    EXPECT_TRUE(answered) << "no question was asked:\n" << run.shown;
    return run;
}

// Each writing command, asked on a terminal, with its key swapped while the question waits: the
// command refuses (exit 3, or the key's failure in provisioning's report) and the key now at the
// place is left as it was; a backup of the other key's sectors is not made either.
TEST(KeySwapCli, EveryWritingCommandRefusesTheKeySwappedDuringTheQuestion) {
    const sim::LayoutRequest plain{0, 0, 0, 0, 1};
    const sim::LayoutRequest cdrom{2, 8, 0, 0, std::nullopt};
    const struct {
        const char* name;
        std::vector<std::string> args;  // after "--sim DIR"; D is the key's letter
        sim::LayoutRequest layout;
        Swap swap;
        int exitCode;
    } cases[] = {
        {"partition", {"partition", "D", "--mode", "0"}, plain, Swap::AnotherKey, 3},
        {"iso", {"iso", "D", "@image.iso"}, cdrom, Swap::BatchTwin, 3},
        {"iso without read-back",
         {"iso", "D", "@image.iso", "--no-verify"},
         cdrom,
         Swap::AnotherKey,
         3},
        {"hidden write with backup",
         {"hidden", "write", "D", "-i", "@payload.bin", "--backup", "@backup.bin"},
         plain,
         Swap::BatchTwin,
         3},
        {"hidden write by id",
         {"hidden", "write", "--key", "sim:0", "-i", "@payload.bin"},
         plain,
         Swap::SerialInPlace,
         3},
        {"provision",
         {"provision", "@recipe.toml", "--report", "@report.json"},
         plain,
         Swap::SerialInPlace,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const fs::path machineDir = dir.Path() / "machine";
        std::ofstream(dir.Path() / "image.iso", std::ios::binary) << std::string(40 * 2048, 'I');
        std::ofstream(dir.Path() / "payload.bin", std::ios::binary) << std::string(1024, 'P');
        std::ofstream(dir.Path() / "recipe.toml") << "[layout]\nmode = 0\n";
        {
            std::string error;
            auto machine = sim::SimMachine::Create(machineDir, &error);
            ASSERT_TRUE(machine) << error;
            ASSERT_EQ(Plug(*machine, kSerial, c.layout), 0);
            ASSERT_EQ(machine->LettersOf(0).front(), 'D');
        }
        std::vector<std::string> args = {"--sim", machineDir.string()};
        for (const std::string& a : c.args) {
            args.push_back(a.starts_with('@') ? (dir.Path() / a.substr(1)).string() : a);
        }
        int other = -1;
        std::vector<uint8_t> otherBefore;
        const TerminalRun run = RunOnTerminal(
            args, "[y/N]",
            [&] {
                std::string error;
                auto machine = sim::SimMachine::Load(machineDir, &error);
                ASSERT_TRUE(machine) << error;
                other = SwapKey(*machine, 'D', c.swap, c.layout);
                otherBefore = Snapshot(*machine, other);
            },
            "y");
        EXPECT_EQ(run.exitCode, c.exitCode) << run.shown;
        EXPECT_NE(run.shown.find(Refusal('D')), std::string::npos) << run.shown;
        std::string error;
        auto machine = sim::SimMachine::Load(machineDir, &error);
        ASSERT_TRUE(machine) << error;
        ASSERT_GE(other, 0);
        EXPECT_TRUE(Snapshot(*machine, other) == otherBefore);
        EXPECT_FALSE(fs::exists(dir.Path() / "backup.bin"));
    }
}

}  // namespace
}  // namespace quorvan::app
