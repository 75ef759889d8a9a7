// SPDX-License-Identifier: GPL-3.0-or-later
// The command line's parser in the locale's language: the help's layout (headers, option groups,
// columns aligned by display width), CLI11's parse errors told as our own usage messages, and the
// walk along a command line that both the unknown-command check and completion use.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace quorvan::cli {

// The help of every command, its labels through the catalogue. Column widths count terminal
// columns, so that a Chinese description lines up under an English one.
class HelpFormatter : public CLI::Formatter {
public:
    HelpFormatter();
    std::string make_help(const CLI::App* app, std::string name,
                          CLI::AppFormatMode mode) const override;
    std::string make_group(std::string group, bool isPositional,
                           std::vector<const CLI::Option*> options) const override;
    std::string make_positionals(const CLI::App* app) const override;
    std::string make_subcommands(const CLI::App* app, CLI::AppFormatMode mode) const override;
    std::string make_subcommand(const CLI::App* sub) const override;
    std::string make_description(const CLI::App* app) const override;
    std::string make_usage(const CLI::App* app, std::string name) const override;
    std::string make_option(const CLI::Option* option, bool isPositional) const override;
    std::string make_option_opts(const CLI::Option* option) const override;

private:
    // "  left" padded to the description column, then the description (on the next line when
    // the left part is too wide).
    std::string Row(const std::string& left, const std::string& description) const;
};

// Whether a command is hidden from help and completion (its group is empty: `__complete`).
bool IsHidden(const CLI::App& command);

// Where a command line leads: the deepest command it names, the positional words given to that
// command, and the option whose value the last word is (if any). An option's value is skipped,
// `--name=value` is one word, and "--" ends the options.
struct CommandWalk {
    const CLI::App* command = nullptr;
    std::vector<std::string> path;         // command names from the root ("sim", "fault", "add")
    std::vector<std::string> positionals;  // words given to `command` that are not options
    // The first word that named no command where the command needs one: "stats" in
    // `quorvan stats E`. Empty when there is none.
    std::optional<std::string> unknownCommand;
    // The option still waiting for its value after the last word, if any.
    const CLI::Option* pendingOption = nullptr;
    // The value of --sim on the line, for completions that list the keys.
    std::string simDir;
};
CommandWalk WalkCommandLine(const CLI::App& root, const std::vector<std::string>& words);

// An option named by `word` ("--key", "-o") of the command or of a command above it (global
// options stand after the command too); nullptr when there is none.
const CLI::Option* FindOption(const CLI::App& command, const std::string& word);

// "unknown command 'stats'; did you mean 'status'?" for a command line whose command does not
// exist; nothing when every command it names does.
std::optional<std::string> UnknownCommandMessage(const CommandWalk& walk);

// CLI11's parse error as one line in the locale's language. `walk` says which command was being
// read (for "a command is required").
std::string DescribeParseError(const CLI::ParseError& error, const CommandWalk& walk);

}  // namespace quorvan::cli
