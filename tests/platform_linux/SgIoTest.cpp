// SPDX-License-Identifier: GPL-3.0-or-later
// Pass-through as SG_IO: what the kernel is asked, and how its answer becomes an outcome.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

#include "FakeKernel.h"
#include "platform/linux/LinuxSystem.h"
#include "platform/linux/SgIo.h"

namespace quorvan::platform::linux_backend::testing {
namespace {

// Tests how a volume of the Linux backend sends a PassThroughRequest as SG_IO: which sg node it
// opens, how the sg_io_hdr is filled from the request, and how the header the kernel hands back
// becomes an outcome. Each test builds the standard fake tree and wraps it in a FakeKernel that
// records opens, closes and SG_IO calls. A LinuxSystem is built on top, and drive E opens
// /dev/sg2. The table-driven tests keep one open volume for all their cases, so the kernel's
// record and scripted answer are reset or replaced at the start of each case.
class SgIoTest : public ::testing::Test {
protected:
    // The order matters: the kernel reads the tree's root and the system is built on the kernel.
    void SetUp() override {
        BuildStandardTree(tree);
        kernel = std::make_shared<FakeKernel>(tree.Root());
        system = std::make_unique<LinuxSystem>(kernel);
    }

    FakeTree tree;
    std::shared_ptr<FakeKernel> kernel;
    // The fixture keeps its own share of the kernel so that tests can read what the system asked
    // of it.
    std::unique_ptr<LinuxSystem> system;
};

TEST_F(SgIoTest, OpensTheUnitsSgNodeReadWrite) {
    auto volume = system->GetVolumes().Open('E');
    ASSERT_NE(volume, nullptr);
    ASSERT_EQ(kernel->opens.size(), 1u);
    EXPECT_EQ(kernel->opens[0].path, "/dev/sg2");
    EXPECT_EQ(kernel->opens[0].flags & O_ACCMODE, O_RDWR);
    // Dropping the volume must close its node, and exactly that one.
    volume.reset();
    EXPECT_EQ(kernel->closes, (std::vector<std::string>{"/dev/sg2"}));
}

TEST_F(SgIoTest, BuildsTheRequestForEachDirection) {
    struct Case {
        const char* what;
        DataDirection direction;
        uint8_t cdbLength;
        size_t dataLength;
        uint32_t timeoutSeconds;
        int expectedDirection;
        unsigned expectedLength;
    };
    const Case cases[] = {
        {"vendor read", DataDirection::In, 16, 2048, 5, SG_DXFER_FROM_DEV, 2048},
        {"vendor write", DataDirection::Out, 16, 1024, 300, SG_DXFER_TO_DEV, 1024},
        {"no data phase", DataDirection::None, 16, 0, 5, SG_DXFER_NONE, 0},
        {"in without a buffer", DataDirection::In, 16, 0, 5, SG_DXFER_NONE, 0},
        {"recognition inquiry", DataDirection::In, 6, 36, 2, SG_DXFER_FROM_DEV, 36},
        {"64 KiB chunk", DataDirection::Out, 10, 65536, 300, SG_DXFER_TO_DEV, 65536},
    };
    auto volume = system->GetVolumes().Open('E');
    ASSERT_NE(volume, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared so that this case's single SG_IO call is always sgCalls[0].
        kernel->sgCalls.clear();
        std::vector<uint8_t> data(c.dataLength, 0x5A);
        PassThroughRequest request;
        // All 16 bytes are set, so a header that passed more than cdbLength bytes would fail the
        // comparison at the cdb check.
        for (size_t i = 0; i < 16; ++i) {
            request.cdb[i] = static_cast<uint8_t>(0xF0 + i);  // bytes 12 to 15 not zero
        }
        request.cdbLength = c.cdbLength;
        request.direction = c.direction;
        request.data = data;
        request.timeoutSeconds = c.timeoutSeconds;

        auto outcome = volume->PassThrough(request);

        ASSERT_EQ(kernel->sgCalls.size(), 1u);
        const auto& call = kernel->sgCalls[0];
        EXPECT_EQ(call.path, "/dev/sg2");
        EXPECT_EQ(call.header.interface_id, 'S');
        EXPECT_EQ(call.header.dxfer_direction, c.expectedDirection);
        EXPECT_EQ(call.header.dxfer_len, c.expectedLength);
        // The request counts seconds and the header milliseconds, so 300 s becomes 300000.
        EXPECT_EQ(call.header.timeout, c.timeoutSeconds * 1000);
        // A fixed sense buffer of 32 bytes; the sense case in KeepsTheOutcomeCategoriesApart
        // relies on this cap.
        EXPECT_EQ(call.header.mx_sb_len, 32);
        EXPECT_EQ(call.header.cmd_len, c.cdbLength);
        EXPECT_EQ(call.cdb,
                  std::vector<uint8_t>(request.cdb.begin(), request.cdb.begin() + c.cdbLength));
        if (c.expectedLength > 0) {
            // Checked only with a data phase: an In request with an empty buffer sends
            // SG_DXFER_NONE and length 0.
            EXPECT_EQ(call.header.dxferp, data.data());  // the caller's buffer, not a copy
        }
        if (c.expectedDirection == SG_DXFER_TO_DEV) {
            EXPECT_EQ(call.dataOut, data);
        }
        EXPECT_TRUE(CommandSucceeded(outcome));
        EXPECT_EQ(outcome.bytesTransferred, c.expectedLength);
    }
}

TEST_F(SgIoTest, RefusesCommandBlocksOutsideSixToSixteenBytes) {
    auto volume = system->GetVolumes().Open('E');
    ASSERT_NE(volume, nullptr);
    // 5 and 17 sit just outside the accepted 6 to 16; 0 is the default-looking empty command.
    for (uint8_t length : {0, 5, 17}) {
        PassThroughRequest request;
        request.cdbLength = length;
        auto outcome = volume->PassThrough(request);
        EXPECT_FALSE(outcome.systemOk);
        EXPECT_EQ(outcome.osError, EINVAL);
    }
    // Refused lengths fail before any ioctl is made.
    EXPECT_TRUE(kernel->sgCalls.empty());
}

TEST_F(SgIoTest, HugeTimeoutIsClampedNotWrapped) {
    std::array<uint8_t, 8> data{};
    PassThroughRequest request;
    request.direction = DataDirection::In;
    request.data = data;
    // 0xFFFFFFFF seconds times 1000 would wrap in 32 bits; the header must hold the largest value
    // instead.
    request.timeoutSeconds = 0xFFFFFFFF;
    SgIoBuffers buffers;
    sg_io_hdr header = BuildSgIoHeader(request, buffers);
    EXPECT_EQ(header.timeout, 0xFFFFFFFFu);
}

// How each kind of answer lands in the four outcome categories.
TEST_F(SgIoTest, KeepsTheOutcomeCategoriesApart) {
    struct Case {
        const char* what;
        int sgErrno;
        unsigned short hostStatus;
        unsigned short driverStatus;
        unsigned char status;
        unsigned char senseWritten;
        int resid;
        // expected
        bool systemOk;
        int osError;
        uint8_t transport;
        uint8_t scsiStatus;
        uint8_t senseLength;
        uint32_t bytes;
        bool succeeded;
    };
    // Derived expectations: bytes are 512 minus resid, so resid 100 gives 412. A resid above 512
    // gives 0 bytes but still succeeds. A failed ioctl leaves systemOk false with its errno.
    // Driver status 0x06 shows as transport 0x86. 40 sense bytes written are cut to the 32 the
    // header allows.
    const Case cases[] = {
        {"good", 0, 0, 0, 0, 0, 0, true, 0, 0, 0, 0, 512, true},
        {"ioctl fails (device gone)", ENODEV, 0, 0, 0, 0, 0, false, ENODEV, 0, 0, 0, 0, false},
        {"ioctl fails (no rights)", EPERM, 0, 0, 0, 0, 0, false, EPERM, 0, 0, 0, 0, false},
        {"timed out in the host adapter (DID_TIME_OUT)", 0, 0x03, 0, 0, 0, 512, true, 0, 0x03, 0, 0,
         0, false},
        {"no device (DID_NO_CONNECT)", 0, 0x01, 0, 0, 0, 0, true, 0, 0x01, 0, 0, 512, false},
        {"check condition with sense", 0, 0, 0x08, 0x02, 18, 512, true, 0, 0, 0x02, 18, 0, false},
        {"driver timeout (DRIVER_TIMEOUT)", 0, 0, 0x06, 0, 0, 0, true, 0, 0x86, 0, 0, 512, false},
        {"short read (resid)", 0, 0, 0, 0, 0, 100, true, 0, 0, 0, 0, 412, true},
        {"resid beyond the length", 0, 0, 0, 0, 0, 9999, true, 0, 0, 0, 0, 0, true},
        {"sense longer than the buffer", 0, 0, 0x08, 0x02, 40, 0, true, 0, 0, 0x02, 32, 512, false},
    };
    auto volume = system->GetVolumes().Open('E');
    ASSERT_NE(volume, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both are set every case; a zero sgErrno lets the ioctl go through to sgAnswer.
        kernel->sgErrno = c.sgErrno;
        // Captures c by reference; the lambda is replaced on each iteration, before c changes.
        kernel->sgAnswer = [&](sg_io_hdr& header) {
            header.host_status = c.hostStatus;
            header.driver_status = c.driverStatus;
            header.status = c.status;
            header.sb_len_wr = c.senseWritten;
            header.resid = c.resid;
            // Fixed-format sense: byte 2 holds the key, checked later through SenseKey().
            auto* sense = static_cast<uint8_t*>(header.sbp);
            if (c.senseWritten > 0) {
                sense[0] = 0x70;
                sense[2] = 0x05;  // ILLEGAL REQUEST
                sense[12] = 0x20;
            }
        };
        // 512 bytes in, so the expected byte counts follow from resid alone.
        std::vector<uint8_t> data(512);
        PassThroughRequest request;
        request.cdb[0] = 0xF0;
        request.direction = DataDirection::In;
        request.data = data;

        auto outcome = volume->PassThrough(request);

        EXPECT_EQ(outcome.systemOk, c.systemOk);
        EXPECT_EQ(outcome.osError, c.osError);
        EXPECT_EQ(outcome.transportStatus, c.transport);
        EXPECT_EQ(outcome.scsiStatus, c.scsiStatus);
        EXPECT_EQ(outcome.senseLength, c.senseLength);
        EXPECT_EQ(outcome.bytesTransferred, c.bytes);
        EXPECT_EQ(CommandSucceeded(outcome), c.succeeded);
        // Sense content is checked only where some was kept.
        if (c.senseLength > 0) {
            EXPECT_EQ(outcome.SenseKey(), 0x05);
            EXPECT_EQ(outcome.sense[12], 0x20);
        }
    }
}

}  // namespace
}  // namespace quorvan::platform::linux_backend::testing
