// SPDX-License-Identifier: GPL-3.0-or-later
// The seam between the Linux backend and the kernel: every open, ioctl and close of a device node
// and every read or write of a file in /sys, /proc or /etc goes through one Syscalls object, so
// that tests can replace the kernel with a fake tree in a temporary directory and a fake ioctl.
// RealSyscalls is the one implementation that talks to the kernel; it takes the root under which
// it finds sys/, proc/ and etc/ ("/" in production).
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quorvan::platform::linux_backend {

// Result of a system call: a non-negative value, or -1 with the errno it failed with.
struct SysResult {
    int value = -1;
    int error = 0;
    bool Ok() const { return value >= 0; }
};

class Syscalls {
public:
    virtual ~Syscalls() = default;

    // Device nodes (absolute paths such as "/dev/sg2"; never prefixed with the root).
    virtual SysResult Open(const std::string& path, int flags) = 0;
    virtual void Close(int fd) = 0;
    // ioctl(2). The returned value is the ioctl's own result.
    virtual SysResult Ioctl(int fd, unsigned long request, void* argument) = 0;
    // A control transfer with its data stage from the device to the host, on a USB device node
    // (/dev/bus/usb/BBB/DDD) opened read-write: the eight setup bytes in wire order, at most
    // data.size() bytes received. Device-recipient requests claim no interface, so the drivers
    // bound to the device stay bound. The value is the number of bytes received; EPIPE when the
    // device stalled the request, ETIMEDOUT after `timeoutMs`.
    virtual SysResult UsbControlIn(int fd, const std::array<uint8_t, 8>& setup,
                                   std::span<uint8_t> data, uint32_t timeoutMs) = 0;

    // The directory under which sys/, proc/ and etc/ are found.
    virtual const std::filesystem::path& Root() const = 0;
    // Whole contents of a file below Root() (e.g. "sys/class/block/sdb/removable"); nullopt
    // when it cannot be read.
    virtual std::optional<std::string> ReadText(const std::filesystem::path& relative) = 0;
    // Writes text to a file below Root() (e.g. a sysfs "rescan" attribute). errno on failure.
    virtual SysResult WriteText(const std::filesystem::path& relative, const std::string& text) = 0;

    // The process's environment and identity.
    virtual std::optional<std::string> GetEnv(const std::string& name) = 0;
    virtual uid_t EffectiveUid() = 0;
    // Login name of a user id; nullopt when the user database does not know it.
    virtual std::optional<std::string> UserName(uid_t uid) = 0;
    // User id of a login name; nullopt when unknown.
    virtual std::optional<uid_t> UserId(const std::string& name) = 0;

    // The clock: a pause of the calling thread, and a monotonic time in milliseconds.
    virtual void SleepMs(uint32_t milliseconds) = 0;
    virtual uint64_t MonotonicMs() = 0;
};

class RealSyscalls : public Syscalls {
public:
    explicit RealSyscalls(std::filesystem::path root = "/") : m_root(std::move(root)) {}

    SysResult Open(const std::string& path, int flags) override;
    void Close(int fd) override;
    SysResult Ioctl(int fd, unsigned long request, void* argument) override;
    // Through libusb, which wraps the descriptor without looking for other devices; ENOSYS in a
    // build without libusb.
    SysResult UsbControlIn(int fd, const std::array<uint8_t, 8>& setup, std::span<uint8_t> data,
                           uint32_t timeoutMs) override;
    const std::filesystem::path& Root() const override { return m_root; }
    std::optional<std::string> ReadText(const std::filesystem::path& relative) override;
    SysResult WriteText(const std::filesystem::path& relative, const std::string& text) override;
    std::optional<std::string> GetEnv(const std::string& name) override;
    uid_t EffectiveUid() override;
    std::optional<std::string> UserName(uid_t uid) override;
    std::optional<uid_t> UserId(const std::string& name) override;
    void SleepMs(uint32_t milliseconds) override;
    uint64_t MonotonicMs() override;

private:
    std::filesystem::path m_root;
};

// A file descriptor obtained through a Syscalls object, closed through it on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    UniqueFd(Syscalls& syscalls, int fd) : m_syscalls(&syscalls), m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept
        : m_syscalls(other.m_syscalls), m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            Reset();
            m_syscalls = other.m_syscalls;
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Reset(); }

    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    void Reset() {
        if (m_fd >= 0 && m_syscalls != nullptr) {
            m_syscalls->Close(m_fd);
        }
        m_fd = -1;
    }

private:
    Syscalls* m_syscalls = nullptr;
    int m_fd = -1;
};

// Opens a device node through the seam; the error is in `error` when the result is not Valid().
UniqueFd OpenFd(Syscalls& syscalls, const std::string& path, int flags, int* error = nullptr);

// Text of an errno value ("Permission denied").
std::string ErrorText(int error);

}  // namespace quorvan::platform::linux_backend
