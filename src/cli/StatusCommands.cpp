// list, status and info: what the main window shows of the keys, for scripts and terminals.
#include <iostream>

#include <nlohmann/json.hpp>

#include "app/Keys.h"
#include "cli/Cli.h"
#include "device/KeyIdentity.h"
#include "library/Modes.h"
#include "library/Operations.h"

namespace quorvan::cli {
namespace {

void RunList(Context& context, bool json) {
    const app::KeyList list = app::ListKeys();
    auto& volumes = platform::CurrentSystem().GetVolumes();
    if (list.keys.empty()) {
        // Standard error, so that the output stays an empty list; the likely reason with it.
        std::cerr << "quorvan: no keys found\n";
        if (app::NeedsRightsToList()) {
            std::cerr << "quorvan: listing keys needs administrator rights on this system\n";
        } else if (auto notice = context.TakeNotice()) {
            std::cerr << "quorvan: " << *notice << '\n';
        }
    }
    if (json) {
        nlohmann::json out = nlohmann::json::array();
        for (const app::Key& key : list.keys) {
            nlohmann::json letters = nlohmann::json::array();
            for (char c : key.letters) {
                letters.push_back({{"letter", std::string(1, c)}, {"device", volumes.Describe(c)}});
            }
            out.push_back({{"entry", key.Entry()},
                           {"id", key.id},
                           {"key", key.id},
                           {"serial", key.serial},
                           {"volumes", letters}});
        }
        std::cout << out.dump(2) << '\n';
        return;
    }
    for (const app::Key& key : list.keys) {
        // A key beyond the letters shows as its id, which --key takes.
        std::cout << (key.letters.empty() ? key.id : key.Entry());
        if (context.verbose || !context.UsingSim()) {
            // On real keys, say which device node stands behind each letter.
            std::string where;
            for (char c : key.letters) {
                const std::string d = volumes.Describe(c);
                if (!d.empty()) {
                    where += (where.empty() ? "" : ", ") + std::string(1, c) + ": " + d;
                }
            }
            if (!where.empty()) {
                std::cout << "\t(" << where << ')';
            }
        }
        std::cout << '\n';
    }
}

void RunStatus(Context& context, const std::string& letterText, bool json) {
    context.json = json;
    const app::Target target = ResolveTarget(letterText, app::Access::Read);
    const app::KeyStatus& s = target.status;
    if (json) {
        nlohmann::json out = {{"result", app::MachineCode(app::Outcome::Ok)},
                              {"id", target.key.id},
                              {"mode", s.mode},
                              {"total", s.total},
                              {"public", s.publicArea},
                              {"security", s.security},
                              {"cdrom", s.cdrom},
                              {"hidden", s.hidden}};
        // A key beyond the letters has no letter to report: the one lent to it means nothing
        // to another command.
        if (!target.key.lent) {
            out["letter"] = std::string(1, target.letter);
        }
        std::cout << out.dump(2) << '\n';
        return;
    }
    if (target.key.lent) {
        std::cout << "Key:            " << target.key.id << '\n';
    } else {
        std::cout << "Drive:          " << target.letter << ":\n";
    }
    std::cout << "Mode:           " << s.mode << '\n'
              << "Total:          " << SectorsToMb(s.total) << " MB\n"
              << "CD-ROM area:    " << SectorsToMb(s.cdrom) << " MB\n"
              << "Public area:    " << SectorsToMb(s.publicArea) << " MB\n"
              << "Security area:  " << SectorsToMb(s.security) << " MB\n"
              << "Hidden area:    " << SectorsToMb(s.hidden) << " MB\n";
}

void RunInfo(Context& context, const std::string& letterText, bool json) {
    context.json = json;
    const app::Target target = ResolveTarget(letterText, app::Access::Read);
    const char letter = target.letter;
    const auto identity = device::ReadKeyIdentity(letter);
    if (!identity) {
        throw CommandError{
            kExitFailed, std::string("drive ") + letter + ": is not an SMI key or cannot be read"};
    }
    if (json) {
        nlohmann::json out = {{"result", app::MachineCode(app::Outcome::Ok)},
                              {"letter", std::string(1, letter)},
                              {"chip_type", identity->chipType},
                              {"model", identity->modelText},
                              {"generation", identity->generation},
                              {"manufacturer", identity->manufacturer},
                              {"product", identity->product},
                              {"serial", identity->serial}};
        std::cout << out.dump(2) << '\n';
        return;
    }
    std::cout << "Drive:          " << letter << ":\n"
              << "Controller:     " << identity->modelText << " (ChipType " << identity->chipType
              << ", " << identity->generation << ")\n"
              << "Manufacturer:   " << identity->manufacturer << '\n'
              << "Product:        " << identity->product << '\n'
              << "Serial number:  " << identity->serial << '\n';
}

}  // namespace

void RegisterStatusCommands(CLI::App& app, Context& context) {
    // Parsed arguments live as long as the callbacks that read them.
    struct Args {
        std::string letter;
        bool json = false;
    };
    auto listArgs = std::make_shared<Args>();
    auto* list = app.add_subcommand("list", "list the keys, one entry per key (\"E;F\")");
    list->add_flag("--json", listArgs->json, "machine-readable output");
    list->callback(Run(context, [&context, listArgs] { RunList(context, listArgs->json); }));

    auto status = std::make_shared<Args>();
    auto* statusCmd = app.add_subcommand("status", "show a key's mode and area sizes");
    AddKeyArguments(statusCmd, status->letter);
    statusCmd->add_flag("--json", status->json, "machine-readable output (sizes in sectors)");
    statusCmd->callback(
        Run(context, [&context, status] { RunStatus(context, status->letter, status->json); }));

    auto info = std::make_shared<Args>();
    auto* infoCmd = app.add_subcommand("info", "show a key's controller and identity strings");
    AddKeyArguments(infoCmd, info->letter);
    infoCmd->add_flag("--json", info->json, "machine-readable output");
    infoCmd->callback(
        Run(context, [&context, info] { RunInfo(context, info->letter, info->json); }));
}

}  // namespace quorvan::cli
