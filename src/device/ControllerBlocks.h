// SPDX-License-Identifier: GPL-3.0-or-later
// The controller's information blocks: CID, WPRO, PAR and Flash blocks, RAM pages and the SFR
// block, read and written with the command bytes of each controller group (first generation,
// ChipType 9 to 15, 16 to 28) as identified by the LockSMIDisk of the same bracket.
//
// Two forms:
// - the connection form (BlockForm::Connection), used by status, repartitioning and discovery:
//   commands through the connection's pass-through legs;
// - the password form (BlockForm::Password), used by the password commands: reads through the
//   direct transport (300-second timeout, no "Read Fail!!" line), the CID buffer cleared first,
//   the SM3252 D/G CID read through SCSICommandProcess, three WPRO copies in the 9-to-15 CID image
//   and 1024-byte WPRO writes for 16 to 28.
// The direct form (DirectTarget) is where the Flash block, RAM pages and the SFR block are read.
//
// Every operation checks the caller's buffer: one smaller than the operation needs fails
// (result 0, nothing sent), it is never overrun. A failed read writes its failure text at
// byte 432 of the zero-filled buffer where the operation says so (kBlockFailureTextOffset).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "device/DiskInfo.h"
#include "device/Transport.h"

namespace quorvan::device {

enum class BlockForm : uint8_t { Connection, Password };

inline constexpr size_t kSectorBytes = 512;
inline constexpr size_t kCidImageBytes = 2048;        // largest CID block (9 to 15)
inline constexpr size_t kRamAnswerBytes = 1536;       // three 512-byte sectors per RAM read
inline constexpr size_t kMaxWproWriteBytes = 130560;  // 255 sectors: byte 11 holds the count
// Where the model text sits in a PAR block, and where failure texts go.
inline constexpr size_t kBlockFailureTextOffset = 432;

inline constexpr char kPARFailText[] = "The Read PAR Command is failed";
inline constexpr char kCIDFailText[] = "The Read CID/WPRO Command is failed";
inline constexpr char kRAMFailText[] = "The Read RAM Command is failed";
inline constexpr char kFlashFailText[] = "The Read Flash Command is failed";
inline constexpr char kSFRFailText[] = "The Read SFR Command is failed";

// Connection form (and password form with BlockForm::Password).
// CID: copies at most 2048 bytes (first generation, 9 to 15); 16 to 28 needs at least 512 bytes
// and copies 1024 when the buffer holds 1024, else 512.
int32_t DoReadCID(DiskInfo& dinfo, std::span<uint8_t> buffer,
                  BlockForm form = BlockForm::Connection);
// Takes at most 2048 bytes. On failure the CID failure text is written at byte 432 of the
// caller's buffer (when it reaches that far), nothing else is changed.
int32_t DoWriteCID(DiskInfo& dinfo, std::span<uint8_t> buffer,
                   BlockForm form = BlockForm::Connection);
// First generation: 512 bytes straight into the buffer (at least 512 needed).
int32_t DoReadWPRO(DiskInfo& dinfo, std::span<uint8_t> buffer,
                   BlockForm form = BlockForm::Connection);
// First generation and 9 to 15 take 512 bytes; 16 to 28 sends the length cut to whole sectors
// (connection form, at most 130560) or 1024 bytes (password form).
int32_t DoWriteWPRO(DiskInfo& dinfo, std::span<uint8_t> buffer,
                    BlockForm form = BlockForm::Connection);
// Writes 512 bytes (the buffer must hold them) in the connection form; the password form reads
// through the direct transport and copies at most the buffer's length.
int32_t DoReadPAR(DiskInfo& dinfo, std::span<uint8_t> buffer,
                  BlockForm form = BlockForm::Connection);
// Zero-fills the 512-byte buffer and reads the Flash block through the direct form.
int32_t DoReadFlash(DiskInfo& dinfo, std::span<uint8_t> buffer);
// Apply step: the model's code image (ChipType 17, 19, 20) or F0 2C, then a pause on the
// platform clock whatever the command gave. Returns the command's result.
int32_t DoApplyStep(DiskInfo& dinfo, uint32_t pauseMs);

// Direct form.
int32_t DoReadFlash(const DirectTarget& target, std::span<uint8_t> buffer);
// RAM page `page`, 512-byte sector `index` of the answer on: copies buffer.size() bytes, which
// must stay within the 1536-byte answer.
int32_t DoReadRAM(const DirectTarget& target, uint8_t page, uint32_t index,
                  std::span<uint8_t> buffer);
// Copies at most 512 bytes.
int32_t DoReadSFR(const DirectTarget& target, std::span<uint8_t> buffer);

// The apply step's code images: 2048 bytes of 8051 code loaded at controller address 0xD000,
// each beginning with LJMP 0xD017. Empty span for a ChipType without an image.
inline constexpr size_t kApplyImageBytes = 2048;
inline constexpr uint16_t kApplyImageAddress = 0xD000;
std::span<const uint8_t> ApplyStepImage(int chipType);

}  // namespace quorvan::device
