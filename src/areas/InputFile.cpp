#include "areas/InputFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace quorvan::areas {

namespace {

const char* KindOf(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "a device";
}

}  // namespace

InputFileCheck CheckInputFile(const std::string& path, uint64_t maxBytes) {
    InputFileCheck check;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        check.problem = InputFileProblem::Unreadable;
        check.message = "cannot read " + path + ": " + std::strerror(errno);
        return check;
    }
    if (!S_ISREG(info.st_mode)) {
        check.problem = InputFileProblem::NotAFile;
        check.message = path + " is " + KindOf(info.st_mode) + ", not a file";
        return check;
    }
    check.size = static_cast<uint64_t>(info.st_size);
    if (check.size > maxBytes) {
        check.problem = InputFileProblem::TooLarge;
        check.message = path + " holds " + std::to_string(check.size) + " bytes; at most " +
                        std::to_string(maxBytes) + " fit";
    }
    return check;
}

}  // namespace quorvan::areas
