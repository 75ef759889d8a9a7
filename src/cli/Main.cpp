// SPDX-License-Identifier: GPL-3.0-or-later
// quorvan: the command-line front end of the storage-area manager.
#include <algorithm>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli/Cli.h"
#include "cli/Parser.h"
#include "platform/Terminal.h"
#include "platform/Text.h"

namespace {

using namespace quorvan::cli;
using quorvan::Tr;

// The deepest command the parse selected.
CLI::App* SelectedCommand(CLI::App& root) {
    CLI::App* command = &root;
    while (!command->get_subcommands().empty()) {
        command = command->get_subcommands().front();
    }
    return command;
}

// --key before the command is the command's own --key: handed on once the line is read, and
// refused where the command names no key or was given one already.
void HandOnGlobalKey(CLI::App& root, const Context& context) {
    if (context.globalKey.empty()) {
        return;
    }
    CLI::App* command = SelectedCommand(root);
    CLI::Option* own = command == &root ? nullptr : command->get_option_no_throw("--key");
    if (own == nullptr) {
        throw CLI::ValidationError("--key", Tr("this command works on no single key"));
    }
    if (own->count() > 0) {
        throw CLI::ValidationError("--key", Tr("the key is named twice"));
    }
    for (const CLI::Option* excluded : own->get_excludes()) {
        if (excluded->count() > 0) {
            throw CLI::ExcludesError(excluded->get_name(), "--key");
        }
    }
    own->add_result(context.globalKey);
    own->run_callback();
}

}  // namespace

int main(int argc, char** systemArgv) {
    quorvan::InitTranslations();
    quorvan::platform::UseBinaryStandardStreams();
    // The arguments as UTF-8 on every system, in a NULL-ended array like main()'s own.
    std::vector<std::string> arguments = quorvan::platform::Utf8Arguments(argc, systemArgv);
    std::vector<char*> pointers;
    for (std::string& argument : arguments) {
        pointers.push_back(argument.data());
    }
    pointers.push_back(nullptr);
    argc = static_cast<int>(arguments.size());
    char** argv = pointers.data();
    CLI::App app{Tr("quorvan: manages the storage areas of SM325x-family USB keys"), "quorvan"};
    // The help's own words in the locale's language too; the commands inherit the formatter.
    app.formatter(std::make_shared<HelpFormatter>());
    app.require_subcommand(1);
    app.set_help_flag("-h,--help", Tr("print this help and exit"));
    app.set_version_flag("-V,--version", "quorvan " QUORVAN_VERSION,
                         Tr("print the version and exit"));
    // The global options may also follow the command: `quorvan status D --sim DIR`.
    app.fallthrough();
    app.footer(Tr("MB means MiB (1048576 bytes) everywhere in quorvan; speeds are in MiB/s."));
    Context context;
    app.add_option("--sim", context.simDir, Tr("use the simulated machine in DIR"))
        ->type_name("DIR");
    app.add_flag("-v,--verbose", context.verbose, Tr("print each step"));
    AddJsonFlag(app, context);
    app.add_option("--key", context.globalKey,
                   Tr("the key's id as list --json shows it, for a command that works on one key"))
        ->type_name("ID");

    RegisterStatusCommands(app, context);
    RegisterSimCommands(app, context);
    RegisterAreaCommands(app, context);
    RegisterSecurityCommands(app, context);
    RegisterPartitionCommand(app, context);
    RegisterProvisionCommand(app, context);
    // Runs once the whole line is read, before the command's own callback.
    app.parse_complete_callback([&app, &context] { HandOnGlobalKey(app, context); });

    std::vector<std::string> words(argv + 1, argv + argc);
    if (!words.empty() && words.front() == "__complete") {
        return RunCompletion(app, context, {words.begin() + 1, words.end()});
    }
    const CommandWalk walk = WalkCommandLine(app, words);
    const auto usageError = [&](const std::string& message) {
        std::cerr << "quorvan: " << message << '\n';
        // A script that asked for --json reads the usage error there too.
        if (std::find(words.begin(), words.end(), "--json") != words.end()) {
            context.json = true;
            ReportUsageError(context, message);
        }
        return kExitUsage;
    };
    if (const auto unknown = UnknownCommandMessage(walk)) {
        return usageError(*unknown);
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return usageError(DescribeParseError(e, walk));
    } catch (const std::exception& e) {
        // Whatever a command did not foresee ends as one line, never as an abort.
        std::cerr << "quorvan: " << e.what() << '\n';
        return kExitFailed;
    } catch (...) {
        std::cerr << "quorvan: " << Tr("unexpected failure") << '\n';
        return kExitFailed;
    }
    return context.exitCode;
}
