// SPDX-License-Identifier: GPL-3.0-or-later
// quorvan: the command-line front end of the storage-area manager.
#include <algorithm>
#include <exception>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "cli/Cli.h"
#include "platform/Terminal.h"
#include "platform/Text.h"

int main(int argc, char** systemArgv) {
    using namespace quorvan::cli;
    using namespace std::string_view_literals;
    using quorvan::Tr;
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
    CLI::App app{Tr("quorvan: manages the storage areas of SM325x-family USB keys")};
    app.require_subcommand(1);
    // The help's own words in the locale's language too; the commands inherit them.
    app.set_help_flag("-h,--help", Tr("print this help and exit"));
    app.option_defaults()->group(Tr("Options"));
    const std::pair<const char*, const char*> labels[] = {{"Usage", Tr("Usage")},
                                                          {"OPTIONS", Tr("OPTIONS")},
                                                          {"SUBCOMMAND", Tr("SUBCOMMAND")},
                                                          {"Positionals", Tr("Positionals")},
                                                          {"REQUIRED", Tr("REQUIRED")},
                                                          {"TEXT", Tr("TEXT")},
                                                          {"UINT", Tr("UINT")},
                                                          {"INT", Tr("INT")}};
    for (const auto& [label, text] : labels) {
        app.get_formatter()->label(label, text);
    }
    app.set_version_flag("--version", "quorvan " QUORVAN_VERSION, Tr("print the version and exit"));
    // --sim and --verbose may also follow the command: `quorvan status E --sim DIR`.
    app.fallthrough();
    app.footer(Tr("MB means MiB (1048576 bytes) everywhere in quorvan; speeds are in MiB/s."));
    Context context;
    app.add_option("--sim", context.simDir, Tr("use the simulated machine in DIR"))
        ->type_name("DIR");
    app.add_flag("-v,--verbose", context.verbose, Tr("print each step"));

    RegisterStatusCommands(app, context);
    RegisterSimCommands(app, context);
    RegisterAreaCommands(app, context);
    RegisterSecurityCommands(app, context);
    RegisterPartitionCommand(app, context);
    RegisterProvisionCommand(app, context);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << "quorvan: " << e.what() << '\n';
        // A script that asked for --json reads the usage error there too.
        if (std::any_of(argv + 1, argv + argc, [](const char* a) { return a == "--json"sv; })) {
            context.json = true;
            ReportUsageError(context, e.what());
        }
        return kExitUsage;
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
