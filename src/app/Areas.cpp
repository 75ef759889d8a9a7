// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/Areas.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "areas/InputFile.h"
#include "library/Operations.h"
#include "platform/Files.h"
#include "platform/Interruptions.h"
#include "platform/Text.h"

namespace quorvan::app {
namespace {

using areas::kHiddenSectorSize;

// The translation picks the singular or plural text from count. The byte figure is count ×
// kHiddenSectorSize, computed in 64 bits.
std::string SectorsText(uint64_t count) {
    return Fill(TrN("%1 sector (%2 bytes)", "%1 sectors (%2 bytes)", count),
                {std::to_string(count), std::to_string(count * kHiddenSectorSize)});
}

// Reads back the sectors just written from `start` into `scratch` and compares them with `data`.
Result VerifyWritten(char letter, uint32_t start, std::span<const uint8_t> data,
                     std::span<uint8_t> scratch) {
    // data must hold whole sectors, and scratch must be at least as long as data, or first() has
    // nothing valid to return.
    const auto count = static_cast<uint32_t>(data.size() / kHiddenSectorSize);
    const auto back = scratch.first(data.size());
    if (ReadHiddenSectors(letter, start, count, back) == 0) {
        return Result::Failure(Outcome::Failed,
                               Tr("verify failed: the written sectors cannot be read back"));
    }
    if (std::memcmp(data.data(), back.data(), data.size()) != 0) {
        // The first differing byte gives the sector to report. With 512-byte sectors and start
        // 100, a mismatch at byte 1030 names sector 100 + 1030 / 512 = 102.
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
    // The last block takes whatever is left. With 10,000 sectors to move and a 4096-sector block,
    // the blocks would be 4096, 4096 and 1808. The remainder never exceeds count, so the cast
    // cannot lose bits.
    return static_cast<uint32_t>(std::min<uint64_t>(kStreamSectors, count - done));
}

}  // namespace

// Repeats short reads until out is full or the input ends. It returns the bytes read, which is
// fewer than out.size() only at the end of the input. An error returns -1 even after some bytes
// came in.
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

// A write that makes no progress counts as a failure, so a descriptor that keeps taking 0 bytes
// cannot loop forever.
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
    // The last sector is computed in 64 bits so that first + sectors - 1 cannot wrap.
    const std::string from = std::to_string(first);
    const std::string to = std::to_string(uint64_t{first} + sectors - 1);
    // For example, with start 100, done 2048, first 2148 and sectors 2048, the message says
    // sectors 100 to 2147 were written and 2148 to 4195 may hold either. A done of 0 means the
    // failing chunk was the first one.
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

// An empty text from the area check means the range is allowed. Reads stop there, while writes
// must also pass CheckNotInUse.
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

// out must be exactly count sectors long. A wrong size is reported as the same failure as an
// unreadable range.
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
    // Input that is not whole sectors, or too many sectors for a uint32_t count, is refused as a
    // usage error before anything is checked on the key.
    if (data.size() % kHiddenSectorSize != 0 || data.size() / kHiddenSectorSize > UINT32_MAX) {
        return Result::Failure(Outcome::Usage, Tr("Too many sectors to write!"));
    }
    const auto count = static_cast<uint32_t>(data.size() / kHiddenSectorSize);
    if (Result r = CheckHiddenRange(target, start, count, areas::HiddenAccess::Write); !r.Ok()) {
        return r;
    }
    // The key at the letter must still be the one the target describes before anything is written
    // to it.
    if (Result same = CheckSameKey(target, target.letter); !same.Ok()) {
        return same;
    }
    // The desktop's write is one block: it does not stop half-way.
    const platform::HeldPart held(
        Fill(Tr("the write of hidden sectors %1 to %2"),
             {std::to_string(start), std::to_string(uint64_t{start} + count - 1)}),
        kBlockAtMostMs);
    // The held part covers this call and the read-back that follows. A failure here means nothing
    // was written yet, so WriteFailure gets done = 0.
    if (WriteHiddenSectors(target.letter, start, count, data) == 0) {
        return ExplainFailure(target, WriteFailure(start, 0, start, count));
    }
    // The read-back goes into a buffer of its own, so data stays as it was for the comparison.
    if (verify) {
        std::vector<uint8_t> back(data.size());
        if (Result r = VerifyWritten(target.letter, start, data, back); !r.Ok()) {
            return r;
        }
    }
    return Result::Success(Tr("Data written to the hidden area."));
}

// Streams the range into fd one block at a time. The buffer holds the smaller of count and one
// stream block, so a small read does not allocate a whole block. A count of 0 passes the loop
// without writing.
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
    // done is 64-bit, so start + done is summed without wrapping. The interruption check runs
    // before each block, so fd holds only whole blocks.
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
        // progress receives the running total after each block, ending at count.
        if (progress) {
            progress(done, count);
        }
    }
    return Result::Success();
}

// An existing path that is not a regular file gets the sectors directly. Otherwise the sectors go
// into a new file beside it, which takes the path's place only after a complete read.
Result ReadHiddenToPath(const Target& target, uint32_t start, uint32_t count,
                        const std::string& path, const SectorProgress& progress) {
    const std::optional<platform::FileInfo> info = platform::InfoOf(std::filesystem::path(path));
    // A path that does not exist has no info and takes the regular-file branch.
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
    // The rename happens only after every block is in. When the read or the rename fails, the
    // partial file is removed and whatever was at path stays as it was.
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

// Each block is read from fd, padded with zeros when the input runs short, and written. It is read
// back when verify is set, and then reported to progress.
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
    // The read-back buffer is allocated only when verifying.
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
        // Once the input has ended it is not read again, and every later block is zeros. For a
        // count of 4 sectors and a 1000-byte input, the single 2048-byte block gets 1000 bytes and
        // 1048 zeros.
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
            // done counts only the blocks finished, so the message names them and this block's
            // range separately.
            if (WriteHiddenSectors(target.letter, first, sectors, bytes) == 0) {
                return ExplainFailure(target, WriteFailure(start, done, first, sectors));
            }
            if (verify) {
                // The padded block, zeros included, is what gets compared, because that is what
                // was written.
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

// A failure keeps its outcome, so an interrupted backup is still reported as interrupted, with its
// text placed inside the backup message.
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

// The last sector of the range is computed in 64 bits so the named range cannot wrap.
std::string HiddenWriteQuestion(const Target& target, uint32_t start, uint32_t count) {
    return Fill(Tr("Write %1 into the hidden area of the key at %2, from hidden sector %3 to %4? "
                   "What these sectors hold now will be overwritten."),
                {SectorsText(count), DrivesText(target.key), std::to_string(start),
                 std::to_string(uint64_t{start} + count - 1)});
}

// The file is checked first, including the maxBytes limit, and then opened. The size recorded is
// that of the open descriptor, which is what later reads will see. A failed open or status query
// reports errno.
Result OpenHiddenInput(const std::string& path, uint64_t maxBytes, HiddenInput& input) {
    if (const areas::InputFileCheck checked = areas::CheckInputFile(path, maxBytes);
        !checked.Ok()) {
        return Result::Failure(Outcome::Failed, checked.message);
    }
    input.file = platform::OpenFile(path, platform::FileAccess::Read);
    const auto info = input.file.Valid() ? platform::InfoOf(input.file.Get()) : std::nullopt;
    if (!info) {
        return Result::Failure(Outcome::Failed,
                               Fill(Tr("cannot open %1: %2"), {path, std::strerror(errno)}));
    }
    input.bytes = info->size;
    return Result::Success();
}

namespace {

// For example, a 1500-byte file with 2 sectors of 512 bytes gives the figures: 1500 bytes against
// 1024.
Result ImportTooLong(uint64_t bytes, uint32_t count) {
    Result refusal = Result::Failure(
        Outcome::Failed, Tr("The imported data is too long. Please change the number of sectors!"));
    refusal.figures = Fill(Tr("The file has %1 bytes; %2 sectors take %3 bytes."),
                           {std::to_string(bytes), std::to_string(count),
                            std::to_string(uint64_t{count} * kHiddenSectorSize)});
    return refusal;
}

}  // namespace

// A file no longer than count sectors passes. A shorter one is padded with zeros when read.
Result ImportHidden(const HiddenInput& input, uint32_t count) {
    return input.bytes > uint64_t{count} * kHiddenSectorSize ? ImportTooLong(input.bytes, count)
                                                             : Result::Success();
}

// UINT64_MAX sets no size limit in the check, since length is judged against count afterwards. The
// opening failure's own message moves into the figures.
Result ImportHidden(const std::string& path, uint32_t count, HiddenInput& input) {
    // The page's own text for a file it cannot take; what is wrong with it beside.
    if (Result opened = OpenHiddenInput(path, UINT64_MAX, input); !opened.Ok()) {
        Result refusal = Result::Failure(Outcome::Failed, Tr("Cannot open the file to import!"));
        refusal.figures = opened.message;
        return refusal;
    }
    return ImportHidden(input, count);
}

// buffer is the whole import, count sectors long. A file that has since become shorter or longer
// is handled below.
Result ReadImport(const HiddenInput& input, std::span<uint8_t> buffer) {
    const int64_t got = ReadFully(input.file.Get(), buffer);
    if (got < 0) {
        return Result::Failure(Outcome::Failed, Tr("Reading the imported file failed!"));
    }
    // One byte more than the buffer holds means the file grew since it was checked.
    std::array<uint8_t, 1> more{};
    // When the buffer is full, one more byte is read to test for growth. The size quoted comes
    // from a fresh status query, or is buffer size + 1 when that query fails.
    if (static_cast<size_t>(got) == buffer.size() && ReadFully(input.file.Get(), more) > 0) {
        const auto now = platform::InfoOf(input.file.Get());
        return ImportTooLong(now ? now->size : buffer.size() + 1,
                             static_cast<uint32_t>(buffer.size() / kHiddenSectorSize));
    }
    // A file shorter than the buffer leaves its tail filled with zeros.
    std::fill(buffer.begin() + got, buffer.end(), uint8_t{0});
    return Result::Success();
}

}  // namespace quorvan::app
