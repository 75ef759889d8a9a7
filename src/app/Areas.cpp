// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/Areas.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "app/LayoutJournal.h"
#include "areas/IsoLoader.h"
#include "library/Modes.h"
#include "library/Operations.h"
#include "platform/Files.h"
#include "platform/Interruptions.h"
#include "platform/Text.h"

namespace quorvan::app {
namespace {

using areas::kHiddenSectorSize;

// A path as one word of a shell command: as it is when it holds only safe characters, else in
// single quotes (a quote inside written as '\'').
std::string ShellWord(const std::string& text) {
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
               std::string_view("/._-+,:@%=").find(c) != std::string_view::npos;
    });
    if (plain) {
        return text;
    }
    std::string word = "'";
    for (char c : text) {
        word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return word + "'";
}

std::string SectorsText(uint64_t count) {
    return Fill(TrN("%1 sector (%2 bytes)", "%1 sectors (%2 bytes)", count),
                {std::to_string(count), std::to_string(count * kHiddenSectorSize)});
}

// Reads back the sectors just written from `start` into `scratch` and compares them with `data`.
Result VerifyWritten(char letter, uint32_t start, std::span<const uint8_t> data,
                     std::span<uint8_t> scratch) {
    const auto count = static_cast<uint32_t>(data.size() / kHiddenSectorSize);
    const auto back = scratch.first(data.size());
    if (ReadHiddenSectors(letter, start, count, back) == 0) {
        return Result::Failure(Outcome::Failed,
                               Tr("verify failed: the written sectors cannot be read back"));
    }
    if (std::memcmp(data.data(), back.data(), data.size()) != 0) {
        const auto [at, unused] = std::mismatch(data.begin(), data.end(), back.begin());
        const uint64_t sector =
            start + static_cast<uint64_t>(at - data.begin()) / kHiddenSectorSize;
        return Result::Failure(
            Outcome::Failed,
            Fill(Tr("verify failed: hidden sector %1 reads back different from what was written"),
                 {std::to_string(sector)}));
    }
    return Result::Success();
}

// One block of a streamed write with its read-back: 8 MiB each way at the 1 MB/s of the slowest
// keys take well under this.
constexpr uint32_t kBlockAtMostMs = 20000;

// Sectors of the block of a streamed transfer that starts `done` sectors into `count`.
uint32_t BlockSectors(uint32_t count, uint64_t done) {
    return static_cast<uint32_t>(std::min<uint64_t>(kStreamSectors, count - done));
}

}  // namespace

int64_t ReadFully(int fd, std::span<uint8_t> out) {
    size_t got = 0;
    while (got < out.size()) {
        const int64_t n = platform::ReadSome(fd, out.subspan(got));
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(got);
}

bool WriteFully(int fd, std::span<const uint8_t> data) {
    size_t put = 0;
    while (put < data.size()) {
        const int64_t n = platform::WriteSome(fd, data.subspan(put));
        if (n <= 0) {
            return false;
        }
        put += static_cast<size_t>(n);
    }
    return true;
}

namespace {

// A failed write of the chunk `first`..`first + sectors - 1`, after `done` sectors from `start`
// were written: what was written, and which sectors may hold old or new data.
Result WriteFailure(uint32_t start, uint64_t done, uint32_t first, uint32_t sectors) {
    const std::string from = std::to_string(first);
    const std::string to = std::to_string(uint64_t{first} + sectors - 1);
    const std::string text =
        done == 0
            ? Fill(Tr("Nothing was written before the failure; hidden sectors %1 to %2 may hold "
                      "old or new data."),
                   {from, to})
            : Fill(Tr("Hidden sectors %1 to %2 (%3) were written before the failure; sectors %4 "
                      "to %5 may hold old or new data, and nothing after them was written."),
                   {std::to_string(start), std::to_string(start + done - 1), SectorsText(done),
                    from, to});
    return Result::Failure(Outcome::Failed,
                           std::string(Tr("Writing to the hidden area failed!")) + '\n' + text);
}

}  // namespace

Result CheckHiddenRange(const Target& target, uint32_t start, uint32_t count,
                        areas::HiddenAccess access) {
    const std::string text = areas::CheckHiddenRange(target.status.hidden, start, count, access);
    if (!text.empty()) {
        Result refusal = Result::Failure(Outcome::Failed, text);
        // A range beyond the area's end names both, in sectors.
        if (target.status.hidden > 0 && count > 0 &&
            uint64_t{start} + count > target.status.hidden) {
            refusal.figures = Fill(
                Tr("Asked: sectors %1 to %2; the hidden area has %3 sectors of "
                   "512 bytes (0 to %4)."),
                {std::to_string(start), std::to_string(uint64_t{start} + count - 1),
                 std::to_string(target.status.hidden), std::to_string(target.status.hidden - 1)});
        }
        return refusal;
    }
    return access == areas::HiddenAccess::Write ? CheckNotInUse(target) : Result::Success();
}

Result ReadHidden(const Target& target, uint32_t start, uint32_t count, std::span<uint8_t> out) {
    if (Result r = CheckHiddenRange(target, start, count, areas::HiddenAccess::Read); !r.Ok()) {
        return r;
    }
    if (out.size() != static_cast<size_t>(count) * kHiddenSectorSize ||
        ReadHiddenSectors(target.letter, start, count, out) == 0) {
        return Result::Failure(Outcome::Failed, Tr("Reading the hidden area failed!"));
    }
    return Result::Success();
}

Result WriteHidden(const Target& target, uint32_t start, std::span<const uint8_t> data,
                   bool verify) {
    if (data.size() % kHiddenSectorSize != 0 || data.size() / kHiddenSectorSize > UINT32_MAX) {
        return Result::Failure(Outcome::Usage, Tr("Too many sectors to write!"));
    }
    const auto count = static_cast<uint32_t>(data.size() / kHiddenSectorSize);
    if (Result r = CheckHiddenRange(target, start, count, areas::HiddenAccess::Write); !r.Ok()) {
        return r;
    }
    if (Result same = CheckSameKey(target, target.letter); !same.Ok()) {
        return same;
    }
    // The desktop's write is one block: it does not stop half-way.
    const platform::HeldPart held(
        Fill(Tr("the write of hidden sectors %1 to %2"),
             {std::to_string(start), std::to_string(uint64_t{start} + count - 1)}),
        kBlockAtMostMs);
    if (WriteHiddenSectors(target.letter, start, count, data) == 0) {
        return ExplainFailure(target, WriteFailure(start, 0, start, count));
    }
    if (verify) {
        std::vector<uint8_t> back(data.size());
        if (Result r = VerifyWritten(target.letter, start, data, back); !r.Ok()) {
            return r;
        }
    }
    return Result::Success(Tr("Data written to the hidden area."));
}

Result ReadHiddenToFile(const Target& target, uint32_t start, uint32_t count, int fd,
                        const SectorProgress& progress) {
    if (Result r = CheckHiddenRange(target, start, count, areas::HiddenAccess::Read); !r.Ok()) {
        return r;
    }
    std::vector<uint8_t> block(static_cast<size_t>(std::min(count, kStreamSectors)) *
                               kHiddenSectorSize);
    // A request to stop ends the read between two blocks; ReadHiddenToPath then takes its
    // partial file away.
    const platform::SafePoints safePoints;
    for (uint64_t done = 0; done < count;) {
        if (const int what = platform::Interrupted(); what != 0) {
            return Result::Failure(
                Outcome::Interrupted,
                Fill(Tr("Stopped by %1 after %2 of %3 sectors were read from hidden sector %4."),
                     {platform::NameOf(what), std::to_string(done), std::to_string(count),
                      std::to_string(start)}));
        }
        const uint32_t sectors = BlockSectors(count, done);
        const auto bytes = std::span(block).first(static_cast<size_t>(sectors) * kHiddenSectorSize);
        if (ReadHiddenSectors(target.letter, static_cast<uint32_t>(start + done), sectors, bytes) ==
            0) {
            return Result::Failure(Outcome::Failed, Tr("Reading the hidden area failed!"));
        }
        if (!WriteFully(fd, bytes)) {
            return Result::Failure(Outcome::Failed, Fill(Tr("cannot write the sectors read: %1"),
                                                         {std::strerror(errno)}));
        }
        done += sectors;
        if (progress) {
            progress(done, count);
        }
    }
    return Result::Success();
}

Result ReadHiddenToPath(const Target& target, uint32_t start, uint32_t count,
                        const std::string& path, const SectorProgress& progress) {
    const std::optional<platform::FileInfo> info = platform::InfoOf(std::filesystem::path(path));
    if (info && info->kind != platform::FileKind::Regular) {
        // A device or a pipe cannot be replaced: it takes the bytes as they come.
        const platform::FileDescriptor file = platform::OpenFile(path, platform::FileAccess::Write);
        if (!file.Valid()) {
            return Result::Failure(Outcome::Failed,
                                   Fill(Tr("cannot open %1: %2"), {path, std::strerror(errno)}));
        }
        return ReadHiddenToFile(target, start, count, file.Get(), progress);
    }
    // The sectors go into a file beside `path`, which replaces it once all of them are in.
    std::filesystem::path partial;
    const platform::FileDescriptor file = platform::CreatePrivateFileBeside(path, partial);
    if (!file.Valid()) {
        return Result::Failure(Outcome::Failed,
                               Fill(Tr("cannot write %1: %2"), {path, std::strerror(errno)}));
    }
    // The new file is this user's alone (0600), which a new file stays: the sectors may be
    // anyone's secrets. A replaced file keeps its mode.
    if (info) {
        platform::SetMode(file.Get(), info->mode);
    }
    Result result = ReadHiddenToFile(target, start, count, file.Get(), progress);
    if (result.Ok() && !platform::RenameReplacing(partial, path)) {
        result = Result::Failure(Outcome::Failed,
                                 Fill(Tr("cannot write %1: %2"), {path, std::strerror(errno)}));
    }
    if (!result.Ok()) {
        std::error_code ignored;
        std::filesystem::remove(partial, ignored);
    }
    return result;
}

Result WriteHiddenFromFile(const Target& target, uint32_t start, uint32_t count, int fd,
                           bool verify, const SectorProgress& progress) {
    if (Result r = CheckHiddenRange(target, start, count, areas::HiddenAccess::Write); !r.Ok()) {
        return r;
    }
    if (Result same = CheckSameKey(target, target.letter); !same.Ok()) {
        return same;
    }
    const size_t blockBytes =
        static_cast<size_t>(std::min(count, kStreamSectors)) * kHiddenSectorSize;
    std::vector<uint8_t> block(blockBytes);
    std::vector<uint8_t> back(verify ? blockBytes : 0);
    bool ended = false;  // the input has ended: the rest of the range is zeros
    // A request to stop ends the write between two blocks, never inside one.
    const platform::SafePoints safePoints;
    for (uint64_t done = 0; done < count;) {
        if (const int what = platform::Interrupted(); what != 0) {
            return Result::Failure(
                Outcome::Interrupted,
                Fill(Tr("Stopped by %1 after %2 of %3 sectors were written from hidden sector %4; "
                        "the rest of the range holds what it held before."),
                     {platform::NameOf(what), std::to_string(done), std::to_string(count),
                      std::to_string(start)}));
        }
        const uint32_t sectors = BlockSectors(count, done);
        const auto bytes = std::span(block).first(static_cast<size_t>(sectors) * kHiddenSectorSize);
        const int64_t got = ended ? 0 : ReadFully(fd, bytes);
        if (got < 0) {
            return Result::Failure(Outcome::Failed,
                                   Fill(Tr("cannot read the input: %1"), {std::strerror(errno)}));
        }
        ended = ended || static_cast<size_t>(got) < bytes.size();
        std::fill(bytes.begin() + got, bytes.end(), uint8_t{0});
        const auto first = static_cast<uint32_t>(start + done);
        {
            // One block with its read-back does not stop half-way.
            const platform::HeldPart held(
                Fill(Tr("the write of hidden sectors %1 to %2"),
                     {std::to_string(first), std::to_string(uint64_t{first} + sectors - 1)}),
                kBlockAtMostMs);
            if (WriteHiddenSectors(target.letter, first, sectors, bytes) == 0) {
                return ExplainFailure(target, WriteFailure(start, done, first, sectors));
            }
            if (verify) {
                if (Result r = VerifyWritten(target.letter, first, bytes, back); !r.Ok()) {
                    return r;
                }
            }
        }
        done += sectors;
        if (progress) {
            progress(done, count);
        }
    }
    return Result::Success(Tr("Data written to the hidden area."));
}

Result BackupHidden(const Target& target, uint32_t start, uint32_t count, const std::string& path,
                    const SectorProgress& progress) {
    // The backup is of the key the write will go to: the one confirmed.
    if (Result same = CheckSameKey(target, target.letter); !same.Ok()) {
        return same;
    }
    const Result saved = ReadHiddenToPath(target, start, count, path, progress);
    if (!saved.Ok()) {
        return Result::Failure(saved.outcome,
                               Fill(Tr("cannot back up the hidden sectors: %1"), {saved.message}));
    }
    return Result::Success(Fill(Tr("saved %1 from hidden sector %2 into %3"),
                                {SectorsText(count), std::to_string(start), path}));
}

std::string HiddenWriteQuestion(const Target& target, uint32_t start, uint32_t count) {
    return Fill(Tr("Write %1 into the hidden area of the key at %2, from hidden sector %3 to %4? "
                   "What these sectors hold now will be overwritten."),
                {SectorsText(count), DrivesText(target.key), std::to_string(start),
                 std::to_string(uint64_t{start} + count - 1)});
}

bool HasImageSignature(const std::string& path) {
    // The volume recognition area starts at byte 32768; each descriptor is 2048 bytes with its
    // standard identifier at bytes 1 to 5. A few descriptors are enough to find one.
    constexpr uint64_t kFirstDescriptor = 32768;
    constexpr size_t kDescriptorBytes = 2048;
    constexpr int kDescriptorsLooked = 16;
    const platform::FileDescriptor file = platform::OpenFile(path, platform::FileAccess::Read);
    if (!file.Valid()) {
        return false;
    }
    for (int i = 0; i < kDescriptorsLooked; ++i) {
        std::array<uint8_t, 6> id{};
        const uint64_t at = kFirstDescriptor + static_cast<uint64_t>(i) * kDescriptorBytes;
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
    plan = IsoPlan{};
    plan.check = areas::CheckIsoLoad(target.letter, path);
    if (plan.check.check != areas::IsoCheck::Ok) {
        const Outcome kind = plan.check.check == areas::IsoCheck::ModeUnsupported
                                 ? Outcome::NotInThisMode
                                 : Outcome::Failed;
        Result refusal = Result::Failure(kind, plan.check.message);
        if (plan.check.check == areas::IsoCheck::TooLarge) {
            refusal.figures = Fill(Tr("The image has %1 bytes; the CD-ROM area holds %2 bytes."),
                                   {std::to_string(plan.check.imageBytes),
                                    std::to_string(uint64_t{plan.check.cdromSectors} * 512)});
        }
        return refusal;
    }
    if (Result busy = CheckNotInUse(target); !busy.Ok()) {
        return busy;
    }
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

Result StartIsoLoad(const Target& target, const IsoPlan& plan, const std::string& path,
                    platform::WindowHandle window) {
    if (Result same = CheckSameKey(target, plan.check.unit.letter); !same.Ok()) {
        return same;
    }
    if (LoadIsoImage(path, 0, target.letter, window) == 0) {
        return Result::Failure(Outcome::Failed, Tr("Loading the ISO image failed!"));
    }
    return Result::Success();
}

namespace {

// How a load with read-back ended, as both front ends say it.
Result IsoLoadResult(const Target& target, const std::string& path,
                     const areas::IsoVerifyResult& loaded) {
    using VerifyOutcome = areas::IsoVerifyResult::Outcome;
    switch (loaded.outcome) {
        case VerifyOutcome::Match:
            return Result::Success();
        case VerifyOutcome::Stopped:
            return Result::Failure(
                Outcome::Interrupted,
                Fill(Tr("Stopped by %1 after %2 of %3 bytes of the image were loaded and read "
                        "back; the rest of the CD-ROM area holds what it held before. Run `%4` to "
                        "load the whole image."),
                     {platform::NameOf(platform::Interrupted()), std::to_string(loaded.loadedBytes),
                      std::to_string(loaded.imageBytes),
                      "quorvan iso " +
                          (target.key.lent ? KeyArgument(target.key)
                                           : std::string(1, target.letter)) +
                          ' ' + ShellWord(path)}));
        case VerifyOutcome::Mismatch:
            return Result::Failure(
                Outcome::Failed,
                Fill(Tr("verify failed: the CD-ROM unit differs from the image at byte %1"),
                     {std::to_string(loaded.mismatchOffset)}));
        case VerifyOutcome::ReadFailed:
            return Result::Failure(Outcome::Failed,
                                   Tr("verify failed: the CD-ROM unit cannot be read back"));
        case VerifyOutcome::OpenFailed:
            return Result::Failure(Outcome::Failed, Tr("Cannot open the device!"));
        case VerifyOutcome::FileFailed:
            return Result::Failure(Outcome::Failed, Fill(Tr("cannot read %1"), {path}));
        case VerifyOutcome::WriteFailed:
            break;
    }
    return Result::Failure(Outcome::Failed, Tr("Loading the ISO image failed!"));
}

}  // namespace

Result LoadIsoWithReadBack(const Target& target, const IsoPlan& plan, const std::string& path,
                           const std::function<void(int)>& progress) {
    const char unit = plan.check.unit.letter;
    if (Result same = CheckSameKey(target, unit); !same.Ok()) {
        return same;
    }
    // A request to stop ends the load between two blocks, each written and read back whole.
    const platform::SafePoints safePoints;
    return IsoLoadResult(target, path, areas::LoadAndVerifyIsoImage(path, unit, progress, [] {
                             return platform::Interrupted() != 0;
                         }));
}

BackgroundIsoLoad::BackgroundIsoLoad(Target target, std::string path)
    : m_target(std::move(target)),
      m_path(std::move(path)),
      m_control(
          std::make_shared<areas::IsoLoadControl>([] { return platform::Interrupted() != 0; })) {}

Result BackgroundIsoLoad::Start(const IsoPlan& plan, platform::WindowHandle window) {
    const char unit = plan.check.unit.letter;
    if (Result same = CheckSameKey(m_target, unit); !same.Ok()) {
        return same;
    }
    // A load the loader refuses (a path it cannot carry, no thread) ends as a failed one does: with
    // WM_ISO_LOAD_FAIL, and Ended() says it failed.
    areas::StartIsoLoadWithReadBack(m_path, unit, window, m_control);
    return Result::Success();
}

Result BackgroundIsoLoad::Ended() const {
    return IsoLoadResult(m_target, m_path, m_control->Result());
}

}  // namespace quorvan::app
