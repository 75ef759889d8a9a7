// SPDX-License-Identifier: GPL-3.0-or-later
// The vendor command transport over the connection's channel: the volume's pass-through facility
// on NT, the connection's ASPI adapter on Windows 4.x (Aspi.h), with one set of rules for both.
#include "device/Transport.h"

#include <algorithm>
#include <cstring>

#include "device/Library.h"

namespace quorvan::device {

namespace {

// Logs why a pass-through request failed. Data-in requests log the system error code as two or
// more hexadecimal digits without line end; a device-side refusal logs its status and sense key.
void LogFailedOutcome(const platform::PassThroughOutcome& outcome, bool logSystemError) {
    if (!outcome.systemOk) {
        if (logSystemError) {
            DebugLogf("%02X", static_cast<unsigned>(outcome.osError));
        }
    } else if (outcome.transportStatus != 0) {
        DebugLogf("Transport status %02X\r\n", outcome.transportStatus);
    } else if (outcome.scsiStatus != platform::kScsiGood) {
        DebugLogf("SCSI status %02X, sense key %X\r\n", outcome.scsiStatus, outcome.SenseKey());
    }
}

// A data-in command succeeded only when the device also sent every byte asked for: a short
// transfer leaves the rest of the buffer as it was, and stale bytes must never pass for an
// answer. The one place that decides, for every data-in leg.
ReadStatus DataInStatus(const platform::PassThroughOutcome& outcome, size_t expected) {
    if (!platform::CommandSucceeded(outcome)) {
        return ReadStatus::Failed;
    }
    if (outcome.bytesTransferred < expected) {
        DebugLogf("Short transfer: %u of %zu bytes\r\n", outcome.bytesTransferred, expected);
        return ReadStatus::Short;
    }
    return ReadStatus::Complete;
}

bool DataInSucceeded(const platform::PassThroughOutcome& outcome, size_t expected) {
    return DataInStatus(outcome, expected) == ReadStatus::Complete;
}

int32_t ResultOf(ReadStatus status) {
    return status == ReadStatus::Complete ? 1 : 0;
}

platform::PassThroughRequest MakeRequest(const Cdb& cdb, platform::DataDirection direction,
                                         std::span<uint8_t> buffer, uint32_t timeoutSeconds) {
    platform::PassThroughRequest request;
    request.cdb = cdb;
    request.cdbLength = 16;
    request.direction = buffer.empty() ? platform::DataDirection::None : direction;
    request.data = buffer;
    request.timeoutSeconds = timeoutSeconds;
    return request;
}

// Sense key UNIT ATTENTION: the device tells that what the unit shows changed (a new layout, a
// login or a logout) and did not carry the command out.
constexpr uint8_t kSenseKeyUnitAttention = 0x06;

// Sends one request; a unit attention answers it without carrying it out, so it is sent once
// more. A second unit attention is the outcome.
platform::PassThroughOutcome Send(platform::Volume& volume,
                                  const platform::PassThroughRequest& request) {
    auto outcome = volume.PassThrough(request);
    if (outcome.systemOk && outcome.scsiStatus == platform::kScsiCheckCondition &&
        outcome.SenseKey() == kSenseKeyUnitAttention) {
        outcome = volume.PassThrough(request);
    }
    return outcome;
}

}  // namespace

namespace {

// The data-in leg.
ReadStatus ReadLeg(platform::Volume* hDisk, const Cdb& cdb, std::span<uint8_t> buffer) {
    if (hDisk == nullptr) {
        // No volume handle: nothing is sent and the buffer stays as the caller prepared it.
        return ReadStatus::Failed;
    }
    const auto outcome =
        Send(*hDisk, MakeRequest(cdb, platform::DataDirection::In, buffer, kDataInTimeout));
    hDisk->Flush();
    const ReadStatus status = DataInStatus(outcome, buffer.size());
    if (status == ReadStatus::Failed) {
        LogFailedOutcome(outcome, true);
    }
    return status;
}

}  // namespace

int32_t SCSICommandRead(platform::Volume* hDisk, const ModuleHandle& /*hAspiLib*/, const Cdb& cdb,
                        std::span<uint8_t> buffer, uint32_t /*nLun*/) {
    return ResultOf(ReadLeg(hDisk, cdb, buffer));
}

int32_t SCSICommandWrite(platform::Volume* hDisk, const ModuleHandle& /*hAspiLib*/, const Cdb& cdb,
                         std::span<uint8_t> buffer) {
    if (hDisk == nullptr) {
        DebugLog("SCSICommandWrite fail!\n");
        return 0;
    }
    const auto outcome =
        Send(*hDisk, MakeRequest(cdb, platform::DataDirection::Out, buffer, kDataOutTimeout));
    hDisk->Flush();
    // A device that took fewer bytes than were sent (a residual count) wrote part of the block
    // at most: that is a failed write, never a whole one.
    if (platform::CommandSucceeded(outcome) && outcome.bytesTransferred < buffer.size()) {
        DebugLogf("Short transfer: %u of %zu bytes\r\n", outcome.bytesTransferred, buffer.size());
        DebugLog("SCSICommandWrite fail!\n");
        return 0;
    }
    if (platform::CommandSucceeded(outcome)) {
        return 1;
    }
    LogFailedOutcome(outcome, false);
    DebugLog("SCSICommandWrite fail!\n");
    return 0;
}

int32_t SCSICommandProcess(DiskInfo* dinfo, int iMode, const Cdb& cdb, std::span<uint8_t> buffer) {
    if (dinfo == nullptr) {
        return 0;
    }
    if (iMode == kDataIn) {
        return ResultOf(SCSICommandProcessRead(dinfo, cdb, buffer));
    }
    if (iMode == kDataOut) {
        const int32_t result = SCSICommandWrite(dinfo->hDisk.get(), dinfo->hAspiLib, cdb, buffer);
        if (result == 0) {
            DebugLog("Write Fail!!");
        }
        return result;
    }
    return 0;
}

ReadStatus SCSICommandProcessRead(DiskInfo* dinfo, const Cdb& cdb, std::span<uint8_t> buffer) {
    if (dinfo == nullptr) {
        return ReadStatus::Failed;
    }
    const ReadStatus status = ReadLeg(dinfo->hDisk.get(), cdb, buffer);
    if (status != ReadStatus::Complete) {
        DebugLog("Read Fail!!");
    }
    return status;
}

int32_t InquirySMIDisk(char letter, std::span<uint8_t> buffer) {
    // Answer bytes copied to the caller start at byte 5 of the 36-byte standard answer.
    constexpr size_t kAnswerLength = 36;
    constexpr size_t kCopyFrom = 5;
    if (buffer.size() < kInquiryCopyLength) {
        return 0;
    }
    const char normalised = NormaliseDriveLetter(letter);
    if (normalised == 0) {
        return 0;
    }
    auto volume = platform::CurrentSystem().GetVolumes().Open(normalised);
    if (!volume) {
        return 0;
    }
    std::array<uint8_t, kAnswerLength> answer{};
    platform::PassThroughRequest request;
    request.cdb = {0x12, 0x00, 0x00, 0x00, static_cast<uint8_t>(kAnswerLength), 0x00};
    request.cdbLength = 6;
    request.direction = platform::DataDirection::In;
    request.data = answer;
    request.timeoutSeconds = kInquiryTimeout;
    const auto outcome = volume->PassThrough(request);
    if (!DataInSucceeded(outcome, kAnswerLength)) {
        LogFailedOutcome(outcome, false);
        return 0;
    }
    std::fill_n(buffer.begin(), kInquiryCopyLength, uint8_t{0});
    std::copy(answer.begin() + kCopyFrom, answer.end(), buffer.begin());
    return 1;
}

bool PassesSMITest(std::span<uint8_t> v, bool setChipType) {
    // v[25] ends the compared text; v[3..24] is vendor identification and 14 product characters.
    constexpr size_t kMinimum = 26;
    if (v.size() < kMinimum) {
        return false;
    }
    v[25] = 0;
    if (std::memcmp(v.data(), "SMI", 3) == 0) {
        return true;
    }
    if (std::memcmp(v.data(), "smi", 3) == 0) {
        if (setChipType) {
            Library().ChipType = 3;
        }
        return true;
    }
    static constexpr char kMemoryBar[] = "        USB MEMORY BAR";  // 8 blanks + 14 characters
    return std::memcmp(v.data() + 3, kMemoryBar, sizeof(kMemoryBar) - 1) == 0;
}

bool IsSMIDisk(char letter, bool setChipType) {
    std::array<uint8_t, kInquiryBufferLength> v{};
    InquirySMIDisk(letter, v);
    return PassesSMITest(v, setChipType);
}

DirectTarget DirectTargetOf(const DiskInfo& dinfo) {
    DirectTarget target;
    target.bWin4x = Library().bWin4x;
    target.hDisk = dinfo.hDisk.get();
    target.chipType = dinfo.nChipType;
    return target;
}

namespace {

ReadStatus DirectCommand(const DirectTarget& target, platform::DataDirection direction,
                         std::span<uint8_t> buffer, const Cdb& cdb) {
    if (target.hDisk == nullptr) {
        return ReadStatus::Failed;
    }
    const auto outcome = Send(*target.hDisk, MakeRequest(cdb, direction, buffer, kDirectTimeout));
    target.hDisk->Flush();
    ReadStatus status = ReadStatus::Failed;
    if (direction == platform::DataDirection::In) {
        status = DataInStatus(outcome, buffer.size());
    } else if (platform::CommandSucceeded(outcome)) {
        status = ReadStatus::Complete;
    }
    if (status == ReadStatus::Failed) {
        LogFailedOutcome(outcome, false);
    }
    return status;
}

}  // namespace

int32_t DirectCommandRead(const DirectTarget& target, std::span<uint8_t> buffer, const Cdb& cdb) {
    return ResultOf(DirectCommandReadStatus(target, buffer, cdb));
}

ReadStatus DirectCommandReadStatus(const DirectTarget& target, std::span<uint8_t> buffer,
                                   const Cdb& cdb) {
    return DirectCommand(target, platform::DataDirection::In, buffer, cdb);
}

int32_t DirectCommandWrite(const DirectTarget& target, std::span<uint8_t> buffer, const Cdb& cdb,
                           uint32_t /*nLun*/) {
    // The LUN of the NT request is the platform's business (the volume names the unit).
    return ResultOf(DirectCommand(target, platform::DataDirection::Out, buffer, cdb));
}

}  // namespace quorvan::device
