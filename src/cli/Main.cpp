// quorvan: the command-line front end of the storage-area manager.
#include <exception>
#include <iostream>

#include "cli/Cli.h"

int main(int argc, char** argv) {
    using namespace quorvan::cli;
    CLI::App app{"quorvan: manages the storage areas of SM325x-family USB keys"};
    app.require_subcommand(1);
    app.set_version_flag("--version", "quorvan " QUORVAN_VERSION);
    // --sim and --verbose may also follow the command: `quorvan status E --sim DIR`.
    app.fallthrough();
    app.footer("MB means MiB (1048576 bytes) everywhere in quorvan; speeds are in MiB/s.");
    Context context;
    app.add_option("--sim", context.simDir, "use the simulated machine in DIR")->type_name("DIR");
    app.add_flag("-v,--verbose", context.verbose, "print each step");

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
        return kExitUsage;
    } catch (const std::exception& e) {
        // Whatever a command did not foresee ends as one line, never as an abort.
        std::cerr << "quorvan: " << e.what() << '\n';
        return kExitFailed;
    } catch (...) {
        std::cerr << "quorvan: unexpected failure\n";
        return kExitFailed;
    }
    return context.exitCode;
}
