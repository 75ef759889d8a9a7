// SPDX-License-Identifier: GPL-3.0-or-later
// provision: many keys brought to one recipe, in parallel, with a per-key report.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "app/Areas.h"
#include "app/Provision.h"
#include "cli/Cli.h"
#include "cli/SecurityCommands.h"
#include "cli/Sizes.h"
#include "library/Operations.h"
#include "platform/Files.h"
#include "platform/Interruptions.h"
#include "platform/Text.h"
#include "platform/sim/SimMachine.h"

namespace quorvan::cli {
namespace {

// Parses a TOML recipe, plans its work over the listed keys (or all), and runs it in parallel with
// a per-key report. The order matters: the report file is opened before keys are listed, and the
// first password and the confirmation come after the plan but before the run. One Provisioning
// object is filled by the plan, updated by the run, read by the progress callback, and then turned
// into the table and the JSON report. The password is asked for and the confirmation shown only
// when some key is still pending.
struct ProvisionArgs {
    std::string recipe;
    std::string keys = "all";
    unsigned jobs = 4;  // four keys at once keep a USB 2.0 hub's bandwidth busy without starving it
    std::string report;
    bool yes = false;
    bool passwordStdin = false;
};

// "all" gives an empty list; any other text is split on commas with empty pieces dropped, so
// "a,,b" gives {"a","b"}, while "" or "," gives nothing and is a usage error.
std::vector<std::string> SplitIds(const std::string& text) {
    std::vector<std::string> ids;
    if (text == "all") {
        return ids;
    }
    std::stringstream in(text);
    for (std::string id; std::getline(in, id, ',');) {
        if (!id.empty()) {
            ids.push_back(id);
        }
    }
    if (ids.empty()) {
        throw CommandError{kExitUsage, Tr("--keys takes all or a list of key ids")};
    }
    return ids;
}

// On the simulated machine a key comes back when it is re-plugged: the run does that for it.
std::function<void(const app::Key&)> SimBringBack(Context& context) {
    // Off the simulated machine the function is empty, so the run gets no bring-back step.
    if (!context.UsingSim()) {
        return {};
    }
    return [&context](const app::Key& key) { context.Sim().ReplugDevice(key.id); };
}

// Milliseconds to seconds with one decimal, for example 1234 becomes "1.2 s".
std::string Seconds(uint64_t milliseconds) {
    std::ostringstream out;
    out << std::fixed << std::setprecision(1) << static_cast<double>(milliseconds) / 1000.0 << " s";
    return out.str();
}

// The header and rows use the same fixed column widths; the reason comes last and is not padded.
void PrintTable(const app::Provisioning& provisioning) {
    std::cout << Column(Tr("KEY"), 10) << Column(Tr("SERIAL"), 22) << Column(Tr("MODEL"), 10)
              << Column(Tr("MB"), 10) << Column(Tr("RESULT"), 9) << Column(Tr("TIME"), 9)
              << Tr("REASON") << '\n';
    for (const app::ProvisionKey& pk : provisioning.keys) {
        std::cout << Column(EscapeControls(pk.key.id), 10)
                  << Column(EscapeControls(pk.key.serial), 22)
                  << Column(EscapeControls(pk.model), 10)
                  << Column(std::to_string(pk.capacityMb), 10)
                  << Column(app::KeyResultText(pk.result), 9) << Column(Seconds(pk.milliseconds), 9)
                  << pk.reason << '\n';
    }
}

// The --report file, opened before any key is touched so that an unwritable path fails the
// command before anything is written. A file it made and never wrote is taken away again.
class ReportFile {
public:
    // An empty path means no report and leaves m_file invalid. The path is compared with the
    // recipe file, the image and the payload before it is opened, so opening it cannot replace an
    // input. m_created records whether the open made the file.
    ReportFile(const std::string& path, const app::Recipe& recipe) : m_path(path) {
        if (path.empty()) {
            return;
        }
        for (const std::string& input : {recipe.file.string(), recipe.image, recipe.payload}) {
            if (!input.empty() && platform::SameFile(path, input)) {
                throw CommandError{
                    kExitUsage,
                    Fill(Tr("the report %1 would overwrite the input %2"), {path, input})};
            }
        }
        m_file = platform::OpenPrivateOutput(path, m_created);
        if (!m_file.Valid()) {
            throw CommandError{kExitUsage, Fill(Tr("cannot write the report %1: %2"),
                                                {path, std::strerror(errno)})};
        }
    }
    // Removal errors are ignored so the destructor does not throw.
    ~ReportFile() {
        if (m_created && !m_written) {
            std::error_code ignored;
            std::filesystem::remove(m_path, ignored);
        }
    }
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;

    // Does nothing when no report was asked for. The file is truncated and the write starts at
    // byte 0, so a shorter report leaves no tail of a longer one behind.
    void Write(const nlohmann::json& report) {
        if (!m_file.Valid()) {
            return;
        }
        const std::string text = report.dump(2) + '\n';
        // Each report replaces the last one whole, from the file's first byte.
        if (!platform::SetFileLength(m_file.Get(), 0) || platform::SeekTo(m_file.Get(), 0) != 0 ||
            !app::WriteFully(m_file.Get(), std::span(reinterpret_cast<const uint8_t*>(text.data()),
                                                     text.size())) ||
            !platform::SyncFile(m_file.Get())) {
            throw CommandError{kExitFailed, Fill(Tr("cannot write the report %1: %2"),
                                                 {m_path, std::strerror(errno)})};
        }
        // This is set only after the sync succeeds, so a file this run created and failed to fill
        // is still removed.
        m_written = true;
    }

private:
    std::string m_path;
    platform::FileDescriptor m_file;
    bool m_created = false;
    bool m_written = false;
};

void RunProvision(Context& context, const ProvisionArgs& args) {
    app::Recipe recipe;
    Check(app::ParseRecipe(args.recipe, recipe));
    // The option itself accepts 0, so zero jobs is refused here.
    if (args.jobs == 0) {
        throw CommandError{kExitUsage, Tr("--jobs must be at least 1")};
    }
    // This runs before ListKeys and PlanProvisioning, so a bad report path fails the command
    // before any key is listed or touched.
    ReportFile reportFile(args.report, recipe);
    app::Provisioning provisioning;
    Check(app::PlanProvisioning(recipe, app::ListKeys(), SplitIds(args.keys), provisioning));
    const bool anyPending =
        std::any_of(provisioning.keys.begin(), provisioning.keys.end(),
                    [](const auto& pk) { return pk.result == app::KeyResult::Pending; });
    std::cerr << app::DescribeProvisioning(provisioning);
    FirstPassword password;
    // In modes without a security area, the password keeps its default digest and hint, and those
    // are passed to the run unchanged.
    if (anyPending && ModeHasSecurity(recipe.layout.mode)) {
        FirstPasswordOptions options{recipe.hint, args.passwordStdin};
        ReadFirstPassword(options, password);
    }
    if (anyPending) {
        Confirm(Tr("Provision these keys? Every area of each will be overwritten."), args.yes,
                Tr("provision the keys"));
    }

    app::ProvisionOptions options;
    options.jobs = args.jobs;
    options.bringBack = SimBringBack(context);
    // The index points into provisioning.keys, which is captured by reference and outlives the
    // run.
    options.progress = [&provisioning](size_t index, const std::string& step, int percent) {
        // One line per step of a key, not per percent: the lines of many keys stay readable.
        if (percent == 0 || step == "ok" || step == "failed") {
            std::cerr << provisioning.keys[index].key.id << ": " << app::StepText(step) << '\n';
        }
    };
    app::Result result = app::Result::Success();
    {
        // Ctrl-C stops starting new keys; a running key ends its held part first.
        const platform::SafePoints safePoints;
        result = app::RunProvisioning(provisioning, password.digest, password.hint, options);
    }
    // The report is built whatever the result, so failed and skipped keys appear in it too.
    const nlohmann::json report = app::ProvisionReport(provisioning);
    if (!context.json) {
        PrintTable(provisioning);
    }
    // The file is written before any failure is thrown, so a failed run still leaves its report.
    reportFile.Write(report);
    if (context.json) {
        if (!result.Ok()) {
            // The report carries the outcome, a failure's too, beside every key's.
            nlohmann::json out = report;
            out["result"] = app::MachineCode(result.outcome);
            out["message"] = result.message;
            std::cout << out.dump(2) << '\n';
            context.json = false;  // the outcome is in the report's object already
            throw CommandError{app::ExitCode(result.outcome), ""};
        }
        Report(context, result.message, report);
        return;
    }
    if (!result.Ok()) {
        // Outside JSON mode every failure exits with kExitFailed, while the JSON branch maps the
        // outcome through ExitCode.
        throw CommandError{kExitFailed, result.message};
    }
    std::cout << result.message << '\n';
}

}  // namespace

void RegisterProvisionCommand(CLI::App& app, Context& context) {
    // The shared pointer is copied into the callback, which keeps the parsed arguments alive after
    // registration returns.
    auto args = std::make_shared<ProvisionArgs>();
    auto* command = app.add_subcommand(
        "provision", Tr("bring many keys to one recipe (layout, password, image, hidden payload)"));
    command->add_option("RECIPE", args->recipe, Tr("the TOML recipe"))->required();
    command->add_option("--keys", args->keys, Tr("all, or key ids (as list --json shows them)"))
        ->type_name("all|ID,...");
    AddNumberOption(*command, "--jobs", args->jobs, Tr("keys worked on at once (default 4)"), 0,
                    UINT32_MAX);
    command->add_option("--report", args->report, Tr("write the JSON report to this file"))
        ->type_name("FILE.json");
    command->add_flag("-y,--yes", args->yes, Tr("do not ask for confirmation"));
    command->add_flag("--password-stdin", args->passwordStdin,
                      Tr("read the first password from standard input"));
    AddJsonFlag(*command, context);
    command->callback(Run(context, [&context, args] { RunProvision(context, *args); }));
}

}  // namespace quorvan::cli
