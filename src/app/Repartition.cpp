// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/Repartition.h"

#include <algorithm>

#include "app/LayoutJournal.h"
#include "app/Security.h"
#include "device/Discovery.h"
#include "device/DiskInfo.h"
#include "device/KeyIdentity.h"
#include "device/Library.h"
#include "partition/Modes.h"
#include "library/Operations.h"
#include "partition/FatGeometry.h"
#include "partition/Repartition.h"
#include "platform/Interruptions.h"
#include "platform/Text.h"

namespace quorvan::app {
namespace {

using partition::Generation;

struct SizesMb {
    uint32_t cdrom = 0, publicArea = 0, security = 0, hidden = 0;
};

Result Refuse(std::string text) {
    return Result::Failure(Outcome::Usage, std::move(text));
}

// A refusal about sizes names them: the product's sentence, and beside it what was asked and what
// the key has room for.
Result RefuseSizes(const char* sentence, uint64_t askedMb, uint64_t availableMb) {
    Result refusal = Refuse(sentence);
    refusal.figures = Fill(Tr("Asked: %1 MB; available: %2 MB."),
                           {std::to_string(askedMb), std::to_string(availableMb)});
    return refusal;
}

Result ResolveSizes(const PlanRequest& request, uint32_t totalMb, SizesMb& sizes) {
    const int32_t mode = request.mode;
    const std::string modeText = std::to_string(mode);
    if (request.cdromMb && !ModeHasCdrom(mode)) {
        return Refuse(Fill(Tr("mode %1 has no CD-ROM area"), {modeText}));
    }
    if (request.publicMb && !ModeHasPublic(mode)) {
        return Refuse(Fill(Tr("mode %1 has no public area"), {modeText}));
    }
    if (request.securityMb && !ModeHasSecurity(mode)) {
        return Refuse(Fill(Tr("mode %1 has no security area"), {modeText}));
    }
    if (request.requireSecuritySize && ModeHasSecurity(mode) && !request.securityMb) {
        return Refuse(
            Fill(Tr("mode %1 has a security area: give its size with --security"), {modeText}));
    }
    sizes.cdrom = request.cdromMb.value_or(0);
    sizes.publicArea = request.publicMb.value_or(0);
    sizes.security = request.securityMb.value_or(0);
    if (request.sizesAsGiven) {
        sizes.hidden = request.hiddenMb.value_or(0);
        return Result::Success();
    }
    // The area that takes the capacity when it is not given: the CD-ROM area in mode 5, the
    // public area otherwise (as the page fills an empty layout).
    const bool primaryGiven =
        mode == 5 ? request.cdromMb.has_value() : request.publicMb.has_value();
    uint32_t& primary = mode == 5 ? sizes.cdrom : sizes.publicArea;
    const uint64_t others = uint64_t{sizes.cdrom} + sizes.publicArea + sizes.security - primary;
    const uint64_t hiddenGiven = request.hiddenMb.value_or(0);
    if (!primaryGiven) {
        if (others + hiddenGiven > totalMb) {
            return RefuseSizes(Tr("The areas are too large!"), others + hiddenGiven, totalMb);
        }
        primary = static_cast<uint32_t>(totalMb - others - hiddenGiven);
    }
    const uint64_t used = uint64_t{sizes.cdrom} + sizes.publicArea + sizes.security;
    if (used > totalMb) {
        return RefuseSizes(Tr("The areas are too large!"), used, totalMb);
    }
    sizes.hidden = static_cast<uint32_t>(totalMb - used);
    if (request.hiddenMb && *request.hiddenMb != sizes.hidden) {
        return Refuse(Fill(Tr("the sizes do not add up to the key's %1 MB: the hidden area takes "
                              "what the other areas leave (%2 MB)"),
                           {std::to_string(totalMb), std::to_string(sizes.hidden)}));
    }
    return Result::Success();
}

std::string FileSystemOf(uint32_t sectors) {
    const auto layout = partition::ComputeFatGeometry(sectors, partition::kRepartitionSpt);
    return layout.geometry ? std::string(partition::FatTypeName(layout.geometry->type))
                           : std::string("none");
}

Result MakePass(Generation generation, int32_t mode, uint32_t total, const SizesMb& mb,
                PlannedPass& pass) {
    pass.mode = mode;
    for (uint32_t mbSize : {mb.publicArea, mb.security, mb.cdrom, mb.hidden}) {
        if (MbToSectors(mbSize) > UINT32_MAX) {
            return RefuseSizes(Tr("The areas are too large!"), mbSize, SectorsToMb(UINT32_MAX));
        }
    }
    pass.publicArea = static_cast<uint32_t>(MbToSectors(mb.publicArea));
    pass.security = static_cast<uint32_t>(MbToSectors(mb.security));
    pass.cdrom = static_cast<uint32_t>(MbToSectors(mb.cdrom));
    pass.hidden = static_cast<uint32_t>(MbToSectors(mb.hidden));
    const auto sizes = partition::ComputeAreaSizes(generation, mode, total, pass.publicArea,
                                                   pass.security, pass.cdrom, pass.hidden);
    if (!sizes) {
        return RefuseSizes(Tr("The hidden area is too large!"), mb.hidden, SectorsToMb(total));
    }
    for (const partition::FormatStep& area : partition::AreaPlaces(generation, mode, *sizes)) {
        if (area.size > 0) {
            pass.areas.push_back(
                {std::string(partition::AreaKindName(area.kind)), area.first, area.size});
        }
    }
    pass.areas.push_back({"hidden", sizes->avail, sizes->hidden});
    for (const auto& v : partition::FormattingPlan(generation, mode, *sizes)) {
        pass.volumes.push_back(
            {std::string(partition::AreaKindName(v.kind)), v.first, v.size, FileSystemOf(v.size)});
    }
    return Result::Success();
}

// The letter the library is called with: the key's CD-ROM unit where it shows one, which the
// temporary layout's plain disk keeps while the other unit goes away.
char FirstUnit(const Key& key) {
    auto& volumes = platform::CurrentSystem().GetVolumes();
    for (char c : key.letters) {
        if (volumes.GetDriveType(c) == platform::DriveType::CdRom) {
            return c;
        }
    }
    return key.letters.front();
}

Generation GenerationOf(const RepartitionPlan& plan) {
    return device::IsFirstGeneration(plan.chipType) ? Generation::First : Generation::Second;
}

// An area of a plan ("cdrom", "public", ...) as a user reads it, in the locale's language.
std::string AreaText(std::string_view area) {
    for (const auto kind : {partition::AreaKind::Cdrom, partition::AreaKind::Public,
                            partition::AreaKind::Security, partition::AreaKind::Front}) {
        if (area == partition::AreaKindName(kind)) {
            return partition::AreaKindText(kind);
        }
    }
    if (area == "hidden") {
        return Tr("hidden area");
    }
    return std::string(area);
}

using partition::RepartitionStage;

// A stage of a pass as a user reads it: "second pass (the asked layout): formatting the public
// area"; a stage of the run itself alone.
std::string StageText(std::optional<RepartitionStage> pass, RepartitionStage stage,
                      std::optional<partition::AreaKind> area = std::nullopt) {
    const std::string text = partition::RepartitionStageText(stage, area);
    return pass ? Fill(Tr("%1: %2"), {partition::RepartitionStageText(*pass), text}) : text;
}

// The line a failure gains: the stage that failed.
std::string FailedStageLine(const std::string& stageText) {
    return Fill(Tr("Failed stage: %1."), {stageText});
}

void DescribePass(std::string& out, const PlannedPass& pass, const char* title) {
    out += Fill(Tr("%1: mode %2"), {title, std::to_string(pass.mode)}) + '\n';
    for (const PlannedArea& a : pass.areas) {
        out += "  " + AreaText(a.area) + ": " +
               Fill(Tr("%1 MB (%2 sectors)"),
                    {std::to_string(SectorsToMb(a.sectors)), std::to_string(a.sectors)});
        out += a.sectors > 0 ? Fill(Tr(" at sector %1"), {std::to_string(a.first)}) : "";
        out += '\n';
    }
    for (const PlannedVolume& v : pass.volumes) {
        out += "  " +
               (v.fileSystem == "none"
                    ? Fill(Tr("formats the %1 - too small, left unformatted"), {AreaText(v.area)})
                    : Fill(Tr("formats the %1 as %2"), {AreaText(v.area), v.fileSystem})) +
               '\n';
    }
}

// The work of a repartition beside its fixed pauses (the commands, the format's writes, the first
// password), as a held signal's line counts it: at most this long on a slow USB 2.0 key.
constexpr uint32_t kRepartitionWorkMs = 20000;

// After a failed run: where the key still reads its old layout, nothing was changed and the
// record goes; otherwise the record stays and the message names the command that finishes.
void CloseJournal(LayoutJournal& journal, const RepartitionPlan& plan, Result& result) {
    const KeyStatus& before = plan.target.status;
    const auto now = ReadStatus(plan.letter);
    if (now && now->total != 0 && now->mode == before.mode && now->cdrom == before.cdrom &&
        now->publicArea == before.publicArea && now->security == before.security &&
        now->hidden == before.hidden) {
        journal.Finish();
        return;
    }
    result.message += '\n';
    result.message +=
        Fill(Tr("The change of the key's layout is unfinished: run `%1` to finish it."),
             {journal.Change().FinishCommand(KeyArgument(plan.target))});
}

// After a failed pass: which pass failed and the mode the key reads in now, with
// what finishes the change. Sets run.modeAfterFailure.
std::string WhereItStopped(const RepartitionPlan& plan, RepartitionRun& run) {
    const std::string asked = std::to_string(plan.passes[1].mode);
    const std::optional<KeyStatus> status = ReadStatus(plan.letter);
    if (!status) {
        return Fill(Tr("The key did not answer afterwards, so its layout is not known. Repartition "
                       "it again into mode %1 to finish."),
                    {asked});
    }
    run.modeAfterFailure = status->mode;
    const std::string now = std::to_string(status->mode);
    if (run.firstPassResult != kSetModeOk) {
        const KeyStatus& before = plan.target.status;
        if (status->mode == before.mode && status->cdrom == before.cdrom &&
            status->publicArea == before.publicArea && status->security == before.security &&
            status->hidden == before.hidden) {
            return Fill(Tr("The first pass failed, so the second was not run: the key still has "
                           "its old layout, in mode %1."),
                        {now});
        }
        return Fill(Tr("The first pass failed, so the second was not run: the key is now in mode "
                       "%1, not in mode %2 as asked. Repartition it again into mode %2 to "
                       "finish."),
                    {now, asked});
    }
    if (status->mode == plan.passes[1].mode) {
        return Fill(Tr("The second pass reached its end: the key is in mode %1, but its new "
                       "volumes did not read back formatted or the controller did not confirm "
                       "the layout. Repartition it again into mode %1 to finish."),
                    {asked});
    }
    return Fill(Tr("The first pass went through and the second failed: the key is now in mode "
                   "%1, not in mode %2 as asked. Repartition it again into mode %2 to finish."),
                {now, asked});
}

}  // namespace

uint32_t RepartitionPlan::TotalMb() const {
    return SectorsToMb(totalSectors);
}

Result PlanRepartition(const Target& target, const PlanRequest& request, RepartitionPlan& plan) {
    if (!IsValidMode(request.mode)) {
        return Refuse(Tr("Invalid partition mode!"));
    }
    const auto identity = device::ReadKeyIdentity(target.letter);
    if (!identity || target.status.total == 0) {
        return Result::Failure(Outcome::Failed, Tr("Cannot open the device!"));
    }
    plan = RepartitionPlan{};
    plan.target = target;
    plan.letter = FirstUnit(target.key);
    plan.model = identity->modelText;
    plan.chipType = identity->chipType;
    plan.totalSectors = target.status.total;
    plan.needsPassword = ModeHasSecurity(request.mode);
    const Generation generation = GenerationOf(plan);
    const uint32_t totalMb = plan.TotalMb();
    SizesMb sizes;
    if (Result r = ResolveSizes(request, totalMb, sizes); !r.Ok()) {
        return r;
    }
    if (Result busy = CheckNotInUse(target); !busy.Ok()) {
        return busy;
    }
    SizesMb whole;
    whole.cdrom = totalMb;
    if (Result r = MakePass(generation, 5, plan.totalSectors, whole, plan.passes[0]); !r.Ok()) {
        return r;
    }
    return MakePass(generation, request.mode, plan.totalSectors, sizes, plan.passes[1]);
}

std::string KeyText(const Key& key, const std::string& model, uint32_t totalMb) {
    // The serial and the model come from the key: shown with its control characters escaped.
    const std::string shownModel = EscapeControls(model);
    return key.serial.empty() ? Fill(Tr("%1 (%2, %3 MB, no serial number)"),
                                     {DrivesText(key), shownModel, std::to_string(totalMb)})
                              : Fill(Tr("%1 (%2, %3 MB, serial %4)"),
                                     {DrivesText(key), shownModel, std::to_string(totalMb),
                                      EscapeControls(key.serial)});
}

std::string DescribePlan(const RepartitionPlan& plan) {
    std::string out =
        Fill(Tr("Key: %1"), {KeyText(plan.target.key, plan.model, plan.TotalMb())}) + '\n';
    DescribePass(out, plan.passes[0], Tr("First pass (the whole key as CD-ROM area)"));
    DescribePass(out, plan.passes[1], Tr("Second pass"));
    if (plan.needsPassword) {
        out += Tr("Then the first password and hint of the security area are set.");
        out += '\n';
    }
    return out;
}

std::string RepartitionQuestion(const RepartitionPlan& plan, bool noPassword) {
    std::string question = Fill(Tr("Repartition %1 into mode %2?"),
                                {KeyText(plan.target.key, plan.model, plan.TotalMb()),
                                 std::to_string(plan.passes[1].mode)}) +
                           '\n' + DescribePlan(plan);
    if (plan.needsPassword && noPassword) {
        question +=
            Tr("no password: anyone with the key can open the security area") + std::string("\n");
    }
    return question + Tr("Every area of this key (CD-ROM, public, security and hidden) will be "
                         "overwritten and its data lost.");
}

std::string RepartitionResultText(int32_t result) {
    switch (result) {
        case kSetModeOk:
            return Tr("Repartitioned. Please unplug the key and plug it in again.");
        case kSetModeUnsupported:
            return Tr("This mode is not supported!");
        case kSetModeCannotOpen:
            return Tr("Cannot open the device!");
        case kSetModeHiddenTooLarge:
            return Tr("The hidden area is too large!");
        case kSetModeWriteProtected:
            return Tr("The disk is write-protected!");
        default:
            return Tr("Repartitioning failed!");
    }
}

uint32_t PlannedPausesMs(const RepartitionPlan& plan) {
    uint32_t total = 0;
    for (const PlannedPass& pass : plan.passes) {
        total += partition::FixedPausesMs(GenerationOf(plan), pass.mode);
    }
    return total;
}

RepartitionRun RunRepartition(const RepartitionPlan& plan, platform::WindowHandle window,
                              const DigestSecret* password, const HintSecret* hint,
                              const RepartitionProgressFn& progress) {
    RepartitionRun run;
    if (plan.needsPassword && (password == nullptr || hint == nullptr)) {
        run.result =
            Result::Failure(Outcome::Usage, Tr("a first password is needed for this mode"));
        return run;
    }
    // The pauses passed so far. Each pass starts where the earlier passes' pauses end, so that a
    // pass refused early does not hold the display back.
    const uint32_t totalMs = PlannedPausesMs(plan);
    uint32_t passedMs = 0;
    std::optional<uint32_t> reportedMs;
    // The part of the run and the stage within it under way, as shown.
    std::string part, step, stage;
    std::string reportedStage;
    const auto report = [&] {
        const uint32_t passed = std::min(passedMs, totalMs);
        stage = step.empty() ? part : Fill(Tr("%1: %2"), {part, step});
        if (progress && (reportedMs != passed || reportedStage != stage)) {
            reportedMs = passed;
            reportedStage = stage;
            progress({totalMs == 0 ? 0 : static_cast<int>(uint64_t{passed} * 100 / totalMs),
                      totalMs - passed, stage, part, step});
        }
    };
    // The desktop must not mount the key's fresh volumes between the passes: that would refuse
    // the second one and leave the key in the first pass's layout. Where the system can, the key
    // is held against automounting from the first pass to the last; units the layout changes
    // bring are held as they show up, at each pass and each slice of a pause.
    std::unique_ptr<platform::SessionDisks::Hold> hold;
    if (platform::SessionDisks* disks = platform::CurrentSystem().GetSessionDisks()) {
        hold = disks->HoldAutomount(plan.letter);
    }
    const device::ScopedPauseListener listener([&](uint32_t sliceMs) {
        if (hold) {
            hold->Refresh();
        }
        passedMs += sliceMs;
        report();
    });
    // From the first layout write to the first password, the run must not stop: a key stopped
    // between its passes, or formatted half, holds neither its old layout nor the asked one. A
    // signal meanwhile is held until the end; what no signal can hold, the journal records.
    LayoutJournal journal(plan);
    std::optional<platform::HeldPart> held;
    held.emplace(Fill(Tr("the repartition of %1"), {DrivesText(plan.target.key)}),
                 PlannedPausesMs(plan) + kRepartitionWorkMs);
    std::array<int32_t*, 2> results = {&run.firstPassResult, &run.secondPassResult};
    constexpr std::array kPassStages = {RepartitionStage::FirstPass, RepartitionStage::SecondPass};
    // The library's stages within the pass under way move the display's stage line.
    std::optional<RepartitionStage> passStage;
    const partition::ScopedStageListener stages(
        [&](RepartitionStage entered, std::optional<partition::AreaKind> area) {
            step = partition::RepartitionStageText(entered, area);
            report();
        });
    partition::ModeChange failedPass;
    uint32_t passStartMs = 0;
    for (size_t i = 0; i < plan.passes.size(); ++i) {
        const PlannedPass& pass = plan.passes[i];
        passedMs = passStartMs;
        passStage = kPassStages[i];
        part = partition::RepartitionStageText(kPassStages[i]);
        step.clear();
        report();
        if (hold) {
            hold->Refresh();
        }
        // Each pass goes to the key the user confirmed, or to none. Refused before the second,
        // the first pass left the confirmed key with its whole capacity as CD-ROM area, which a
        // repartition of that key mends.
        if (Result same = CheckSameKey(plan.target, plan.letter); !same.Ok()) {
            if (i > 0) {
                same.message += std::string(1, '\n') +
                                Tr("The key you confirmed was left after the first pass: "
                                   "plug it in again and repartition it.");
            }
            run.result = same;
            return run;
        }
        journal.Stage(std::string(partition::RepartitionStageName(kPassStages[i])));
        const partition::ModeChange change =
            partition::ChangeDiskMode(pass.publicArea, pass.security, pass.cdrom, pass.hidden,
                                      pass.mode, plan.letter, window);
        *results[i] = change.result;
        if (change.result != kSetModeOk) {
            failedPass = change;
        }
        passStartMs += partition::FixedPausesMs(GenerationOf(plan), pass.mode);
        // The second pass lays the asked layout over the first's: over a first pass that failed
        // it would start from a layout nobody planned, and its own failure would hide the first.
        if (*results[i] != kSetModeOk) {
            break;
        }
    }
    // Released before the key is read again: the re-read must see it free.
    hold.reset();
    if (run.secondPassResult != kSetModeOk) {
        held.reset();
        const int32_t failed =
            run.firstPassResult != kSetModeOk ? run.firstPassResult : run.secondPassResult;
        std::string stageLine;
        if (failedPass.failedStage) {
            run.failedStage = std::string(partition::RepartitionStageName(*passStage)) + '/' +
                              std::string(partition::RepartitionStageName(*failedPass.failedStage));
            stageLine = FailedStageLine(
                            StageText(passStage, *failedPass.failedStage, failedPass.failedArea)) +
                        '\n';
        }
        run.result = ExplainFailure(
            plan.target,
            Result::Failure(Outcome::Failed, RepartitionResultText(failed) + '\n' + stageLine +
                                                 WhereItStopped(plan, run)));
        CloseJournal(journal, plan, run.result);
        return run;
    }
    ShowNewUnits(plan.letter);
    if (plan.needsPassword) {
        // The first password is the confirmed key's only.
        if (Result same = CheckSameKey(plan.target, plan.letter); !same.Ok()) {
            same.message +=
                std::string(1, '\n') + Tr("The key you confirmed was repartitioned, but its first "
                                          "password was not set: plug it in again and repartition "
                                          "it.");
            run.result = same;
            return run;
        }
        journal.Stage(
            std::string(partition::RepartitionStageName(RepartitionStage::FirstPassword)));
        passStage.reset();
        part = partition::RepartitionStageText(RepartitionStage::FirstPassword);
        step.clear();
        report();
        run.result = SetFirstPassword(plan.letter, *password, *hint);
        run.passwordSet = run.result.Ok();
        if (!run.result.Ok()) {
            run.failedStage = partition::RepartitionStageName(RepartitionStage::FirstPassword);
            run.result.message += '\n' + FailedStageLine(stage);
            held.reset();
            CloseJournal(journal, plan, run.result);
            return run;
        }
    }
    held.reset();
    journal.Finish();
    run.result = Result::Success(RepartitionResultText(run.secondPassResult));
    return run;
}

}  // namespace quorvan::app
