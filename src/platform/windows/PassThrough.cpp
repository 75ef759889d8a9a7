// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/windows/PassThrough.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace quorvan::platform::windows_backend {

namespace {

UCHAR DataInFlag(DataDirection direction, size_t length) {
    // A request that carries no data is unspecified even when its direction says In or Out.
    if (length == 0 || direction == DataDirection::None) {
        return SCSI_IOCTL_DATA_UNSPECIFIED;
    }
    return direction == DataDirection::In ? SCSI_IOCTL_DATA_IN : SCSI_IOCTL_DATA_OUT;
}

// The fields both forms share.
template <typename Header>
void FillHeader(Header& header, const PassThroughRequest& request, size_t length,
                ULONG senseOffset) {
    // Length is the header's size only; the sense and data areas are reached through their
    // offsets.
    header.Length = sizeof(Header);
    header.PathId = kPathId;
    header.TargetId = kTargetId;
    header.Lun = kLun;
    header.CdbLength = request.cdbLength;
    header.SenseInfoLength = kSenseBytes;
    header.DataIn = DataInFlag(request.direction, length);
    header.DataTransferLength = static_cast<ULONG>(length);
    header.TimeOutValue = request.timeoutSeconds;
    header.SenseInfoOffset = senseOffset;
    // At most the Cdb array's size is copied, so a larger cdbLength cannot overrun it; CdbLength
    // itself is passed as given.
    std::copy_n(request.cdb.begin(), std::min<size_t>(request.cdbLength, sizeof(header.Cdb)),
                header.Cdb);
}

// What the port driver left in the header and sense area.
template <typename Header>
PassThroughOutcome Outcome(const Header& header, const UCHAR* sense, size_t asked) {
    // Reached only after DeviceIoControl succeeded.
    PassThroughOutcome outcome;
    outcome.systemOk = true;
    outcome.scsiStatus = header.ScsiStatus;
    // The driver's sense length is capped at kSenseBytes so the copy stays within both sense
    // areas.
    outcome.senseLength = std::min<UCHAR>(header.SenseInfoLength, kSenseBytes);
    std::copy_n(sense, outcome.senseLength, outcome.sense.begin());
    // The driver lowers DataTransferLength to what was moved (an underrun).
    outcome.bytesTransferred =
        static_cast<uint32_t>(std::min<size_t>(header.DataTransferLength, asked));
    return outcome;
}

PassThroughOutcome Failed(Win32Api& api) {
    PassThroughOutcome outcome;
    // The error is read immediately after the failed call, before any other call can change it.
    outcome.osError = static_cast<int>(api.GetLastError());
    return outcome;
}

PassThroughOutcome SendBuffered(Win32Api& api, HANDLE device, const PassThroughRequest& request) {
    const size_t length = request.data.size();
    auto block = std::make_unique<BufferedRequest>();
    // Zeroing leaves the filler, sense and unused data bytes at zero before the driver sees them.
    std::memset(block.get(), 0, sizeof(BufferedRequest));
    FillHeader(block->header, request, length, offsetof(BufferedRequest, sense));
    block->header.DataBufferOffset = offsetof(BufferedRequest, data);
    const bool out = request.direction == DataDirection::Out;
    if (out) {
        std::copy(request.data.begin(), request.data.end(), block->data);
    }
    // Data to the device travels in the input, data from it in the output; the sense bytes
    // always come back in the output.
    const DWORD dataEnd = static_cast<DWORD>(offsetof(BufferedRequest, data) + length);
    // For 36 bytes read on x64: input is the 56-byte header only, output runs to 92 + 36 = 128
    // bytes.
    const DWORD inSize = out ? dataEnd : sizeof(SCSI_PASS_THROUGH);
    DWORD returned = 0;
    if (!api.DeviceIoControl(device, IOCTL_SCSI_PASS_THROUGH, block.get(), inSize, block.get(),
                             dataEnd, &returned)) {
        return Failed(api);
    }
    PassThroughOutcome outcome = Outcome(block->header, block->sense, length);
    // Only the bytes actually moved are copied back into the caller's data.
    if (request.direction == DataDirection::In) {
        std::copy_n(block->data, outcome.bytesTransferred, request.data.begin());
    }
    return outcome;
}

PassThroughOutcome SendDirect(Win32Api& api, HANDLE device, const PassThroughRequest& request) {
    // With direction None no buffer is passed at all, whatever the data's size.
    const size_t length = request.direction == DataDirection::None ? 0 : request.data.size();
    // A caller's buffer the adapter might refuse goes through an aligned copy.
    std::vector<uint8_t> staging;
    uint8_t* buffer = request.data.data();
    if (length != 0 && reinterpret_cast<uintptr_t>(buffer) % kDirectAlignment != 0) {
        // The extra kDirectAlignment bytes keep the rounded-up start inside the vector: address
        // 0x1003 rounds to 0x1010, skipping 13 of the 16 spare bytes.
        staging.resize(length + kDirectAlignment);
        auto address = reinterpret_cast<uintptr_t>(staging.data());
        address = (address + kDirectAlignment - 1) / kDirectAlignment * kDirectAlignment;
        buffer = reinterpret_cast<uint8_t*>(address);
        if (request.direction == DataDirection::Out) {
            std::copy(request.data.begin(), request.data.end(), buffer);
        }
    }
    DirectRequest block{};
    FillHeader(block.header, request, length, offsetof(DirectRequest, sense));
    // No data means a null buffer with a zero transfer length.
    block.header.DataBuffer = length != 0 ? buffer : nullptr;
    DWORD returned = 0;
    if (!api.DeviceIoControl(device, IOCTL_SCSI_PASS_THROUGH_DIRECT, &block, sizeof(block), &block,
                             sizeof(block), &returned)) {
        return Failed(api);
    }
    PassThroughOutcome outcome = Outcome(block.header, block.sense, length);
    // Copies back only when the data went through staging; otherwise the driver wrote into the
    // caller's buffer itself.
    if (request.direction == DataDirection::In && buffer != request.data.data()) {
        std::copy_n(buffer, outcome.bytesTransferred, request.data.begin());
    }
    return outcome;
}

}  // namespace

PassThroughOutcome SendPassThrough(Win32Api& api, HANDLE device,
                                   const PassThroughRequest& request) {
    // The buffered form is used only when asked for and the data fits its block; anything else
    // goes direct, even when buffered was asked for.
    if (request.buffered && request.data.size() <= kBufferedDataBytes) {
        return SendBuffered(api, device, request);
    }
    return SendDirect(api, device, request);
}

}  // namespace quorvan::platform::windows_backend
