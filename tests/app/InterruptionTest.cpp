// SPDX-License-Identifier: GPL-3.0-or-later
// Interruptions: a signal during a part that must not stop is held until the part ends, with a
// line saying what is being finished; outside such a part it acts at once; a workflow with safe
// points stops at the next one and says where. What no signal can hold leaves a record in the
// host's journal that the next run names with the command that finishes the change.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <nlohmann/json.hpp>

#include "ImageSectors.h"
#include "app/Areas.h"
#include "app/IsoLoad.h"
#include "app/Keys.h"
#include "app/LayoutJournal.h"
#include "app/Repartition.h"
#include "app/Security.h"
#include "device/DiskInfo.h"
#include "platform/FileDescriptor.h"
#include "platform/Interruptions.h"
#include "platform/System.h"
#include "platform/sim/SimMachine.h"
#include "security/PasswordCommands.h"

namespace quorvan::app {
namespace {

using partition::testing::RunTool;
using partition::testing::ScratchDir;
using partition::testing::ToolResult;

void (*HandlerOf(int signal))(int) {
    struct sigaction now {};
    sigaction(signal, nullptr, &now);
    return now.sa_handler;
}

TEST(HeldPart, HoldsEverySignalUntilItsEndAndPutsTheOldHandlingBack) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(platform::NameOf(signal));
        platform::ClearInterrupted();
        const auto before = HandlerOf(signal);
        testing::internal::CaptureStderr();
        {
            const platform::HeldPart part("the test's part", 2500);
            EXPECT_TRUE(platform::PartHeld());
            ::raise(signal);
            ::raise(signal);  // a second request does not cut it either
            EXPECT_EQ(platform::Interrupted(), signal);
        }
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(platform::PartHeld());
        EXPECT_EQ(HandlerOf(signal), before);
        // One line per request, naming the part and its 3 s at most.
        size_t lines = 0;
        for (size_t at = said.find("the test's part"); at != std::string::npos;
             at = said.find("the test's part", at + 1)) {
            ++lines;
        }
        EXPECT_EQ(lines, 2u) << said;
        EXPECT_NE(said.find('3'), std::string::npos) << said;
        EXPECT_EQ(platform::ExitStatusOf(signal), 128 + signal);
    }
    platform::ClearInterrupted();
}

TEST(HeldPartDeathTest, ASignalOutsideEveryPartEndsTheRunAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            { const platform::HeldPart part("a part that ended", 1000); }
            ::raise(SIGTERM);
            std::exit(0);
        },
        ::testing::KilledBySignal(SIGTERM), "");
}

// A persistent machine in a scratch directory, so that the journal has a place.
class Interruptions : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        m_machine = sim::SimMachine::Create(m_dir.Path() / "machine", &error);
        ASSERT_TRUE(m_machine) << error;
        platform::Install(m_machine);
        device::ResetLibraryState();
        sim::KeyOptions options;
        options.sizeMb = 64;
        options.serial = "SIGNALS1";
        ASSERT_GE(m_machine->AddKey(options, &error), 0) << error;
        platform::ClearInterrupted();
    }
    void TearDown() override {
        platform::ClearInterrupted();
        platform::Install(nullptr);
    }

    Target Resolve() {
        Target target;
        const KeyList keys = ListKeys();
        EXPECT_TRUE(
            ResolveTarget(keys, keys.keys.at(0).letters.front(), Access::Write, target).Ok());
        return target;
    }
    // Mode 2: a CD-ROM area of 8 MB and a public area of 40 MB; the hidden area takes the rest.
    RepartitionPlan PlanMode2() {
        PlanRequest request;
        request.mode = 2;
        request.cdromMb = 8;
        request.publicMb = 40;
        RepartitionPlan plan;
        EXPECT_TRUE(PlanRepartition(Resolve(), request, plan).Ok());
        return plan;
    }
    ToolResult Quorvan(const std::string& arguments) {
        return RunTool(QUORVAN_CLI + std::string(" --sim ") + (m_dir.Path() / "machine").string() +
                       " " + arguments + " </dev/null");
    }

    ScratchDir m_dir;
    std::shared_ptr<sim::SimMachine> m_machine;
};

TEST_F(Interruptions, CtrlCDuringARepartitionIsHeldAndTheKeyEndsAsAsked) {
    const RepartitionPlan plan = PlanMode2();
    int sent = 0;
    testing::internal::CaptureStderr();
    const RepartitionRun run = RunRepartition(plan, platform::kNoWindow, nullptr, nullptr,
                                              [&sent](const RepartitionProgress& progress) {
                                                  // Twice, in the midst of the passes: between them
                                                  // the key is in neither its old layout nor the
                                                  // asked one.
                                                  if (progress.percent > 0 && sent < 2) {
                                                      ++sent;
                                                      ::raise(SIGINT);
                                                  }
                                              });
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(sent, 2);
    EXPECT_TRUE(run.result.Ok()) << run.result.message;
    EXPECT_EQ(platform::Interrupted(), SIGINT);
    EXPECT_NE(said.find("quorvan: "), std::string::npos) << said;
    const auto status = ReadStatus(plan.letter);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->mode, 2);
    EXPECT_EQ(status->cdrom, 8u * 2048);
    EXPECT_EQ(status->publicArea, 40u * 2048);
    // Done and read back: no record stays.
    EXPECT_FALSE(FindUnfinishedChange(plan.target.key));
}

TEST_F(Interruptions, CtrlCDuringPartitionOnTheCommandLineEndsAsAskedWith130) {
    // A format write is in the trace: the layout switch is under way. Two Ctrl-Cs then,
    // while the next one is held back a little.
    const std::string machine = (m_dir.Path() / "machine").string();
    const std::string trace = (m_dir.Path() / "trace").string();
    const std::string err = (m_dir.Path() / "err").string();
    ASSERT_EQ(Quorvan("sim fault add --command 2A --nth 2 --action stall --ms 300").status, 0);
    const std::string script =
        "set -m; QUORVAN_SIM_TRACE=" + trace + " " + QUORVAN_CLI + " --sim " + machine +
        " partition " + std::string(1, Resolve().letter) +
        " --mode 2 --cdrom 8 --public 40 --yes </dev/null >/dev/null 2>" + err +
        " & p=$!; until grep -qs \"cdb 2A\" " + trace +
        "; do sleep 0.005; done; kill -INT $p; kill -INT $p; wait $p; echo \"exit=$?\"";
    const ToolResult run = RunTool("bash -c '" + script + "'");
    std::ifstream in(err);
    const std::string said{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_NE(run.output.find("exit=130"), std::string::npos) << run.output << said;
    EXPECT_NE(said.find("quorvan: "), std::string::npos) << said;
    const auto status = ReadStatus(Resolve().letter);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->mode, 2);
    EXPECT_EQ(status->cdrom, 8u * 2048);
    EXPECT_EQ(status->publicArea, 40u * 2048);
}

// A Ctrl-C in a single-command workflow or an image load, sent while a chosen command is held
// back: a login or logout is held until its switch is read back and then ends with 130; a hidden
// read or an image load stops between two blocks, says where, and leaves no partial output.
TEST_F(Interruptions, CtrlCInTheShorterWorkflowsIsHeldOrStopsAtASafePoint) {
    sim::LayoutRequest layout;
    layout.mode = 4;
    layout.cdromMb = 8;
    layout.publicMb = 16;
    layout.securityMb = 16;
    layout.hiddenMb = 16;
    sim::KeyOptions options;
    options.sizeMb = 64;
    options.serial = "SIGNALS4";
    options.layout = layout;
    options.password = "pw1";
    std::string error;
    const int key = m_machine->AddKey(options, &error);
    ASSERT_GE(key, 0) << error;
    const std::string letter(1, m_machine->LettersOf(key).front());
    const auto dir = m_dir.Path();
    // Two blocks of each: 16384 hidden sectors and 1 MiB of image are one block.
    std::ofstream(dir / "image.iso", std::ios::binary) << std::string(2u << 20, '\x3C');
    const auto loggedIn = [&] {
        const auto shown = nlohmann::json::parse(Quorvan("sim show --json").output, nullptr, false);
        return shown["keys"][key]["logged_in"].get<bool>();
    };

    struct Case {
        const char* name;
        std::string command;
        const char* stall;  // the command held back; the SIGINT goes while it is
        std::string said;   // on standard error
    };
    const Case cases[] = {
        {"login", "login " + letter + " --password-stdin <<<pw1", "--command F1:11",
         "Interrupted: finishing the login of"},
        {"logout", "logout " + letter, "--command F1:F0", "Interrupted: finishing the logout of"},
        // The last command of the first block (128 sectors a command).
        {"hidden read",
         "hidden read " + letter + " --start 0 --count 32768 -o " + (dir / "out.bin").string(),
         "--command D3 --nth 128", "after 16384 of 32768 sectors were read"},
        // The last write of the first block (64 KiB a command).
        {"image load", "iso " + letter + " " + (dir / "image.iso").string() + " --yes",
         "--command 2A --nth 16",
         "after 1048576 of 2097152 bytes of the image were loaded and read back"},
        // Without the read-back the load has the same safe points.
        {"image load without read-back",
         "iso " + letter + " " + (dir / "image.iso").string() + " --no-verify --yes",
         "--command 2A --nth 16", "after 1048576 of 2097152 bytes of the image were loaded;"},
    };
    const std::string machine = (dir / "machine").string();
    const std::string err = (dir / "err").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Quorvan(std::string("sim fault add ") + c.stall +
                          " --key sim:" + std::to_string(key) + " --action stall --ms 2000")
                      .status,
                  0);
        // The SIGINT goes once the rule has fired, while its command is held back. A run that
        // ends by the signal itself would show no line of its own on standard error. The stall
        // outlasts the polling loop's own runs of the tool, slow as they are under a sanitizer.
        const std::string quorvan =
            "LC_ALL=C.UTF-8 " + std::string(QUORVAN_CLI) + " --sim " + machine + " ";
        const std::string script = "set -m; " + quorvan + c.command + " >/dev/null 2>" + err +
                                   " & p=$!; until " + quorvan +
                                   "sim fault list --json | grep -qs \"fired.: true\"; do sleep "
                                   "0.005; done; kill -INT $p; wait $p; echo \"exit=$?\"";
        const ToolResult run = RunTool("bash -c '" + script + "'");
        ASSERT_EQ(Quorvan("sim fault clear").status, 0);
        std::ifstream in(err);
        const std::string said{std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>()};
        EXPECT_NE(run.output.find("exit=130"), std::string::npos) << run.output << said;
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        if (std::string(c.name) == "login") {
            EXPECT_TRUE(loggedIn());
        } else if (std::string(c.name) == "logout") {
            EXPECT_FALSE(loggedIn());
        } else if (std::string(c.name) == "hidden read") {
            // Neither the output nor a partial file of it is left.
            for (const auto& entry : std::filesystem::directory_iterator(dir)) {
                EXPECT_EQ(entry.path().filename().string().rfind("out.bin", 0), std::string::npos)
                    << entry.path();
            }
        } else {
            EXPECT_NE(said.find("quorvan iso " + letter + " " + (dir / "image.iso").string()),
                      std::string::npos)
                << said;
            // The first block is on the key, the second not: a fresh key's CD-ROM area reads 0.
            const char cdrom = m_machine->LettersOf(key).front();
            EXPECT_EQ(m_machine->ReadUnit(cdrom, (1u << 20) - 1, 1), std::vector<uint8_t>{0x3C});
            EXPECT_EQ(m_machine->ReadUnit(cdrom, 1u << 20, 1), std::vector<uint8_t>{0});
        }
    }
}

// An image load that a pulled key or a kill cuts off is named by the next run with the command
// that loads the whole image, and that command takes the record away; a load that failed before
// it wrote anything leaves no record.
TEST_F(Interruptions, AnImageLoadCutOffIsNamedWithTheCommandThatFinishesIt) {
    sim::LayoutRequest layout;
    layout.mode = 2;
    layout.cdromMb = 8;
    layout.publicMb = 40;
    sim::KeyOptions options;
    options.sizeMb = 64;
    options.serial = "SIGNALS5";
    options.layout = layout;
    std::string error;
    const int key = m_machine->AddKey(options, &error);
    ASSERT_GE(key, 0) << error;
    const auto letter = [&] { return m_machine->LettersOf(key).front(); };
    const std::string image = (m_dir.Path() / "cut image.iso").string();
    std::ofstream(image, std::ios::binary) << std::string(2u << 20, '\x5C');
    const std::string finishHere = "quorvan iso " + std::string(1, letter()) + " '" + image + "'";
    const auto load = [&] {
        Target target;
        const KeyList keys = ListKeys();
        EXPECT_TRUE(ResolveTarget(keys, letter(), Access::Write, target).Ok());
        IsoPlan plan;
        EXPECT_TRUE(PlanIsoLoad(target, image, plan).Ok());
        return std::pair(RunIsoLoad(target, plan, image), target.key);
    };
    const auto named = [&] {
        return FindUnfinishedChange(ListKeys().keys.at(static_cast<size_t>(key)));
    };

    // The first write refused: nothing was written and nothing is left to finish.
    m_machine->AddFault(sim::FaultRule::ForCommand(0x2A, 0x00));
    const auto [refused, refusedKey] = load();
    m_machine->ClearFaults();
    EXPECT_EQ(refused.outcome, Outcome::Failed);
    EXPECT_EQ(refused.message.find("quorvan iso"), std::string::npos) << refused.message;
    EXPECT_FALSE(FindUnfinishedChange(refusedKey));

    // The key pulled at its fifth write: the run says how far it came, and the next list,
    // status and their --json name the key with the command that finishes.
    m_machine->AddFault(sim::FaultRule::ForCommand(0x2A, 0x00, sim::FaultRule::Action::Unplug, 5));
    const auto [cut, cutKey] = load();
    m_machine->ClearFaults();
    EXPECT_FALSE(cut.Ok());
    EXPECT_NE(cut.message.find("262144"), std::string::npos) << cut.message;  // 4 of 32 chunks
    EXPECT_NE(cut.message.find(finishHere), std::string::npos) << cut.message;
    ASSERT_TRUE(m_machine->Plug(key)) << m_machine->LastError();
    ASSERT_TRUE(named());
    EXPECT_TRUE(named()->IsImageLoad());
    EXPECT_EQ(named()->FinishCommand(std::string(1, letter())), finishHere);
    for (const std::string& command : {std::string("list"), "status " + std::string(1, letter())}) {
        SCOPED_TRACE(command);
        const ToolResult text = Quorvan(command + " 2>&1");
        EXPECT_EQ(text.status, 0) << text.output;
        EXPECT_NE(text.output.find(finishHere), std::string::npos) << text.output;
        const auto out =
            nlohmann::json::parse(Quorvan(command + " --json 2>/dev/null").output, nullptr, false);
        const auto& entry = command == "list" ? out["keys"][static_cast<size_t>(key)] : out;
        EXPECT_EQ(entry["unfinished_change"]["command"], finishHere) << out.dump();
        EXPECT_EQ(entry["unfinished_change"]["stage"], "image") << out.dump();
    }

    // The command it names loads the whole image and takes the record away.
    ASSERT_EQ(Quorvan(finishHere.substr(8) + " --yes").status, 0);
    EXPECT_FALSE(named());
    EXPECT_EQ(m_machine->ReadUnit(letter(), (2u << 20) - 1, 1), std::vector<uint8_t>{0x5C});

    // A kill between two commands of a load without the read-back: the next list names it too.
    const std::string machine = (m_dir.Path() / "machine").string();
    ASSERT_EQ(Quorvan("sim fault add --command 2A --nth 20 --key sim:" + std::to_string(key) +
                      " --action stall --ms 2000")
                  .status,
              0);
    const std::string quorvan = std::string(QUORVAN_CLI) + " --sim " + machine + " ";
    const std::string script = "set -m; " + quorvan + "iso " + std::string(1, letter()) + " \"" +
                               image + "\" --no-verify --yes >/dev/null 2>&1 & p=$!; until " +
                               quorvan +
                               "sim fault list --json | grep -qs \"fired.: true\"; do sleep "
                               "0.005; done; kill -KILL $p; wait $p; echo \"exit=$?\"";
    const ToolResult killed = RunTool("bash -c '" + script + "'");
    ASSERT_EQ(Quorvan("sim fault clear").status, 0);
    EXPECT_NE(killed.output.find("exit=137"), std::string::npos) << killed.output;
    EXPECT_NE(Quorvan("list 2>&1").output.find(finishHere), std::string::npos);
}

TEST_F(Interruptions, AChangeCutOffIsNamedWithTheCommandThatFinishesIt) {
    const RepartitionPlan plan = PlanMode2();
    // The key goes at the first format write: neither layout is left.
    m_machine->AddFault(sim::FaultRule::ForCommand(0x2A, 0x00, sim::FaultRule::Action::Unplug));
    const RepartitionRun run = RunRepartition(plan, platform::kNoWindow, nullptr, nullptr);
    ASSERT_FALSE(run.result.Ok());
    // The run says why it stopped; which key now stands at the letter it cannot tell, so the
    // command that finishes comes from the next run, which knows the key by its identity.
    EXPECT_FALSE(run.result.message.empty());
    m_machine->ClearFaults();
    ASSERT_TRUE(m_machine->Plug(0));

    // The record is the user's alone.
    const auto state = m_dir.Path() / "machine" / "state";
    std::vector<std::filesystem::path> records;
    for (const auto& entry : std::filesystem::directory_iterator(state)) {
        records.push_back(entry.path());
    }
    ASSERT_EQ(records.size(), 1u);
    struct stat info {};
    ASSERT_EQ(::stat(records[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(state.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // The next runs name it: list and status on standard error and in --json.
    const char letter = m_machine->LettersOf(0).front();
    const std::string finishHere =
        "quorvan partition " + std::string(1, letter) + " --mode 2 --cdrom 8 --public 40";
    for (const std::string& command : {std::string("list"), "status " + std::string(1, letter)}) {
        SCOPED_TRACE(command);
        const ToolResult text = Quorvan(command + " 2>&1");
        EXPECT_EQ(text.status, 0) << text.output;
        EXPECT_NE(text.output.find(finishHere), std::string::npos) << text.output;
        const ToolResult json = Quorvan(command + " --json 2>/dev/null");
        const auto out = nlohmann::json::parse(json.output, nullptr, false);
        const auto& entry = command == "list" ? out["keys"][0] : out;
        EXPECT_EQ(entry["unfinished_change"]["command"], finishHere) << json.output;
    }
    // The command it names finishes the change and takes the record away.
    const ToolResult finished = Quorvan(finishHere.substr(8) + " --yes 2>&1");
    EXPECT_EQ(finished.status, 0) << finished.output;
    const ToolResult listed = Quorvan("list 2>&1");
    EXPECT_EQ(listed.output.find("partition"), std::string::npos) << listed.output;
}

TEST_F(Interruptions, AHiddenWriteStopsBetweenTwoBlocksAndSaysHowFarItCame) {
    sim::LayoutRequest layout;
    layout.mode = 0;
    layout.publicMb = 8;
    sim::KeyOptions options;
    options.sizeMb = 64;
    options.serial = "SIGNALS2";
    options.layout = layout;
    std::string error;
    const int key = m_machine->AddKey(options, &error);
    ASSERT_GE(key, 0) << error;
    Target target;
    const KeyList keys = ListKeys();
    ASSERT_TRUE(ResolveTarget(keys, m_machine->LettersOf(key).front(), Access::Write, target).Ok());
    const uint32_t count = kStreamSectors + 8;  // two blocks
    const auto input = m_dir.Path() / "input";
    std::ofstream(input, std::ios::binary) << std::string(size_t{count} * 512, '\x5A');
    const platform::FileDescriptor file(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
    const Result written =
        WriteHiddenFromFile(target, 0, count, file.Get(), true, [](uint64_t done, uint64_t) {
            if (done == kStreamSectors) {
                ::raise(SIGINT);
            }
        });
    EXPECT_EQ(written.outcome, Outcome::Interrupted);
    EXPECT_EQ(ExitCode(written.outcome), 130);
    EXPECT_NE(written.message.find(std::to_string(kStreamSectors)), std::string::npos)
        << written.message;
    // The first block is written whole, the second not at all.
    EXPECT_EQ(m_machine->ReadHidden(key, kStreamSectors - 1, 1), std::vector<uint8_t>(512, 0x5A));
    EXPECT_NE(m_machine->ReadHidden(key, kStreamSectors, 1), std::vector<uint8_t>(512, 0x5A));
}

// A password change on a key that keeps its record in two blocks (CID, then WPRO): a refused
// write leaves the old password valid on every path; a stop between the two writes is named with
// the command that finishes it, and that command takes either password.
TEST_F(Interruptions, APasswordChangeEndsWholeOrIsNamedWithTheCommandThatFinishesIt) {
    sim::LayoutRequest layout;
    layout.mode = 3;
    layout.publicMb = 24;
    layout.securityMb = 24;
    sim::KeyOptions options;
    options.sizeMb = 64;
    options.serial = "SIGNALS3";
    options.layout = layout;
    options.password = "old1";
    std::string error;
    const int key = m_machine->AddKey(options, &error);
    ASSERT_GE(key, 0) << error;
    DigestSecret oldPassword, newPassword;
    HintSecret hint;
    ASSERT_TRUE(DigestOfPassword("old1", oldPassword).Ok());
    ASSERT_TRUE(DigestOfPassword("new1", newPassword).Ok());
    ASSERT_TRUE(HintBytes("h", hint).Ok());
    const auto letter = [&] { return m_machine->LettersOf(key).front(); };
    const auto change = [&](const DigestSecret& from, const DigestSecret& to) {
        Target target;
        const KeyList keys = ListKeys();
        EXPECT_TRUE(ResolveTarget(keys, letter(), Access::Write, target).Ok());
        return std::pair(ChangePassword(target, from, to, hint), target.key);
    };

    // Either block's write refused: the change fails and the old password still holds everywhere.
    for (const uint8_t sub : {uint8_t{0x41}, uint8_t{0x10}}) {
        SCOPED_TRACE(sub == 0x41 ? "CID write refused" : "WPRO write refused");
        m_machine->AddFault(sim::FaultRule::ForCommand(0xF1, sub));
        const auto [result, changed] = change(oldPassword, newPassword);
        m_machine->ClearFaults();
        EXPECT_EQ(result.outcome, Outcome::Failed) << result.message;
        EXPECT_EQ(security::PasswordRecordsAgree(letter()), true);
        EXPECT_EQ(security::PasswordMatches(letter(), AsDigest(oldPassword)), true);
        EXPECT_FALSE(FindUnfinishedChange(changed)) << "nothing is left to finish";
    }

    // The key pulled at the WPRO write, after the CID block took the new record: the run and the
    // next list name the command that finishes, and it takes the password of either block (the
    // new one in the first round, the old one in the second).
    struct Round {
        const DigestSecret* from;
        const DigestSecret* to;
        const DigestSecret* finishWith;
    };
    for (const Round round : {Round{&oldPassword, &newPassword, &newPassword},
                              Round{&newPassword, &oldPassword, &newPassword}}) {
        SCOPED_TRACE(round.from == &oldPassword ? "finished with the new password"
                                                : "finished with the old password");
        m_machine->AddFault(sim::FaultRule::ForCommand(0xF1, 0x10, sim::FaultRule::Action::Unplug));
        const auto [cut, cutKey] = change(*round.from, *round.to);
        m_machine->ClearFaults();
        EXPECT_FALSE(cut.Ok());
        EXPECT_NE(cut.message.find("quorvan passwd "), std::string::npos) << cut.message;
        ASSERT_TRUE(m_machine->Plug(key)) << m_machine->LastError();
        EXPECT_EQ(security::PasswordRecordsAgree(letter()), false);
        const auto named = FindUnfinishedChange(ListKeys().keys.at(static_cast<size_t>(key)));
        ASSERT_TRUE(named);
        const std::string finish = "quorvan passwd " + std::string(1, letter());
        EXPECT_EQ(named->FinishCommand(std::string(1, letter())), finish);
        EXPECT_NE(Quorvan("list 2>&1").output.find(finish), std::string::npos);

        const auto [finished, finishedKey] = change(*round.finishWith, *round.to);
        EXPECT_TRUE(finished.Ok()) << finished.message;
        EXPECT_EQ(security::PasswordRecordsAgree(letter()), true);
        EXPECT_EQ(security::PasswordMatches(letter(), AsDigest(*round.to)), true);
        EXPECT_FALSE(FindUnfinishedChange(finishedKey));
    }
}

}  // namespace
}  // namespace quorvan::app
