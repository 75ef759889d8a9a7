// SPDX-License-Identifier: GPL-3.0-or-later
// hidden and iso: the hidden-area page's read and write and the partition page's ISO load, for
// scripts and terminals. Each runs the page's checks with the page's texts, then the library
// operation; beyond the pages, every write is read back and compared, and an ISO load prints the
// image's SHA-256.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/Areas.h"
#include "app/FileDigest.h"
#include "app/IsoLoad.h"
#include "cli/Cli.h"
#include "cli/Sizes.h"
#include "library/Modes.h"
#include "library/Operations.h"
#include "platform/Files.h"
#include "platform/Text.h"

namespace quorvan::cli {
namespace {

constexpr uint32_t kHiddenSectorSize = app::kSectorBytes;

std::string ErrnoText() {
    return std::strerror(errno);
}

// Standard input as the input of a hidden write. A redirected file is read where it stands; a
// pipe or a terminal is first copied into an unnamed temporary file, so that its length is known
// before the question and before anything is written. The copy stops after `limit` + 1 bytes: one
// byte more than the range can take is enough to refuse it.
app::HiddenInput StandardInput(uint64_t limit) {
    constexpr int kStandardInput = 0;
    const auto info = platform::InfoOf(kStandardInput);
    if (info && info->kind == platform::FileKind::Regular) {
        const int64_t at = std::max<int64_t>(platform::Position(kStandardInput), 0);
        app::HiddenInput input{platform::Duplicate(kStandardInput), 0};
        input.bytes = info->size - std::min(info->size, static_cast<uint64_t>(at));
        return input;
    }
    std::error_code ignored;
    const std::string folder = std::filesystem::temp_directory_path(ignored).string();
    app::HiddenInput input{platform::OpenTemporaryFile(folder), 0};
    if (!input.file.Valid()) {
        throw CommandError{
            kExitFailed, Fill(Tr("cannot make a temporary file in %1: %2"), {folder, ErrnoText()})};
    }
    std::vector<uint8_t> block(1 << 20);
    while (input.bytes <= limit) {
        const int64_t got = app::ReadFully(kStandardInput, block);
        if (got < 0) {
            throw CommandError{kExitFailed,
                               Fill(Tr("cannot read standard input: %1"), {ErrnoText()})};
        }
        if (!app::WriteFully(input.file.Get(), std::span(block).first(static_cast<size_t>(got)))) {
            throw CommandError{kExitFailed, Fill(Tr("cannot copy standard input into %1: %2"),
                                                 {folder, ErrnoText()})};
        }
        input.bytes += static_cast<uint64_t>(got);
        if (static_cast<size_t>(got) < block.size()) {
            break;
        }
    }
    input.bytes = std::min(input.bytes, limit + 1);
    if (platform::SeekTo(input.file.Get(), 0) != 0) {
        throw CommandError{kExitFailed,
                           Fill(Tr("cannot read back standard input: %1"), {ErrnoText()})};
    }
    return input;
}

// A progress bar over a streamed transfer of `count` sectors.
class SectorBar {
public:
    SectorBar(std::string label, uint64_t count)
        : m_bar(std::move(label), count * kHiddenSectorSize) {}
    app::SectorProgress Callback() {
        return [this](uint64_t done, uint64_t total) {
            m_bar.Update(static_cast<int>(done * 100 / total));
        };
    }
    void Finish() { m_bar.Finish(); }

private:
    ProgressBar m_bar;
};

struct HiddenArgs {
    std::string letter;
    uint32_t start = 0;                  // the page's start field begins at 0
    uint32_t count = 1;                  // and its count field at 1
    std::optional<uint32_t> writeCount;  // hidden write: sectors to write (default: the file's)
    std::string file;
    std::string backup;  // hidden write: save the sectors it overwrites here first
    bool yes = false;
};

void RunHiddenRead(Context& context, const HiddenArgs& args) {
    // Standard output carries either the sectors or the object: refused before either is written.
    if (context.json && args.file == "-") {
        throw CommandError{kExitUsage, Tr("--json and -o - would both write to standard output")};
    }
    const app::Target target = ResolveTarget(args.letter, app::Access::Read);
    Check(app::CheckHiddenRange(target, args.start, args.count, app::HiddenAccess::Read));
    SectorBar bar(Tr("hidden read"), args.count);
    const app::Result read =
        args.file == "-"
            ? app::ReadHiddenToFile(target, args.start, args.count, STDOUT_FILENO, bar.Callback())
            : app::ReadHiddenToPath(target, args.start, args.count, args.file, bar.Callback());
    bar.Finish();
    Check(read);
    const std::string done =
        Fill(Tr("read %1 sectors from hidden sector %2 into %3"),
             {std::to_string(args.count), std::to_string(args.start), args.file});
    if (context.json) {
        nlohmann::json out = {{"start_sector", args.start}, {"file", args.file}};
        PutSize(out, "read", args.count);
        Report(context, done, out);
    } else if (context.verbose) {
        (args.file == "-" ? std::cerr : std::cout) << done << '\n';
    }
}

void RunHiddenWrite(Context& context, const HiddenArgs& args) {
    const app::Target target = ResolveTarget(args.letter, app::Access::Write);
    const uint32_t hidden = target.status.hidden;
    const uint64_t room =
        args.writeCount ? *args.writeCount : (hidden > args.start ? hidden - args.start : 0);
    // With --count, the page's import: a file longer than the sectors is refused, a shorter one
    // padded. Without, the file's length gives the count.
    app::HiddenInput input;
    if (args.file == "-") {
        input = StandardInput(room * kHiddenSectorSize);
        if (args.writeCount) {
            Check(app::ImportHidden(input, *args.writeCount));
        }
    } else if (args.writeCount) {
        Check(app::ImportHidden(args.file, *args.writeCount, input));
    } else {
        Check(app::OpenHiddenInput(args.file, std::max<uint64_t>(hidden, 1) * kHiddenSectorSize,
                                   input));
    }
    // The backup would overwrite the very input before it is written: refused, whatever name
    // (a link, standard input) the same file goes by.
    if (!args.backup.empty() && platform::SameFile(input.file.Get(), args.backup)) {
        throw CommandError{kExitUsage,
                           Fill(Tr("the backup %1 is the input file: it would be overwritten "
                                   "before it is written"),
                                {args.backup})};
    }
    const uint64_t count64 = args.writeCount
                                 ? *args.writeCount
                                 : (input.bytes + kHiddenSectorSize - 1) / kHiddenSectorSize;
    if (count64 > UINT32_MAX) {
        throw CommandError{kExitFailed,
                           std::string(Tr("Too many sectors to write!")) + ' ' +
                               Fill(Tr("Asked: %1 sectors; at most %2 sectors of 512 bytes."),
                                    {std::to_string(count64), std::to_string(UINT32_MAX)})};
    }
    const auto count = static_cast<uint32_t>(count64);
    Check(app::CheckHiddenRange(target, args.start, count, app::HiddenAccess::Write));
    Confirm(app::HiddenWriteQuestion(target, args.start, count), args.yes,
            Tr("write the hidden sectors"));
    if (!args.backup.empty()) {
        SectorBar bar(Tr("backup"), count);
        const app::Result saved =
            app::BackupHidden(target, args.start, count, args.backup, bar.Callback());
        bar.Finish();
        Check(saved);
        if (!context.json) {
            std::cerr << saved.message << '\n';
        }
    }
    SectorBar bar(Tr("hidden write"), count);
    const app::Result written =
        app::WriteHiddenFromFile(target, args.start, count, input.file.Get(), true, bar.Callback());
    bar.Finish();
    if (!written.Ok() && !args.backup.empty()) {
        // The backup puts back what a stopped or failed write changed.
        app::Result undo = written;
        undo.message += '\n';
        undo.message +=
            Fill(Tr("The backup %1 holds what was there: `quorvan hidden write %2 "
                    "--start %3 -i %1` writes it back."),
                 {args.backup, std::string(1, target.letter), std::to_string(args.start)});
        Check(undo);
    }
    Check(written);
    nlohmann::json out = {{"start_sector", args.start}, {"verified", true}};
    PutSize(out, "written", count);
    if (!args.backup.empty()) {
        out["backup"] = args.backup;
    }
    Report(context, written.message, out);
    if (context.verbose && !context.json) {
        std::cout << Fill(Tr("verified %1 sectors from hidden sector %2"),
                          {std::to_string(count), std::to_string(args.start)})
                  << '\n';
    }
}

std::string HashFile(const std::string& path) {
    auto digest = app::Sha256OfFile(path);
    if (!digest) {
        throw CommandError{kExitFailed, Fill(Tr("cannot read %1"), {path})};
    }
    return *digest;
}

struct IsoArgs {
    std::string letter;
    std::string file;
    std::string keyId;
    bool noVerify = false;
    bool sha256 = false;
    bool yes = false;
};

void RunIso(Context& context, IsoArgs args) {
    // With --key the one positional given is the image.
    if (!args.keyId.empty()) {
        if (!args.file.empty()) {
            throw CommandError{kExitUsage, Tr("give either a drive letter or --key ID, not both")};
        }
        args.file = std::exchange(args.letter, args.keyId);
    }
    if (args.file.empty()) {
        throw CommandError{kExitUsage, Tr("the ISO image FILE is required")};
    }
    const app::Target target = ResolveTarget(args.letter, app::Access::Write);
    app::IsoPlan plan;
    const auto makePlan = [&] { return app::PlanIsoLoad(target, args.file, plan); };
    Check(OfferUnmount(target, makePlan(), makePlan));
    const auto& check = plan.check;
    Confirm(app::IsoLoadQuestion(target, args.file, plan), args.yes, Tr("load the image"));
    const char unit = check.unit.letter;
    if (context.verbose && !context.json) {
        std::cout << Fill(Tr("image %1: %2 bytes; CD-ROM area %3 MB on drive %4:"),
                          {args.file, std::to_string(check.imageBytes),
                           std::to_string(SectorsToMb(check.cdromSectors)), std::string(1, unit)})
                  << '\n';
    }

    // When asked for, the image is hashed on a thread of its own while the load writes it. Not
    // by default: hashing costs more CPU than moving the bytes.
    std::future<std::string> digest;
    if (args.sha256) {
        digest = std::async(std::launch::async, [path = args.file] { return HashFile(path); });
    }
    ProgressBar bar(Tr("Load ISO"), check.imageBytes);
    app::IsoLoadOptions options;
    options.verify = !args.noVerify;
    options.progress = [&bar](int percent) { bar.Update(percent); };
    const app::Result loaded = app::RunIsoLoad(target, plan, args.file, options);
    bar.Finish();
    Check(loaded);
    if (!context.json) {
        std::cout << loaded.message << '\n';
    }
    context.AdviseReplugOnNotice();

    nlohmann::json out = {
        {"file", args.file}, {"image_bytes", check.imageBytes}, {"verified", !args.noVerify}};
    if (digest.valid()) {
        out["sha256"] = digest.get();
    }
    if (!context.json && out.contains("sha256")) {
        std::cout << "SHA-256 " << out["sha256"].get<std::string>() << "  " << args.file << '\n';
    }
    if (!context.json && !args.noVerify) {
        std::cout << Fill(Tr("verified: the CD-ROM unit %1: holds the image's %2 bytes"),
                          {std::string(1, unit), std::to_string(check.imageBytes)})
                  << '\n';
    }
    if (context.json) {
        Report(context, loaded.message, out);
    }
}

}  // namespace

void RegisterAreaCommands(CLI::App& app, Context& context) {
    auto* hidden = app.add_subcommand("hidden", Tr("read or write sectors of a key's hidden area"));
    hidden->require_subcommand(1);

    auto readArgs = std::make_shared<HiddenArgs>();
    auto* read = hidden->add_subcommand("read", Tr("read hidden sectors into a file"));
    AddKeyArguments(read, readArgs->letter);
    AddNumberOption(*read, "--start", readArgs->start, Tr("first hidden sector (default 0)"), 0,
                    UINT32_MAX);
    AddNumberOption(*read, "--count", readArgs->count, Tr("number of sectors (default 1)"), 0,
                    UINT32_MAX);
    read->add_option("-o,--output", readArgs->file,
                     Tr("file to write (count x 512 bytes); - for standard output"))
        ->required()
        ->type_name("FILE");
    AddJsonFlag(*read, context);
    read->callback(Run(context, [&context, readArgs] { RunHiddenRead(context, *readArgs); }));

    auto writeArgs = std::make_shared<HiddenArgs>();
    auto* write = hidden->add_subcommand(
        "write", Tr("write a file into hidden sectors, then read them back and compare"));
    AddKeyArguments(write, writeArgs->letter);
    AddNumberOption(*write, "--start", writeArgs->start, Tr("first hidden sector (default 0)"), 0,
                    UINT32_MAX);
    AddNumberOption(*write, "--count", writeArgs->writeCount,
                    Tr("sectors to write; the file is padded with zeros (default: the file's "
                       "length in sectors)"),
                    0, UINT32_MAX);
    write->add_option("-i,--input", writeArgs->file, Tr("file to write; - for standard input"))
        ->required()
        ->type_name("FILE");
    write
        ->add_option("--backup", writeArgs->backup,
                     Tr("first save the sectors that will be overwritten into this file"))
        ->type_name("FILE");
    write->add_flag("-y,--yes", writeArgs->yes,
                    Tr("do not ask for confirmation (needed with -i -, which takes the terminal's "
                       "place)"));
    AddJsonFlag(*write, context);
    write->callback(Run(context, [&context, writeArgs] { RunHiddenWrite(context, *writeArgs); }));

    auto isoArgs = std::make_shared<IsoArgs>();
    auto* iso = app.add_subcommand(
        "iso", Tr("load an ISO image into a key's CD-ROM area, then read it back and compare"));
    iso->add_option("LETTER", isoArgs->letter, Tr("drive letter of the key"));
    iso->add_option("FILE", isoArgs->file, Tr("the ISO image"));
    iso->add_option("--key", isoArgs->keyId, Tr("the key's id as list --json shows it"))
        ->type_name("ID");
    iso->add_flag("--no-verify", isoArgs->noVerify, Tr("skip reading the CD-ROM unit back"));
    iso->add_flag("--sha256", isoArgs->sha256, Tr("also print the image's SHA-256"));
    iso->add_flag("-y,--yes", isoArgs->yes, Tr("do not ask for confirmation"));
    AddJsonFlag(*iso, context);
    iso->callback(Run(context, [&context, isoArgs] { RunIso(context, *isoArgs); }));
}

}  // namespace quorvan::cli
