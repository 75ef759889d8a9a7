// The vendor command transport: one SCSI command with an optional data phase, from a connection
// to the device through the platform's pass-through facility.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "device/DiskInfo.h"

namespace quorvan::device {

using Cdb = std::array<uint8_t, 16>;

inline constexpr int kDataIn = 1;   // iMode: data from device
inline constexpr int kDataOut = 2;  // iMode: data to device

// Timeouts of the transport, in seconds.
inline constexpr uint32_t kDataInTimeout = 5;
inline constexpr uint32_t kDataOutTimeout = 300;
inline constexpr uint32_t kDirectTimeout = 300;
inline constexpr uint32_t kInquiryTimeout = 2;

// Sends one command on the connection. iMode 1 reads `buffer.size()` bytes into buffer, iMode 2
// sends them; an empty buffer is a command without data phase. Returns 1 on success, else 0.
int32_t SCSICommandProcess(DiskInfo* dinfo, int iMode, const Cdb& cdb, std::span<uint8_t> buffer);

}  // namespace quorvan::device
