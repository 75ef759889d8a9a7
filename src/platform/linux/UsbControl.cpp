// SPDX-License-Identifier: GPL-3.0-or-later
// Control transfers on a USB device node, through libusb: the one place of the backend that uses
// it. The node is opened by the caller (through the syscall seam, so that access errors are the
// caller's to report) and handed to libusb as it is; libusb neither enumerates other devices nor
// claims an interface, and it leaves the descriptor open when its handle closes.
#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/linux/Syscalls.h"

#ifdef QUORVAN_HAVE_LIBUSB
#include <libusb.h>
#endif

namespace quorvan::platform::linux_backend {

#ifdef QUORVAN_HAVE_LIBUSB

namespace {

struct ContextCloser {
    void operator()(libusb_context* context) const { libusb_exit(context); }
};
struct HandleCloser {
    void operator()(libusb_device_handle* handle) const { libusb_close(handle); }
};

int ErrnoOf(int libusbError) {
    switch (libusbError) {
        case LIBUSB_ERROR_PIPE:
            return EPIPE;
        case LIBUSB_ERROR_TIMEOUT:
            return ETIMEDOUT;
        case LIBUSB_ERROR_NO_DEVICE:
        case LIBUSB_ERROR_NOT_FOUND:
            return ENODEV;
        case LIBUSB_ERROR_ACCESS:
            return EACCES;
        case LIBUSB_ERROR_BUSY:
            return EBUSY;
        case LIBUSB_ERROR_NO_MEM:
            return ENOMEM;
        case LIBUSB_ERROR_INVALID_PARAM:
            return EINVAL;
        case LIBUSB_ERROR_NOT_SUPPORTED:
            return ENOTSUP;
        case LIBUSB_ERROR_OVERFLOW:
            return EOVERFLOW;
        case LIBUSB_ERROR_INTERRUPTED:
            return EINTR;
        default:
            return EIO;
    }
}

}  // namespace

SysResult RealSyscalls::UsbControlIn(int fd, const std::array<uint8_t, 8>& setup,
                                     std::span<uint8_t> data, uint32_t timeoutMs) {
    if ((setup[0] & LIBUSB_ENDPOINT_IN) == 0) {
        return {-1, EINVAL};  // this call only receives
    }
    // A context of our own for each transfer: no device list, no hot-plug thread, nothing shared.
    libusb_set_option(nullptr, LIBUSB_OPTION_NO_DEVICE_DISCOVERY);
    libusb_context* rawContext = nullptr;
    if (const int error = libusb_init(&rawContext); error != LIBUSB_SUCCESS) {
        return {-1, ErrnoOf(error)};
    }
    std::unique_ptr<libusb_context, ContextCloser> context(rawContext);
    libusb_device_handle* rawHandle = nullptr;
    if (const int error = libusb_wrap_sys_device(context.get(), fd, &rawHandle);
        error != LIBUSB_SUCCESS) {
        return {-1, ErrnoOf(error)};
    }
    std::unique_ptr<libusb_device_handle, HandleCloser> handle(rawHandle);
    const auto wValue = static_cast<uint16_t>(setup[2] | setup[3] << 8);
    const auto wIndex = static_cast<uint16_t>(setup[4] | setup[5] << 8);
    const auto wLength = static_cast<uint16_t>(setup[6] | setup[7] << 8);
    const auto length = static_cast<uint16_t>(std::min<size_t>(wLength, data.size()));
    const int received = libusb_control_transfer(handle.get(), setup[0], setup[1], wValue, wIndex,
                                                 data.data(), length, timeoutMs);
    if (received < 0) {
        return {-1, ErrnoOf(received)};
    }
    return {received, 0};
}

#else

SysResult RealSyscalls::UsbControlIn(int, const std::array<uint8_t, 8>&, std::span<uint8_t>,
                                     uint32_t) {
    return {-1, ENOSYS};
}

#endif

}  // namespace quorvan::platform::linux_backend
