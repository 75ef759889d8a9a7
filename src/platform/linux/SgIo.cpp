// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/SgIo.h"

#include <algorithm>
#include <cerrno>
#include <limits>

namespace quorvan::platform::linux_backend {

namespace {

// driver_status: the low three bits are the DRIVER_* error code, 0x08 (DRIVER_SENSE) only says
// that sense data came with the answer; the high nibble held the old "suggestion" codes.
constexpr uint16_t kDriverErrorMask = 0x07;

}  // namespace

bool ValidCdbLength(uint8_t length) {
    return length >= 6 && length <= 16;
}

sg_io_hdr BuildSgIoHeader(const PassThroughRequest& request, SgIoBuffers& buffers) {
    // The CDB is copied into `buffers` and the sense area is zeroed. The header then points only
    // at memory the caller keeps alive through the ioctl, and no stale sense bytes can be read
    // back.
    buffers.cdb = request.cdb;
    buffers.sense.fill(0);

    sg_io_hdr header{};
    // 'S' marks the version-3 sg interface. cmd_len must not exceed the 16-byte CDB array, which
    // ValidCdbLength ensures.
    header.interface_id = 'S';
    header.cmd_len = request.cdbLength;
    header.cmdp = buffers.cdb.data();
    header.mx_sb_len = static_cast<unsigned char>(buffers.sense.size());
    header.sbp = buffers.sense.data();

    // A data direction without data is sent as no transfer, leaving dxfer_len at 0.
    bool hasData = request.direction != DataDirection::None && !request.data.empty();
    if (!hasData) {
        header.dxfer_direction = SG_DXFER_NONE;
    } else {
        header.dxfer_direction =
            request.direction == DataDirection::In ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV;
        header.dxfer_len = static_cast<unsigned int>(request.data.size());
        header.dxferp = request.data.data();
    }

    // The sg driver takes the timeout in milliseconds as given (no 7-second floor as on sd).
    uint64_t milliseconds = uint64_t{request.timeoutSeconds} * 1000;
    header.timeout = static_cast<unsigned int>(
        std::min<uint64_t>(milliseconds, std::numeric_limits<unsigned int>::max()));
    return header;
}

PassThroughOutcome OutcomeFromHeader(const sg_io_hdr& header, const SgIoBuffers& buffers) {
    PassThroughOutcome outcome;
    outcome.systemOk = true;
    // The host status wins over the driver status and is capped at 0x7F so it never collides with
    // the 0x80 flag. With no host status, driver_status 0x0B gives 0x83, while 0x08 alone gives 0.
    if (header.host_status != 0) {
        outcome.transportStatus =
            static_cast<uint8_t>(std::min<unsigned>(header.host_status, 0x7F));
    } else if ((header.driver_status & kDriverErrorMask) != 0) {
        outcome.transportStatus =
            static_cast<uint8_t>(kDriverStatusFlag | (header.driver_status & kDriverErrorMask));
    }
    outcome.scsiStatus = header.status;
    outcome.senseLength =
        static_cast<uint8_t>(std::min<size_t>(header.sb_len_wr, buffers.sense.size()));
    std::copy_n(buffers.sense.begin(), outcome.senseLength, outcome.sense.begin());
    // resid is clamped into the range 0..dxfer_len. So dxfer_len 512 with resid 12 reports 500
    // bytes, and a negative resid reports 512.
    int resid = std::clamp<int>(header.resid, 0, static_cast<int>(header.dxfer_len));
    outcome.bytesTransferred = header.dxfer_len - static_cast<unsigned>(resid);
    return outcome;
}

PassThroughOutcome SendSgIo(Syscalls& syscalls, int fd, const PassThroughRequest& request) {
    PassThroughOutcome outcome;
    // Both checks run before any buffer is built, so a bad CDB length or descriptor reaches no
    // system call.
    if (!ValidCdbLength(request.cdbLength)) {
        outcome.osError = EINVAL;
        return outcome;
    }
    if (fd < 0) {
        outcome.osError = EBADF;
        return outcome;
    }
    SgIoBuffers buffers;
    sg_io_hdr header = BuildSgIoHeader(request, buffers);
    SysResult result = syscalls.Ioctl(fd, SG_IO, &header);
    if (!result.Ok()) {
        outcome.osError = result.error;
        return outcome;
    }
    return OutcomeFromHeader(header, buffers);
}

}  // namespace quorvan::platform::linux_backend
