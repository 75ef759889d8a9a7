// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace quorvan::platform {

FileDescriptor OpenPrivateOutput(const std::string& path, bool& created) {
    constexpr mode_t kPrivate = 0600;
    created = false;
    // O_EXCL makes this succeed only when the file is new, which is how `created` can be told
    // apart from an existing file.
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivate));
    if (file.Valid()) {
        // The umask may only have taken bits away; say exactly 0600.
        ::fchmod(file.Get(), kPrivate);
        created = true;
        return file;
    }
    // Any error other than an existing file is returned as an invalid descriptor, with errno from
    // open.
    if (errno != EEXIST) {
        return file;
    }
    // Without O_CREAT an existing file keeps its mode. If it disappeared since the first open,
    // this fails too.
    return FileDescriptor(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
}

bool WritePrivateOutput(const std::string& path, std::string_view bytes) {
    bool created = false;
    const FileDescriptor file = OpenPrivateOutput(path, created);
    // The file is emptied only after opening succeeds, so an open failure leaves the old contents
    // in place.
    if (!file.Valid() || ::ftruncate(file.Get(), 0) != 0) {
        return false;
    }
    for (size_t written = 0; written < bytes.size();) {
        const ssize_t n = ::write(file.Get(), bytes.data() + written, bytes.size() - written);
        // An interrupted write is retried. A short write loops on to send the rest; a return of 0
        // counts as failure so the loop cannot spin.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return ::fsync(file.Get()) == 0 || errno == EINVAL;  // a pipe or device cannot be synced
}

// stat follows symbolic links, so a link and its target compare equal; either path failing to stat
// gives false.
bool SameFile(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

bool SameFile(int fd, const std::string& path) {
    struct stat first {};
    struct stat second {};
    return ::fstat(fd, &first) == 0 && ::stat(path.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace quorvan::platform
