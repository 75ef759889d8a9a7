// SPDX-License-Identifier: GPL-3.0-or-later
// The key emulator without a kernel: USB/IP framing over a socket pair, the control requests the
// kernel's USB core and usb-storage send, and Bulk-Only Transport carrying SCSI commands to the
// simulated key's units.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "MassStorageKey.h"
#include "UsbIp.h"
#include "platform/sim/SimMachine.h"

namespace quorvan::usbip_key {
namespace {

struct Csw {
    uint32_t signature = 0;
    uint32_t tag = 0;
    uint32_t residue = 0;
    uint8_t status = 0xFF;
};

struct Done {
    std::vector<uint8_t> data;
    Csw csw;
};

uint32_t Le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

std::vector<uint8_t> Cbw(uint32_t tag, uint32_t length, bool in, uint8_t lun,
                         std::vector<uint8_t> cdb) {
    std::vector<uint8_t> c(kCbwSize, 0);
    const uint32_t fields[] = {0x43425355, tag, length};
    for (int f = 0; f < 3; ++f) {
        for (int i = 0; i < 4; ++i) {
            c[static_cast<size_t>(4 * f + i)] = static_cast<uint8_t>(fields[f] >> (8 * i));
        }
    }
    c[12] = in ? 0x80 : 0x00;
    c[13] = lun;
    c[14] = static_cast<uint8_t>(cdb.size());
    std::copy(cdb.begin(), cdb.end(), c.begin() + 15);
    return c;
}

std::vector<uint8_t> Read10(uint32_t lba, uint16_t blocks) {
    return {0x28,
            0,
            static_cast<uint8_t>(lba >> 24),
            static_cast<uint8_t>(lba >> 16),
            static_cast<uint8_t>(lba >> 8),
            static_cast<uint8_t>(lba),
            0,
            static_cast<uint8_t>(blocks >> 8),
            static_cast<uint8_t>(blocks),
            0};
}

class KeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        machine = sim::SimMachine::CreateInMemory();
        sim::KeyOptions options;
        options.sizeMb = 64;
        options.serial = "SERIAL42";
        options.product = "VM DISK";
        // Mode 2: CD-ROM unit (LUN 0) and public disk (LUN 1).
        options.layout = sim::LayoutRequest{2, 8, 52, 0, 4};
        std::string error;
        ASSERT_EQ(machine->AddKey(options, &error), 0) << error;
        key = std::make_unique<MassStorageKey>(machine, 0);
    }

    // One command through CBW, data stage and CSW, the way usb-storage runs it. The data stage
    // goes in pieces of `piece` bytes.
    Done Command(uint8_t lun, std::vector<uint8_t> cdb, bool in, uint32_t length,
                 std::vector<uint8_t> out = {}, uint32_t piece = 0) {
        const uint32_t tag = ++m_tag;
        EXPECT_EQ(key->BulkOut(kBulkOutEndpoint, Cbw(tag, length, in, lun, cdb)).status, kStatusOk);
        Done done;
        piece = piece == 0 ? std::max<uint32_t>(length, 1) : piece;
        if (in) {
            for (uint32_t asked = 0; asked < length;) {
                const uint32_t n = std::min(piece, length - asked);
                TransferResult r = key->BulkIn(kBulkInEndpoint, n);
                EXPECT_EQ(r.status, kStatusOk);
                done.data.insert(done.data.end(), r.data.begin(), r.data.end());
                asked += n;
                if (r.data.size() < n) {
                    break;  // a short packet ends the data stage
                }
            }
        } else {
            for (size_t at = 0; at < out.size(); at += piece) {
                const size_t n = std::min<size_t>(piece, out.size() - at);
                EXPECT_EQ(key->BulkOut(kBulkOutEndpoint, std::span(out).subspan(at, n)).status,
                          kStatusOk);
            }
        }
        TransferResult status = key->BulkIn(kBulkInEndpoint, kCswSize);
        EXPECT_EQ(status.status, kStatusOk);
        if (status.data.size() == kCswSize) {
            done.csw = {Le32(status.data.data()), Le32(status.data.data() + 4),
                        Le32(status.data.data() + 8), status.data[12]};
            EXPECT_EQ(done.csw.signature, 0x53425355u);
            EXPECT_EQ(done.csw.tag, tag);
        }
        return done;
    }

    std::vector<uint8_t> Sense(uint8_t lun) {
        return Command(lun, {0x03, 0, 0, 0, 18, 0}, true, 18).data;
    }

    TransferResult Control(std::array<uint8_t, 8> setup) {
        return key->Control(setup, {}, static_cast<uint32_t>(setup[6] | setup[7] << 8));
    }

    std::shared_ptr<sim::SimMachine> machine;
    std::unique_ptr<MassStorageKey> key;

private:
    uint32_t m_tag = 100;
};

TEST_F(KeyTest, DescriptorsCarryTheIdentityAndMaxLunCountsTheUnits) {
    const TransferResult device = Control({0x80, 6, 0, 1, 0, 0, 18, 0});
    ASSERT_EQ(device.data.size(), 18u);
    EXPECT_EQ(device.data[8] | device.data[9] << 8, kVendorId);
    EXPECT_EQ(device.data[16], 3);  // serial string index

    const TransferResult config = Control({0x80, 6, 0, 2, 0, 0, 0xFF, 0});
    ASSERT_EQ(config.data.size(), 32u);
    EXPECT_EQ(config.data[14], 0x08);  // mass storage
    EXPECT_EQ(config.data[16], 0x50);  // Bulk-Only

    const TransferResult serial = Control({0x80, 6, 3, 3, 0x09, 0x04, 0xFF, 0});
    const std::vector<uint8_t> expected = {18, 3,   'S', 0,   'E', 0,   'R', 0,   'I',
                                           0,  'A', 0,   'L', 0,   '4', 0,   '2', 0};
    EXPECT_EQ(serial.data, expected);
    // A host asking for fewer bytes gets the first ones.
    EXPECT_EQ(Control({0x80, 6, 0, 1, 0, 0, 8, 0}).data.size(), 8u);

    EXPECT_EQ(Control({0xA1, 0xFE, 0, 0, 0, 0, 1, 0}).data, std::vector<uint8_t>{1});
    // Unknown requests stall; so do the login and logout of a key without a security area.
    EXPECT_EQ(Control({0xC0, 0x42, 0, 0, 0, 0, 4, 0}).status, kStatusStall);
    EXPECT_EQ(Control({0x80, 6, 0, 0xC1, 0, 0, 1, 0}).status, kStatusStall);
    EXPECT_EQ(Control({0x80, 6, 0, 0xC2, 0, 0, 1, 0}).status, kStatusStall);
}

// The vendor descriptor types: the key answers them from its own record and state.
TEST(KeySecurity, VendorDescriptorsReadTheHintAndOpenAndCloseTheArea) {
    auto machine = sim::SimMachine::CreateInMemory();
    sim::KeyOptions options;
    options.sizeMb = 64;
    options.layout = sim::LayoutRequest{4, 8, 24, 24, 4};  // CD-ROM, public and security area
    options.password = "secret";
    options.hint = "a long hint text";
    std::string error;
    ASSERT_EQ(machine->AddKey(options, &error), 0) << error;
    MassStorageKey key(machine, 0);
    const auto control = [&](std::array<uint8_t, 8> setup) {
        return key.Control(setup, {}, static_cast<uint32_t>(setup[6] | setup[7] << 8));
    };

    const TransferResult read = control({0x80, 6, 0, 0xC0, 0, 0, 64, 0});
    ASSERT_EQ(read.status, kStatusOk);
    ASSERT_EQ(read.data.size(), 64u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(read.data.data()) + 17),
              "a long hint text");
    // The stored password bytes (2 to 15) are there, not zero.
    EXPECT_FALSE(std::all_of(read.data.begin() + 2, read.data.begin() + 16,
                             [](uint8_t b) { return b == 0; }));
    // A host asking for fewer bytes gets the first ones.
    EXPECT_EQ(key.Control({0x80, 6, 0, 0xC0, 0, 0, 64, 0}, {}, 16).data,
              std::vector<uint8_t>(read.data.begin(), read.data.begin() + 16));

    ASSERT_FALSE(machine->LoggedIn(0));
    EXPECT_EQ(control({0x80, 6, 0, 0xC1, 0, 0, 1, 0}).status, kStatusOk);
    EXPECT_TRUE(machine->LoggedIn(0));
    EXPECT_EQ(control({0x80, 6, 0, 0xC2, 0, 0, 1, 0}).status, kStatusOk);
    EXPECT_FALSE(machine->LoggedIn(0));
    // Not a GET_DESCRIPTOR from the device: the key does not take it.
    EXPECT_EQ(control({0x80, 6, 1, 0xC1, 0, 0, 1, 0}).status, kStatusStall);
    EXPECT_FALSE(machine->LoggedIn(0));
}

TEST_F(KeyTest, LunsReachTheUnitsCdRomFirst) {
    const std::vector<uint8_t> inquiry = {0x12, 0, 0, 0, 36, 0};
    const Done cd = Command(0, inquiry, true, 36);
    const Done disk = Command(1, inquiry, true, 36);
    ASSERT_EQ(cd.data.size(), 36u);
    ASSERT_EQ(disk.data.size(), 36u);
    EXPECT_EQ(cd.data[0], 0x05);
    EXPECT_EQ(disk.data[0], 0x00);
    EXPECT_EQ(std::string(cd.data.begin() + 8, cd.data.begin() + 11), "SMI");
    EXPECT_EQ(cd.csw.status, 0);
    EXPECT_EQ(cd.csw.residue, 0u);

    // A unit that is not there: failed, and the sense says why.
    EXPECT_EQ(Command(2, inquiry, true, 36).csw.status, 1);
    const std::vector<uint8_t> sense = Sense(2);
    ASSERT_GE(sense.size(), 14u);
    EXPECT_EQ(sense[2] & 0x0F, 0x05);
    EXPECT_EQ(sense[12], 0x25);
}

TEST_F(KeyTest, ShortAnswerLeavesResidue) {
    // INQUIRY with a 96-byte allocation: the key has 36 bytes to give.
    const Done done = Command(1, {0x12, 0, 0, 0, 96, 0}, true, 96, {}, 64);
    EXPECT_EQ(done.data.size(), 36u);
    EXPECT_EQ(done.csw.residue, 60u);
    EXPECT_EQ(done.csw.status, 0);
}

TEST_F(KeyTest, CbwAskingMoreThanAnyTransferIsStalled) {
    // A host's length of up to 4 GiB is not allocated: the CBW is refused in both directions,
    // and the next command is served as usual.
    for (const bool in : {true, false}) {
        EXPECT_EQ(key->BulkOut(kBulkOutEndpoint, Cbw(7, 0xFFFFFFF0u, in, 1, Read10(0, 1))).status,
                  kStatusStall)
            << in;
    }
    const Done done = Command(1, Read10(0, 1), true, 512);
    EXPECT_EQ(done.data.size(), 512u);
    EXPECT_EQ(done.csw.status, 0);
}

TEST_F(KeyTest, WrittenSectorsReadBackInPieces) {
    std::vector<uint8_t> data(8 * 512);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 7 + i / 512);
    }
    std::vector<uint8_t> write = Read10(100, 8);
    write[0] = 0x2A;
    const Done written = Command(1, write, false, 4096, data, 1536);
    EXPECT_EQ(written.csw.status, 0);
    EXPECT_EQ(written.csw.residue, 0u);
    EXPECT_EQ(machine->ReadUnit(machine->LettersOf(0)[1], 100 * 512, 4096), data);

    const Done read = Command(1, Read10(100, 8), true, 4096, {}, 1024);
    EXPECT_EQ(read.data, data);
    EXPECT_EQ(read.csw.status, 0);
}

TEST_F(KeyTest, SenseIsKeptPerLunUntilAsked) {
    // A read past the end of the disk fails with the key's own sense.
    const Done failed = Command(1, Read10(0x00FFFFFF, 1), true, 512);
    EXPECT_EQ(failed.csw.status, 1);
    EXPECT_EQ(failed.csw.residue, 512u);
    // The CD-ROM unit's sense is its own.
    const std::vector<uint8_t> other = Sense(0);
    ASSERT_GE(other.size(), 14u);
    EXPECT_EQ(other[2] & 0x0F, 0x00);

    const std::vector<uint8_t> sense = Sense(1);
    ASSERT_GE(sense.size(), 14u);
    EXPECT_EQ(sense[2] & 0x0F, 0x05);
    EXPECT_EQ(sense[12], 0x21);
    // Read once: the next REQUEST SENSE has nothing to report.
    EXPECT_EQ(Sense(1)[2] & 0x0F, 0x00);
}

TEST_F(KeyTest, KernelHousekeepingCommandsSucceed) {
    const Done mode6 = Command(1, {0x1A, 0, 0x3F, 0, 192, 0}, true, 192);
    EXPECT_EQ(mode6.csw.status, 0);
    EXPECT_EQ(mode6.data, (std::vector<uint8_t>{3, 0, 0, 0}));  // not write-protected
    EXPECT_EQ(Command(1, {0x1E, 0, 0, 0, 1, 0}, false, 0).csw.status, 0);
    EXPECT_EQ(Command(1, {0x1B, 0, 0, 0, 1, 0}, false, 0).csw.status, 0);

    // READ TOC of the CD-ROM unit: the lead-out sits at its capacity (8 MB in 2048-byte blocks).
    const Done toc = Command(0, {0x43, 0, 0, 0, 0, 0, 0, 0, 0xFC, 0}, true, 0xFC);
    ASSERT_EQ(toc.data.size(), 20u);
    EXPECT_EQ(toc.data[14], 0xAA);
    EXPECT_EQ(Le32(std::vector<uint8_t>(toc.data.rbegin(), toc.data.rbegin() + 4).data()),
              8u * 1024 * 1024 / 2048);
}

TEST_F(KeyTest, PortResetAbandonsTheCommandInProgress) {
    ASSERT_EQ(key->BulkOut(kBulkOutEndpoint, Cbw(7, 512, true, 1, Read10(0, 1))).status, kStatusOk);
    // The host resets the port instead of reading the data, then enumerates again.
    ASSERT_EQ(Control({0x80, 6, 0, 1, 0, 0, 64, 0}).status, kStatusOk);
    EXPECT_EQ(key->BulkIn(kBulkInEndpoint, kCswSize).status, kStatusStall);
    const Done fresh = Command(1, {0x00, 0, 0, 0, 0, 0}, false, 0);
    EXPECT_EQ(fresh.csw.status, 0);
    // Something that is no CBW where a command is due stalls.
    const std::vector<uint8_t> junk(31, 0xAB);
    EXPECT_EQ(key->BulkOut(kBulkOutEndpoint, junk).status, kStatusStall);
}

TEST(UsbIpFraming, ServeAnswersSubmitsAndUnlinksUntilThePeerCloses) {
    auto machine = sim::SimMachine::CreateInMemory();
    std::string error;
    ASSERT_EQ(machine->AddKey(sim::KeyOptions{}, &error), 0) << error;
    MassStorageKey key(machine, 0);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    bool clean = false;
    std::thread server([&] { clean = Serve(fds[1], key); });

    Command get;
    get.command = kCmdSubmit;
    get.seqnum = 5;
    get.devid = 0x10002;
    get.direction = kDirIn;
    get.transferLength = 64;
    get.setup = {0x80, 6, 0, 1, 0, 0, 64, 0};
    ASSERT_TRUE(WriteExactly(fds[0], EncodeCommand(get)));
    std::array<uint8_t, kHeaderSize> header{};
    ASSERT_TRUE(ReadExactly(fds[0], header));
    Reply reply = ParseReply(header);
    EXPECT_EQ(reply.command, kRetSubmit);
    EXPECT_EQ(reply.seqnum, 5u);
    EXPECT_EQ(reply.status, kStatusOk);
    ASSERT_EQ(reply.actualLength, 18);
    std::vector<uint8_t> descriptor(18);
    ASSERT_TRUE(ReadExactly(fds[0], descriptor));
    EXPECT_EQ(descriptor[1], 1);

    // An OUT transfer carries its data after the header; the reply carries none.
    Command cbw;
    cbw.command = kCmdSubmit;
    cbw.seqnum = 6;
    cbw.direction = kDirOut;
    cbw.endpoint = kBulkOutEndpoint;
    const std::vector<uint8_t> body = Cbw(1, 0, false, 0, {0x00, 0, 0, 0, 0, 0});
    cbw.transferLength = static_cast<int32_t>(body.size());
    ASSERT_TRUE(WriteExactly(fds[0], EncodeCommand(cbw)));
    ASSERT_TRUE(WriteExactly(fds[0], body));
    ASSERT_TRUE(ReadExactly(fds[0], header));
    reply = ParseReply(header);
    EXPECT_EQ(reply.seqnum, 6u);
    EXPECT_EQ(reply.actualLength, 31);

    Command unlink;
    unlink.command = kCmdUnlink;
    unlink.seqnum = 7;
    unlink.unlinkSeqnum = 6;
    ASSERT_TRUE(WriteExactly(fds[0], EncodeCommand(unlink)));
    ASSERT_TRUE(ReadExactly(fds[0], header));
    reply = ParseReply(header);
    EXPECT_EQ(reply.command, kRetUnlink);
    EXPECT_EQ(reply.seqnum, 7u);
    EXPECT_EQ(reply.status, 0);

    ::close(fds[0]);
    server.join();
    ::close(fds[1]);
    EXPECT_TRUE(clean);
}

TEST(UsbIpFraming, GarbageEndsTheSession) {
    auto machine = sim::SimMachine::CreateInMemory();
    std::string error;
    ASSERT_EQ(machine->AddKey(sim::KeyOptions{}, &error), 0) << error;
    MassStorageKey key(machine, 0);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Command bad;
    bad.command = kCmdSubmit;
    bad.direction = kDirOut;
    bad.transferLength = -1;
    ASSERT_TRUE(WriteExactly(fds[0], EncodeCommand(bad)));
    EXPECT_FALSE(Serve(fds[1], key));
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace quorvan::usbip_key
