// SPDX-License-Identifier: GPL-3.0-or-later
// `quorvan login/logout/hint/passwd` end to end: the real binary against a simulated machine's
// directory, with passwords on standard input or typed on a pseudo-terminal. Besides the outcomes
// and the page's texts, these tests look at everything the commands print: no password or hint may
// show up there, and a password typed on the terminal is not echoed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "device/DiskInfo.h"
#include "library/Operations.h"
#include "platform/System.h"
#include "platform/sim/SimMachine.h"
#include "security/Cp936.h"
#include "security/PasswordDigest.h"
#include "security/PasswordRecord.h"

namespace quorvan::security {
namespace {

namespace fs = std::filesystem;

struct Outcome {
    int exitCode = -1;
    std::string out;
    std::string err;
};

std::vector<char*> Argv(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    return argv;
}

// Runs the binary with `input` on standard input, in a session of its own (so without a
// controlling terminal), and collects both outputs.
Outcome RunCli(std::vector<std::string> args, const std::string& input) {
    args.insert(args.begin(), QUORVAN_CLI);
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
            ::close(fd);
        }
        auto argv = Argv(args);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // A command that refuses early does not read its input: no SIGPIPE for the test then.
    ::signal(SIGPIPE, SIG_IGN);
    [[maybe_unused]] const ssize_t written = ::write(in[1], input.data(), input.size());
    ::close(in[1]);
    Outcome outcome;
    std::array<pollfd, 2> fds{pollfd{out[0], POLLIN, 0}, pollfd{err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0 && ::poll(fds.data(), fds.size(), 30000) > 0) {
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? outcome.out : outcome.err).append(buffer, static_cast<size_t>(n));
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

// Runs the binary on a pseudo-terminal: answers each prompt in turn with a line, as a user types
// it, and returns everything the terminal showed.
Outcome RunOnTerminal(std::vector<std::string> args,
                      const std::vector<std::pair<std::string, std::string>>& dialogue) {
    args.insert(args.begin(), QUORVAN_CLI);
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        auto argv = Argv(args);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    Outcome outcome;
    size_t step = 0;
    size_t searchFrom = 0;
    pollfd fd{master, POLLIN, 0};
    while (::poll(&fd, 1, 30000) > 0) {
        char buffer[4096];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) {
            break;  // EIO once the child has gone
        }
        outcome.out.append(buffer, static_cast<size_t>(n));
        while (step < dialogue.size()) {
            const size_t at = outcome.out.find(dialogue[step].first, searchFrom);
            if (at == std::string::npos) {
                break;
            }
            searchFrom = at + dialogue[step].first.size();
            const std::string line = dialogue[step].second + "\r";
            EXPECT_EQ(::write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
            ++step;
        }
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

PasswordDigest DigestOf(std::string_view utf8) {
    std::array<uint8_t, 64> bytes{};
    const Cp936Result converted = Utf8ToCp936(utf8, bytes);
    EXPECT_EQ(converted.error, Cp936Error::None);
    return MakePasswordDigest(std::span(bytes).first(converted.length));
}

class SecurityCliTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_dir = fs::temp_directory_path() / ("quorvan-security-" + std::string(info->name()) + "-" +
                                             std::to_string(::getpid()));
        fs::remove_all(m_dir);
        std::string error;
        auto machine = sim::SimMachine::Create(m_dir, &error);
        ASSERT_TRUE(machine) << error;
        sim::KeyOptions options;
        options.model = "3257EN";
        options.sizeMb = 128;
        options.layout = sim::LayoutRequest{3, 0, 64, 32, std::nullopt};
        m_key = machine->AddKey(options, &error);
        ASSERT_GE(m_key, 0) << error;
        m_letter = machine->LettersOf(m_key).front();
        // The first password, as the partition page sets it.
        device::ResetLibraryState();
        platform::Install(machine);
        // The hint is a word none of the tool's own texts holds, so that finding it means it
        // was shown.
        ASSERT_EQ(SetSecurityPassword(DigestOf("密码one"), "\xB0\xB5\xBA\xC5", m_letter),
                  1);  // 暗号
        platform::Install(sim::SimMachine::CreateInMemory());
    }

    void TearDown() override { fs::remove_all(m_dir); }

    // The machine as the last command left it, installed for library calls.
    std::shared_ptr<sim::SimMachine> Reload() {
        std::string error;
        auto machine = sim::SimMachine::Load(m_dir, &error);
        EXPECT_TRUE(machine) << error;
        device::ResetLibraryState();
        platform::Install(machine);
        return machine;
    }

    std::vector<std::string> Args(std::initializer_list<std::string> rest) const {
        std::vector<std::string> args{"--sim", m_dir.string()};
        args.insert(args.end(), rest);
        return args;
    }
    std::string Letter() const { return std::string(1, m_letter); }

    fs::path m_dir;
    int m_key = -1;
    char m_letter = 0;
};

void ExpectNotShown(const Outcome& o, const std::string& secret) {
    EXPECT_EQ(o.out.find(secret), std::string::npos) << o.out;
    EXPECT_EQ(o.err.find(secret), std::string::npos) << o.err;
}

// A user without administrator rights: the key is listed, login and logout go through the hub,
// and what needs the rights says so with its own exit status.
TEST_F(SecurityCliTest, StandardUserListsLogsInAndOutAndIsRefusedTheRest) {
    ASSERT_EQ(RunCli(Args({"sim", "set", "--user", "standard"}), "").exitCode, 0);
    Outcome o = RunCli(Args({"list"}), "");
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_NE(o.out.find(Letter()), std::string::npos) << o.out;

    o = RunCli(Args({"login", Letter(), "--password-stdin"}), "wrongpass\n");
    EXPECT_EQ(o.exitCode, 5);
    EXPECT_FALSE(Reload()->LoggedIn(m_key));
    o = RunCli(Args({"login", Letter(), "--password-stdin"}), "密码one\n");
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_TRUE(Reload()->LoggedIn(m_key));
    o = RunCli(Args({"logout", Letter()}), "");
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_FALSE(Reload()->LoggedIn(m_key));

    for (const auto& command : {std::vector<std::string>{"status", Letter()},
                                std::vector<std::string>{"partition", Letter(), "--mode", "0"}}) {
        std::vector<std::string> args = Args({});
        args.insert(args.end(), command.begin(), command.end());
        o = RunCli(args, "");
        EXPECT_EQ(o.exitCode, 6) << command[0] << ": " << o.err;
        EXPECT_NE(o.err.find("管理员权限"), std::string::npos) << o.err;
    }
}

TEST_F(SecurityCliTest, LoginAndLogoutFromStandardInput) {
    Outcome o = RunCli(Args({"login", Letter(), "--password-stdin"}), "wrongpass\n");
    EXPECT_EQ(o.exitCode, 5);  // a wrong password
    EXPECT_NE(o.err.find("登录失败!"), std::string::npos) << o.err;
    ExpectNotShown(o, "wrongpass");
    EXPECT_FALSE(Reload()->LoggedIn(m_key));

    o = RunCli(Args({"login", Letter(), "--password-stdin"}), "密码one\n");
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(o.out, "登录成功!\n");
    ExpectNotShown(o, "密码one");
    EXPECT_TRUE(Reload()->LoggedIn(m_key));

    o = RunCli(Args({"logout", Letter()}), "");
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(o.out, "注销成功!\n");
    EXPECT_FALSE(Reload()->LoggedIn(m_key));
}

// `sim add-key` keeps the sizes it is given, and a key added with a password opens with it.
TEST_F(SecurityCliTest, SimAddKeyKeepsTheSizesAndThePassword) {
    const fs::path dir = m_dir.string() + "-added";
    fs::remove_all(dir);
    const auto args = [&dir](std::initializer_list<std::string> rest) {
        std::vector<std::string> a{"--sim", dir.string()};
        a.insert(a.end(), rest);
        return a;
    };
    ASSERT_EQ(RunCli(args({"sim", "init"}), "").exitCode, 0);
    Outcome o =
        RunCli(args({"sim", "add-key", "--model", "3257EN", "--size-mb", "2048", "--mode", "4",
                     "--cdrom", "100", "--public", "900", "--security", "900", "--hidden", "48"}),
               "");
    ASSERT_EQ(o.exitCode, 0) << o.err;
    o = RunCli(args({"status", "D", "--json"}), "");
    ASSERT_EQ(o.exitCode, 0) << o.err;
    EXPECT_NE(o.out.find("\"mode\": 4"), std::string::npos) << o.out;
    for (const auto& [name, mb] : {std::pair{"cdrom", 100}, std::pair{"public", 900},
                                   std::pair{"security", 900}, std::pair{"hidden", 48}}) {
        EXPECT_NE(o.out.find("\"" + std::string(name) + "_sectors\": " + std::to_string(mb * 2048)),
                  std::string::npos)
            << name << "\n"
            << o.out;
    }

    o = RunCli(args({"sim", "add-key", "--model", "3255EN", "--size-mb", "256", "--mode", "3",
                     "--public", "128", "--security", "64", "--password-stdin", "--hint", "h"}),
               "钥匙two\n");
    ASSERT_EQ(o.exitCode, 0) << o.err;
    ExpectNotShown(o, "钥匙two");
    o = RunCli(args({"login", "G", "--password-stdin"}), "钥匙TWO\n");
    EXPECT_EQ(o.exitCode, 5) << o.err;  // a wrong password
    o = RunCli(args({"login", "G", "--password-stdin"}), "钥匙two\n");
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(o.out, "登录成功!\n");
    fs::remove_all(dir);
}

// A long-lived program holding the machine (as the desktop application does) sees a password
// change made by another process at its next login, and its own next change keeps it.
TEST_F(SecurityCliTest, PasswdOfAnotherProcessIsSeenByALongLivedMachine) {
    auto window = Reload();
    ASSERT_EQ(SecurityAreaLogin(DigestOf("密码one"), m_letter), 1);
    ASSERT_EQ(SecurityAreaLogin(LogoutValue(), m_letter), 0);
    const Outcome o = RunCli(Args({"passwd", Letter(), "--password-stdin"}), "密码one\n密码two\n");
    ASSERT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(SecurityAreaLogin(DigestOf("密码one"), m_letter), 0);
    EXPECT_EQ(SecurityAreaLogin(DigestOf("密码two"), m_letter), 1);
    // The window's own hint change starts from the record the other process wrote.
    ASSERT_EQ(ChangeSecurityPassword(DigestOf("密码two"), DigestOf("密码two"), "w", m_letter), 1);
    Reload();  // a fresh start of the window reads the same record
    EXPECT_EQ(SecurityAreaLogin(DigestOf("密码two"), m_letter), 1);
}

TEST_F(SecurityCliTest, PasswdChecksTheOldPasswordAndSetsTheHint) {
    Outcome o = RunCli(Args({"passwd", Letter(), "--password-stdin", "--hint", "新提示"}),
                       "not the old one\nnewpass\n");
    EXPECT_EQ(o.exitCode, 5);  // a wrong password
    EXPECT_NE(o.err.find("修改密码和密码提示失败!"), std::string::npos) << o.err;
    ExpectNotShown(o, "newpass");

    o = RunCli(Args({"passwd", Letter(), "--password-stdin", "--hint", "新提示"}),
               "密码one\nnewpass\n");
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(o.out, "修改密码和密码提示成功!\n");
    ExpectNotShown(o, "新提示");

    auto machine = Reload();
    std::array<char, 17> hint{};
    ASSERT_EQ(GetPasswordHint(hint, m_letter), 1);
    EXPECT_EQ(std::string(hint.data()), "\xD0\xC2\xCC\xE1\xCA\xBE");  // 新提示 in code page 936
    EXPECT_EQ(SecurityAreaLogin(DigestOf("密码one"), m_letter), 0);
    EXPECT_EQ(SecurityAreaLogin(DigestOf("newpass"), m_letter), 1);
}

TEST_F(SecurityCliTest, UnusableInputIsRefusedBeforeTheKeyIsTouched) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string message;
        int exitCode;  // text that cannot be a password or hint is a usage error
    };
    const std::string tooLong(65, 'a');
    const Case cases[] = {
        {Args({"passwd", Letter(), "--password-stdin", "--hint", "\xF0\x9F\x98\x80"}),
         "密码one\nx\n", "代码页 936", 2},
        {Args({"passwd", Letter(), "--password-stdin", "--hint", "0123456789abcdefg"}),
         "密码one\nx\n", "超过 16 字节", 2},
        {Args({"passwd", Letter(), "--password-stdin"}), "密码one\n" + tooLong + "\n",
         "超过 64 字节", 2},
        {Args({"login", Letter(), "--password-stdin"}), "", "标准输入在密码行之前就结束了", 1},
        {Args({"login", Letter(), "--password-stdin"}), "pass\xF0\x9F\x98\x80word\n", "代码页 936",
         2},
    };
    const auto before = Reload()->ReadBlock(m_key, sim::Block::Wpro);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const Outcome o = RunCli(c.args, c.input);
        EXPECT_EQ(o.exitCode, c.exitCode);
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        ExpectNotShown(o, "密码one");
    }
    auto machine = Reload();
    EXPECT_EQ(machine->ReadBlock(m_key, sim::Block::Wpro), before);
    EXPECT_FALSE(machine->LoggedIn(m_key));
}

TEST_F(SecurityCliTest, WithoutTerminalThePasswordIsNotAskedAndTheHintNotShown) {
    Outcome o = RunCli(Args({"login", Letter()}), "密码one\n");
    EXPECT_EQ(o.exitCode, 2);
    EXPECT_NE(o.err.find("--password-stdin"), std::string::npos) << o.err;
    EXPECT_FALSE(Reload()->LoggedIn(m_key));

    o = RunCli(Args({"hint", Letter()}), "");
    EXPECT_EQ(o.exitCode, 2);
    EXPECT_NE(o.err.find("终端"), std::string::npos) << o.err;
    ExpectNotShown(o, "暗号");
}

TEST_F(SecurityCliTest, TerminalPasswordIsNotEchoedAndTheHintShowsThere) {
    Outcome o = RunOnTerminal(Args({"login", Letter()}), {{"密码:", "密码one"}});
    EXPECT_EQ(o.exitCode, 0) << o.out;
    EXPECT_NE(o.out.find("登录成功!"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("one"), std::string::npos) << o.out;
    EXPECT_TRUE(Reload()->LoggedIn(m_key));

    o = RunOnTerminal(Args({"hint", Letter()}), {});
    EXPECT_EQ(o.exitCode, 0) << o.out;
    EXPECT_NE(o.out.find("暗号"), std::string::npos) << o.out;
}

TEST_F(SecurityCliTest, TerminalPasswdAsksForConfirmation) {
    Outcome o = RunOnTerminal(Args({"passwd", Letter()}),
                              {{"旧密码:", "密码one"}, {"新密码:", "abc"}, {"确认新密码:", "abd"}});
    EXPECT_EQ(o.exitCode, 2);  // a usage error, found once both were typed
    EXPECT_NE(o.out.find("两次输入的新密码不一致!"), std::string::npos) << o.out;

    o = RunOnTerminal(Args({"passwd", Letter(), "--hint", "h2"}),
                      {{"旧密码:", "密码one"}, {"新密码:", "abc"}, {"确认新密码:", "abc"}});
    EXPECT_EQ(o.exitCode, 0) << o.out;
    EXPECT_NE(o.out.find("修改密码和密码提示成功!"), std::string::npos) << o.out;
    Reload();
    EXPECT_EQ(SecurityAreaLogin(DigestOf("abc"), m_letter), 1);
}

}  // namespace
}  // namespace quorvan::security
