// SPDX-License-Identifier: GPL-3.0-or-later
// CheckIsoLoad: the page's steps before LoadIsoImage, with the exact size comparison.
#include "areas/IsoChecks.h"

#include <cerrno>
#include <cstdint>

#include "areas/InputFile.h"
#include "library/Modes.h"
#include "library/Operations.h"
#include "platform/Files.h"
#include "platform/Text.h"

namespace quorvan::areas {

namespace {

using platform::FileDescriptor;

IsoCheckResult Fail(IsoCheckResult result, IsoCheck check) {
    result.check = check;
    result.message = IsoCheckMessage(check);
    return result;
}

}  // namespace

std::string IsoCheckMessage(IsoCheck check) {
    switch (check) {
        case IsoCheck::Ok:
            return {};
        case IsoCheck::ModeUnsupported:
            return Tr("The current partition mode does not support this operation!");
        case IsoCheck::CdromEmpty:
            return Tr("The CD-ROM area is 0 MB!");
        case IsoCheck::PathTooLong:
            return Tr("The image file path is too long (at most 259 characters)!");
        case IsoCheck::FileInUse:
            return Tr("The image file is in use by another program!");
        case IsoCheck::BadPath:
            return Tr("Invalid image file path!");
        case IsoCheck::SizeUnknown:
            return Tr("Cannot read the size of the image file!");
        case IsoCheck::TooLarge:
            return Tr("The image file is larger than the CD-ROM area!");
        case IsoCheck::NoCdromUnit:
            return Tr(
                "The device has no CD-ROM drive letter. Please unplug the key and plug it in "
                "again!");
    }
    return {};
}

IsoCheckResult CheckIsoLoad(char letter, std::string_view path) {
    IsoCheckResult result;
    uint32_t total = 0;
    uint32_t publicArea = 0;
    uint32_t security = 0;
    uint32_t hidden = 0;
    uint8_t writeProtect = 0;
    result.mode = GetPartitionInfo(&total, &publicArea, &security, &result.cdromSectors, &hidden,
                                   &writeProtect, letter);
    if (!ModeHasCdrom(result.mode)) {
        return Fail(result, IsoCheck::ModeUnsupported);
    }
    // The area's size in whole MB (2048 sectors each), as the page shows it.
    if (SectorsToMb(result.cdromSectors) == 0) {
        return Fail(result, IsoCheck::CdromEmpty);
    }
    if (path.size() > kIsoMaxPathLength) {
        return Fail(result, IsoCheck::PathTooLong);
    }
    // A path with a NUL in it names some other file than the one given.
    if (path.empty() || path.find('\0') != std::string_view::npos) {
        return Fail(result, IsoCheck::BadPath);
    }
    const std::string pathText(path);
    // Looked at before it is opened: the open of a FIFO waits for a writer.
    if (const InputFileCheck input = CheckInputFile(pathText, UINT64_MAX);
        input.problem == InputFileProblem::NotAFile) {
        IsoCheckResult refused = Fail(result, IsoCheck::BadPath);
        refused.detail = input.message;
        return refused;
    }
    // Read-only: the load only reads the image, and an image the user may read but not write
    // (a file on a read-only medium, someone else's file) loads like any other.
    const FileDescriptor file = platform::OpenFile(pathText, platform::FileAccess::Read);
    if (!file.Valid()) {
        // A file another program holds without sharing it (Windows), or one the kernel keeps
        // busy (Linux, which has no sharing modes).
        const bool inUse = errno == ETXTBSY || errno == EBUSY;
        return Fail(result, inUse ? IsoCheck::FileInUse : IsoCheck::BadPath);
    }
    const std::optional<platform::FileInfo> info = platform::InfoOf(file.Get());
    if (!info) {
        return Fail(result, IsoCheck::SizeUnknown);
    }
    if (info->kind != platform::FileKind::Regular) {
        return Fail(result, IsoCheck::BadPath);
    }
    result.imageBytes = info->size;
    // Exact: the blocks the loader writes must all lie inside the CD-ROM area.
    const uint64_t imageBlocks = (result.imageBytes + kCdromBlockSize - 1) / kCdromBlockSize;
    const uint64_t areaBytes = static_cast<uint64_t>(result.cdromSectors) * 512;
    if (imageBlocks * kCdromBlockSize > areaBytes) {
        return Fail(result, IsoCheck::TooLarge);
    }
    result.unit = ResolveCdromUnit(letter);
    if (result.unit.kind != CdromUnit::Kind::Same && result.unit.kind != CdromUnit::Kind::Partner) {
        return Fail(result, IsoCheck::NoCdromUnit);
    }
    return result;
}

}  // namespace quorvan::areas
