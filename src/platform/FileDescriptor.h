// SPDX-License-Identifier: GPL-3.0-or-later
// Owns one POSIX file descriptor and closes it on destruction.
#pragma once

#include <unistd.h>

#include <utility>

namespace quorvan::platform {

// Move-only: at most one object holds a descriptor at a time, and -1 means it holds none.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : m_fd(fd) {}
    // The source is left at -1, so only the new owner closes the descriptor.
    FileDescriptor(FileDescriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        // Without this check, a self-move would close the descriptor it then goes on keeping.
        if (this != &other) {
            Close();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { Close(); }

    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }

private:
    // Resetting to -1 keeps a later Close or the destructor from closing a number the system may
    // have reused.
    void Close() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = -1;
    }

    int m_fd;
};

}  // namespace quorvan::platform
