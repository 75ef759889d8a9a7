// SPDX-License-Identifier: GPL-3.0-or-later
// The vendor command transport against the simulated machine: modes, device-side refusals, the
// connection without a volume handle, the diagnostics log and the recognition INQUIRY.
#include <array>
#include <cstring>

#include "DeviceFixture.h"
#include "device/Library.h"
#include "device/Transport.h"

namespace quorvan::test {
namespace {

using device::Cdb;
using device::MakeCdb;

// Adds nothing to DeviceFixture; the tests reach the simulated machine through its Machine(),
// AddKey, FreshMachine and VendorCommands helpers.
class TransportTest : public DeviceFixture {};

TEST_F(TransportTest, ModesOtherThanInAndOutSendNothingAndLogNothing) {
    Machine().SetDebugSwitch(1);
    device::ScopedSMIDisk disk(AddKey("3257EN"));
    ASSERT_TRUE(disk.IsOpen());
    // Cleared after the open so that the trace holds only what the calls below send.
    Machine().ClearTrace();
    // Taken after the open, since opening with the debug switch on may already have written to the
    // log.
    const auto logBefore = Machine().DebugOutputText();
    std::array<uint8_t, 512> buffer{};
    for (const int mode : {0, 3}) {
        EXPECT_EQ(device::SCSICommandProcess(&disk.Info(), mode, MakeCdb(0xF0, 0x2A, 1), buffer), 0)
            << "iMode " << mode;
    }
    EXPECT_EQ(device::SCSICommandProcess(nullptr, device::kDataIn, MakeCdb(0xF0, 0x2A, 1), buffer),
              0);
    EXPECT_TRUE(VendorCommands().empty());
    // An unchanged log shows that these early returns write no failure lines, unlike the refusals
    // in the tests below.
    EXPECT_EQ(Machine().DebugOutputText(), logBefore);
}

TEST_F(TransportTest, DeviceRefusalIsFailureAndLogsSenseKey) {
    Machine().SetDebugSwitch(1);
    device::ScopedSMIDisk disk(AddKey("3257EN"));
    ASSERT_TRUE(disk.IsOpen());
    // The CheckCondition rule answers only this vendor command, and only once, with a device
    // refusal.
    Machine().AddFault(
        sim::FaultRule::ForCommand(0xF0, 0x2A, sim::FaultRule::Action::CheckCondition));
    // Only the length is kept, so substr below isolates what the failing call wrote.
    const auto logBefore = Machine().DebugOutputText().size();

    std::array<uint8_t, 512> buffer{};
    EXPECT_EQ(
        device::SCSICommandProcess(&disk.Info(), device::kDataIn, MakeCdb(0xF0, 0x2A, 1), buffer),
        0);
    const auto log = Machine().DebugOutputText().substr(logBefore);
    // MEDIUM ERROR is sense key 3.
    EXPECT_NE(log.find("sense key 3"), std::string::npos) << log;
    EXPECT_NE(log.find("Read Fail!!"), std::string::npos) << log;

    // The rule fired once; the same command now succeeds and carries the PAR block.
    EXPECT_EQ(
        device::SCSICommandProcess(&disk.Info(), device::kDataIn, MakeCdb(0xF0, 0x2A, 1), buffer),
        1);
    // The model name given to AddKey appears at offset 432 of the 512-byte reply.
    EXPECT_EQ(std::memcmp(buffer.data() + 432, "3257EN", 6), 0);
}

// A unit attention (the unit now shows another area) answers a command without carrying it out:
// the transport sends that command once more, in both directions.
TEST_F(TransportTest, UnitAttentionIsAnsweredBySendingTheCommandAgain) {
    sim::KeyOptions options;
    options.model = "3257EN";
    options.sizeMb = 64;
    options.layout = sim::LayoutRequest{1, 0, 32, 32, 0};  // one switched unit
    device::ScopedSMIDisk disk(AddKey(options));
    ASSERT_TRUE(disk.IsOpen());
    std::array<uint8_t, 1024> record{};
    // The retry shows in the trace as exactly two sends: the first is answered with sense key 6
    // (UNIT ATTENTION), and the second succeeds with a byte-for-byte identical command block.
    const auto expectSentTwice = [&] {
        const auto sent = VendorCommands();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].outcome.SenseKey(), 0x06);
        EXPECT_TRUE(platform::CommandSucceeded(sent[1].outcome));
        EXPECT_EQ(sent[1].cdb, sent[0].cdb);
    };
    // The open command switches the unit: its next command meets the unit attention.
    ASSERT_EQ(
        device::SCSICommandProcess(&disk.Info(), device::kDataOut, MakeCdb(0xF1, 0x11, 2), record),
        1);
    // The open command's own send is dropped, so the two entries checked next belong to the read
    // alone.
    Machine().ClearTrace();
    std::array<uint8_t, 512> buffer{};
    EXPECT_EQ(
        device::SCSICommandProcess(&disk.Info(), device::kDataIn, MakeCdb(0xF0, 0x2A, 1), buffer),
        1);
    expectSentTwice();
    EXPECT_EQ(std::memcmp(buffer.data() + 432, "3257EN", 6), 0);
    // So does the close command, and a data-out command after it.
    ASSERT_EQ(
        device::SCSICommandProcess(&disk.Info(), device::kDataOut, MakeCdb(0xF1, 0xF0, 0), {}), 1);
    Machine().ClearTrace();
    EXPECT_EQ(
        device::SCSICommandProcess(&disk.Info(), device::kDataOut, MakeCdb(0xF1, 0x10, 2), record),
        1);
    expectSentTwice();
}

// SystemError makes the platform request itself fail, rather than having the device refuse. The
// log then holds the error code, not a sense key.
TEST_F(TransportTest, FailedSystemRequestLogsErrorCodeThenReadFail) {
    Machine().SetDebugSwitch(1);
    device::ScopedSMIDisk disk(AddKey("3257EN"));
    ASSERT_TRUE(disk.IsOpen());
    Machine().AddFault(sim::FaultRule::ForCommand(0xF0, 0x2A, sim::FaultRule::Action::SystemError));
    const auto logBefore = Machine().DebugOutputText().size();
    std::array<uint8_t, 512> buffer{};
    EXPECT_EQ(
        device::SCSICommandProcess(&disk.Info(), device::kDataIn, MakeCdb(0xF0, 0x2A, 1), buffer),
        0);
    // EIO (5) as two hexadecimal digits, no line end, then the process's own line.
    EXPECT_EQ(Machine().DebugOutputText().substr(logBefore), "05Read Fail!!");
}

// Same refusal as above but in the data-out direction, on a different model, to reach the
// write-side messages.
TEST_F(TransportTest, RefusedDataOutCommandReportsWriteFail) {
    Machine().SetDebugSwitch(1);
    device::ScopedSMIDisk disk(AddKey("SM3252"));
    ASSERT_TRUE(disk.IsOpen());
    Machine().AddFault(
        sim::FaultRule::ForCommand(0xF1, 0x10, sim::FaultRule::Action::CheckCondition));
    const auto logBefore = Machine().DebugOutputText().size();
    std::array<uint8_t, 512> block{};
    EXPECT_EQ(
        device::SCSICommandProcess(&disk.Info(), device::kDataOut, MakeCdb(0xF1, 0x10, 1), block),
        0);
    const auto log = Machine().DebugOutputText().substr(logBefore);
    // The transport's own line ends in a newline; the process's "Write Fail!!" line is checked
    // without one.
    EXPECT_NE(log.find("SCSICommandWrite fail!\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Write Fail!!"), std::string::npos) << log;
}

TEST_F(TransportTest, ConnectionWithoutVolumeHandleSendsNothingAndFails) {
    const char letter = AddKey("3257EN");
    device::DiskInfo dinfo;
    // Only the letter is set, so the connection has no volume handle for the transport to send
    // through.
    dinfo.cLetter = letter;  // opened, but the lock never gave it a volume handle
    Machine().ClearTrace();

    std::array<uint8_t, 512> buffer;
    // A filled pattern, compared afterwards, shows that no reply bytes were copied into the
    // buffer.
    buffer.fill(0xAB);
    const auto prepared = buffer;
    EXPECT_EQ(device::SCSICommandProcess(&dinfo, device::kDataIn, MakeCdb(0xF0, 0x2A, 1), buffer),
              0);
    EXPECT_EQ(buffer, prepared);
    EXPECT_EQ(device::SCSICommandProcess(&dinfo, device::kDataOut, MakeCdb(0xF1, 0x10, 1), buffer),
              0);
    // The direct read and write paths, given a target built from the same handle-less DiskInfo,
    // refuse as well.
    const auto target = device::DirectTargetOf(dinfo);
    EXPECT_EQ(device::DirectCommandRead(target, buffer, MakeCdb(0xF0, 0x06, 1)), 0);
    EXPECT_EQ(device::DirectCommandWrite(target, buffer, MakeCdb(0xF1, 0x10, 1)), 0);
    // Neither direction touched the buffer, and the empty trace shows nothing reached the machine.
    EXPECT_EQ(buffer, prepared);
    EXPECT_TRUE(Machine().Trace().empty());
}

TEST_F(TransportTest, CommandBlockReachesDeviceWhole) {
    device::ScopedSMIDisk disk(AddKey("SM3255"));
    ASSERT_TRUE(disk.IsOpen());
    Machine().ClearTrace();
    Cdb cdb = MakeCdb(0xF0, 0x20, 1);
    // Bytes 12 to 15 get distinct non-zero values, so a command block cut to 12 bytes would show
    // up in the trace comparison.
    cdb[12] = 7;
    cdb[13] = 0x5A;
    cdb[14] = 0xA5;
    cdb[15] = 0x3C;
    std::array<uint8_t, 512> buffer{};
    device::SCSICommandProcess(&disk.Info(), device::kDataIn, cdb, buffer);
    const auto commands = VendorCommands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].cdb, cdb);
    // All 16 bytes are sent, and the transfer length equals the 512-byte buffer.
    EXPECT_EQ(commands[0].cdbLength, 16);
    EXPECT_EQ(commands[0].length, 512u);
    EXPECT_EQ(commands[0].direction, platform::DataDirection::In);
}

TEST_F(TransportTest, DebugLogIsSilentWithoutSwitchAndReadOncePerProcess) {
    const char letter = AddKey("3257EN");
    // The switch is still off here; this first log call is what reads it.
    device::DebugLog("first call reads the switch\r\n");
    // Turning the switch on after the first read has no effect until the next process.
    Machine().SetDebugSwitch(1);
    device::ScopedSMIDisk disk(letter);
    ASSERT_TRUE(disk.IsOpen());
    Machine().AddFault(
        sim::FaultRule::ForCommand(0xF0, 0x2A, sim::FaultRule::Action::CheckCondition));
    std::array<uint8_t, 512> buffer{};
    EXPECT_EQ(
        device::SCSICommandProcess(&disk.Info(), device::kDataIn, MakeCdb(0xF0, 0x2A, 1), buffer),
        0);
    // The refusal would normally log its sense key (see above), so an empty log shows that the
    // earlier reading of the switch still holds.
    EXPECT_EQ(Machine().DebugOutputText(), "");

    // A new process (library state reset) reads the switch afresh.
    device::ResetLibraryState();
    device::DebugLog("now on\r\n");
    EXPECT_EQ(Machine().DebugOutputText(), "now on\r\n");
}

// One recognition case: the INQUIRY form the simulated key answers with, whether it counts as an
// SMI key, and the ChipType left after a test with the chip type being set.
struct InquiryCase {
    sim::InquiryForm form;
    bool isSmi;
    int chipTypeAfterTest;  // with setChipType
};

// IsSMIDisk with false only tests the key, and ChipType stays 0. With true, it also records a chip
// type, which is 3 for the SmiLower form and stays 0 for the other forms.
TEST_F(TransportTest, SmiTestByInquiryForm) {
    const InquiryCase cases[] = {
        {sim::InquiryForm::Smi, true, 0},
        {sim::InquiryForm::SmiLower, true, 3},
        {sim::InquiryForm::MemoryBar, true, 0},
        {sim::InquiryForm::Generic, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.form));
        // Each case starts on a fresh machine, so the 3 left by the SmiLower case does not carry
        // into the next case's checks.
        FreshMachine();
        sim::KeyOptions options;
        options.inquiry = c.form;
        const char letter = AddKey(options);
        EXPECT_EQ(device::IsSMIDisk(letter, false), c.isSmi);
        EXPECT_EQ(device::Library().ChipType, 0);
        EXPECT_EQ(device::IsSMIDisk(letter, true), c.isSmi);
        EXPECT_EQ(device::Library().ChipType, c.chipTypeAfterTest);
    }
}

// A key with the generic INQUIRY form is not recognised. Opening returns 0, logs only the
// FindByIndex line, and sends no vendor command.
TEST_F(TransportTest, OrdinaryStickIsNotOpenedAndGetsNoCommand) {
    Machine().SetDebugSwitch(1);
    sim::KeyOptions options;
    options.inquiry = sim::InquiryForm::Generic;
    const char letter = AddKey(options);
    Machine().ClearTrace();
    device::DiskInfo dinfo;
    EXPECT_EQ(device::OpenSpecificSMIDisk(dinfo, letter, "", ""), 0);
    EXPECT_EQ(Machine().DebugOutputText(), "FindByIndex = 0\r\n");
    EXPECT_TRUE(VendorCommands().empty());
}

}  // namespace
}  // namespace quorvan::test
