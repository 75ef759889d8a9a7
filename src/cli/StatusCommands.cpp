// list, status and info: what the main window shows of the keys, for scripts and terminals.
#include <iostream>

#include <nlohmann/json.hpp>

#include "cli/Cli.h"
#include "device/DeviceList.h"
#include "device/KeyIdentity.h"
#include "device/Operations.h"

namespace quorvan::cli {
namespace {

constexpr uint32_t kSectorsPerMb = 2048;

void RunList(Context& context, bool json) {
    const std::vector<std::string> entries = device::BuildDeviceList();
    auto& volumes = platform::CurrentSystem().GetVolumes();
    if (json) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& entry : entries) {
            nlohmann::json letters = nlohmann::json::array();
            for (char c : entry) {
                if (c != ';') {
                    letters.push_back({{"letter", std::string(1, c)},
                                       {"device", volumes.Describe(c)}});
                }
            }
            out.push_back({{"entry", entry}, {"volumes", letters}});
        }
        std::cout << out.dump(2) << '\n';
        return;
    }
    for (const auto& entry : entries) {
        std::cout << entry;
        if (context.verbose || !context.UsingSim()) {
            // On real keys, say which device node stands behind each letter.
            std::string where;
            for (char c : entry) {
                if (c != ';') {
                    const std::string d = volumes.Describe(c);
                    if (!d.empty()) {
                        where += (where.empty() ? "" : ", ") + std::string(1, c) + ": " + d;
                    }
                }
            }
            if (!where.empty()) {
                std::cout << "\t(" << where << ')';
            }
        }
        std::cout << '\n';
    }
}

void RunStatus(char letter, bool json) {
    uint32_t total = 0, pub = 0, security = 0, cdrom = 0, hidden = 0;
    uint8_t writeProtect = 0;
    const int32_t mode =
        GetPartitionInfo(&total, &pub, &security, &cdrom, &hidden, &writeProtect, letter);
    if (total == 0) {
        // A failed query reads like an empty key in mode 0; only its total of 0 tells it apart.
        throw CommandError{kExitFailed,
                           std::string("cannot read the status of drive ") + letter + ":"};
    }
    if (json) {
        nlohmann::json out = {{"letter", std::string(1, letter)},
                              {"mode", mode},
                              {"total", total},
                              {"public", pub},
                              {"security", security},
                              {"cdrom", cdrom},
                              {"hidden", hidden}};
        std::cout << out.dump(2) << '\n';
        return;
    }
    std::cout << "Drive:          " << letter << ":\n"
              << "Mode:           " << mode << '\n'
              << "Total:          " << (total / kSectorsPerMb) << " MB\n"
              << "CD-ROM area:    " << (cdrom / kSectorsPerMb) << " MB\n"
              << "Public area:    " << (pub / kSectorsPerMb) << " MB\n"
              << "Security area:  " << (security / kSectorsPerMb) << " MB\n"
              << "Hidden area:    " << (hidden / kSectorsPerMb) << " MB\n";
}

void RunInfo(char letter, bool json) {
    const auto identity = device::ReadKeyIdentity(letter);
    if (!identity) {
        throw CommandError{kExitFailed,
                           std::string("drive ") + letter + ": is not an SMI key or cannot be read"};
    }
    if (json) {
        nlohmann::json out = {{"letter", std::string(1, letter)},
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
    statusCmd->add_option("LETTER", status->letter, "drive letter of the key")->required();
    statusCmd->add_flag("--json", status->json, "machine-readable output (sizes in sectors)");
    statusCmd->callback(Run(context, [status] { RunStatus(ParseLetter(status->letter), status->json); }));

    auto info = std::make_shared<Args>();
    auto* infoCmd = app.add_subcommand("info", "show a key's controller and identity strings");
    infoCmd->add_option("LETTER", info->letter, "drive letter of the key")->required();
    infoCmd->add_flag("--json", info->json, "machine-readable output");
    infoCmd->callback(Run(context, [info] { RunInfo(ParseLetter(info->letter), info->json); }));
}

}  // namespace quorvan::cli
