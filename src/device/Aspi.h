// SPDX-License-Identifier: GPL-3.0-or-later
// The Windows 4.x transport: the ASPI module (wnaspi32.dll) with its host adapter count, the
// recognition INQUIRY on a host adapter, and the ASPI channel of a connection, through which the
// connection's commands travel once LockSMIDisk has set it up.
//
// Every request is an execute-SCSI-command block: SRB_Flags 0x48 for data in and 0x50 for data
// out, SRB_SenseLen 14, SRB_CDBLen 12 (only the first 12 bytes of a 16-byte command block reach
// the device), waited on for at most 100 seconds. A request is a success only when the module
// completed it and the device answered GOOD: a request still pending after the wait, or ended
// with an error, fails (ASPI itself does not look at the outcome). Each connection addresses its
// own adapter, target and LUN, in both directions.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "device/DiskInfo.h"

namespace quorvan::device {

inline constexpr uint32_t kAspiWaitMs = 100000;
inline constexpr uint8_t kAspiCdbLength = 12;
inline constexpr uint8_t kAspiSenseLength = 14;

// Loads wnaspi32.dll and reads its host adapter count (the low byte of GetASPI32SupportInfo).
// nullptr when the module is missing, or when it lacks GetASPI32SupportInfo (logged as
// "Call wnaspi32.dll fail").
ModuleHandle LoadAspiModule(int& adapters);

// The recognition INQUIRY on host adapter `adapter`, target and LUN: fills buffer[0..26] with the
// answer from its byte 5 on. 1 when the request was carried out; 0 (buffer untouched) when the
// module lacks SendASPI32Command (logged "Call wnaspi32.dll fail"), the request fails or the
// buffer holds fewer than 27 bytes.
int32_t InquirySMIDisk(const ModuleHandle& module, uint8_t adapter, uint8_t target, uint32_t lun,
                       std::span<uint8_t> buffer);
// Bytes of the ASPI INQUIRY answer copied to the caller.
inline constexpr size_t kAspiInquiryCopyLength = 27;

// Zeroes a 512-byte buffer, runs the ASPI INQUIRY on adapter / target 0 / LUN 0 and applies the
// SMI test.
bool IsSMIAdapter(const ModuleHandle& module, uint8_t adapter, bool setChipType);

// The channel of a Windows 4.x connection: its commands go to the adapter, target and LUN of the
// key's unit. LockVolume reports whether the connection holds the unit's VWIN32 lock (taken by
// LockSMIDisk before the channel was made); there is no file-system lock of its own.
std::unique_ptr<platform::Volume> MakeAspiChannel(ModuleHandle module, uint8_t adapter,
                                                  uint8_t target, uint32_t lun, bool locked);

}  // namespace quorvan::device
