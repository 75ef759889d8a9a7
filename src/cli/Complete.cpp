// SPDX-License-Identifier: GPL-3.0-or-later
// quorvan __complete: the shell completions' one source. The bash and zsh scripts pass the words
// typed so far and print what this offers, so that every command and option the parser knows is
// completed without a list kept by hand. Candidates are printed one per line; ":file" and ":dir"
// ask the shell to complete a file or a directory name itself.
#include <algorithm>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "app/Keys.h"
#include "cli/Cli.h"
#include "cli/Parser.h"

namespace quorvan::cli {
namespace {

constexpr const char* kFiles = ":file";
constexpr const char* kDirectories = ":dir";

// The keys of the machine the command line names (--sim DIR, else this system's). A machine
// that cannot be read offers none.
app::KeyList Keys(Context& context, const std::string& simDir) {
    try {
        context.simDir = simDir;
        context.InstallBackend();
        return app::ListKeys();
    } catch (const CommandError&) {
        return {};
    }
}

std::vector<std::string> Letters(Context& context, const std::string& simDir) {
    std::vector<std::string> letters;
    for (const app::Key& key : Keys(context, simDir).keys) {
        for (char letter : key.letters) {
            letters.emplace_back(1, letter);
        }
    }
    return letters;
}

std::vector<std::string> KeyIds(Context& context, const std::string& simDir) {
    std::vector<std::string> ids;
    for (const app::Key& key : Keys(context, simDir).keys) {
        ids.push_back(key.id);
    }
    return ids;
}

// What a value placeholder takes: a file, a directory, a key, or one of the values listed in
// the type name ("TEXT:{admin,standard}", "SMI|smi|...").
std::vector<std::string> ValuesOf(const std::string& name, const std::string& type,
                                  Context& context, const std::string& simDir) {
    if (name == "LETTER") {
        return Letters(context, simDir);
    }
    if (type == "ID") {
        return KeyIds(context, simDir);
    }
    if (type == "DIR") {
        return {kDirectories};
    }
    if (type.starts_with("FILE") || name == "FILE" || name == "RECIPE") {
        return {kFiles};
    }
    if (name == "--mode") {
        return {"0", "1", "2", "3", "4", "5"};
    }
    std::string list;
    if (const size_t open = type.find('{'); open != std::string::npos) {
        list = type.substr(open + 1, type.find('}', open) - open - 1);
    } else if (type.find('|') != std::string::npos) {
        list = type;
    }
    std::vector<std::string> values;
    std::string value;
    for (char c : list + ',') {
        if (c == ',' || c == '|') {
            if (!value.empty() && value != "...") {
                values.push_back(value);
            }
            value.clear();
        } else {
            value += c;
        }
    }
    return values;
}

// Every option name of the command and of the commands above it that it falls through to.
std::vector<std::string> OptionNames(const CLI::App& command) {
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (const CLI::App* app = &command; app != nullptr; app = app->get_parent()) {
        for (const CLI::Option* option :
             app->get_options([](const CLI::Option* o) { return o->nonpositional(); })) {
            for (const std::string& name : option->get_lnames()) {
                if (seen.insert("--" + name).second) {
                    names.push_back("--" + name);
                }
            }
            for (const std::string& name : option->get_snames()) {
                if (seen.insert("-" + name).second) {
                    names.push_back("-" + name);
                }
            }
        }
        if (!app->get_fallthrough()) {
            break;
        }
    }
    return names;
}

std::vector<std::string> Candidates(const CLI::App& root, Context& context,
                                    const std::vector<std::string>& done,
                                    const std::string& current) {
    const CommandWalk walk = WalkCommandLine(root, done);
    if (walk.pendingOption != nullptr) {
        const CLI::Option& option = *walk.pendingOption;
        return ValuesOf(option.get_name(), option.get_type_name(), context, walk.simDir);
    }
    if (current.starts_with("-")) {
        return OptionNames(*walk.command);
    }
    std::vector<std::string> candidates;
    if (walk.positionals.empty()) {
        for (const CLI::App* sub : walk.command->get_subcommands({})) {
            if (!sub->get_name().empty() && !IsHidden(*sub)) {
                candidates.push_back(sub->get_name());
            }
        }
    }
    const std::vector<const CLI::Option*> positionals =
        walk.command->get_options([](const CLI::Option* o) { return o->get_positional(); });
    if (walk.positionals.size() < positionals.size()) {
        const CLI::Option& next = *positionals[walk.positionals.size()];
        for (const std::string& value :
             ValuesOf(next.get_name(), next.get_type_name(), context, walk.simDir)) {
            candidates.push_back(value);
        }
    }
    return candidates;
}

}  // namespace

int RunCompletion(const CLI::App& root, Context& context, std::vector<std::string> words) {
    if (!words.empty() && words.front() == "--") {
        words.erase(words.begin());
    }
    const std::string current = words.empty() ? std::string() : words.back();
    if (!words.empty()) {
        words.pop_back();
    }
    std::vector<std::string> candidates = Candidates(root, context, words, current);
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    for (const std::string& candidate : candidates) {
        if (candidate.starts_with(':') || candidate.starts_with(current)) {
            std::cout << candidate << '\n';
        }
    }
    return kExitOk;
}

}  // namespace quorvan::cli
