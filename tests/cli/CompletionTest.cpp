// SPDX-License-Identifier: GPL-3.0-or-later
// Completion from the parser: every option that a command's --help shows is offered after "-",
// every command after its parent, and values where they belong (drive letters, key ids, files,
// directories, the allowed values of an option); the bash and zsh scripts pass them on.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ImageSectors.h"

namespace quorvan::cli {
namespace {

using partition::testing::RunTool;
using partition::testing::ScratchDir;

// Splits at newlines with getline, dropping each '\n'. A trailing newline adds no empty last line,
// and an empty text gives no lines, so a completion that offers nothing yields an empty set.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Each test gets its own scratch directory with a freshly initialised simulated machine holding
// one key. The cases in ValuesWhereTheyBelong expect drives D and E and the key id sim:0 to exist
// after this setup.
class Completion : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(Quorvan("sim init").status, 0);
        const auto added =
            Quorvan("sim add-key --model 3257EN --size-mb 512 --mode 2 --cdrom 100 --public 400");
        // The tool's output goes into the failure message, so a refused add-key shows its reason.
        ASSERT_EQ(added.status, 0) << added.output;
    }
    std::string Machine() const { return (m_dir.Path() / "machine").string(); }
    // Single quotes keep a build path with spaces as one shell word.
    std::string Tool() const { return std::string("'") + QUORVAN_CLI + "'"; }
    partition::testing::ToolResult Quorvan(const std::string& arguments) {
        // Standard input comes from /dev/null, so a command that would prompt reads end of file at
        // once instead of waiting.
        return RunTool(Tool() + " --sim '" + Machine() + "' " + arguments + " </dev/null");
    }
    // The candidates for the last word after the others.
    std::set<std::string> Complete(const std::string& words) {
        // The words go into the shell command unquoted, so the shell splits them and '' arrives as
        // an empty last word. Standard error is dropped, so only the printed candidates, one per
        // line, are compared.
        const auto run = RunTool(Tool() + " __complete -- " + words + " 2>/dev/null");
        EXPECT_EQ(run.status, 0) << words;
        const auto lines = Lines(run.output);
        // As a set, the order and duplicates of candidates don't matter. A failed run still gives
        // what it printed, and the EXPECT above marks the failure.
        return {lines.begin(), lines.end()};
    }

    ScratchDir m_dir;
};

// The commands a help lists under "Commands:", and the option names of its option lines.
struct Help {
    std::vector<std::string> commands;
    std::vector<std::string> options;
};

// Only the first 30 columns of an indented line are read, so words in a description aren't taken
// as commands or options. Any unindented line ends a section, and only "Commands:" starts the
// command section. Example: "  -o, --output FILE   write to FILE" gives -o and --output.
Help ReadHelp(const std::string& text) {
    Help help;
    bool inCommands = false;
    // A name must follow the line start, a space or a comma, so the hyphen inside a word like
    // add-key is not read as an option; group 1 is the bare name.
    const std::regex option(R"((?:^|[ ,])(--?[A-Za-z][-A-Za-z0-9]*))");
    for (const std::string& line : Lines(text)) {
        if (!line.starts_with(' ')) {
            inCommands = line == "Commands:";
            continue;
        }
        const std::string left = line.substr(0, std::min<size_t>(line.size(), 30));
        if (inCommands) {
            std::istringstream in(left);
            std::string name;
            in >> name;
            help.commands.push_back(name);
        } else if (left.starts_with("  -")) {
            for (std::sregex_iterator it(left.begin(), left.end(), option), end; it != end; ++it) {
                help.options.push_back((*it)[1]);
            }
        }
    }
    return help;
}

TEST_F(Completion, EveryOptionAndCommandOfEachHelpIsCompleted) {
    // A depth-first walk of the command tree from the top level (empty path). Each help's commands
    // are pushed as "path name", so every help reachable through the command lists is read once.
    std::vector<std::string> pending = {""};
    size_t helpsRead = 0;
    while (!pending.empty()) {
        const std::string path = pending.back();
        pending.pop_back();
        SCOPED_TRACE("quorvan " + path);
        const auto help = RunTool(Tool() + " " + path + " --help");
        ASSERT_EQ(help.status, 0) << help.output;
        ++helpsRead;
        const Help read = ReadHelp(help.output);
        EXPECT_FALSE(read.options.empty()) << help.output;
        const std::set<std::string> options = Complete(path + " -");
        for (const std::string& name : read.options) {
            EXPECT_TRUE(options.contains(name)) << name;
        }
        // '' completes an empty last word, which must offer every command the help lists; each is
        // then queued so its own help and options are checked too.
        const std::set<std::string> commands = Complete(path + " ''");
        for (const std::string& name : read.commands) {
            EXPECT_TRUE(commands.contains(name)) << name;
            pending.push_back(path + " " + name);
        }
    }
    // quorvan, its 12 commands, sim's 8 and fault's 3, hidden's 2.
    EXPECT_EQ(helpsRead, 26u);
}

// Each case holds the typed words (the last one is completed), the values that must be offered and
// the values that must not. ":file" and ":dir" are what the completer prints for a file or
// directory value; ShellScriptsOfferWhatTheToolOffers shows the zsh script turning the iso case
// into _files.
TEST_F(Completion, ValuesWhereTheyBelong) {
    const std::string sim = "--sim '" + Machine() + "' ";
    const struct {
        std::string words;
        std::vector<std::string> offered;
        std::vector<std::string> notOffered;
    } cases[] = {
        {sim + "status ''", {"D", "E"}, {":file", "status"}},
        {"status D " + sim + "--key ''", {"sim:0"}, {"D"}},
        {sim + "--key ''", {"sim:0"}, {}},
        {"hidden read D -o ''", {":file"}, {"D"}},
        {"hidden write D --backup ''", {":file"}, {}},
        {"iso D ''", {":file"}, {"D"}},
        {"provision ''", {":file"}, {}},
        {"--sim ''", {":dir"}, {}},
        {"sim export D -o ''", {":file"}, {}},
        {"partition D --mode ''", {"0", "5"}, {"D"}},
        {"sim set --user ''", {"admin", "standard"}, {}},
        {"sim add-key --inquiry ''", {"SMI", "memorybar"}, {}},
        {"sim ''", {"set", "fault", "add-key"}, {"__complete"}},
        {"st", {"status"}, {"list", "sim"}},
        {"''", {"list", "provision"}, {"__complete"}},
        {"partition D --hint ''", {}, {"D", ":file"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        const std::set<std::string> offered = Complete(c.words);
        for (const std::string& value : c.offered) {
            EXPECT_TRUE(offered.contains(value)) << value;
        }
        for (const std::string& value : c.notOffered) {
            EXPECT_FALSE(offered.contains(value)) << value;
        }
    }
}

// The scripts as the shells run them: bash fills COMPREPLY, zsh calls compadd and _files.
TEST_F(Completion, ShellScriptsOfferWhatTheToolOffers) {
    ASSERT_EQ(RunTool("touch '" + (m_dir.Path() / "image.iso").string() + "'").status, 0);
    const std::string bash =
        "bash -c 'source \"" QUORVAN_COMPLETION_DIR "/quorvan.bash\"; COMP_WORDS=(\"$0\" " +
        std::string(
            "--sim \"$1\" status \"\"); COMP_CWORD=4; _quorvan; echo \"${COMPREPLY[*]}\"; ") +
        "COMP_WORDS=(\"$0\" iso D \"$2\"); COMP_CWORD=3; _quorvan; echo \"${COMPREPLY[*]}\"' " +
        Tool() + " '" + Machine() + "' '" + (m_dir.Path() / "ima").string() + "'";
    const auto fromBash = RunTool(bash);
    EXPECT_EQ(fromBash.output, "D E\n" + (m_dir.Path() / "image.iso").string() + "\n");

    // zsh's completion functions stand in as printers; the script completes once as it is read,
    // as zsh runs an autoloaded completion file.
    const std::string zsh =
        "zsh -fc 'compadd() { shift; print -r -- \"compadd $*\" }; _files() { print _files }; "
        "_directories() { print _directories }; _call_program() { shift; eval \"$*\" }; "
        "words=($0 --sim $1 status \"\"); CURRENT=5; PREFIX=; "
        "source \"" QUORVAN_COMPLETION_DIR
        "/_quorvan\"; "
        "words=($0 iso D \"\"); CURRENT=4; _quorvan' " +
        Tool() + " '" + Machine() + "'";
    const auto fromZsh = RunTool(zsh);
    EXPECT_EQ(fromZsh.output, "compadd D E\n_files\n");
}

}  // namespace
}  // namespace quorvan::cli
