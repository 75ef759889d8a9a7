// SPDX-License-Identifier: GPL-3.0-or-later
// The built quorvan against a simulated machine's directory: --version, global options after the
// command, sizes with units giving the same plan as plain MiB, and "-" for standard output and
// input in hidden read and write.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "ImageSectors.h"

namespace quorvan::cli {
namespace {

using partition::testing::RunTool;
using partition::testing::ScratchDir;
using partition::testing::ToolResult;

class CommandLine : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(Quorvan("sim init").status, 0);
        // 2 GiB, in mode 0 with 16 MiB of hidden sectors.
        const auto added =
            Quorvan("sim add-key --model 3257EN --size-mb 2048 --mode 0 --public 2032 --hidden 16");
        ASSERT_EQ(added.status, 0) << added.output;
    }
    std::string Machine() const { return "'" + (m_dir.Path() / "machine").string() + "'"; }
    std::string Tool() const { return std::string("'") + QUORVAN_CLI + "'"; }
    ToolResult Quorvan(const std::string& arguments) {
        return RunTool(Tool() + " --sim " + Machine() + " " + arguments + " </dev/null");
    }
    std::string File(const char* name) const { return "'" + (m_dir.Path() / name).string() + "'"; }

    ScratchDir m_dir;
};

TEST_F(CommandLine, PrintsTheProjectVersion) {
    for (const char* flag : {" --version", " -V"}) {
        const auto run = RunTool(Tool() + flag);
        EXPECT_EQ(run.status, 0) << flag;
        EXPECT_EQ(run.output, "quorvan " QUORVAN_VERSION "\n") << flag;
    }
}

// Every mistake on the command line ends with exit status 2 and one line that says what is wrong,
// also those found only after the line was read; --json then carries it as a usage object.
TEST_F(CommandLine, UsageErrorsExitTwoAndSayWhatIsWrong) {
    const struct {
        const char* arguments;
        const char* says;
    } cases[] = {
        {"stats D", "unknown command 'stats'; did you mean 'status'?"},
        {"sim ad-key", "unknown command 'sim ad-key'; did you mean 'sim add-key'?"},
        {"frobnicate", "unknown command 'frobnicate'; the commands are: list, status"},
        {"sim", "sim needs a command: init, add-key"},
        {"status D --mode 3", "unknown option --mode for status"},
        {"status D E", "unexpected argument: E"},
        {"partition D", "--mode is required"},
        {"hidden read D --count", "--count needs a value"},
        {"status D --key sim:0", "give LETTER or --key, not both"},
        {"--key sim:0 status D", "give LETTER or --key, not both"},
        {"--key sim:0 status --key sim:0", "the key is named twice"},
        {"--key sim:0 list", "--key: this command works on no single key"},
        {"sim set --user root", "--user: \"root\" is not one of admin,standard"},
        // Found after parsing: a hint longer than 16 bytes, an image not named.
        {"partition D --mode 1 --security 8 --hint seventeen-bytes-x --dry-run",
         "longer than 16 bytes"},
        {"iso --key sim:0", "the ISO image FILE is required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const auto run = Quorvan(c.arguments);
        EXPECT_EQ(run.status, 2) << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
        const auto json = RunTool("(" + Tool() + " --sim " + Machine() + " " + c.arguments +
                                  " --json </dev/null 2>/dev/null)");
        const auto object = nlohmann::json::parse(json.output, nullptr, false);
        EXPECT_EQ(json.status, 2);
        ASSERT_TRUE(object.is_object()) << json.output;
        EXPECT_EQ(object["result"], "usage");
    }
}

// --json and --key may stand before the command as after it.
TEST_F(CommandLine, GlobalOptionsStandBeforeTheCommand) {
    const auto after = Quorvan("status --key sim:0 --json");
    ASSERT_EQ(after.status, 0) << after.output;
    const auto before = Quorvan("--json --key sim:0 status");
    EXPECT_EQ(before.status, 0) << before.output;
    EXPECT_EQ(before.output, after.output);
    EXPECT_TRUE(nlohmann::json::parse(before.output, nullptr, false).is_object()) << before.output;
}

// A dry run shows the plan of a mode with a security area without asking for its password (no
// terminal here, so asking would be refused).
TEST_F(CommandLine, ADryRunAsksNoPassword) {
    const auto run = Quorvan("partition D --mode 3 --public 1000 --security 100 --dry-run");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("security"), std::string::npos) << run.output;
}

// A refusal about sizes names what was asked and what there is, with the unit.
TEST_F(CommandLine, SizeRefusalsStateTheFigures) {
    const struct {
        const char* arguments;
        const char* says;
    } cases[] = {
        {"partition D --mode 2 --cdrom 3000 --dry-run", "Asked: 3000 MB; available: 2048 MB."},
        {"partition D --mode 2 --cdrom 2000 --hidden 100 --dry-run",
         "Asked: 2100 MB; available: 2048 MB."},
        {"hidden read D --start 32760 --count 16 -o -",
         "Asked: sectors 32760 to 32775; the hidden area has 32768 sectors of 512 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const auto run = Quorvan(c.arguments);
        EXPECT_NE(run.status, 0);
        EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
    }
}

// QUORVAN_DEBUG=1 shows the library's diagnostics on the simulated machine as on a real one; the
// machine's own switch stays as it was.
TEST_F(CommandLine, DebugVariableShowsDiagnosticsOnTheSimulatedMachine) {
    ASSERT_EQ(Quorvan("sim fault add --command F0:2A --action check-condition --every").status, 0);
    const std::string read = " status D </dev/null";
    const auto shown = RunTool("QUORVAN_DEBUG=1 " + Tool() + " --sim " + Machine() + read);
    EXPECT_NE(shown.output.find("SCSI status 02"), std::string::npos) << shown.output;
    for (const char* off : {"", "QUORVAN_DEBUG=0 ", "QUORVAN_DEBUG=off "}) {
        const auto quiet = RunTool(std::string(off) + Tool() + " --sim " + Machine() + read);
        EXPECT_EQ(quiet.output.find("SCSI status"), std::string::npos) << off << quiet.output;
    }
}

TEST_F(CommandLine, TakesGlobalOptionsAfterTheCommand) {
    const auto before = Quorvan("status D --json");
    ASSERT_EQ(before.status, 0) << before.output;
    // --sim after the command, and after a command's own subcommand.
    const auto after = RunTool(Tool() + " status D --json --sim " + Machine());
    EXPECT_EQ(after.status, 0) << after.output;
    EXPECT_EQ(after.output, before.output);
    const auto nested = RunTool(Tool() + " sim show --sim " + Machine());
    EXPECT_EQ(nested.status, 0) << nested.output;
    EXPECT_NE(nested.output.find("3257EN"), std::string::npos) << nested.output;
    // --verbose after a subcommand's options: the read names its destination.
    const auto verbose = RunTool(Tool() + " hidden read D --count 1 -o " + File("v.bin") +
                                 " --verbose --sim " + Machine());
    EXPECT_EQ(verbose.status, 0) << verbose.output;
    EXPECT_NE(verbose.output.find("read 1 sectors"), std::string::npos) << verbose.output;
}

TEST_F(CommandLine, SizesWithUnitsGiveTheSamePlanAsMiB) {
    const auto plan = [&](const std::string& sizes) {
        const auto run = Quorvan("partition D --mode 2 " + sizes + " --dry-run --json");
        EXPECT_EQ(run.status, 0) << run.output;
        return nlohmann::json::parse(run.output, nullptr, false);
    };
    const nlohmann::json mib = plan("--cdrom 300 --public 1024");
    ASSERT_FALSE(mib.is_discarded());
    EXPECT_EQ(plan("--cdrom 300M --public 1G"), mib);
    EXPECT_EQ(plan("--cdrom 300MiB --public 1GiB"), mib);
    EXPECT_EQ(plan("--cdrom 614400s --public 2097152s"), mib);
    EXPECT_NE(plan("--cdrom 300 --public 1000"), mib);

    const auto bad = Quorvan("partition D --mode 2 --public 1.5G --dry-run");
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.output.find("invalid size \"1.5G\""), std::string::npos) << bad.output;
}

TEST_F(CommandLine, DashMeansStandardOutputAndInput) {
    // Hidden sectors 0..3 get a known pattern from a file.
    ASSERT_EQ(RunTool("head -c 2048 /dev/urandom > " + File("pattern.bin")).status, 0);
    const auto written = Quorvan("hidden write D --yes -i " + File("pattern.bin"));
    ASSERT_EQ(written.status, 0) << written.output;

    // Read to standard output (even with --verbose, whose lines then go to standard error),
    // piped into a write from standard input at sector 8.
    const std::string read =
        Tool() + " --verbose --sim " + Machine() + " hidden read D --count 4 -o - 2>/dev/null";
    EXPECT_EQ(RunTool(read + " | cmp - " + File("pattern.bin")).status, 0);
    const auto piped = RunTool(read + " | " + Tool() + " --sim " + Machine() +
                               " hidden write D --yes --start 8 -i -");
    ASSERT_EQ(piped.status, 0) << piped.output;
    ASSERT_EQ(Quorvan("hidden read D --start 8 --count 4 -o " + File("back.bin")).status, 0);
    EXPECT_EQ(RunTool("cmp " + File("pattern.bin") + " " + File("back.bin")).status, 0);
}

TEST_F(CommandLine, NumbersAreDecimalInEveryCommand) {
    // "010" is sector ten, not octal eight.
    ASSERT_EQ(RunTool("head -c 512 /dev/urandom > " + File("one.bin")).status, 0);
    const auto written = Quorvan("hidden write D --yes --start 010 -i " + File("one.bin"));
    ASSERT_EQ(written.status, 0) << written.output;
    ASSERT_EQ(Quorvan("hidden read D --start 10 -o " + File("ten.bin")).status, 0);
    EXPECT_EQ(RunTool("cmp " + File("one.bin") + " " + File("ten.bin")).status, 0);
    ASSERT_EQ(Quorvan("hidden read D --start 8 -o " + File("eight.bin")).status, 0);
    EXPECT_NE(RunTool("cmp " + File("one.bin") + " " + File("eight.bin")).status, 0);

    // Every numeric option refuses what is not a plain decimal number, naming the option, and
    // nothing is written.
    ASSERT_EQ(Quorvan("hidden read D --count 32 -o " + File("before.bin")).status, 0);
    const std::string recipe = File("recipe.toml");
    ASSERT_EQ(RunTool("printf '[layout]\\nmode = 0\\n' > " + recipe).status, 0);
    const struct {
        std::string arguments;
        const char* option;
    } refused[] = {
        {"hidden write D --yes --start 0x2 -i " + File("one.bin"), "--start"},
        {"hidden write D --yes --start '' -i " + File("one.bin"), "--start"},
        {"hidden write D --yes --start -1 -i " + File("one.bin"), "--start"},
        {"hidden write D --yes --start=+3 -i " + File("one.bin"), "--start"},
        {"hidden write D --yes --count 1e1 -i " + File("one.bin"), "--count"},
        {"hidden read D --start ' 1' -o " + File("x.bin"), "--start"},
        {"hidden read D --count 0x10 -o " + File("x.bin"), "--count"},
        {"partition D --mode 0x2 --dry-run", "--mode"},
        {"provision " + recipe + " --jobs 0x4 --yes", "--jobs"},
        {"sim add-key --model 3257EN --size-mb 0x100", "--size-mb"},
        {"sim add-key --model 3257EN --size-mb 64 --mode 0 --hidden 1k", "--hidden"},
        {"sim add-key --model 3257EN --size-mb 64 --hub 1 --port -2", "--port"},
        {"sim fault add --command 2A --nth 0x1 --action short", "--nth"},
        {"sim fault add --command 2A --action stall --ms 1e3", "--ms"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.arguments);
        const auto run = Quorvan(c.arguments);
        EXPECT_EQ(run.status, 2) << run.output;
        EXPECT_NE(run.output.find(c.option), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("invalid number"), std::string::npos) << run.output;
    }
    ASSERT_EQ(Quorvan("hidden read D --count 32 -o " + File("after.bin")).status, 0);
    EXPECT_EQ(RunTool("cmp " + File("before.bin") + " " + File("after.bin")).status, 0);
    EXPECT_EQ(nlohmann::json::parse(Quorvan("sim show --json").output)["keys"].size(), 1U);
}

TEST_F(CommandLine, AnOutputThatIsTheInputIsRefused) {
    ASSERT_EQ(RunTool("head -c 1024 /dev/urandom > " + File("in.bin")).status, 0);
    ASSERT_EQ(RunTool("cp " + File("in.bin") + " " + File("keep.bin")).status, 0);
    ASSERT_EQ(RunTool("ln " + File("in.bin") + " " + File("hard.bin")).status, 0);
    ASSERT_EQ(RunTool("ln -s in.bin " + File("soft.bin")).status, 0);
    ASSERT_EQ(Quorvan("hidden read D --count 2 -o " + File("before.bin")).status, 0);
    for (const std::string& input :
         {"-i " + File("in.bin") + " --backup " + File("in.bin"),
          "-i " + File("in.bin") + " --backup " + File("hard.bin"),
          "-i " + File("soft.bin") + " --backup " + File("in.bin"),
          "-i - --backup " + File("hard.bin") + " < " + File("in.bin")}) {
        SCOPED_TRACE(input);
        const auto run = RunTool(Tool() + " --sim " + Machine() + " hidden write D --yes " + input);
        EXPECT_EQ(run.status, 2) << run.output;
        EXPECT_NE(run.output.find("is the input file"), std::string::npos) << run.output;
        EXPECT_EQ(RunTool("cmp " + File("in.bin") + " " + File("keep.bin")).status, 0);
    }
    ASSERT_EQ(Quorvan("hidden read D --count 2 -o " + File("after.bin")).status, 0);
    EXPECT_EQ(RunTool("cmp " + File("before.bin") + " " + File("after.bin")).status, 0);
}

// The soft limit on core files of a running process, from /proc (nullopt when unreadable).
std::optional<std::string> CoreLimitOf(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);) {
        if (line.rfind("Max core file size", 0) == 0) {
            std::istringstream fields(line.substr(sizeof("Max core file size") - 1));
            std::string soft;
            fields >> soft;
            return soft;
        }
    }
    return std::nullopt;
}

// No core file may hold a password: by the time the tool waits for one, core dumps are off,
// although it was started with them allowed.
TEST_F(CommandLine, CoreDumpsAreOffWhileAPasswordIsRead) {
    rlimit core{};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
    if (core.rlim_max == 0) {
        GTEST_SKIP() << "core files are not allowed here at all";
    }
    const auto added =
        Quorvan("sim add-key --model 3257EN --size-mb 64 --mode 3 --public 24 --security 24");
    ASSERT_EQ(added.status, 0) << added.output;

    // Started with core files allowed, from the fork on: the limit reads 0 only once the tool
    // itself has turned them off.
    const rlimit allowed{core.rlim_max, core.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &allowed), 0);
    int input[2];
    ASSERT_EQ(::pipe(input), 0);
    const std::string machine = (m_dir.Path() / "machine").string();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(input[0], STDIN_FILENO);
        ::close(input[0]);
        ::close(input[1]);
        ::execl(QUORVAN_CLI, QUORVAN_CLI, "--sim", machine.c_str(), "login", "E",
                "--password-stdin", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(input[0]);
    ::setrlimit(RLIMIT_CORE, &core);
    // The tool blocks reading the password from the pipe until the test writes it.
    std::optional<std::string> limit;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((limit = CoreLimitOf(pid)) && *limit != "0" &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    // A tool that ended early must not take the test with it through SIGPIPE.
    const auto pipeHandling = ::signal(SIGPIPE, SIG_IGN);
    const char password[] = "1234\n";
    EXPECT_EQ(::write(input[1], password, sizeof password - 1),
              static_cast<ssize_t>(sizeof password - 1));
    ::close(input[1]);
    ::signal(SIGPIPE, pipeHandling);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(limit.has_value()) << "the tool ended before it read a password";
    EXPECT_EQ(*limit, "0");
}

TEST_F(CommandLine, OutputsAreCreatedPrivate) {
    // A loose umask: the outputs are this user's alone all the same.
    ASSERT_EQ(RunTool("head -c 512 /dev/urandom > " + File("in.bin")).status, 0);
    const std::string loose = "umask 000; " + Tool() + " --sim " + Machine() + " ";
    ASSERT_EQ(RunTool(loose + "hidden read D -o " + File("read.bin")).status, 0);
    ASSERT_EQ(RunTool(loose + "hidden write D --yes -i " + File("in.bin") + " --backup " +
                      File("backup.bin"))
                  .status,
              0);
    for (const char* name : {"read.bin", "backup.bin"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(RunTool("stat -c %a " + File(name)).output, "600\n");
    }
    // The machine's own folder too.
    EXPECT_EQ(RunTool("stat -c %a " + Machine()).output, "700\n");
    EXPECT_EQ(RunTool("stat -c %a " + Machine() + "/machine.json").output, "600\n");
}

TEST_F(CommandLine, TextFromAKeyIsShownEscaped) {
    // A key whose strings would clear the screen and ring the bell on a terminal.
    const auto added = Quorvan(
        "sim add-key --model 3257EN --size-mb 64 --serial \"$(printf 'AB\\033[2J\\033]0;x\\007')\" "
        "--manufacturer \"$(printf 'Maker\\r\\302\\233K')\" --product \"$(printf "
        "'\\177\\\\P\\344\\270\\255')\"");
    ASSERT_EQ(added.status, 0) << added.output;
    const auto info = Quorvan("info E");
    ASSERT_EQ(info.status, 0) << info.output;
    EXPECT_EQ(info.output.find('\033'), std::string::npos) << info.output;
    EXPECT_EQ(info.output.find('\a'), std::string::npos) << info.output;
    EXPECT_EQ(info.output.find('\r'), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("AB\\033[2J\\033]0;x\\a"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("Maker\\r\\302\\233K"), std::string::npos) << info.output;
    // DEL and a backslash are written out; a Chinese character stays as it is.
    EXPECT_NE(info.output.find("\\177\\\\P\xE4\xB8\xAD"), std::string::npos) << info.output;
    // The question before a write names the key's serial escaped too.
    const auto question = RunTool("script -qec \"" + Tool() + " --sim " + Machine() +
                                  " partition E --mode 0\" /dev/null < /dev/null");
    EXPECT_EQ(question.output.find('\033'), std::string::npos) << question.output;
    EXPECT_NE(question.output.find("serial AB\\033[2J"), std::string::npos) << question.output;
    // --json keeps the bytes, escaped as JSON does.
    const auto json = nlohmann::json::parse(Quorvan("info E --json").output);
    EXPECT_EQ(json["serial"], "AB\033[2J\033]0;x\a");
}

// A fault rule added from the shell is kept in the machine: its count goes on from one process
// to the next, and it fires on the nth match whichever process sends it.
TEST_F(CommandLine, FaultRulesFromTheShellCountTheCommandsOfEveryProcess) {
    const auto faults = [&] {
        const auto run = Quorvan("sim fault list --json");
        EXPECT_EQ(run.status, 0) << run.output;
        return nlohmann::json::parse(run.output, nullptr, false)["faults"];
    };
    // How many INQUIRY commands one status sends.
    ASSERT_EQ(Quorvan("sim fault add --command 12 --nth 100000 --action check-condition").status,
              0);
    ASSERT_EQ(Quorvan("status D").status, 0);
    const uint32_t perRun = faults()[0]["matches"].get<uint32_t>();
    ASSERT_GT(perRun, 0u);
    ASSERT_EQ(Quorvan("status D").status, 0);
    EXPECT_EQ(faults()[0]["matches"].get<uint32_t>(), 2 * perRun);
    const auto cleared = Quorvan("sim fault clear");
    EXPECT_EQ(cleared.status, 0);
    EXPECT_NE(cleared.output.find("removed 1 fault rule"), std::string::npos) << cleared.output;

    // The first INQUIRY of the second run pulls the key.
    const auto added = Quorvan("sim fault add --command 12 --key sim:0 --nth " +
                               std::to_string(perRun + 1) + " --action unplug");
    ASSERT_EQ(added.status, 0) << added.output;
    EXPECT_NE(added.output.find("command 12 on key sim:0"), std::string::npos) << added.output;
    EXPECT_EQ(Quorvan("status D").status, 0);
    const auto second = Quorvan("status D --json");
    EXPECT_EQ(second.status, 3) << second.output;
    EXPECT_TRUE(faults()[0]["fired"].get<bool>());
    const auto shown = Quorvan("sim show --json");
    const nlohmann::json machine = nlohmann::json::parse(shown.output, nullptr, false);
    EXPECT_EQ(machine["faults"][0]["command"], "12");
    EXPECT_EQ(machine["keys"][0]["plugged"], false) << shown.output;
    const auto listed = Quorvan("sim fault list");
    EXPECT_NE(listed.output.find(", fired"), std::string::npos) << listed.output;
}

TEST_F(CommandLine, FaultRulesRefuseWhatTheyCannotMean) {
    const char* const kBad[] = {
        "--command 0x2A --action short",
        "--command 2A: --action short",
        "--command G0 --action short",
        "--command 2A --hub-request C1 --action short",
        "--action short",
        "--command 2A --action stall",
        "--command 2A --action short --ms 5",
        "--hub-request C1 --letter D --action unplug",
        "--hub-request C3 --action unplug",
        "--command 2A --letter D --key sim:0 --action short",
        "--command 2A --key 0x1 --action short",
        "--command 2A --action explode",
        "--command 2A --nth 0 --action short",
    };
    for (const char* arguments : kBad) {
        const auto run = Quorvan(std::string("sim fault add ") + arguments);
        EXPECT_EQ(run.status, 2) << arguments << "\n" << run.output;
    }
    const auto listed = Quorvan("sim fault list");
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.output, "no fault rules\n");
}

}  // namespace
}  // namespace quorvan::cli
