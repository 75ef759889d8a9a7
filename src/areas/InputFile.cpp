// SPDX-License-Identifier: GPL-3.0-or-later
#include "areas/InputFile.h"

#include <cerrno>
#include <cstring>

#include "platform/Files.h"
#include "platform/Text.h"

namespace quorvan::areas {

namespace {

const char* NotAFileText(platform::FileKind kind) {
    switch (kind) {
        case platform::FileKind::Directory:
            return Tr("%1 is a directory, not a file");
        case platform::FileKind::Fifo:
            return Tr("%1 is a FIFO, not a file");
        case platform::FileKind::Socket:
            return Tr("%1 is a socket, not a file");
        default:
            return Tr("%1 is a device, not a file");
    }
}

}  // namespace

InputFileCheck CheckInputFile(const std::string& path, uint64_t maxBytes) {
    InputFileCheck check;
    const std::optional<platform::FileInfo> info = platform::InfoOf(std::filesystem::path(path));
    if (!info) {
        check.problem = InputFileProblem::Unreadable;
        check.message = Fill(Tr("cannot read %1: %2"), {path, std::strerror(errno)});
        return check;
    }
    if (info->kind != platform::FileKind::Regular) {
        check.problem = InputFileProblem::NotAFile;
        check.message = Fill(NotAFileText(info->kind), {path});
        return check;
    }
    check.size = info->size;
    if (check.size > maxBytes) {
        check.problem = InputFileProblem::TooLarge;
        check.message = Fill(Tr("%1 holds %2 bytes; at most %3 fit"),
                             {path, std::to_string(check.size), std::to_string(maxBytes)});
    }
    return check;
}

}  // namespace quorvan::areas
