// SPDX-License-Identifier: GPL-3.0-or-later
// Files.h on POSIX systems.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/Files.h"

namespace quorvan::platform {
namespace {

// Any type other than regular file, directory, FIFO or socket is reported as Device.
FileInfo InfoFromStat(const struct stat& st) {
    FileInfo info;
    if (S_ISREG(st.st_mode)) {
        info.kind = FileKind::Regular;
    } else if (S_ISDIR(st.st_mode)) {
        info.kind = FileKind::Directory;
    } else if (S_ISFIFO(st.st_mode)) {
        info.kind = FileKind::Fifo;
    } else if (S_ISSOCK(st.st_mode)) {
        info.kind = FileKind::Socket;
    } else {
        info.kind = FileKind::Device;
    }
    // A negative st_size is reported as 0.
    info.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    // Keeps the permission bits together with setuid, setgid and sticky, and drops the type bits:
    // 0100644 becomes 0644.
    info.mode = static_cast<uint32_t>(st.st_mode & 07777);
    return info;
}

}  // namespace

// `mode` only matters when the file is created (Create, Truncate, Append), and the umask still
// applies to it; with Existing, a missing file fails.
FileDescriptor OpenFile(const std::filesystem::path& path, FileAccess access, FileCreation creation,
                        uint32_t mode) {
    int flags = O_CLOEXEC;
    switch (access) {
        case FileAccess::Read:
            flags |= O_RDONLY;
            break;
        case FileAccess::Write:
            flags |= O_WRONLY;
            break;
        case FileAccess::ReadWrite:
            flags |= O_RDWR;
            break;
    }
    switch (creation) {
        case FileCreation::Existing:
            break;
        case FileCreation::Create:
            flags |= O_CREAT;
            break;
        case FileCreation::Truncate:
            flags |= O_CREAT | O_TRUNC;
            break;
        case FileCreation::Append:
            flags |= O_CREAT | O_APPEND;
            break;
    }
    return FileDescriptor(::open(path.c_str(), flags, static_cast<mode_t>(mode)));
}

// The copy takes the lowest free descriptor and is close-on-exec, as descriptors opened here are.
FileDescriptor Duplicate(int fd) {
    return FileDescriptor(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

// O_TMPFILE makes an unnamed file in `folder` that is removed on its last close unless it is
// linked to a name.
FileDescriptor OpenTemporaryFile(const std::filesystem::path& folder) {
    return FileDescriptor(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
}

// mkostemp replaces the six X's with unique characters and creates the file exclusively with mode
// 0600; for example, "a.img" becomes "a.img.partial-" plus six characters. `made` is set only on
// success.
FileDescriptor CreatePrivateFileBeside(const std::filesystem::path& path,
                                       std::filesystem::path& made) {
    std::string name = path.string() + ".partial-XXXXXX";
    FileDescriptor fd(::mkostemp(name.data(), O_CLOEXEC));
    if (fd.Valid()) {
        made = name;
    }
    return fd;
}

// pread and pwrite leave the file position alone. Like the three functions below, the call is
// retried only on EINTR; otherwise the count, which may be short or 0 at end of file, or -1 with
// errno, is returned.
int64_t ReadAt(int fd, std::span<uint8_t> out, uint64_t offset) {
    for (;;) {
        const ssize_t n = ::pread(fd, out.data(), out.size(), static_cast<off_t>(offset));
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

int64_t WriteAt(int fd, std::span<const uint8_t> data, uint64_t offset) {
    for (;;) {
        const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

int64_t ReadSome(int fd, std::span<uint8_t> out) {
    for (;;) {
        const ssize_t n = ::read(fd, out.data(), out.size());
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

int64_t WriteSome(int fd, std::span<const uint8_t> data) {
    for (;;) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

// The new offset, or -1 with errno.
int64_t SeekTo(int fd, uint64_t offset) {
    return ::lseek(fd, static_cast<off_t>(offset), SEEK_SET);
}

int64_t Position(int fd) {
    return ::lseek(fd, 0, SEEK_CUR);
}

std::optional<FileInfo> InfoOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return std::nullopt;
    }
    return InfoFromStat(st);
}

std::optional<FileInfo> InfoOf(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return InfoFromStat(st);
}

bool SetMode(int fd, uint32_t mode) {
    return ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
}

uint32_t DefaultFileMode() {
    // umask can only be read by setting it; no other thread of ours makes files meanwhile.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // For example, a umask of 022 gives 0644.
    return 0666 & ~mask;
}

bool SyncFile(int fd) {
    return ::fsync(fd) == 0;
}

bool SetFileLength(int fd, uint64_t size) {
    return ::ftruncate(fd, static_cast<off_t>(size)) == 0;
}

std::optional<uint64_t> NextDataOffset(int fd, uint64_t offset) {
    // SEEK_DATA finds the start of the next region holding data at or after `offset`, skipping
    // holes.
    const off_t next = ::lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
    if (next < 0) {
        // ENXIO means only hole or end of file lies ahead, so there is no more data.
        if (errno == ENXIO) {
            return std::nullopt;
        }
        // Any other failure returns `offset` itself, so the caller reads from there as if it were
        // data.
        return offset;
    }
    return static_cast<uint64_t>(next);
}

// An exclusive flock. Without `wait`, LOCK_NB makes a lock held elsewhere fail at once; an
// interrupted wait is retried.
bool LockFile(int fd, bool wait) {
    for (;;) {
        if (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) {
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

void UnlockFile(int fd) {
    ::flock(fd, LOCK_UN);
}

// On POSIX this replaces an existing `to` in one step, and fails across filesystems.
bool RenameReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    return std::rename(from.c_str(), to.c_str()) == 0;
}

bool IsTerminal(int fd) {
    return ::isatty(fd) == 1;
}

// Returns an empty path when neither variable gives an absolute folder, so callers must check. For
// example, HOME=/home/u with no XDG_STATE_HOME gives /home/u/.local/state.
std::filesystem::path UserStateFolder() {
    // An XDG base directory counts only when absolute.
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') {
        return std::filesystem::path(state);
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return std::filesystem::path(home) / ".local" / "state";
    }
    return {};
}

}  // namespace quorvan::platform
