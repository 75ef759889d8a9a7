// SPDX-License-Identifier: GPL-3.0-or-later
// Every workflow of the command line, interrupted at every command it sends: the sweep records the
// command trace of a clean run on a simulated machine, then for each command of that trace runs
// the workflow again on a fresh copy of the machine with a fault at that command, and again with
// SIGINT and with SIGKILL delivered while that command is held back (the machine's stall action).
// After each run: a success left the key as asked; a failure said why; the key reads as before,
// as asked, or as the run (or the next `list`) names together with the command that finishes it;
// the other key's files are unchanged; the machine loads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvan::sweep {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

size_t LinesIn(const fs::path& path) {
    const std::string text = ReadFile(path);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A pause for a child process to get on, while the test waits for it to reach a command.
void BreatheMs(long ms) {
    const timespec pause{0, ms * 1000000L};
    nanosleep(&pause, nullptr);
}

struct ToolRun {
    bool exited = false;
    int status = 0;  // the exit status, or the signal that ended it
    std::string out, err;
};

// Runs quorvan with `arguments` after `--sim dir`, standard input from `input`, on a terminal of
// its own (the hint is shown on a terminal only). With `trace`, the machine appends each command
// there. With `signal`, the run is sent that signal once `atCommand` commands are in the trace.
ToolRun Quorvan(const fs::path& dir, const std::vector<std::string>& arguments,
                const std::string& input = {}, const fs::path& trace = {}, int signal = 0,
                size_t atCommand = 0) {
    const fs::path in = dir.parent_path() / (dir.filename().string() + ".in");
    const fs::path out = dir.parent_path() / (dir.filename().string() + ".out");
    const fs::path err = dir.parent_path() / (dir.filename().string() + ".err");
    WriteFile(in, input);
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ::grantpt(master);
    ::unlockpt(master);
    const std::string slave = ::ptsname(master);
    std::vector<std::string> words = {QUORVAN_CLI, "--sim", dir.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        const int tty = ::open(slave.c_str(), O_RDWR);
        ::ioctl(tty, TIOCSCTTY, 0);
        ::dup2(::open(in.c_str(), O_RDONLY), 0);
        ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
        ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
        if (!trace.empty()) {
            ::setenv("QUORVAN_SIM_TRACE", trace.c_str(), 1);
        } else {
            ::unsetenv("QUORVAN_SIM_TRACE");
        }
        std::vector<char*> argv;
        for (std::string& w : words) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // The terminal's output is drained as it comes, so that the child never waits on it.
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    const auto drain = [master] {
        char buffer[4096];
        while (::read(master, buffer, sizeof buffer) > 0) {
        }
    };
    int wait = 0;
    bool sent = signal == 0;
    for (;;) {
        drain();
        const pid_t done = ::waitpid(pid, &wait, WNOHANG);
        if (done == pid) {
            break;
        }
        if (!sent && LinesIn(trace) >= atCommand) {
            ::kill(pid, signal);
            sent = true;
        }
        BreatheMs(2);
    }
    ::close(master);
    ToolRun run;
    run.exited = WIFEXITED(wait);
    run.status = run.exited ? WEXITSTATUS(wait) : WTERMSIG(wait);
    run.out = ReadFile(out);
    run.err = ReadFile(err);
    return run;
}

// A command of a trace line: "key K lun L cdb HEX length N status ...", or a hub request:
// "key K hub P cdb SETUP ...".
struct Command {
    int key = -1;
    bool hub = false;
    std::string opSub;  // "F0:2A": the first two bytes of the command block; "C1": the request
};

std::vector<Command> ParseTrace(const fs::path& trace) {
    std::vector<Command> commands;
    std::istringstream lines(ReadFile(trace));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string key, lun, cdbWord, cdb;
        int k = -1, l = -1;
        words >> key >> k >> lun >> l >> cdbWord >> cdb;
        if (key != "key" || cdb.size() < 8) {
            continue;
        }
        if (lun == "hub") {
            commands.push_back({k, true, cdb.substr(6, 2)});  // the descriptor type
        } else {
            commands.push_back({k, false, cdb.substr(0, 2) + ":" + cdb.substr(2, 2)});
        }
    }
    return commands;
}

// The copy of a machine, sparse files kept sparse.
void CopyMachine(const fs::path& from, const fs::path& to) {
    fs::remove_all(to);
    const std::string command =
        "cp -a --sparse=always '" + from.string() + "' '" + to.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// What the other key holds: its files as the machine keeps them.
std::string KeyFiles(const fs::path& machine, int key) {
    std::string all;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(machine / "keys" / std::to_string(key))) {
        files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
        all += f.filename().string() + ":" + ReadFile(f) + "\n";
    }
    return all;
}

enum class Kind {
    Layout,    // partition, provision: the key's mode and areas
    Hidden,    // hidden write: the written range of hidden sectors
    Image,     // iso: the CD-ROM area's first bytes
    Login,     // login, logout: whether the security area is open
    Password,  // passwd: the password record in the key's blocks
    Nothing,   // hint: nothing changes
};

struct Workflow {
    const char* name;
    Kind kind;
    std::vector<std::string> arguments;
    std::string input;
    bool standardUser;
    std::vector<std::string> prepare;  // a command run before, traced out of the sweep
};

constexpr uint32_t kHiddenWriteSectors = 300;  // three 128-sector commands

// The machine every run starts from: key 0 (64 MB, mode 4 with an 8 MB CD-ROM area, 16 MB public
// and 16 MB security areas and an 8 MB hidden area, password "old1"), key 1 (16 MB, mode 0 with a
// 4 MB hidden area holding a pattern) beside it.
class Sweep : public ::testing::TestWithParam<Workflow> {
protected:
    static void SetUpTestSuite() {
        s_root = fs::temp_directory_path() / ("quorvan-sweep-" + std::to_string(::getpid()));
        fs::create_directories(s_root);
        const fs::path admin = s_root / "admin";
        ASSERT_EQ(Quorvan(admin, {"sim", "init"}).status, 0);
        ToolRun added =
            Quorvan(admin, {"sim",      "add-key", "--model",         "3257EN", "--size-mb", "64",
                            "--serial", "SWEEP0",  "--mode",          "4",      "--cdrom",   "8",
                            "--public", "16",      "--security",      "16",     "--hidden",  "8",
                            "--hint",   "h1",      "--password-stdin"},
                    "old1\n");
        ASSERT_EQ(added.status, 0) << added.err;
        added = Quorvan(admin, {"sim", "add-key", "--model", "3257EN", "--size-mb", "16",
                                "--serial", "SWEEP1", "--mode", "0", "--public", "12"});
        ASSERT_EQ(added.status, 0) << added.err;
        std::string pattern;
        for (int i = 0; i < 64 * 512; ++i) {
            pattern += static_cast<char>(i * 7 + 1);
        }
        WriteFile(s_root / "pattern", pattern);
        WriteFile(s_root / "payload", std::string(kHiddenWriteSectors * 512, '\x5A'));
        added = Quorvan(admin, {"hidden", "write", "F", "--start", "0", "-i",
                                (s_root / "pattern").string(), "--yes"});
        ASSERT_EQ(added.status, 0) << added.err;
        const fs::path tree = s_root / "tree";
        fs::create_directories(tree);
        WriteFile(tree / "readme.txt", "an image for the sweep\n");
        // Data in every chunk of the image's three 1 MiB blocks, so that a load cut off anywhere
        // leaves the CD-ROM area neither as before nor as asked.
        std::string data(5u << 19, '\0');  // 2.5 MiB
        for (size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<char>(i * 13 + 7);
        }
        WriteFile(tree / "data.bin", data);
        const std::string xorriso = "xorriso -as mkisofs -quiet -o '" +
                                    (s_root / "image.iso").string() + "' '" + tree.string() +
                                    "' >/dev/null 2>&1";
        ASSERT_EQ(std::system(xorriso.c_str()), 0);
        WriteFile(s_root / "recipe.toml",
                  "[layout]\nmode = 2\ncdrom = \"8M\"\npublic = \"rest\"\nhidden = \"4M\"\n");
        CopyMachine(admin, s_root / "standard");
        ASSERT_EQ(Quorvan(s_root / "standard", {"sim", "set", "--user", "standard"}).status, 0);
    }
    static void TearDownTestSuite() { fs::remove_all(s_root); }

    static std::string Substitute(std::string word) {
        for (const char* name : {"payload", "image.iso", "recipe.toml"}) {
            if (word == name) {
                return (s_root / name).string();
            }
        }
        if (word == "BACKUP") {
            return (s_root / "backup.bin").string();
        }
        return word;
    }
    static std::vector<std::string> Arguments(const std::vector<std::string>& words) {
        std::vector<std::string> out;
        std::transform(words.begin(), words.end(), std::back_inserter(out), Substitute);
        return out;
    }

    // What the workflow changes of key 0, as the test reads it afterwards.
    static std::string State(const fs::path& machine, Kind kind) {
        const ToolRun shown = Quorvan(machine, {"sim", "show", "--json"});
        const auto json = nlohmann::json::parse(shown.out, nullptr, false);
        EXPECT_EQ(shown.status, 0) << "the machine does not load: " << shown.err;
        if (json.is_discarded()) {
            return "unreadable";
        }
        const auto& key = json["keys"][0];
        switch (kind) {
            case Kind::Layout:
                return key["mode"].dump() + "/" + key["cdrom_sectors"].dump() + "/" +
                       key["public_sectors"].dump() + "/" + key["security_sectors"].dump() + "/" +
                       key["hidden_sectors"].dump();
            case Kind::Login:
                return key["logged_in"].dump();
            case Kind::Hidden: {
                const fs::path file = machine.parent_path() / (machine.filename().string() + ".h");
                Quorvan(machine, {"sim", "replug"});
                Quorvan(machine, {"hidden", "read", "D", "--start", "0", "--count",
                                  std::to_string(kHiddenWriteSectors), "-o", file.string()});
                return ReadFile(file);
            }
            case Kind::Image: {
                const fs::path file = machine.parent_path() / (machine.filename().string() + ".i");
                Quorvan(machine, {"sim", "export", "D", "-o", file.string()});
                return ReadFile(file).substr(0, fs::file_size(s_root / "image.iso"));
            }
            case Kind::Password:
            case Kind::Nothing:
                return ReadFile(machine / "keys" / "0" / "cid.bin") +
                       ReadFile(machine / "keys" / "0" / "wpro.bin") + key["logged_in"].dump();
        }
        return {};
    }

    static fs::path s_root;
};

fs::path Sweep::s_root;

enum class Point { Fault, Interrupt, Kill };

TEST_P(Sweep, EveryCommandFailedOrInterruptedLeavesAKnownKey) {
    const Workflow& w = GetParam();
    const fs::path base = s_root / (w.standardUser ? "standard" : "admin");
    const fs::path work = s_root / (std::string("work-") + w.name);
    const auto arguments = Arguments(w.arguments);

    // The clean run: its trace and the key as asked.
    CopyMachine(base, work);
    if (!w.prepare.empty()) {
        ASSERT_EQ(Quorvan(work, Arguments(w.prepare), w.input).status, 0);
    }
    const std::string before = State(work, w.kind);
    const std::string otherBefore = KeyFiles(work, 1);
    const fs::path trace = s_root / (std::string("trace-") + w.name);
    fs::remove(trace);
    const ToolRun clean = Quorvan(work, arguments, w.input, trace);
    ASSERT_EQ(clean.status, 0) << clean.err;
    ASSERT_TRUE(clean.exited);
    const std::string asked = State(work, w.kind);
    const std::vector<Command> commands = ParseTrace(trace);
    ASSERT_FALSE(commands.empty());

    size_t points = 0, repeated = 0, named = 0, partial = 0;
    for (size_t i = 0; i < commands.size(); ++i) {
        if (commands[i].key != 0) {
            continue;  // only key 0 is worked on; a command to key 1 would fail the check below
        }
        // Of a run of equal commands (a format's writes, an image's blocks) the first and the
        // last stand for the rest.
        const auto same = [&](size_t j) {
            return commands[j].key == 0 && commands[j].hub == commands[i].hub &&
                   commands[j].opSub == commands[i].opSub;
        };
        if (i > 0 && i + 1 < commands.size() && same(i - 1) && same(i + 1)) {
            continue;
        }
        // The rule counts the matching commands of key 0 from its start.
        const auto nth =
            1 + std::count_if(commands.begin(), commands.begin() + i, [&](const Command& c) {
                return c.key == 0 && c.hub == commands[i].hub && c.opSub == commands[i].opSub;
            });
        for (Point point : {Point::Fault, Point::Interrupt, Point::Kill}) {
            const char* pointName = point == Point::Fault       ? "fault"
                                    : point == Point::Interrupt ? "SIGINT"
                                                                : "SIGKILL";
            SCOPED_TRACE(std::string(w.name) + " command " + std::to_string(i) + " (" +
                         commands[i].opSub + ") " + pointName);
            CopyMachine(base, work);
            if (!w.prepare.empty()) {
                ASSERT_EQ(Quorvan(work, Arguments(w.prepare), w.input).status, 0);
            }
            std::vector<std::string> rule = {"sim", "fault", "add"};
            if (commands[i].hub) {
                rule.insert(rule.end(), {"--hub-request", commands[i].opSub});
            } else {
                rule.insert(rule.end(), {"--command", commands[i].opSub, "--key", "sim:0"});
            }
            rule.insert(rule.end(), {"--nth", std::to_string(nth), "--action"});
            if (point == Point::Fault) {
                rule.push_back("check-condition");
            } else {
                rule.insert(rule.end(), {"stall", "--ms", "100"});
            }
            const ToolRun added = Quorvan(work, rule);
            ASSERT_EQ(added.status, 0) << added.err;
            fs::remove(trace);
            const int signal = point == Point::Interrupt ? SIGINT
                               : point == Point::Kill    ? SIGKILL
                                                         : 0;
            const ToolRun run = Quorvan(work, arguments, w.input, trace, signal, i);
            ++points;

            // The machine loads (a rule that did not fire goes: the hidden sectors are read back
            // through the key), and the other key is as it was.
            if (w.kind == Kind::Hidden) {
                const ToolRun loads = Quorvan(work, {"sim", "fault", "clear"});
                EXPECT_EQ(loads.status, 0) << loads.err;
            }
            EXPECT_TRUE(KeyFiles(work, 1) == otherBefore) << "the other key changed";

            const std::string now = State(work, w.kind);
            if (run.exited && run.status == 0) {
                // A success: the library repeated the command, or it came after the last step
                // that counts. The key is as asked.
                EXPECT_EQ(now == asked, true) << "success, but the key is not as asked";
                ++repeated;
                continue;
            }
            if (run.exited) {
                // A failure names itself.
                EXPECT_NE(run.err.find("quorvan: "), std::string::npos) << "nothing said";
            }
            if (now == before || now == asked) {
                continue;
            }
            // Neither: the run or the next list names the state with the command that finishes.
            const ToolRun listed = Quorvan(work, {"list"});
            const std::string said = run.err + listed.err;
            if (said.find("quorvan partition") != std::string::npos ||
                said.find("quorvan hidden write") != std::string::npos ||
                (w.kind == Kind::Image && said.find("quorvan iso") != std::string::npos) ||
                (w.kind == Kind::Password && said.find("quorvan passwd") != std::string::npos)) {
                ++named;
                continue;
            }
            if (w.kind == Kind::Hidden && now.size() == before.size()) {
                // A hidden write stopped between its commands: every sector holds its old bytes
                // or the new ones, and the run says how far it came (or was killed).
                bool whole = true;
                for (size_t s = 0; s < now.size(); s += 512) {
                    const auto sector = now.compare(s, 512, before, s, 512) == 0 ||
                                        now.compare(s, 512, asked, s, 512) == 0;
                    whole = whole && sector;
                }
                EXPECT_TRUE(whole) << "a sector holds neither its old nor its new bytes";
                ++partial;
                continue;
            }
            ADD_FAILURE() << "the key is neither as before nor as asked, and nothing names it\n"
                          << "exit " << run.status << (run.exited ? "" : " (signal)") << "\n"
                          << run.err << listed.err;
        }
    }
    std::cout << "[ sweep    ] " << w.name << ": " << commands.size() << " commands, " << points
              << " points (" << repeated << " succeeded, " << named
              << " named with the command that finishes, " << partial
              << " stopped between commands)\n";
    fs::remove_all(work);
}

// name, what it changes, arguments, standard input, as a standard user, a command run first
const Workflow kWorkflows[] = {
    {"partition_mode0", Kind::Layout, {"partition", "D", "--mode", "0", "--yes"}, "", false, {}},
    {"partition_mode2",
     Kind::Layout,
     {"partition", "D", "--mode", "2", "--cdrom", "8", "--public", "40", "--yes"},
     "",
     false,
     {}},
    {"partition_mode3_password",
     Kind::Layout,
     {"partition", "D", "--mode", "3", "--public", "24", "--security", "24", "--yes",
      "--password-stdin"},
     "new1\n",
     false,
     {}},
    {"partition_mode5", Kind::Layout, {"partition", "D", "--mode", "5", "--yes"}, "", false, {}},
    {"iso", Kind::Image, {"iso", "D", "image.iso", "--yes"}, "", false, {}},
    {"hidden_write",
     Kind::Hidden,
     {"hidden", "write", "D", "--start", "0", "-i", "payload", "--yes"},
     "",
     false,
     {}},
    {"hidden_write_backup",
     Kind::Hidden,
     {"hidden", "write", "D", "--start", "0", "-i", "payload", "--backup", "BACKUP", "--yes"},
     "",
     false,
     {}},
    {"login", Kind::Login, {"login", "D", "--password-stdin"}, "old1\n", false, {}},
    {"logout", Kind::Login, {"logout", "D"}, "old1\n", false, {"login", "D", "--password-stdin"}},
    {"passwd", Kind::Password, {"passwd", "D", "--password-stdin"}, "old1\nnew1\n", false, {}},
    {"hint", Kind::Nothing, {"hint", "D"}, "", false, {}},
    {"provision",
     Kind::Layout,
     {"provision", "recipe.toml", "--keys", "sim:0", "--yes"},
     "",
     false,
     {}},
    {"login_standard_user", Kind::Login, {"login", "D", "--password-stdin"}, "old1\n", true, {}},
    {"logout_standard_user",
     Kind::Login,
     {"logout", "D"},
     "old1\n",
     true,
     {"login", "D", "--password-stdin"}},
    {"hint_standard_user", Kind::Nothing, {"hint", "D"}, "", true, {}},
};

INSTANTIATE_TEST_SUITE_P(Workflows, Sweep, ::testing::ValuesIn(kWorkflows),
                         [](const ::testing::TestParamInfo<Workflow>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace quorvan::sweep
