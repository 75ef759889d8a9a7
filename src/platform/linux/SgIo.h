// SPDX-License-Identifier: GPL-3.0-or-later
// One pass-through request as a version-3 SG_IO request on a SCSI generic node, and the answer
// back as the four outcome categories of the platform layer.
//
// transportStatus carries the host adapter status (DID_*, below 0x80) when there is one, else the
// driver status (DRIVER_* error code, the sense-valid flag removed) with 0x80 set; 0 means the
// transport delivered the command.
#pragma once

#include <scsi/sg.h>

#include <array>
#include <cstdint>

#include "platform/System.h"
#include "platform/linux/Syscalls.h"

namespace quorvan::platform::linux_backend {

inline constexpr size_t kSenseBufferSize = 32;
inline constexpr uint8_t kDriverStatusFlag = 0x80;

// What the kernel needs besides the header: the CDB and sense buffers the header points into.
struct SgIoBuffers {
    std::array<uint8_t, 16> cdb{};
    std::array<uint8_t, kSenseBufferSize> sense{};
};

// Fills the header for the request; `buffers` must outlive the ioctl. Never fails: the caller
// checks the CDB length first (ValidCdbLength).
sg_io_hdr BuildSgIoHeader(const PassThroughRequest& request, SgIoBuffers& buffers);

// Command blocks of 6 to 16 bytes; usb-storage refuses longer ones.
bool ValidCdbLength(uint8_t length);

// The outcome of a completed SG_IO ioctl.
PassThroughOutcome OutcomeFromHeader(const sg_io_hdr& header, const SgIoBuffers& buffers);

// Sends the request on an open sg node. Never throws; every failure is in the outcome (a CDB
// length outside 6 to 16 fails with EINVAL before anything is sent).
PassThroughOutcome SendSgIo(Syscalls& syscalls, int fd, const PassThroughRequest& request);

}  // namespace quorvan::platform::linux_backend
