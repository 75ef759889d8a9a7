// SPDX-License-Identifier: GPL-3.0-or-later
// quorvan partition: a repartition from the command line. The workflow layer makes the plan (two
// passes, the hidden area taking what the other areas leave, the first password in modes 1, 3
// and 4); this command shows it, asks before anything is written (or takes --yes), runs it with a
// progress bar on a terminal and reports the outcome. --dry-run validates exactly as the run and
// prints the plan only.
#include <iostream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/Repartition.h"
#include "cli/Cli.h"
#include "cli/SecurityCommands.h"
#include "cli/Sizes.h"
#include "library/Operations.h"
#include "platform/System.h"
#include "platform/Text.h"

namespace quorvan::cli {
namespace {

struct PartitionArgs {
    std::string letter;
    int32_t mode = -1;
    std::optional<uint32_t> cdromMb, publicMb, securityMb, hiddenMb;
    bool yes = false;
    bool dryRun = false;
    FirstPasswordOptions password;
};

nlohmann::json PassJson(const app::PlannedPass& pass) {
    nlohmann::json areas = nlohmann::json::array();
    for (const app::PlannedArea& a : pass.areas) {
        nlohmann::json area = {{"area", a.area}, {"first_sector", a.first}};
        PutSize(area, "size", a.sectors);
        areas.push_back(area);
    }
    nlohmann::json volumes = nlohmann::json::array();
    for (const app::PlannedVolume& v : pass.volumes) {
        nlohmann::json volume = {
            {"area", v.area}, {"first_sector", v.first}, {"file_system", v.fileSystem}};
        PutSize(volume, "size", v.sectors);
        volumes.push_back(volume);
    }
    return {{"mode", pass.mode}, {"areas", areas}, {"volumes", volumes}};
}

nlohmann::json PlanJson(const app::RepartitionPlan& plan) {
    nlohmann::json letters = nlohmann::json::array();
    for (char c : plan.target.key.letters) {
        letters.push_back(std::string(1, c));
    }
    nlohmann::json out = {{"letters", letters},
                          {"serial", plan.target.key.serial},
                          {"model", plan.model},
                          {"chip_type", plan.chipType},
                          {"passes", {PassJson(plan.passes[0]), PassJson(plan.passes[1])}}};
    PutSize(out, "total", plan.totalSectors);
    return out;
}

// The command that runs the same repartition again, naming the key by its id (a failed pass may
// have changed its letters); the first password is asked again as the user chooses.
std::string FinishingCommand(const PartitionArgs& args, const app::RepartitionPlan& plan) {
    std::string command =
        "quorvan partition --key " + plan.target.key.id + " --mode " + std::to_string(args.mode);
    const std::pair<const char*, const std::optional<uint32_t>&> sizes[] = {
        {" --cdrom ", args.cdromMb},
        {" --public ", args.publicMb},
        {" --security ", args.securityMb},
        {" --hidden ", args.hiddenMb},
    };
    for (const auto& [option, mb] : sizes) {
        if (mb) {
            command += option + std::to_string(*mb) + "M";
        }
    }
    return command;
}

void RunPartition(Context& context, const PartitionArgs& args) {
    const app::Target target = ResolveTarget(args.letter, app::Access::Write);
    app::PlanRequest request;
    request.mode = args.mode;
    request.cdromMb = args.cdromMb;
    request.publicMb = args.publicMb;
    request.securityMb = args.securityMb;
    request.hiddenMb = args.hiddenMb;
    request.requireSecuritySize = true;
    app::RepartitionPlan plan;
    const auto makePlan = [&] { return app::PlanRepartition(target, request, plan); };
    Check(OfferUnmount(target, makePlan(), makePlan));
    nlohmann::json out = PlanJson(plan);

    // The hint is checked before anything is shown as possible, so that a dry run refuses what
    // the run would; a dry run asks for no password, the run reads it before the question.
    FirstPassword password;
    if (plan.needsPassword && args.dryRun) {
        CheckFirstPasswordOptions(args.password);
    } else if (plan.needsPassword) {
        ReadFirstPassword(args.password, password);
    }
    if (args.dryRun) {
        const std::string nothing = Tr("Nothing is written; the repartition would go as follows.");
        if (context.json) {
            out["dry_run"] = true;
            Report(context, nothing, out);
        } else {
            std::cout << nothing << '\n' << app::DescribePlan(plan);
        }
        return;
    }
    Confirm(app::RepartitionQuestion(plan, password.empty), args.yes, Tr("repartition"));

    // Progress: the share of both passes' fixed pauses that has passed, the time left and the
    // stage under way.
    ProgressBar bar(Tr("Partitioning"));
    const app::RepartitionRun run = app::RunRepartition(
        plan, platform::kNoWindow, plan.needsPassword ? &password.digest : nullptr,
        plan.needsPassword ? &password.hint : nullptr,
        [&bar, json = context.json, part = std::string(),
         step = std::string()](const app::RepartitionProgress& progress) mutable {
            if (json) {
                return;
            }
            // Each part of the run as a line above the bar, each stage within it indented.
            if (progress.part != part) {
                part = progress.part;
                bar.Note(part);
            }
            if (progress.step != step) {
                step = progress.step;
                if (!step.empty()) {
                    bar.Note("  " + step);
                }
            }
            bar.Update(progress.percent, progress.millisecondsLeft);
        });
    bar.Finish();
    if (run.secondPassResult == kSetModeOk) {
        context.AdviseReplugOnNotice();
    }
    app::RepartitionRun shown = run;
    if (run.secondPassResult != kSetModeOk) {
        shown.result.message += '\n' + Fill(Tr("To finish: %1"), {FinishingCommand(args, plan)});
    }
    if (context.json) {
        // The plan's object carries the outcome, a failure's too: the library's result codes of
        // both passes beside the machine code.
        out["first_pass_result"] = run.firstPassResult;
        out["second_pass_result"] = run.secondPassResult;
        if (!run.failedStage.empty()) {
            out["failed_stage"] = run.failedStage;
        }
        if (plan.needsPassword) {
            out["password_set"] = run.passwordSet;
        }
        if (!shown.result.Ok()) {
            out["result"] = app::MachineCode(shown.result.outcome);
            out["message"] = shown.result.message;
            std::cout << out.dump(2) << '\n';
            context.json = false;  // the outcome is in the plan's object already
            throw CommandError{app::ExitCode(shown.result.outcome), ""};
        }
        Report(context, shown.result.message, out);
        return;
    }
    Check(shown.result);
    std::cout << shown.result.message << '\n';
}

}  // namespace

void RegisterPartitionCommand(CLI::App& app, Context& context) {
    auto args = std::make_shared<PartitionArgs>();
    auto* command = app.add_subcommand(
        "partition", Tr("re-partition a key into one of six modes and format its new volumes"));
    AddKeyArguments(command, args->letter);
    AddNumberOption(*command, "--mode", args->mode, Tr("partition mode 0 to 5"), 0, INT32_MAX)
        ->required();
    AddSizeOption(*command, "--cdrom", args->cdromMb,
                  Tr("CD-ROM area size (300, 300M, 1G, 204800s)"));
    AddSizeOption(*command, "--public", args->publicMb, Tr("public area size"));
    AddSizeOption(*command, "--security", args->securityMb,
                  Tr("security area size (required in modes 1, 3 and 4)"));
    AddSizeOption(*command, "--hidden", args->hiddenMb,
                  Tr("hidden area size (default: what the other areas leave)"));
    command->footer(SizesHelp());
    command->add_flag("-y,--yes", args->yes, Tr("do not ask for confirmation"));
    command->add_flag("--dry-run", args->dryRun,
                      Tr("print the layout that would result, write nothing"));
    AddJsonFlag(*command, context);
    AddFirstPasswordOptions(*command, args->password);
    command->callback(Run(context, [&context, args] { RunPartition(context, *args); }));
}

}  // namespace quorvan::cli
