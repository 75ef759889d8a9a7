// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/Parser.h"

#include <algorithm>
#include <regex>
#include <sstream>
#include <utility>

#include "cli/Cli.h"
#include "platform/Text.h"

namespace quorvan::cli {
namespace {

// The description column of the help, in terminal columns (CLI11's own width).
constexpr size_t kDescriptionColumn = 30;

// A flag expects no value; an option one or more.
bool TakesValue(const CLI::Option& option) {
    // Both counts must be above zero. When either is zero the option is treated as a flag, so
    // WalkCommandLine does not take the next word as its value.
    return option.get_expected_max() > 0 && option.get_type_size_max() > 0;
}

// The visible, named commands below `command`.
std::vector<const CLI::App*> VisibleCommands(const CLI::App& command) {
    // A command is hidden when its group is empty, and unnamed entries are skipped too. The help,
    // the command walk and the error messages all use this one list, so they offer the same
    // commands.
    std::vector<const CLI::App*> commands = command.get_subcommands(
        [](const CLI::App* sub) { return !sub->get_name().empty() && !IsHidden(*sub); });
    return commands;
}

std::string Join(const std::vector<std::string>& words, const char* separator) {
    std::string text;
    for (const std::string& word : words) {
        // The separator goes in only once text is non-empty, so {"a", "b"} with ", " gives "a, b"
        // and an empty list gives "".
        text += (text.empty() ? "" : separator) + word;
    }
    return text;
}

// Edits (insert, delete, replace one character) that turn one word into the other.
size_t EditDistance(const std::string& a, const std::string& b) {
    // One row of the Levenshtein table is kept. Before row i, row[j] holds the distance from the
    // first i-1 characters of a to the first j characters of b.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        // diagonal holds the previous row's value at j-1, which is read before row[j-1] is
        // overwritten.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            // The three choices are: deletion (the value above plus one), insertion (the value to
            // the left plus one), or a match or substitution (the diagonal plus zero or one). For
            // example, "lst" against "list" gives 1, from one insertion.
            row[j] =
                std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// A type name in the locale's language: "TEXT" and its kin are translated, a name of our own
// (DIR, ID, SIZE, N) is a placeholder and stays. A list of allowed values after it stays too.
std::string TypeName(const CLI::Formatter& formatter, const std::string& type) {
    // Only the part before the first ':' is looked up, so "TEXT:{admin,standard}" becomes the
    // translated TEXT followed by ":{admin,standard}". A type with no colon is looked up whole.
    const size_t colon = type.find(':');
    const std::string name = type.substr(0, colon);
    return formatter.get_label(name) + (colon == std::string::npos ? "" : type.substr(colon));
}

// CLI11 names some errors after the command they happened in, so the type tells them apart.
template <typename T>
bool Is(const CLI::ParseError& error) {
    // The error's dynamic type chooses which message patterns DescribeParseError tries.
    return dynamic_cast<const T*>(&error) != nullptr;
}

// What CLI11's own group names say, in the locale's language.
std::string GroupTitle(const std::string& group) {
    // Only CLI11's two default group names are translated; any group this program names passes
    // through unchanged.
    if (group == "Options") {
        return Tr("Options");
    }
    if (group == "Positionals") {
        return Tr("Positionals");
    }
    return group;
}

}  // namespace

bool IsHidden(const CLI::App& command) {
    // An empty group is what marks a command as hidden. The completion, the help and
    // WalkCommandLine all skip such commands.
    return command.get_group().empty();
}

HelpFormatter::HelpFormatter() {
    // The TEXT, UINT and INT labels are registered with their translations, so TypeName's
    // get_label returns the locale's word for them.
    column_width(kDescriptionColumn);
    const std::pair<const char*, const char*> labels[] = {
        {"TEXT", Tr("TEXT")}, {"UINT", Tr("UINT")}, {"INT", Tr("INT")}};
    for (const auto& [label, text] : labels) {
        this->label(label, text);
    }
}

// The width is measured in terminal columns, so wide characters count as two. "  list" takes 6
// columns and is padded with 24 spaces to column 30. A left part of 30 or more columns puts the
// description on the next line, indented to column 30.
std::string HelpFormatter::Row(const std::string& left, const std::string& description) const {
    std::string row = "  " + left;
    const size_t width = DisplayWidth(row);
    if (description.empty()) {
        return row + '\n';
    }
    const std::string indent(column_width_, ' ');
    row += width < column_width_ ? std::string(column_width_ - width, ' ') : '\n' + indent;
    // A description of several lines keeps its column.
    for (char c : description) {
        row += c;
        if (c == '\n') {
            row += indent;
        }
    }
    return row + '\n';
}

std::string HelpFormatter::make_help(const CLI::App* app, std::string name,
                                     CLI::AppFormatMode mode) const {
    // The parts go in this order: description, usage, positionals, option groups, subcommands, a
    // blank line, then the footer.
    std::string out = make_description(app) + make_usage(app, std::move(name)) +
                      make_positionals(app) + make_groups(app, mode) + make_subcommands(app, mode) +
                      '\n' + make_footer(app);
    return out;
}

std::string HelpFormatter::make_group(std::string group, bool isPositional,
                                      std::vector<const CLI::Option*> options) const {
    // Each group starts after a blank line with its translated title.
    std::string out = '\n' + GroupTitle(group) + ":\n";
    for (const CLI::Option* option : options) {
        out += make_option(option, isPositional);
    }
    return out;
}

std::string HelpFormatter::make_positionals(const CLI::App* app) const {
    // Positionals with an empty group stay out of this list.
    const std::vector<const CLI::Option*> options = app->get_options(
        [](const CLI::Option* o) { return !o->get_group().empty() && o->get_positional(); });
    return options.empty() ? std::string() : make_group("Positionals", true, options);
}

std::string HelpFormatter::make_subcommands(const CLI::App* app, CLI::AppFormatMode) const {
    // No "Commands" heading is printed when nothing visible lies below the command.
    const std::vector<const CLI::App*> commands = VisibleCommands(*app);
    if (commands.empty()) {
        return {};
    }
    std::string out = '\n' + std::string(Tr("Commands")) + ":\n";
    for (const CLI::App* command : commands) {
        out += make_subcommand(command);
    }
    return out;
}

std::string HelpFormatter::make_subcommand(const CLI::App* sub) const {
    return Row(sub->get_name(), sub->get_description());
}

std::string HelpFormatter::make_description(const CLI::App* app) const {
    const std::string description = app->get_description();
    return description.empty() ? std::string() : description + '\n';
}

std::string HelpFormatter::make_usage(const CLI::App* app, std::string name) const {
    // The result has the form "Usage: NAME [OPTIONS] POSITIONALS COMMAND". [OPTIONS] appears if
    // any non-positional option exists, the help flag included. COMMAND goes in brackets unless
    // the command requires a subcommand.
    std::string out = std::string(Tr("Usage")) + ": " + name;
    if (!app->get_options([](const CLI::Option* o) { return o->nonpositional(); }).empty()) {
        out += " [" + std::string(Tr("OPTIONS")) + "]";
    }
    for (const CLI::Option* positional :
         app->get_options([](const CLI::Option* o) { return o->get_positional(); })) {
        out += ' ' + make_option_usage(positional);
    }
    if (!VisibleCommands(*app).empty()) {
        const std::string command = Tr("COMMAND");
        out += ' ' + (app->get_require_subcommand_min() > 0 ? command : '[' + command + ']');
    }
    return out + '\n';
}

std::string HelpFormatter::make_option(const CLI::Option* option, bool isPositional) const {
    return Row(make_option_name(option, isPositional) + make_option_opts(option),
               make_option_desc(option));
}

std::string HelpFormatter::make_option_opts(const CLI::Option* option) const {
    std::string out;
    // A positional's name says what it is; its type would only repeat "TEXT".
    if (!option->get_positional() && option->get_type_size() != 0 &&
        !option->get_type_name().empty()) {
        out += ' ' + TypeName(*this, option->get_type_name());
    }
    if (option->get_required() && !option->get_positional()) {
        out += ' ' + std::string(Tr("(required)"));
    }
    // The excluded options are listed by name, as in "(not with --a, --b)".
    if (!option->get_excludes().empty()) {
        std::vector<std::string> names;
        for (const CLI::Option* other : option->get_excludes()) {
            names.push_back(other->get_name());
        }
        out += ' ' + Fill(Tr("(not with %1)"), {Join(names, ", ")});
    }
    return out;
}

const CLI::Option* FindOption(const CLI::App& command, const std::string& word) {
    // The search runs from the command up through its parents for as long as each one falls
    // through, so a nearer command's option wins. This is the same chain that the completion's
    // OptionNames walks.
    for (const CLI::App* app = &command; app != nullptr; app = app->get_parent()) {
        for (const CLI::Option* option :
             app->get_options([](const CLI::Option* o) { return o->nonpositional(); })) {
            if (option->check_name(word)) {
                return option;
            }
        }
        if (!app->get_fallthrough()) {
            break;
        }
    }
    return nullptr;
}

CommandWalk WalkCommandLine(const CLI::App& root, const std::vector<std::string>& words) {
    CommandWalk walk;
    walk.command = &root;
    bool optionsEnded = false;
    // The words are walked without CLI11 parsing them. This gives main an unknown-command check
    // before the parse, and gives the completion the current command, any pending option and the
    // --sim directory.
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // After "--", every word counts as a command name or a positional.
        if (!optionsEnded && word == "--") {
            optionsEnded = true;
            continue;
        }
        // A lone "-" is not an option.
        if (!optionsEnded && word.size() > 1 && word[0] == '-') {
            const size_t equals = word.find('=');
            // Only the part before '=' names the option: "--sim=/tmp/m" gives the name "--sim" and
            // the value "/tmp/m". Unknown options and flags are skipped without using up the next
            // word.
            const CLI::Option* option = FindOption(*walk.command, word.substr(0, equals));
            if (option == nullptr || !TakesValue(*option)) {
                continue;
            }
            std::optional<std::string> value;
            if (equals != std::string::npos) {
                value = word.substr(equals + 1);
            } else if (i + 1 < words.size()) {
                // The following word is this option's value, and the index moves past it.
                value = words[++i];
            } else {
                // The option is the last word and has no value yet, so the completion offers that
                // option's values.
                walk.pendingOption = option;
            }
            // The --sim value is recorded so that the completion lists the keys of that simulated
            // machine.
            if (value && option->check_name("--sim")) {
                walk.simDir = *value;
            }
            continue;
        }
        // A word can name a command only before any positional, and only where visible commands
        // exist.
        if (walk.positionals.empty() && !VisibleCommands(*walk.command).empty()) {
            const std::vector<const CLI::App*> named = walk.command->get_subcommands(
                [&word](const CLI::App* s) { return s->check_name(word); });
            // Only the first command matching the name is tried. A hidden command is not entered,
            // so its name falls through as a positional.
            if (const CLI::App* sub = named.empty() ? nullptr : named.front();
                sub != nullptr && !IsHidden(*sub)) {
                walk.command = sub;
                walk.path.push_back(word);
                continue;
            }
            // Only the first such word is recorded, and only for a command that takes no
            // positionals. Where positionals exist, the word is read as one of them.
            if (!walk.unknownCommand &&
                walk.command->get_options([](const CLI::Option* o) { return o->get_positional(); })
                    .empty()) {
                walk.unknownCommand = word;
            }
        }
        // An unknown command word is also counted as a positional.
        walk.positionals.push_back(word);
    }
    return walk;
}

std::optional<std::string> UnknownCommandMessage(const CommandWalk& walk) {
    if (!walk.unknownCommand) {
        return std::nullopt;
    }
    const std::string prefix = walk.path.empty() ? "" : Join(walk.path, " ") + ' ';
    const std::string& typed = *walk.unknownCommand;
    const CLI::App* nearest = nullptr;
    size_t best = SIZE_MAX;
    std::vector<std::string> names;
    // A command is kept only if its distance is strictly smaller than the best so far, so on a tie
    // the earlier command is kept.
    for (const CLI::App* command : VisibleCommands(*walk.command)) {
        names.push_back(command->get_name());
        // A typed beginning of a command counts as close as one typing error.
        const size_t distance =
            command->get_name().starts_with(typed) ? 1 : EditDistance(typed, command->get_name());
        if (distance < best) {
            best = distance;
            nearest = command;
        }
    }
    // Close enough to be a typing error: at most a third of the word, and at least two edits.
    if (nearest != nullptr && best <= std::max<size_t>(2, typed.size() / 3)) {
        return Fill(Tr("unknown command '%1'; did you mean '%2'?"),
                    {prefix + typed, prefix + nearest->get_name()});
    }
    return Fill(Tr("unknown command '%1'; the commands are: %2"),
                {prefix + typed, Join(names, ", ")});
}

std::string DescribeParseError(const CLI::ParseError& error, const CommandWalk& walk) {
    const std::string text = error.what();
    std::smatch m;
    // regex_match must cover the whole message and fills m, which the branches below read.
    const auto matches = [&](const char* pattern) {
        return std::regex_match(text, m, std::regex(pattern));
    };
    if (Is<CLI::RequiredError>(error)) {
        // The commands listed are those below the deepest command the walk reached. With an empty
        // path, that is the root.
        if (text.starts_with("A subcommand")) {
            std::vector<std::string> names;
            for (const CLI::App* command : VisibleCommands(*walk.command)) {
                names.push_back(command->get_name());
            }
            const std::string command = Join(walk.path, " ");
            return command.empty()
                       ? Fill(Tr("a command is required: %1"), {Join(names, ", ")})
                       : Fill(Tr("%1 needs a command: %2"), {command, Join(names, ", ")});
        }
        if (matches("(.+) is required")) {
            return Fill(Tr("%1 is required"), {m[1].str()});
        }
    } else if (Is<CLI::ExtrasError>(error)) {
        if (matches("The following arguments? (?:was|were) not expected: (.*)")) {
            // CLI11 lists the words last first.
            std::vector<std::string> extras;
            std::istringstream in(m[1].str());
            for (std::string word; in >> word;) {
                // Inserting each word at the front reverses CLI11's order, so the first word typed
                // leads.
                extras.insert(extras.begin(), word);
            }
            // If the first extra word starts with '-', it is reported as an unknown option of the
            // command path, or of "quorvan" at the top level.
            if (!extras.empty() && extras.front().starts_with('-')) {
                const std::string command = Join(walk.path, " ");
                return Fill(Tr("unknown option %1 for %2"),
                            {extras.front(), command.empty() ? "quorvan" : command});
            }
            return Fill(Tr("unexpected argument: %1"), {Join(extras, " ")});
        }
    } else if (Is<CLI::ArgumentMismatch>(error)) {
        if (matches("(\\S+): \\d+ required .* missing")) {
            return Fill(Tr("%1 needs a value"), {m[1].str()});
        }
        if (matches("Expected (?:exactly|at least) \\d+ arguments? to (\\S+), got \\d+") ||
            matches("(\\S+): At (?:least|Most) \\d+ required but received \\d+")) {
            return Fill(Tr("%1 was given the wrong number of values"), {m[1].str()});
        }
        if (matches("(\\S+) was given a disallowed flag override")) {
            return Fill(Tr("%1 takes no value"), {m[1].str()});
        }
    } else if (Is<CLI::ExcludesError>(error)) {
        if (matches("(\\S+) excludes (\\S+)")) {
            return Fill(Tr("give %1 or %2, not both"), {m[1].str(), m[2].str()});
        }
    } else if (Is<CLI::RequiresError>(error)) {
        if (matches("(\\S+) requires (\\S+)")) {
            return Fill(Tr("%1 needs %2"), {m[1].str(), m[2].str()});
        }
    } else if (Is<CLI::ConversionError>(error)) {
        if (matches("(\\S+): too many inputs for a flag") ||
            matches("(\\S+): Should be true/false or a number")) {
            return Fill(Tr("%1 takes no value"), {m[1].str()});
        }
        if (matches("The value (.*) is not an allowed value for (\\S+)")) {
            // CLI11 names the value before the option, so the arguments are swapped to keep the
            // option first, as in the other messages.
            return Fill(Tr("%1: \"%2\" is not a valid value"), {m[2].str(), m[1].str()});
        }
        if (matches("Could not convert: (\\S+) = (.*)")) {
            return Fill(Tr("%1: \"%2\" is not a valid value"), {m[1].str(), m[2].str()});
        }
    } else if (Is<CLI::ValidationError>(error)) {
        // A list of allowed values (CLI::IsMember); our own checks say why in our words.
        if (matches("(\\S+): (.*) not in \\{(.*)\\}")) {
            return Fill(Tr("%1: \"%2\" is not one of %3"), {m[1].str(), m[2].str(), m[3].str()});
        }
        // Other validation errors pass through unchanged, such as the already translated ones
        // HandOnGlobalKey throws.
        return text;
    }
    // Any message that no pattern above matched is shown whole after a translated prefix.
    return Fill(Tr("invalid command line: %1"), {text});
}

}  // namespace quorvan::cli
