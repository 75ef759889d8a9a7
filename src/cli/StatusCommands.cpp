// SPDX-License-Identifier: GPL-3.0-or-later
// list, status and info: what the main window shows of the keys, for scripts and terminals.
#include <algorithm>
#include <iostream>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/Keys.h"
#include "app/LayoutJournal.h"
#include "cli/Cli.h"
#include "library/Modes.h"
#include "library/Operations.h"
#include "platform/Text.h"

namespace quorvan::cli {
namespace {

// Prints "label value" lines with the values in one column, whatever the labels' language.
void PrintFields(const std::vector<std::pair<std::string, std::string>>& fields) {
    // Labels are measured by display width rather than bytes, so translated labels with multi-byte
    // characters still line up; two spaces then separate the widest label from its value.
    size_t width = 0;
    for (const auto& field : fields) {
        width = std::max(width, DisplayWidth(field.first));
    }
    for (const auto& [label, value] : fields) {
        std::cout << Column(label, width + 2) << value << '\n';
    }
}

// A layout change that a killed run, a pulled key or a power loss left unfinished, as the journal
// recorded it: on standard error, so that the list and the fields stay as scripts read them.
void WarnUnfinishedChange(const app::Key& key) {
    // Prints nothing when the journal holds no unfinished change for this key.
    if (const auto change = app::FindUnfinishedChange(key)) {
        // A key with no letters is named by its id, as --key takes it; otherwise by its entry.
        std::cerr << "quorvan: " << (key.letters.empty() ? key.id : key.Entry()) << ": "
                  << change->Describe(app::KeyArgument(key)) << '\n';
    }
}

// The field is added only when a change is unfinished, so its absence means there is none;
// "command" is the text that finishes the change for this key.
void PutUnfinishedChange(nlohmann::json& out, const app::Key& key) {
    if (const auto change = app::FindUnfinishedChange(key)) {
        out["unfinished_change"] = {{"mode", change->mode},
                                    {"stage", change->stage},
                                    {"started", change->started},
                                    {"command", change->FinishCommand(app::KeyArgument(key))}};
    }
}

void RunList(Context& context) {
    const app::KeyList list = app::ListKeys();
    auto& volumes = platform::CurrentSystem().GetVolumes();
    // An empty list is not an error: the JSON or text output below still runs and prints an empty
    // array or nothing.
    if (list.keys.empty()) {
        // Standard error, so that the output stays an empty list; the likely reason with it.
        std::cerr << "quorvan: " << Tr("no keys found") << '\n';
        // The rights message comes first; the context's notice is asked for only when missing
        // rights are not the reason.
        if (app::NeedsRightsToList()) {
            std::cerr << "quorvan: " << Tr("listing keys needs administrator rights on this system")
                      << '\n';
        } else if (auto notice = context.TakeNotice()) {
            std::cerr << "quorvan: " << *notice << '\n';
        }
    }
    if (context.json) {
        nlohmann::json keys = nlohmann::json::array();
        for (const app::Key& key : list.keys) {
            nlohmann::json letters = nlohmann::json::array();
            for (char c : key.letters) {
                // Each letter is paired with the device description the system's volumes give for
                // it.
                letters.push_back({{"letter", std::string(1, c)}, {"device", volumes.Describe(c)}});
            }
            // "id" and "key" both carry key.id.
            nlohmann::json entry = {{"entry", key.Entry()},
                                    {"id", key.id},
                                    {"key", key.id},
                                    {"serial", key.serial},
                                    {"volumes", letters}};
            PutUnfinishedChange(entry, key);
            keys.push_back(entry);
        }
        Report(context, "", {{"keys", keys}});
        return;
    }
    for (const app::Key& key : list.keys) {
        WarnUnfinishedChange(key);
        // A key beyond the letters shows as its id, which --key takes.
        std::cout << (key.letters.empty() ? EscapeControls(key.id) : key.Entry());
        // Under the simulator, device nodes appear only with --verbose; real keys always show
        // them.
        if (context.verbose || !context.UsingSim()) {
            // On real keys, say which device node stands behind each letter.
            std::string where;
            for (char c : key.letters) {
                const std::string d = volumes.Describe(c);
                // Letters without a description are left out, and a key with none gets no
                // parenthesis; with two described letters the line reads "E;F\t(E: desc, F:
                // desc)".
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

void RunStatus(const std::string& letterText, const Context& context) {
    // Read access is enough, since status only reports the key's mode and area sizes.
    const app::Target target = ResolveTarget(letterText, app::Access::Read);
    const app::KeyStatus& s = target.status;
    if (context.json) {
        nlohmann::json out = {{"id", target.key.id}, {"mode", s.mode}};
        // A key beyond the letters has no letter to report: the one lent to it means nothing
        // to another command.
        if (!target.key.lent) {
            out["letter"] = std::string(1, target.letter);
        }
        PutSize(out, "total", s.total);
        PutSize(out, "public", s.publicArea);
        PutSize(out, "security", s.security);
        PutSize(out, "cdrom", s.cdrom);
        PutSize(out, "hidden", s.hidden);
        PutUnfinishedChange(out, target.key);
        Report(context, "", out);
        return;
    }
    WarnUnfinishedChange(target.key);
    // Each area size arrives as a sector count and is shown as the whole number SectorsToMb gives,
    // followed by " MB".
    const auto mb = [](uint32_t sectors) { return std::to_string(SectorsToMb(sectors)) + " MB"; };
    // A key beyond the letters is labelled by its id, for the same reason its letter is left out
    // of the JSON.
    const std::pair<std::string, std::string> where =
        target.key.lent ? std::pair<std::string, std::string>{Tr("Key:"), target.key.id}
                        : std::pair<std::string, std::string>{Tr("Drive:"),
                                                              std::string(1, target.letter) + ":"};
    PrintFields({where,
                 {Tr("Mode:"), std::to_string(s.mode)},
                 {Tr("Total:"), mb(s.total)},
                 {Tr("CD-ROM area:"), mb(s.cdrom)},
                 {Tr("Public area:"), mb(s.publicArea)},
                 {Tr("Security area:"), mb(s.security)},
                 {Tr("Hidden area:"), mb(s.hidden)}});
}

void RunInfo(const std::string& letterText, const Context& context) {
    const app::Target target = ResolveTarget(letterText, app::Access::Read);
    const char letter = target.letter;
    // The identity is read by drive letter, so a key resolved without a letter of its own is read
    // through the letter lent to it.
    const auto identity = app::ReadIdentity(letter);
    // No identity ends the command with kExitFailed and a message naming the drive, before any
    // output is written.
    if (!identity) {
        throw CommandError{kExitFailed, Fill(Tr("drive %1: is not an SMI key or cannot be read"),
                                             {std::string(1, letter)})};
    }
    if (context.json) {
        // The strings go into JSON unescaped; the JSON serialization escapes control characters
        // itself, while the text output below passes them through EscapeControls.
        nlohmann::json out = {{"letter", std::string(1, letter)},
                              {"chip_type", identity->chipType},
                              {"model", identity->modelText},
                              {"generation", identity->generation},
                              {"manufacturer", identity->manufacturer},
                              {"product", identity->product},
                              {"serial", identity->serial}};
        Report(context, "", out);
        return;
    }
    PrintFields({{Tr("Drive:"), std::string(1, letter) + ":"},
                 {Tr("Controller:"), EscapeControls(identity->modelText) + " (ChipType " +
                                         std::to_string(identity->chipType) + ", " +
                                         identity->generation + ")"},
                 {Tr("Manufacturer:"), EscapeControls(identity->manufacturer)},
                 {Tr("Product:"), EscapeControls(identity->product)},
                 {Tr("Serial number:"), EscapeControls(identity->serial)}});
}

}  // namespace

// `context` is captured by reference, so it must outlive `app` and every callback registered here.
void RegisterStatusCommands(CLI::App& app, Context& context) {
    // Parsed arguments live as long as the callbacks that read them.
    auto* list = app.add_subcommand("list", Tr("list the keys, one entry per key (\"E;F\")"));
    AddJsonFlag(*list, context);
    list->callback(Run(context, [&context] { RunList(context); }));

    // The string that AddKeyArguments binds is held through a shared_ptr that the callback also
    // captures, so it stays alive as long as the subcommand keeps its callback.
    auto status = std::make_shared<std::string>();
    auto* statusCmd = app.add_subcommand("status", Tr("show a key's mode and area sizes"));
    AddKeyArguments(statusCmd, *status);
    AddJsonFlag(*statusCmd, context);
    statusCmd->callback(Run(context, [&context, status] { RunStatus(*status, context); }));

    auto info = std::make_shared<std::string>();
    auto* infoCmd = app.add_subcommand("info", Tr("show a key's controller and identity strings"));
    AddKeyArguments(infoCmd, *info);
    AddJsonFlag(*infoCmd, context);
    infoCmd->callback(Run(context, [&context, info] { RunInfo(*info, context); }));
}

}  // namespace quorvan::cli
