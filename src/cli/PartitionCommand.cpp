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
#include "library/Modes.h"
#include "platform/System.h"

namespace quorvan::cli {
namespace {

struct PartitionArgs {
    std::string letter;
    int32_t mode = -1;
    std::optional<uint32_t> cdromMb, publicMb, securityMb, hiddenMb;
    bool yes = false;
    bool dryRun = false;
    bool json = false;
    FirstPasswordOptions password;
};

nlohmann::json PassJson(const app::PlannedPass& pass) {
    nlohmann::json areas = nlohmann::json::array();
    for (const app::PlannedArea& a : pass.areas) {
        areas.push_back({{"area", a.area}, {"first_sector", a.first}, {"sectors", a.sectors}});
    }
    nlohmann::json volumes = nlohmann::json::array();
    for (const app::PlannedVolume& v : pass.volumes) {
        volumes.push_back({{"area", v.area},
                           {"first_sector", v.first},
                           {"sectors", v.sectors},
                           {"file_system", v.fileSystem}});
    }
    return {{"mode", pass.mode}, {"areas", areas}, {"volumes", volumes}};
}

nlohmann::json PlanJson(const app::RepartitionPlan& plan) {
    nlohmann::json letters = nlohmann::json::array();
    for (char c : plan.target.key.letters) {
        letters.push_back(std::string(1, c));
    }
    return {{"letters", letters},
            {"serial", plan.target.key.serial},
            {"model", plan.model},
            {"chip_type", plan.chipType},
            {"total_sectors", plan.totalSectors},
            {"total_mb", plan.TotalMb()},
            {"passes", {PassJson(plan.passes[0]), PassJson(plan.passes[1])}}};
}

void RunPartition(Context& context, const PartitionArgs& args) {
    context.json = args.json;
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

    // The first password is read and checked before anything is shown as possible, so that a dry
    // run refuses what the run would refuse (a hint too long, no way to read the password).
    FirstPassword password;
    if (plan.needsPassword) {
        ReadFirstPassword(args.password, password);
    }
    if (args.dryRun) {
        if (args.json) {
            out["dry_run"] = true;
            std::cout << out.dump(2) << '\n';
        } else {
            std::cout << "Nothing is written; the repartition would go as follows.\n"
                      << app::DescribePlan(plan);
        }
        return;
    }
    Confirm(app::RepartitionQuestion(plan), args.yes, "repartition");

    // Progress: the share of both passes' fixed pauses that has passed, and the time left.
    ProgressBar bar("Partitioning");
    const app::RepartitionRun run = app::RunRepartition(
        plan, platform::kNoWindow, plan.needsPassword ? &password.digest : nullptr,
        plan.needsPassword ? &password.hint : nullptr,
        [&bar, json = args.json](const app::RepartitionProgress& progress) {
            if (!json) {
                bar.Update(progress.percent, progress.millisecondsLeft);
            }
        });
    bar.Finish();
    if (run.secondPassResult == kSetModeOk) {
        context.AdviseReplugOnNotice();
    }
    if (args.json) {
        out["first_pass_result"] = run.firstPassResult;
        out["result"] = run.secondPassResult;
        out["outcome"] = app::MachineCode(run.result.outcome);
        out["message"] = run.result.message;
        if (plan.needsPassword) {
            out["password_set"] = run.passwordSet;
        }
        std::cout << out.dump(2) << '\n';
        if (!run.result.Ok()) {
            context.json = false;  // the outcome is in the plan's object already
            throw CommandError{app::ExitCode(run.result.outcome), ""};
        }
        return;
    }
    Check(run.result);
    std::cout << run.result.message << '\n';
}

}  // namespace

void RegisterPartitionCommand(CLI::App& app, Context& context) {
    auto args = std::make_shared<PartitionArgs>();
    auto* command = app.add_subcommand(
        "partition", "re-partition a key into one of six modes and format its new volumes");
    AddKeyArguments(command, args->letter);
    command->add_option("--mode", args->mode, "partition mode 0 to 5")->required();
    AddSizeOption(*command, "--cdrom", args->cdromMb, "CD-ROM area size (300, 300M, 1G, 204800s)");
    AddSizeOption(*command, "--public", args->publicMb, "public area size");
    AddSizeOption(*command, "--security", args->securityMb,
                  "security area size (required in modes 1, 3 and 4)");
    AddSizeOption(*command, "--hidden", args->hiddenMb,
                  "hidden area size (default: what the other areas leave)");
    command->footer(kSizesHelp);
    command->add_flag("-y,--yes", args->yes, "do not ask for confirmation");
    command->add_flag("--dry-run", args->dryRun,
                      "print the layout that would result, write nothing");
    command->add_flag("--json", args->json, "machine-readable plan or outcome");
    AddFirstPasswordOptions(*command, args->password);
    command->callback(Run(context, [&context, args] { RunPartition(context, *args); }));
}

}  // namespace quorvan::cli
