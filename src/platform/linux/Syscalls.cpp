// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/Syscalls.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace quorvan::platform::linux_backend {

namespace {

// getpwuid_r / getpwnam_r buffer: sysconf's suggestion, or 16 KiB when it has none.
size_t PasswdBufferSize() {
    // sysconf returns -1 when the system gives no limit, hence the fallback.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    return size > 0 ? static_cast<size_t>(size) : 16384;
}

}  // namespace

SysResult RealSyscalls::Open(const std::string& path, int flags) {
    // O_CLOEXEC is added to every open, so device descriptors are not inherited by programs this
    // process executes.
    int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    return fd >= 0 ? SysResult{fd, 0} : SysResult{-1, errno};
}

void RealSyscalls::Close(int fd) {
    ::close(fd);
}

SysResult RealSyscalls::Ioctl(int fd, unsigned long request, void* argument) {
    int result = ::ioctl(fd, request, argument);
    return result >= 0 ? SysResult{result, 0} : SysResult{-1, errno};
}

std::optional<std::string> RealSyscalls::ReadText(const std::filesystem::path& relative) {
    // Binary mode keeps the bytes unchanged. The path is joined under m_root, so "proc/swaps" is
    // read from <root>/proc/swaps.
    std::ifstream in(m_root / relative, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    // Copying an empty file inserts nothing, which fails the output stream rather than `in`, so an
    // empty file yields an empty string, not nullopt.
    text << in.rdbuf();
    if (in.bad()) {
        return std::nullopt;
    }
    return text.str();
}

SysResult RealSyscalls::WriteText(const std::filesystem::path& relative, const std::string& text) {
    // A sysfs attribute takes the whole value in one write(2); a stream could split it.
    std::string path = (m_root / relative).string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return {-1, errno};
    }
    ssize_t written = ::write(fd, text.data(), text.size());
    // errno is saved before close, which could overwrite it. A short write is returned as its byte
    // count, not as an error.
    int error = errno;
    ::close(fd);
    if (written < 0) {
        return {-1, error};
    }
    return {static_cast<int>(written), 0};
}

std::optional<std::string> RealSyscalls::GetEnv(const std::string& name) {
    // The value is copied because the pointer getenv returns may be invalidated by later changes
    // to the environment.
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

uid_t RealSyscalls::EffectiveUid() {
    return ::geteuid();
}

std::optional<std::string> RealSyscalls::UserName(uid_t uid) {
    std::vector<char> buffer(PasswdBufferSize());
    passwd entry{};
    passwd* found = nullptr;
    // A nonzero return is an error, such as a buffer that is too small, and a null `found` means
    // no such user; both give nullopt. The name is copied out of `buffer` before the buffer is
    // freed.
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return std::string(found->pw_name);
}

std::optional<uid_t> RealSyscalls::UserId(const std::string& name) {
    std::vector<char> buffer(PasswdBufferSize());
    passwd entry{};
    passwd* found = nullptr;
    if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return std::nullopt;
    }
    return found->pw_uid;
}

void RealSyscalls::SleepMs(uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

uint64_t RealSyscalls::MonotonicMs() {
    // steady_clock never goes back, but its epoch is unspecified, so only differences between two
    // readings mean anything.
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

UniqueFd OpenFd(Syscalls& syscalls, const std::string& path, int flags, int* error) {
    SysResult result = syscalls.Open(path, flags);
    if (error != nullptr) {
        *error = result.Ok() ? 0 : result.error;
    }
    return result.Ok() ? UniqueFd(syscalls, result.value) : UniqueFd();
}

std::string ErrorText(int error) {
    char buffer[256] = {};
    // The GNU strerror_r returns the text, which may or may not be in our buffer.
    const char* text = strerror_r(error, buffer, sizeof buffer);
    return text != nullptr ? std::string(text) : std::string("error ") + std::to_string(error);
}

}  // namespace quorvan::platform::linux_backend
