// SPDX-License-Identifier: GPL-3.0-or-later
#include "areas/InputFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/Text.h"

namespace quorvan::areas {

namespace {

// Any mode that is not a directory, FIFO or socket, such as a character or block device, gets the
// device text.
const char* NotAFileText(mode_t mode) {
    if (S_ISDIR(mode)) {
        return Tr("%1 is a directory, not a file");
    }
    if (S_ISFIFO(mode)) {
        return Tr("%1 is a FIFO, not a file");
    }
    if (S_ISSOCK(mode)) {
        return Tr("%1 is a socket, not a file");
    }
    return Tr("%1 is a device, not a file");
}

}  // namespace

InputFileCheck CheckInputFile(const std::string& path, uint64_t maxBytes) {
    InputFileCheck check;
    struct stat info {};
    // stat follows symbolic links and opens nothing, so a FIFO is refused here without blocking;
    // on failure errno supplies the reason.
    if (::stat(path.c_str(), &info) != 0) {
        check.problem = InputFileProblem::Unreadable;
        check.message = Fill(Tr("cannot read %1: %2"), {path, std::strerror(errno)});
        return check;
    }
    if (!S_ISREG(info.st_mode)) {
        check.problem = InputFileProblem::NotAFile;
        check.message = Fill(NotAFileText(info.st_mode), {path});
        return check;
    }
    check.size = static_cast<uint64_t>(info.st_size);
    // A size equal to maxBytes passes, and UINT64_MAX refuses nothing; a TooLarge result still
    // carries the size.
    if (check.size > maxBytes) {
        check.problem = InputFileProblem::TooLarge;
        check.message = Fill(Tr("%1 holds %2 bytes; at most %3 fit"),
                             {path, std::to_string(check.size), std::to_string(maxBytes)});
    }
    return check;
}

}  // namespace quorvan::areas
