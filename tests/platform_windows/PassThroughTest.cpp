// SPDX-License-Identifier: GPL-3.0-or-later
// Pass-through requests as the port driver receives them: control codes, sizes, and every field
// at its x64 offset (the 32-bit figures differ: a 44-byte header, sense at 48, data at 80).
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "FakeWin32.h"
#include "platform/windows/WindowsSystem.h"

namespace quorvan::platform::windows_backend::testing {
namespace {

// kPassThrough is the buffered form, where the data travels inside the request block;
// kPassThroughDirect hands the driver a pointer to the caller's buffer. Each test below expects
// one or the other, chosen by the request's buffered flag.
constexpr DWORD kPassThrough = 0x4D004;
constexpr DWORD kPassThroughDirect = 0x4D014;
// Offsets of the x64 request header (SCSI_PASS_THROUGH and SCSI_PASS_THROUGH_DIRECT alike).
constexpr size_t kLength = 0, kScsiStatus = 2, kTargetId = 4, kLun = 5, kCdbLength = 6,
                 kSenseLength = 7, kDataIn = 8, kTransferLength = 12, kTimeOut = 16,
                 kDataBuffer = 24, kSenseOffset = 32, kCdb = 36;

// Each test opens drive E through a fresh WindowsSystem over a fake whose ioctl hook the test
// replaces. Every request that reaches the hook is also recorded in api->ioctls, which the tests
// inspect afterwards.
class PassThroughTest : public ::testing::Test {
protected:
    void SetUp() override {
        api->devices.push_back(L"\\\\.\\E:");
        system = std::make_unique<WindowsSystem>(api);
        volume = system->GetVolumes().Open('E');
        ASSERT_NE(volume, nullptr);
    }

    // Builds a 16-byte CDB whose bytes differ from one another, so a shifted or truncated copy
    // into the header fails the byte-by-byte check. cdbLength keeps its default, which the first
    // test expects to arrive as 16.
    PassThroughRequest Request(DataDirection direction, std::span<uint8_t> data, uint32_t timeout) {
        PassThroughRequest request;
        request.cdb = {0xF0, 0x2A, 3, 4, 5, 6, 7, 8, 9, 10, 11, 1, 0xC, 0xD, 0xE, 0xF};
        request.direction = direction;
        request.data = data;
        request.timeoutSeconds = timeout;
        return request;
    }

    std::shared_ptr<FakeWin32> api = std::make_shared<FakeWin32>();
    std::unique_ptr<WindowsSystem> system;
    std::unique_ptr<Volume> volume;
};

TEST_F(PassThroughTest, DirectRequestForEachDirection) {
    struct Case {
        const char* what;
        DataDirection direction;
        size_t length;
        uint32_t timeout;
        uint8_t dataIn;
    };
    // dataIn is the header's direction byte: 1 for in, 0 for out and 2 for no data, the values of
    // SCSI_IOCTL_DATA_IN, SCSI_IOCTL_DATA_OUT and SCSI_IOCTL_DATA_UNSPECIFIED.
    const Case cases[] = {
        {"data in", DataDirection::In, 2048, 5, 1},
        {"data out", DataDirection::Out, 1024, 300, 0},
        {"no data", DataDirection::None, 0, 5, 2},
        {"64 KiB out", DataDirection::Out, 65536, 300, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        api->ioctls.clear();
        std::vector<uint8_t> buffer(c.length, 0x5A);
        // The fake plays the port driver. It finds the data pointer in the header, fills the
        // buffer for reads, and reports good status with no sense. It leaves the transfer length
        // as it was sent.
        api->ioctl = [&](const FakeWin32::Ioctl& call) {
            auto* header = static_cast<uint8_t*>(call.out);
            void* data = nullptr;
            // The pointer is copied out byte-wise rather than read through a cast on the byte
            // array.
            std::memcpy(&data, header + kDataBuffer, sizeof(data));
            if (c.direction == DataDirection::In) {
                std::memset(data, 0xA5, c.length);
            }
            header[kScsiStatus] = 0;
            header[kSenseLength] = 0;
            return FakeWin32::Answer{0, call.outSize};
        };
        const auto outcome = volume->PassThrough(Request(c.direction, buffer, c.timeout));
        ASSERT_EQ(api->ioctls.size(), 1u);
        const auto& call = api->ioctls[0];
        EXPECT_EQ(call.code, kPassThroughDirect);
        EXPECT_EQ(call.inSize, 96u);  // header 56, filler 4, sense 32, padded to 8
        EXPECT_EQ(call.outSize, 96u);
        // One block serves as both input and output, so the driver's answers land where the
        // backend reads them back.
        EXPECT_EQ(call.in, call.out);
        EXPECT_EQ(At<uint16_t>(call.input, kLength), 56);
        EXPECT_EQ(call.input[kTargetId], 1);
        EXPECT_EQ(call.input[kLun], 0);
        EXPECT_EQ(call.input[kCdbLength], 16);
        EXPECT_EQ(call.input[kSenseLength], 32);
        EXPECT_EQ(call.input[kDataIn], c.dataIn);
        EXPECT_EQ(At<uint32_t>(call.input, kTransferLength), c.length);
        EXPECT_EQ(At<uint32_t>(call.input, kTimeOut), c.timeout);
        // With no data, the pointer field is null rather than the empty vector's data().
        EXPECT_EQ(At<void*>(call.input, kDataBuffer), c.length != 0 ? buffer.data() : nullptr);
        // The sense offset is 60: the 56-byte header plus 4 bytes of filler.
        EXPECT_EQ(At<uint32_t>(call.input, kSenseOffset), 60u);
        for (size_t i = 0; i < 16; ++i) {
            // A second Request with an empty span yields the same CDB, so its bytes serve as the
            // expected ones.
            EXPECT_EQ(call.input[kCdb + i], Request(c.direction, {}, 0).cdb[i]) << i;
        }
        EXPECT_TRUE(CommandSucceeded(outcome));
        // The fake leaves DataTransferLength untouched, so the full requested length counts as
        // moved.
        EXPECT_EQ(outcome.bytesTransferred, c.length);
        if (c.direction == DataDirection::In) {
            EXPECT_EQ(buffer, std::vector<uint8_t>(c.length, 0xA5));
        }
    }
}

TEST_F(PassThroughTest, RecognitionInquiryTravelsInsideTheBufferedRequest) {
    std::array<uint8_t, 36> answer{};
    // In the buffered form the data buffer field holds an offset into the block rather than a
    // pointer. The fake writes the 36 answer bytes at that offset and reports the block up to
    // their end: 92 + 36 = 128 bytes.
    api->ioctl = [](const FakeWin32::Ioctl& call) {
        auto* block = static_cast<uint8_t*>(call.out);
        const uint32_t offset = At<uint32_t>(call.input, kDataBuffer);
        std::memcpy(block + offset, "\0\x80\x02\x02\x1f\0\0\0SMI     USB DISK        1100", 36);
        return FakeWin32::Answer{0, offset + 36};
    };
    PassThroughRequest request;
    // A 6-byte INQUIRY CDB asking for 36 bytes.
    request.cdb = {0x12, 0, 0, 0, 36, 0};
    request.cdbLength = 6;
    request.direction = DataDirection::In;
    request.data = answer;
    request.timeoutSeconds = 2;
    request.buffered = true;
    const auto outcome = volume->PassThrough(request);

    ASSERT_EQ(api->ioctls.size(), 1u);
    const auto& call = api->ioctls[0];
    EXPECT_EQ(call.code, kPassThrough);
    EXPECT_EQ(call.inSize, 56u);        // the header alone goes in
    EXPECT_EQ(call.outSize, 92u + 36);  // sense at 60, data at 92
    EXPECT_EQ(At<uint16_t>(call.input, kLength), 56);
    EXPECT_EQ(call.input[kCdbLength], 6);
    EXPECT_EQ(call.input[kDataIn], 1);
    EXPECT_EQ(At<uint32_t>(call.input, kTransferLength), 36u);
    EXPECT_EQ(At<uint32_t>(call.input, kTimeOut), 2u);
    EXPECT_EQ(At<uint64_t>(call.input, kDataBuffer), 92u);  // DataBufferOffset (ULONG_PTR)
    EXPECT_EQ(At<uint32_t>(call.input, kSenseOffset), 60u);
    EXPECT_EQ(std::vector<uint8_t>(call.input.begin() + kCdb, call.input.begin() + kCdb + 6),
              (std::vector<uint8_t>{0x12, 0, 0, 0, 36, 0}));
    EXPECT_TRUE(CommandSucceeded(outcome));
    // The backend copies the answer from the block back into the caller's array. Three of its
    // bytes, at offset 8, are checked here.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(answer.data()) + 8, 3), "SMI");
}

TEST_F(PassThroughTest, StatusSenseAndShortTransferComeBack) {
    // The fake answers with a check condition and a sense length of 18. It writes 13 sense bytes
    // at offset 60 and reports 200 of the 512 bytes moved.
    api->ioctl = [](const FakeWin32::Ioctl& call) {
        auto* block = static_cast<uint8_t*>(call.out);
        block[kScsiStatus] = kScsiCheckCondition;
        block[kSenseLength] = 18;
        const uint32_t moved = 200;
        std::memcpy(block + kTransferLength, &moved, sizeof(moved));
        const uint8_t sense[] = {0x70, 0, 0x06, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x28};
        std::memcpy(block + 60, sense, sizeof(sense));
        return FakeWin32::Answer{0, call.outSize};
    };
    std::vector<uint8_t> buffer(512);
    const auto outcome = volume->PassThrough(Request(DataDirection::In, buffer, 5));
    EXPECT_TRUE(outcome.systemOk);
    EXPECT_EQ(outcome.scsiStatus, kScsiCheckCondition);
    EXPECT_EQ(outcome.senseLength, 18);
    // The sense key comes from byte 2 of the fixed-format sense data, here 0x06.
    EXPECT_EQ(outcome.SenseKey(), 0x06);
    EXPECT_EQ(outcome.sense[12], 0x28);
    EXPECT_EQ(outcome.bytesTransferred, 200u);
    // The request itself went through (systemOk), yet the check condition means the command
    // failed.
    EXPECT_FALSE(CommandSucceeded(outcome));
}

TEST_F(PassThroughTest, FailedRequestKeepsTheSystemError) {
    // Each error is tried with both the direct and the buffered form. The fake's error code must
    // come back unchanged as osError.
    for (const DWORD error : {DWORD{ERROR_SEM_TIMEOUT}, DWORD{ERROR_DEVICE_NOT_CONNECTED},
                              DWORD{ERROR_INVALID_PARAMETER}, DWORD{ERROR_ACCESS_DENIED}}) {
        api->ioctl = [&](const FakeWin32::Ioctl&) { return FakeWin32::Answer{error, 0}; };
        std::vector<uint8_t> buffer(512);
        for (const bool buffered : {false, true}) {
            auto request = Request(DataDirection::In, buffer, 5);
            request.buffered = buffered;
            const auto outcome = volume->PassThrough(request);
            EXPECT_FALSE(outcome.systemOk);
            EXPECT_EQ(outcome.osError, static_cast<int>(error));
            EXPECT_FALSE(CommandSucceeded(outcome));
        }
    }
}

// The adapter's alignment of the data buffer: an unaligned buffer is copied through an aligned
// one, both ways; the caller sees its own bytes.
TEST_F(PassThroughTest, UnalignedBufferIsStaged) {
    // The 16 spare bytes let the caller's span start at an odd address, one past the vector's
    // start, while still holding 4096 bytes.
    std::vector<uint8_t> storage(4096 + 16);
    uint8_t* odd = storage.data() + 1;
    void* sent = nullptr;
    std::vector<uint8_t> received;
    api->ioctl = [&](const FakeWin32::Ioctl& call) {
        // The fake records the address the driver would see. It fills that memory for data in, and
        // copies from it for data out.
        std::memcpy(&sent, call.input.data() + kDataBuffer, sizeof(sent));
        const uint32_t length = At<uint32_t>(call.input, kTransferLength);
        if (call.input[kDataIn] == 1) {
            std::memset(sent, 0x77, length);
        } else {
            received.assign(static_cast<uint8_t*>(sent), static_cast<uint8_t*>(sent) + length);
        }
        return FakeWin32::Answer{0, call.outSize};
    };
    std::span<uint8_t> data(odd, 4096);
    EXPECT_TRUE(CommandSucceeded(volume->PassThrough(Request(DataDirection::In, data, 5))));
    EXPECT_NE(sent, odd);
    // The test requires the staged buffer to be 16-byte aligned and distinct from the caller's
    // memory.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(sent) % 16, 0u);
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.end()), std::vector<uint8_t>(4096, 0x77));

    // For the write, the caller's bytes must be copied into the staging buffer before the request
    // is sent, or received would not match.
    std::fill(data.begin(), data.end(), 0x33);
    EXPECT_TRUE(CommandSucceeded(volume->PassThrough(Request(DataDirection::Out, data, 300))));
    EXPECT_EQ(received, std::vector<uint8_t>(4096, 0x33));
}

}  // namespace
}  // namespace quorvan::platform::windows_backend::testing
