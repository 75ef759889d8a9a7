// SPDX-License-Identifier: GPL-3.0-or-later
// The vendor command transport: one SCSI command with an optional data phase, from a connection
// to the device through the platform's pass-through facility. Also the recognition INQUIRY with
// its SMI test, and the direct transport that the controller-block operations use.
//
// A command succeeds only when the system carried it out AND the device ended it with GOOD status
// (platform::CommandSucceeded) and, for data in, sent every byte asked for (a short transfer is a
// failure); a device-side refusal is logged with its sense key. A connection
// without a volume handle sends nothing and fails, in every direction.
//
// Nothing here knows what a command means: the block operations (ControllerBlocks.h) and the
// operations of the other folders build the command blocks.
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

// How a data-in command ended. A short answer is told apart from the other failures: the device
// took the command and sent only part of its answer, so the transfer itself is unsound. A caller
// that may go on without the answer of a refused or rejected command (an identification probe,
// the geometry bytes of the Flash block) must not go on after a short one.
enum class ReadStatus : uint8_t { Complete, Failed, Short };

// Sends one command on the connection. iMode 1 reads `buffer.size()` bytes into buffer, iMode 2
// sends them; an empty buffer is a command without data phase. Returns 1 on success, else 0;
// a failure logs "Read Fail!!" / "Write Fail!!". Any other iMode, or no connection: 0, nothing
// sent, nothing logged. Data-out commands do not modify the buffer.
int32_t SCSICommandProcess(DiskInfo* dinfo, int iMode, const Cdb& cdb, std::span<uint8_t> buffer);

// SCSICommandProcess with iMode 1, telling a short answer from other failures.
ReadStatus SCSICommandProcessRead(DiskInfo* dinfo, const Cdb& cdb, std::span<uint8_t> buffer);

// The two legs. hDisk is the connection's channel (the volume on NT, the ASPI adapter, target
// and LUN on Windows 4.x, which carries its own module and LUN); it may be null (the lock could
// not set it up): nothing is sent and the result is 0.
int32_t SCSICommandRead(platform::Volume* hDisk, const ModuleHandle& hAspiLib, const Cdb& cdb,
                        std::span<uint8_t> buffer, uint32_t nLun);
int32_t SCSICommandWrite(platform::Volume* hDisk, const ModuleHandle& hAspiLib, const Cdb& cdb,
                         std::span<uint8_t> buffer);

// Bytes of the recognition INQUIRY answer copied to the caller, from answer byte 5 on. The
// request asks for 36 bytes, so bytes 31 to 35 of the copy are always 0.
inline constexpr size_t kInquiryCopyLength = 36;
// Size of the buffer the SMI test works on (the callers' zeroed 512 bytes).
inline constexpr size_t kInquiryBufferLength = 512;

// Standard INQUIRY (6-byte form) on the volume of `letter`, opened for this request only.
// Fills buffer[0..35] with the answer from its byte 5 on. 1 when the request was carried out;
// 0 (buffer untouched) when the volume cannot be opened, the request fails or the buffer holds
// fewer than 36 bytes.
int32_t InquirySMIDisk(char letter, std::span<uint8_t> buffer);

// The SMI test on an INQUIRY copy v (v[0] is answer byte 5): sets v[25] to 0, then true for
// "SMI", "smi" (which also sets ChipType to 3 when setChipType) or eight blanks followed by
// "USB MEMORY BAR" in v[3..24]. False for a buffer shorter than 26 bytes.
bool PassesSMITest(std::span<uint8_t> v, bool setChipType);
// Zeroes a 512-byte buffer, runs InquirySMIDisk on the letter and applies the SMI test.
bool IsSMIDisk(char letter, bool setChipType);

// Pipe handles of a bulk-only transport over the key's USB pipes. Every caller passes none: on
// Windows 4.x the direct commands travel through the connection's ASPI channel (hDisk) instead,
// as its other commands do, since a bulk-only exchange without pipes could not send anything.
using PipeHandle = intptr_t;
inline constexpr PipeHandle kNoPipe = 0;

// Where a direct-transport command goes: the platform selector (bWin4x), the two pipes and the
// connection's channel.
struct DirectTarget {
    bool bWin4x = false;
    PipeHandle hInPipe = kNoPipe;
    PipeHandle hOutPipe = kNoPipe;
    platform::Volume* hDisk = nullptr;
    // The controller model the block reads through this target are chosen by.
    int chipType = 0;
};
// The direct target of a connection: the library's bWin4x, no pipes, the connection's hDisk and
// controller model.
DirectTarget DirectTargetOf(const DiskInfo& dinfo);

// Direct transport: the request with a 300-second timeout in both directions through the
// channel; no "Read Fail!!" line. 0 without a channel (nothing sent).
int32_t DirectCommandRead(const DirectTarget& target, std::span<uint8_t> buffer, const Cdb& cdb);
// DirectCommandRead telling a short answer from other failures.
ReadStatus DirectCommandReadStatus(const DirectTarget& target, std::span<uint8_t> buffer,
                                   const Cdb& cdb);
int32_t DirectCommandWrite(const DirectTarget& target, std::span<uint8_t> buffer, const Cdb& cdb,
                           uint32_t nLun = 0);

// Standard READ(10) / WRITE(10) command blocks: big-endian block address in bytes 2..5 and
// block count in bytes 7..8, every other byte 0.
inline constexpr uint8_t kOpRead10 = 0x28;
inline constexpr uint8_t kOpWrite10 = 0x2A;
constexpr Cdb MakeBlockCdb(uint8_t opcode, uint32_t blockAddress, uint16_t blocks) {
    Cdb cdb{};
    cdb[0] = opcode;
    cdb[2] = static_cast<uint8_t>(blockAddress >> 24);
    cdb[3] = static_cast<uint8_t>(blockAddress >> 16);
    cdb[4] = static_cast<uint8_t>(blockAddress >> 8);
    cdb[5] = static_cast<uint8_t>(blockAddress);
    cdb[7] = static_cast<uint8_t>(blocks >> 8);
    cdb[8] = static_cast<uint8_t>(blocks);
    return cdb;
}

// Builds a command block: bytes 0 and 1, byte 11 (data length in 512-byte sectors), the rest 0.
constexpr Cdb MakeCdb(uint8_t byte0, uint8_t byte1, uint8_t sectors = 0) {
    Cdb cdb{};
    cdb[0] = byte0;
    cdb[1] = byte1;
    cdb[11] = sectors;
    return cdb;
}

}  // namespace quorvan::device
