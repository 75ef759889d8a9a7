// SPDX-License-Identifier: GPL-3.0-or-later
// The command-line tool against a key that fails at a chosen command (`sim fault add`, which
// every process on the machine sees): a result says what happened. A failure is never reported
// as done, a wrong password is told from a failure to ask for it, a key another process holds is
// busy, and a failure after partial work says how far the work got.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "ImageSectors.h"

namespace quorvan::app {
namespace {

using partition::testing::RunTool;
using partition::testing::ScratchDir;
using partition::testing::ToolResult;

constexpr const char* kPassword = "Secret-1";

class HonestResults : public ::testing::Test {
protected:
    void SetUp() override { Init(""); }

    // A fresh machine in its own directory, with one 3257EN key in mode 1 whose password is
    // kPassword (on D:, its security unit shown after a login).
    void Init(const std::string& initOptions) {
        ++m_machines;
        Ok("sim init " + initOptions);
        Ok("sim add-key --model 3257EN --size-mb 256 --mode 1 --public 128 --security 128 "
           "--password-stdin --hint H",
           std::string(kPassword) + "\\n");
    }
    std::string Machine() const {
        return (m_dir.Path() / ("machine" + std::to_string(m_machines))).string();
    }
    // Runs quorvan in English on the machine; `input` goes to standard input (none: /dev/null).
    // Its standard error is dropped when `quiet`, else merged into the output.
    ToolResult Quorvan(const std::string& arguments, const std::string& input = "",
                       bool quiet = false) const {
        const std::string feed = input.empty() ? " </dev/null" : "";
        const std::string pipe = input.empty() ? "" : "printf '" + input + "' | ";
        return RunTool("(" + pipe + "LC_ALL=C.UTF-8 " + QUORVAN_CLI + std::string(" --sim ") +
                       Machine() + " " + arguments + feed + (quiet ? " 2>/dev/null)" : ")"));
    }
    // The same with --json: its exit status and its object on standard output.
    std::pair<int, nlohmann::json> QuorvanJson(const std::string& arguments,
                                               const std::string& input = "") const {
        const ToolResult run = Quorvan(arguments + " --json", input, true);
        return {run.status, nlohmann::json::parse(run.output, nullptr, false)};
    }
    void Ok(const std::string& arguments, const std::string& input = "") const {
        const ToolResult run = Quorvan(arguments, input);
        ASSERT_EQ(run.status, 0) << arguments << "\n" << run.output;
    }
    void Fault(const std::string& arguments) const { Ok("sim fault add " + arguments); }
    nlohmann::json Json(const std::string& arguments) const {
        return QuorvanJson(arguments).second;
    }
    bool LoggedIn() const { return Json("sim show")["keys"][0]["logged_in"].get<bool>(); }
    std::filesystem::path File(const std::string& name) const { return m_dir.Path() / name; }
    // A file of `mib` MiB of a repeating pattern.
    std::string Pattern(const std::string& name, int mib) const {
        const auto path = File(name);
        std::ofstream out(path, std::ios::binary);
        std::string block(1 << 20, '\0');
        for (size_t i = 0; i < block.size(); ++i) {
            block[i] = static_cast<char>(i * 7 + 3);
        }
        for (int i = 0; i < mib; ++i) {
            out << block;
        }
        return path.string();
    }

    ScratchDir m_dir;
    int m_machines = 0;
};

// A login or password change that fails tells why: the key's own refusal of the password is
// exit 5 `wrong_password`; a command refused, a hub request refused or the key pulled out is not.
TEST_F(HonestResults, LoginAndPasswdTellAWrongPasswordFromAFailureToAsk) {
    struct Case {
        const char* name;
        const char* user;   // sim init --user
        const char* fault;  // sim fault add ...; empty: none
        const char* command;
        std::string input;
        int status;
        const char* code;
    };
    const std::string right = std::string(kPassword) + "\\n";
    const std::string wrong = "Wrong-1\\n";
    const std::string change = right + "New-1\\nNew-1\\n";
    const Case cases[] = {
        {"a wrong password", "admin", "", "login D --password-stdin", wrong, 5, "wrong_password"},
        // The refused password's close fails too: still not a login.
        {"a wrong password whose close fails", "admin",
         "--command F1:F0 --every --action check-condition", "login D --password-stdin", wrong, 5,
         "wrong_password"},
        {"the open command refused", "admin", "--command F1:11 --action check-condition",
         "login D --password-stdin", right, 1, "failed"},
        {"the key pulled at the open command", "admin", "--command F1:11 --action unplug",
         "login D --password-stdin", right, 3, "no_key"},
        {"the record unreadable", "admin", "--command F0:10 --every --action system-error",
         "login D --password-stdin", right, 1, "failed"},
        {"a wrong password through the hub", "standard", "", "login D --password-stdin", wrong, 5,
         "wrong_password"},
        {"the hub's record read refused", "standard",
         "--hub-request C0 --every --action system-error", "login D --password-stdin", right, 1,
         "failed"},
        {"the hub's open refused", "standard", "--hub-request C1 --action system-error",
         "login D --password-stdin", right, 1, "failed"},
        {"a wrong old password", "admin", "", "passwd D --password-stdin",
         wrong + "New-1\\nNew-1\\n", 5, "wrong_password"},
        {"the new record's write refused", "admin",
         "--command F1:10 --every --action "
         "check-condition",
         "passwd D --password-stdin", change, 1, "failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Init(std::string("--user ") + c.user);
        if (*c.fault != '\0') {
            Fault(c.fault);
        }
        const auto [status, out] = QuorvanJson(c.command, c.input);
        EXPECT_EQ(status, c.status) << out.dump();
        EXPECT_EQ(out.is_object() ? out.value("result", "") : "", c.code) << out.dump();
        EXPECT_FALSE(LoggedIn());
    }
}

// A logout whose closing command fails says so, and the area is still open.
TEST_F(HonestResults, ALogoutThatDidNotCloseTheAreaFails) {
    Ok("login D --password-stdin", std::string(kPassword) + "\\n");
    ASSERT_TRUE(LoggedIn());
    for (const char* close : {"F1:F0", "F1:F4", "F0:2B"}) {
        Fault(std::string("--command ") + close + " --every --action check-condition");
    }
    const ToolResult run = Quorvan("logout D");
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("Logout failed!"), std::string::npos) << run.output;
    EXPECT_TRUE(LoggedIn());
    Ok("sim fault clear");
    Ok("logout D");
    EXPECT_FALSE(LoggedIn());
}

// Whichever INQUIRY of a logout fails (the list's, the lock's, the key's open for the switch or
// the read-back), "Logged out." and exit 0 come only with the area closed; a logout that did not
// close it fails with its cause.
TEST_F(HonestResults, ALogoutIsDoneOnlyWhenTheKeyReportsTheAreaClosed) {
    int failures = 0;
    for (int nth = 1; nth <= 8; ++nth) {
        SCOPED_TRACE("INQUIRY " + std::to_string(nth));
        Init("");
        Ok("login D --password-stdin", std::string(kPassword) + "\\n");
        Fault("--command 12 --key sim:0 --nth " + std::to_string(nth) +
              " --action check-condition");
        const auto [status, out] = QuorvanJson("logout D");
        const bool open = LoggedIn();
        if (status == 0) {
            EXPECT_FALSE(open) << "logged out, but the area is open: " << out.dump();
            continue;
        }
        // A failure names itself; before the switch (the key not found) it need not be a logout's.
        EXPECT_FALSE(out.value("message", "").empty()) << out.dump();
        failures += out.value("message", "").find("Logout failed!") != std::string::npos ? 1 : 0;
    }
    // The rule hit the logout's own commands at least once.
    EXPECT_GT(failures, 0);
}

// A write that fails in its second chunk names the chunk written before it.
TEST_F(HonestResults, AFailedHiddenWriteSaysWhatWasWritten) {
    Ok("sim add-key --model 3257EN --size-mb 256 --mode 0 --public 224 --hidden 32");
    // 128 sectors a command: the 129th D4 is the second chunk's first.
    Fault("--command D4 --nth 129 --action check-condition");
    const ToolResult run = Quorvan("hidden write E --yes -i " + Pattern("p.bin", 16));
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("Hidden sectors 0 to 16383 (16384 sectors"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("sectors 16384 to 32767 may hold old or new data"), std::string::npos)
        << run.output;
}

// A repartition is done only when its volumes read back and the controller took the layout;
// a failure says which mode the key is left in.
TEST_F(HonestResults, ARepartitionIsDoneOnlyWhenItsVolumesReadBack) {
    const std::string partition = "partition D --mode 0 --yes";
    // Every WRITE(10) of the formatter fails: the first pass's volume does not read back, so the
    // run stops there and says so.
    Fault("--command 2A --every --action check-condition");
    auto [status, out] = QuorvanJson(partition);
    EXPECT_EQ(status, 1) << out.dump();
    EXPECT_EQ(out.value("result", ""), "failed");
    EXPECT_NE(out.value("message", "").find("The first pass failed, so the second was not run: "
                                            "the key is now in mode 5"),
              std::string::npos)
        << out.dump();
    EXPECT_NE(out.value("message", "").find("To finish: quorvan partition --key sim:0 --mode 0"),
              std::string::npos)
        << out.dump();
    // The failure names its stage, in the message and for scripts.
    EXPECT_EQ(out.value("failed_stage", ""), "first-pass/format-area") << out.dump();
    EXPECT_NE(out.value("message", "").find("Failed stage: first pass (the whole key as CD-ROM "
                                            "area): formatting the CD-ROM area."),
              std::string::npos)
        << out.dump();
    // Run again without the fault, it finishes.
    Ok("sim fault clear");
    Ok(partition);
    Ok("sim replug");
    EXPECT_EQ(Json("status D")["mode"], 0);

    // The second pass's closing command refused: the controller did not confirm the layout, and
    // a re-plug would drop it. Each pass sends it twice: its first answer is the unit attention
    // of the layout just applied.
    Fault("--command F1:F0 --nth 4 --action check-condition");
    std::tie(status, out) = QuorvanJson(partition);
    EXPECT_EQ(status, 1) << out.dump();
    EXPECT_NE(out.value("message", "").find("the controller did not confirm the layout"),
              std::string::npos)
        << out.dump();
    EXPECT_EQ(out.value("failed_stage", ""), "second-pass/closing-commands") << out.dump();
    Ok("sim fault clear");

    // The second pass refused at its first CID write (the first pass wrote the CID twice): the
    // key is left in the first pass's mode 5, and the message says so.
    Fault("--command F1:41 --nth 3 --action check-condition");
    std::tie(status, out) =
        QuorvanJson("partition D --mode 1 --security 64 --password-stdin --yes", "Pw-1\\nPw-1\\n");
    EXPECT_EQ(status, 1) << out.dump();
    EXPECT_NE(out.value("message", "")
                  .find("The first pass went through and the second failed: "
                        "the key is now in mode 5, not in mode 1"),
              std::string::npos)
        << out.dump();
    EXPECT_EQ(out.value("failed_stage", ""), "second-pass/temporary-layout") << out.dump();
}

// A repartition whose first pass failed does not run its second: it reports the first failure,
// the mode the key reads in and the command that finishes.
TEST_F(HonestResults, ARepartitionStopsAfterAFailedFirstPass) {
    struct Case {
        const char* name;
        const char* fault;
        const char* said;  // how the key is left
    };
    const Case cases[] = {
        // Refused at its first command that writes: nothing changed.
        {"the first CID write refused", "--command F1:41 --nth 1 --action check-condition",
         "the key still has its old layout, in mode 1"},
        // The first pass's layout applied, its confirming close refused.
        {"the first pass's close refused", "--command F1:F0 --nth 2 --action check-condition",
         "the key is now in mode 5, not in mode 0 as asked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Init("");
        Fault(c.fault);
        const auto [status, out] = QuorvanJson("partition D --mode 0 --yes");
        EXPECT_EQ(status, 1) << out.dump();
        EXPECT_NE(out.value("first_pass_result", 1), 1) << out.dump();
        const std::string message = out.value("message", "");
        EXPECT_NE(message.find("The first pass failed, so the second was not run"),
                  std::string::npos)
            << message;
        EXPECT_NE(message.find(c.said), std::string::npos) << message;
        EXPECT_NE(message.find("To finish: quorvan partition"), std::string::npos) << message;
        // The second pass never ran: the key is not in the asked mode.
        Ok("sim fault clear");
        EXPECT_NE(Json("status D")["mode"], 0) << Json("status D").dump();
    }
}

// A key that another process holds is busy (exit 7), not a failed write: the other process is
// held inside a write of its own by a stalled command.
TEST_F(HonestResults, AKeyAnotherProcessHoldsIsBusy) {
    Ok("sim add-key --model 3257EN --size-mb 256 --mode 0 --public 224 --hidden 32");
    const std::string data = Pattern("p.bin", 1);
    Fault("--command D4 --action stall --ms 4000");
    const std::jthread holder([&] { Quorvan("hidden write E --yes -i " + data); });
    bool stalled = false;
    for (int i = 0; i < 4000 && !stalled; ++i) {
        const auto faults = Json("sim fault list")["faults"];
        stalled = faults.is_array() && !faults.empty() && faults[0]["fired"].get<bool>();
    }
    ASSERT_TRUE(stalled);
    for (const std::string& command :
         {"hidden write E --yes -i " + data, std::string("partition E --mode 0 --yes")}) {
        const auto [status, out] = QuorvanJson(command);
        EXPECT_EQ(out.is_object() ? out.value("result", "") : "", "busy") << command << "\n"
                                                                          << out.dump();
        EXPECT_EQ(status, 7) << command;
    }
}

// An ordinary stick refuses the key's vendor requests, through the hub too: asking it for a
// hint fails instead of reporting an empty one.
TEST_F(HonestResults, AnOrdinaryStickHasNoHint) {
    Init("--user standard");
    Ok("sim add-key --model 3257EN --size-mb 64 --inquiry generic");
    const ToolResult run = Quorvan("hint E");
    EXPECT_NE(run.status, 0) << run.output;
}

}  // namespace
}  // namespace quorvan::app
