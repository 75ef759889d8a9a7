// SPDX-License-Identifier: GPL-3.0-or-later
// Command blocks as SCSI pass-through requests on an open volume or storage device: the direct
// form (IOCTL_SCSI_PASS_THROUGH_DIRECT), where the port driver transfers straight from and into
// the caller's buffer, and the buffered form (IOCTL_SCSI_PASS_THROUGH), where the data travels
// inside the request. Every size and offset is the SDK structures' own (sizeof, offsetof), so the
// requests are those of the system the program was built for; on x64 the request header is 56
// bytes, not the 44 of 32-bit Windows.
#pragma once

#include <cstddef>

#include "platform/System.h"
#include "platform/windows/Win32Api.h"

// After windows.h (Win32Api.h).
#include <ntddscsi.h>

namespace quorvan::platform::windows_backend {

// Sense bytes asked for with every request (the outcome holds 32).
inline constexpr UCHAR kSenseBytes = 32;

// The direct request with its sense area, as the Windows samples lay it out: the header, a
// 4-byte filler, the sense bytes. x64: 96 bytes, sense at 60 (32-bit: 80 bytes, sense at 48).
struct DirectRequest {
    SCSI_PASS_THROUGH_DIRECT header;
    ULONG filler;
    UCHAR sense[kSenseBytes];
};

// The buffered request: header, filler, sense, then the data. x64: data at 92 (32-bit: 80).
// Used for short transfers only (the recognition INQUIRY): longer ones go direct.
inline constexpr size_t kBufferedDataBytes = 512;
struct BufferedRequest {
    SCSI_PASS_THROUGH header;
    ULONG filler;
    UCHAR sense[kSenseBytes];
    UCHAR data[kBufferedDataBytes];
};

// A caller's buffer that is not aligned this far is staged through an aligned one for the direct
// form: storage adapters require their alignment (AlignmentMask, at most 15 on common ones) of
// the data buffer, and refuse the request otherwise.
inline constexpr size_t kDirectAlignment = 16;

// PathId, TargetId and Lun of every request. The class driver under a volume or storage device
// handle puts its own device's address in; these values are never used to pick a device.
inline constexpr UCHAR kPathId = 0;
inline constexpr UCHAR kTargetId = 1;
inline constexpr UCHAR kLun = 0;

// Sends the request on the handle and returns its outcome: a failing DeviceIoControl is a system
// failure with GetLastError's code (a timeout, a removed device, a refused request); otherwise
// the device's status byte, its sense bytes and the bytes transferred. The transport's own
// status has no field in these requests: a transport failure fails DeviceIoControl.
PassThroughOutcome SendPassThrough(Win32Api& api, HANDLE device, const PassThroughRequest& request);

}  // namespace quorvan::platform::windows_backend
