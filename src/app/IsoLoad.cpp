// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/IsoLoad.h"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "app/LayoutJournal.h"
#include "areas/InputFile.h"
#include "areas/IsoLoader.h"
#include "library/Modes.h"
#include "platform/Files.h"
#include "platform/Text.h"

namespace quorvan::app {

bool HasImageSignature(const std::string& path) {
    // The volume recognition area starts at byte 32768; each descriptor is 2048 bytes with its
    // standard identifier at bytes 1 to 5. A few descriptors are enough to find one.
    constexpr uint64_t kFirstDescriptor = 32768;
    constexpr size_t kDescriptorBytes = 2048;
    constexpr int kDescriptorsLooked = 16;
    // The file is opened for reading only; a path that cannot be opened counts as no signature
    // rather than as an error.
    const platform::FileDescriptor file = platform::OpenFile(path, platform::FileAccess::Read);
    if (!file.Valid()) {
        return false;
    }
    for (int i = 0; i < kDescriptorsLooked; ++i) {
        std::array<uint8_t, 6> id{};
        // Descriptor i is read at 32768 + i * 2048; for example, i = 3 reads at byte 38912. Byte 0
        // of each descriptor is read but not compared.
        const uint64_t at = kFirstDescriptor + static_cast<uint64_t>(i) * kDescriptorBytes;
        // Any short read ends the search with false. A file smaller than 32774 bytes therefore
        // fails on the very first descriptor, and a later short read can only happen after earlier
        // descriptors matched nothing.
        if (platform::ReadAt(file.Get(), id, at) != static_cast<int64_t>(id.size())) {
            return false;
        }
        const std::string_view text(reinterpret_cast<const char*>(id.data()) + 1, 5);
        if (text == "CD001" || text == "BEA01" || text == "NSR02" || text == "NSR03") {
            return true;
        }
    }
    return false;
}

Result PlanIsoLoad(const Target& target, std::string_view path, IsoPlan& plan) {
    // The plan is reset first, so a refused plan never carries fields left over from an earlier
    // one.
    plan = IsoPlan{};
    plan.check = areas::CheckIsoLoad(target.letter, path);
    if (plan.check.check != areas::IsoCheck::Ok) {
        // Only an unsupported mode maps to NotInThisMode; every other refusal from the area checks
        // is Failed.
        const Outcome kind = plan.check.check == areas::IsoCheck::ModeUnsupported
                                 ? Outcome::NotInThisMode
                                 : Outcome::Failed;
        Result refusal = Result::Failure(kind, plan.check.message);
        if (plan.check.check == areas::IsoCheck::TooLarge) {
            // The CD-ROM capacity is widened to 64 bits before multiplying. For example, 2,000,000
            // sectors give 1,024,000,000 bytes.
            refusal.figures = Fill(Tr("The image has %1 bytes; the CD-ROM area holds %2 bytes."),
                                   {std::to_string(plan.check.imageBytes),
                                    std::to_string(uint64_t{plan.check.cdromSectors} * 512)});
        } else {
            refusal.figures = plan.check.detail;
        }
        return refusal;
    }
    // The in-use probe runs only after the mode, area and file checks pass, so a refused image
    // never has the key opened and locked.
    if (Result busy = CheckNotInUse(target); !busy.Ok()) {
        return busy;
    }
    // A missing signature does not refuse the load; it only sets `recognised` false, which adds a
    // warning line to the question.
    plan.recognised = HasImageSignature(std::string(path));
    return Result::Success();
}

std::string IsoLoadQuestion(const Target& target, std::string_view path, const IsoPlan& plan) {
    std::string text =
        Fill(Tr("Load the image %1 (%2 bytes) into the CD-ROM area (%3 MB) of the key at %4, "
                "through drive %5:? What the CD-ROM area holds now will be overwritten."),
             {path, std::to_string(plan.check.imageBytes),
              std::to_string(SectorsToMb(plan.check.cdromSectors)), DrivesText(target.key),
              std::string(1, plan.check.unit.letter)});
    if (!plan.recognised) {
        text += '\n';
        text += Tr("The file has no ISO 9660 or UDF signature: it may not be a CD-ROM image.");
    }
    return text;
}

// What both forms of the load share: the checks after the question, the journal's record and the
// one text of every outcome.
class IsoLoadRun {
public:
    IsoLoadRun(Target target, IsoPlan plan, std::string path, bool verify)
        : m_target(std::move(target)),
          m_plan(std::move(plan)),
          m_path(std::move(path)),
          m_verify(verify) {}

    const std::string& Path() const { return m_path; }
    char Unit() const { return m_plan.check.unit.letter; }
    bool Verify() const { return m_verify; }

    // Before the first block: the image is the file that was checked, the key at the CD-ROM unit
    // is the one confirmed, and the journal holds the load's record.
    Result Begin() {
        // The recheck uses the size recorded when the plan was made. An unreadable path or a
        // non-file keeps its own message; any other problem, or a different size, is reported as a
        // changed image with both sizes.
        const areas::InputFileCheck input = areas::CheckInputFile(m_path, m_plan.check.imageBytes);
        if (input.problem == areas::InputFileProblem::Unreadable ||
            input.problem == areas::InputFileProblem::NotAFile) {
            return Result::Failure(Outcome::Failed, input.message);
        }
        if (input.problem != areas::InputFileProblem::None ||
            input.size != m_plan.check.imageBytes) {
            return Result::Failure(
                Outcome::Failed,
                Fill(
                    Tr("The image %1 changed after it was checked (%2 bytes then, %3 bytes now); "
                       "nothing was written."),
                    {m_path, std::to_string(m_plan.check.imageBytes), std::to_string(input.size)}));
        }
        // The key is compared only after the image passes. The journal record is created only
        // after both checks, so a refused Begin leaves no record behind.
        if (Result same = CheckSameKey(m_target, Unit()); !same.Ok()) {
            return same;
        }
        m_journal.emplace(m_target, m_path);
        m_journal->Stage(kStageImage);
        return Result::Success();
    }

    // How the load ended, as every front end says it. The journal's record goes once the image
    // is loaded, or when nothing of it was written; otherwise it stays for the next run to name.
    Result End(const areas::IsoVerifyResult& loaded) {
        using VerifyOutcome = areas::IsoVerifyResult::Outcome;
        // Any byte written keeps the journal record unless the outcome is Match, so an interrupted
        // or failed partial load stays named for the next run.
        const bool written = loaded.loadedBytes > 0;
        if (m_journal && (loaded.outcome == VerifyOutcome::Match || !written)) {
            m_journal->Finish();
        }
        // With no journal, for example when End follows a refused Begin, the command text is
        // empty.
        const std::string finish =
            m_journal ? m_journal->Change().FinishCommand(KeyArgument(m_target)) : std::string();
        const std::string image = std::to_string(m_plan.check.imageBytes);
        const std::string done = std::to_string(loaded.loadedBytes);
        switch (loaded.outcome) {
            case VerifyOutcome::Match:
                // Only a matching load asks the shell to re-read the new units.
                ShowNewUnits(Unit());
                return Result::Success(
                    Tr("ISO image loaded. Please unplug the key and plug it in again."));
            case VerifyOutcome::Stopped:
                // A stop is not passed through Partly; its own text already names the bytes done,
                // the whole size and the command. The text says "read back" only when verify was
                // on.
                return Result::Failure(
                    Outcome::Interrupted,
                    Fill(m_verify ? Tr("Stopped by %1 after %2 of %3 bytes of the image were "
                                       "loaded and read back; the rest of the CD-ROM area holds "
                                       "what it held before. Run `%4` to load the whole image.")
                                  : Tr("Stopped by %1 after %2 of %3 bytes of the image were "
                                       "loaded; the rest of the CD-ROM area holds what it held "
                                       "before. Run `%4` to load the whole image."),
                         {platform::NameOf(platform::Interrupted()), done, image, finish}));
            case VerifyOutcome::Mismatch:
                return Partly(
                    Result::Failure(Outcome::Failed,
                                    Fill(Tr("verify failed: the CD-ROM unit differs from the image "
                                            "at byte %1"),
                                         {std::to_string(loaded.mismatchOffset)})),
                    loaded, finish);
            case VerifyOutcome::ReadFailed:
                return Partly(
                    ExplainFailure(m_target, Result::Failure(Outcome::Failed,
                                                             Tr("verify failed: the CD-ROM unit "
                                                                "cannot be read back"))),
                    loaded, finish);
            // An open failure gets no note of written bytes, unlike the other failures.
            case VerifyOutcome::OpenFailed:
                return ExplainFailure(
                    m_target, Result::Failure(Outcome::Failed, Tr("Cannot open the device!")));
            case VerifyOutcome::FileFailed:
                return Partly(
                    Result::Failure(Outcome::Failed, Fill(Tr("cannot read %1"), {m_path})), loaded,
                    finish);
            // WriteFailed, and any outcome not listed above, falls through to the generic
            // load-failure text after the switch.
            case VerifyOutcome::WriteFailed:
                break;
        }
        return Partly(
            ExplainFailure(m_target,
                           Result::Failure(Outcome::Failed, Tr("Loading the ISO image failed!"))),
            loaded, finish);
    }

private:
    // A failure after part of the image was written says how much, and what loads the whole.
    Result Partly(Result failure, const areas::IsoVerifyResult& loaded,
                  const std::string& finish) const {
        // With nothing written the failure is returned as it came: the CD-ROM area is unchanged,
        // so no command is offered.
        if (loaded.loadedBytes > 0) {
            failure.message += '\n';
            failure.message +=
                Fill(Tr("%1 of %2 bytes of the image were written before the failure, so the "
                        "CD-ROM area holds part of it: run `%3` to load the whole image."),
                     {std::to_string(loaded.loadedBytes), std::to_string(m_plan.check.imageBytes),
                      finish});
        }
        return failure;
    }

    Target m_target;
    IsoPlan m_plan;
    std::string m_path;
    bool m_verify = true;
    // Stays empty until Begin passes both of its checks; End tests it before touching the record.
    std::optional<LayoutJournal> m_journal;
};

Result RunIsoLoad(const Target& target, const IsoPlan& plan, const std::string& path,
                  const IsoLoadOptions& options) {
    // A request to stop ends the load between two blocks, each written (and read back) whole.
    const platform::SafePoints safePoints;
    IsoLoadRun run(target, plan, path, options.verify);
    // A refusal here returns before the loader is called, so nothing is written and no record
    // exists.
    if (Result r = run.Begin(); !r.Ok()) {
        return r;
    }
    areas::IsoBlockOptions blocks;
    blocks.readBack = options.verify;
    blocks.onProgress = options.progress;
    // The loader polls this between blocks; any nonzero recorded interruption asks it to stop.
    blocks.stopRequested = [] { return platform::Interrupted() != 0; };
    // The loader's result goes straight to End, which words every outcome the same way the
    // background load does.
    return run.End(areas::LoadIsoImageInBlocks(path, run.Unit(), blocks));
}

// `m_safePoints` is declared before the other members, so recording starts before the run and the
// control are built. The control is shared so that the worker can hold it while the window's
// thread reads it.
BackgroundIsoLoad::BackgroundIsoLoad(Target target, IsoPlan plan, std::string path, bool verify)
    : m_run(std::make_unique<IsoLoadRun>(std::move(target), std::move(plan), std::move(path),
                                         verify)),
      m_control(std::make_shared<areas::IsoLoadControl>([] { return platform::Interrupted() != 0; },
                                                        verify)) {}

BackgroundIsoLoad::~BackgroundIsoLoad() = default;

Result BackgroundIsoLoad::Start(platform::WindowHandle window) {
    // A refusal from Begin returns before the worker starts, so no message is posted to the
    // window.
    if (Result r = m_run->Begin(); !r.Ok()) {
        return r;
    }
    // A load the loader refuses (a path it cannot carry, no thread) ends as a failed one does: with
    // WM_ISO_LOAD_FAIL, and Ended() says it failed.
    areas::StartIsoLoadInBlocks(m_run->Path(), m_run->Unit(), window, m_control);
    // Success only means the worker was asked to start; a refusal by the loader arrives later
    // through the window's failure message and Ended().
    return Result::Success();
}

void WaitForImageLoads() {
    areas::WaitForIsoLoads();
}

Result BackgroundIsoLoad::Ended() {
    // The control's result is only meaningful once the worker's outcome message has arrived.
    return m_run->End(m_control->Result());
}

}  // namespace quorvan::app
