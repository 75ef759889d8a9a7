// SPDX-License-Identifier: GPL-3.0-or-later
// The controller's information blocks per controller group: command bytes and lengths as the
// simulated key sees them, the answers, the failure texts and the password form's differences.
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "DeviceFixture.h"
#include "device/ControllerBlocks.h"
#include "device/Library.h"

namespace quorvan::test {
namespace {

using device::Cdb;
using device::MakeCdb;

// Adds nothing to DeviceFixture, so every test starts on the empty machine that SetUp installs.
class ControllerBlocksTest : public DeviceFixture {};

// Returns a changed copy of `cdb`, because the argument is taken by value. The pairs are applied
// in order, so a repeated index keeps its last value. For example, `With(MakeCdb(0xF0, 0x2A, 3),
// {{7, 0x10}})` differs from the plain CDB only in byte 7. Indices are used as given, so each one
// must lie inside the CDB.
Cdb With(Cdb cdb, std::initializer_list<std::pair<size_t, uint8_t>> bytes) {
    for (const auto& [index, value] : bytes) {
        cdb[index] = value;
    }
    return cdb;
}

// Reads from `offset` up to the first zero byte. The buffer therefore needs a zero at or after
// `offset`. In the failure tests, the zeroed bytes after the text supply it.
std::string TextAt(std::span<const uint8_t> buffer, size_t offset) {
    return std::string(reinterpret_cast<const char*>(buffer.data() + offset));
}

// Returns true when every byte outside the half-open range [from, to) is zero. Bytes inside the
// range are not looked at. With from 432 and to 432 + strlen(text), only the failure text itself
// may be non-zero.
bool AllZeroExcept(std::span<const uint8_t> buffer, size_t from, size_t to) {
    for (size_t i = 0; i < buffer.size(); ++i) {
        if ((i < from || i >= to) && buffer[i] != 0) {
            return false;
        }
    }
    return true;
}

using BlockOp = std::function<int32_t(device::DiskInfo&, std::span<uint8_t>)>;

// One controller model and block: the operation that reads it, and the exact vendor commands it
// must send, in order, each as its CDB and transfer length.
struct ReadCase {
    const char* model;
    const char* name;
    BlockOp op;
    std::vector<std::pair<Cdb, uint32_t>> commands;
};

TEST_F(ControllerBlocksTest, ReadCommandsPerGroup) {
    const BlockOp readCid = [](auto& d, auto b) { return device::DoReadCID(d, b); };
    const BlockOp readWpro = [](auto& d, auto b) { return device::DoReadWPRO(d, b); };
    const BlockOp readPar = [](auto& d, auto b) { return device::DoReadPAR(d, b); };
    const BlockOp readFlash = [](auto& d, auto b) { return device::DoReadFlash(d, b); };
    // Reads RAM page 0x10 from offset 0 through the disk's direct target, into only the first 512
    // bytes of the test buffer. The SFR read below is limited to 512 bytes the same way.
    const BlockOp readRam10 = [](auto& d, auto b) {
        return device::DoReadRAM(device::DirectTargetOf(d), 0x10, 0, b.first(512));
    };
    const BlockOp readSfr = [](auto& d, auto b) {
        return device::DoReadSFR(device::DirectTargetOf(d), b.first(512));
    };
    // This CDB appears three times: as the second command of both 16-to-28 flash reads, and as the
    // whole 3257EN SFR read.
    const Cdb sfr16 = MakeCdb(0xF0, 0x03, 1);
    // In every row the length is 512 times the count passed to MakeCdb: 1 gives 512, 2 gives 1024,
    // 3 gives 1536, 4 gives 2048. The SM3255 CID and WPRO reads send the same command. The flash
    // reads of 3257EN and 3260AA take four commands and differ only in byte 2 of the third.
    const ReadCase cases[] = {
        {"SM3252", "CID", readCid, {{MakeCdb(0xF0, 0x02, 1), 512}}},
        {"SM3252", "WPRO", readWpro, {{MakeCdb(0xF0, 0x05, 1), 512}}},
        {"SM3252", "PAR", readPar, {{MakeCdb(0xF0, 0x04, 1), 512}}},
        {"SM3252", "Flash", readFlash, {{MakeCdb(0xF0, 0x20, 1), 512}}},
        {"SM3252", "RAM", readRam10, {{With(MakeCdb(0xF0, 0x2A, 3), {{7, 0x10}}), 1536}}},
        {"SM3252", "SFR", readSfr, {{MakeCdb(0xF0, 0x26, 1), 512}}},
        {"SM3255", "CID", readCid, {{MakeCdb(0xF0, 0x02, 4), 2048}}},
        {"SM3255", "WPRO", readWpro, {{MakeCdb(0xF0, 0x02, 4), 2048}}},
        {"SM3255", "PAR", readPar, {{MakeCdb(0xF0, 0x04, 1), 512}}},
        {"SM3255", "Flash", readFlash, {{With(MakeCdb(0xF0, 0x20, 1), {{12, 7}}), 512}}},
        {"SM3255",
         "RAM",
         readRam10,
         {{With(MakeCdb(0xF0, 0x30, 2), {{2, 0x10}, {4, 4}, {7, 0x10}}), 1024}}},
        {"SM3255", "SFR", readSfr, {{MakeCdb(0xF0, 0x26, 1), 512}}},
        {"3257EN", "WPRO", readWpro, {{MakeCdb(0xF0, 0x10, 2), 1024}}},
        {"3257EN", "PAR", readPar, {{MakeCdb(0xF0, 0x2A, 1), 512}}},
        {"3257EN",
         "Flash",
         readFlash,
         {{MakeCdb(0xF0, 0x06, 1), 512},
          {sfr16, 512},
          {With(MakeCdb(0xF0, 0x04, 3), {{2, 0xF8}}), 1536},
          {With(MakeCdb(0xF0, 0x04, 3), {{2, 0xF4}}), 1536}}},
        {"3260AA",
         "Flash",
         readFlash,
         {{MakeCdb(0xF0, 0x06, 1), 512},
          {sfr16, 512},
          {With(MakeCdb(0xF0, 0x04, 3), {{2, 0xD8}}), 1536},
          {With(MakeCdb(0xF0, 0x04, 3), {{2, 0xF4}}), 1536}}},
        {"3257EN", "RAM", readRam10, {{With(MakeCdb(0xF0, 0x04, 3), {{2, 0x10}}), 1536}}},
        {"3257EN", "SFR", readSfr, {{sfr16, 512}}},
    };
    // A fresh machine per case keeps the drive letters and the library state of earlier cases out
    // of the next one.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + c.name);
        FreshMachine();
        device::ScopedSMIDisk disk(AddKey(c.model));
        ASSERT_TRUE(disk.IsOpen());
        // Clearing after the open means only the block operation's own commands are compared.
        Machine().ClearTrace();
        // 2048 bytes is the largest answer in the table, so every operation has room. The RAM and
        // SFR reads narrow it to 512 themselves.
        std::vector<uint8_t> buffer(2048);
        EXPECT_EQ(c.op(disk.Info(), buffer), 1);
        const auto commands = VendorCommands();
        // Asserting the count first keeps the loop below from indexing past either list.
        ASSERT_EQ(commands.size(), c.commands.size());
        for (size_t i = 0; i < commands.size(); ++i) {
            EXPECT_EQ(commands[i].cdb, c.commands[i].first) << "command " << i;
            EXPECT_EQ(commands[i].length, c.commands[i].second) << "command " << i;
            EXPECT_EQ(commands[i].direction, platform::DataDirection::In) << "command " << i;
            EXPECT_EQ(commands[i].outcome.scsiStatus, platform::kScsiGood) << "command " << i;
        }
    }
}

// The model text sits at byte 430 for SM3252 and SM3255 and at byte 432 for 3257EN. Only
// strlen(model) characters are compared, so text that follows the model does not fail the test.
TEST_F(ControllerBlocksTest, ParBlockCarriesModelText) {
    const std::pair<const char*, size_t> cases[] = {
        {"SM3252", 430}, {"SM3255", 430}, {"3257EN", 432}};
    for (const auto& [model, offset] : cases) {
        SCOPED_TRACE(model);
        FreshMachine();
        device::ScopedSMIDisk disk(AddKey(model));
        std::array<uint8_t, 512> par{};
        ASSERT_EQ(device::DoReadPAR(disk.Info(), par), 1);
        EXPECT_EQ(TextAt(par, offset).substr(0, std::strlen(model)), model);
    }
}

TEST_F(ControllerBlocksTest, CidOf16To28IsFoundThroughFlashBlock) {
    sim::KeyOptions options;
    options.model = "3257EN";
    options.manufacturer = "Quorvan Test";
    device::ScopedSMIDisk disk(AddKey(options));
    ASSERT_TRUE(disk.IsOpen());
    std::array<uint8_t, 512> flash{};
    // The flash block is read first because the CID command is built from its bytes. The trace is
    // cleared afterwards so that `commands` holds only the CID read's traffic.
    ASSERT_EQ(device::DoReadFlash(disk.Info(), flash), 1);
    Machine().ClearTrace();

    std::array<uint8_t, 2048> cid;
    // The 0xAB fill shows which bytes the read overwrote. Byte 1024 keeping it proves that only
    // 1024 of the 1536 transferred bytes were copied.
    cid.fill(0xAB);
    ASSERT_EQ(device::DoReadCID(disk.Info(), cid), 1);
    const auto commands = VendorCommands();
    ASSERT_FALSE(commands.empty());
    const auto& read = commands.back();
    Cdb expected = MakeCdb(0xF0, 0x01, 3);
    expected[2] = flash[258];
    expected[3] = flash[259];
    // Bit 0x20 of flash byte 14 selects byte 7: 0x30 when it is set, 0x10 when it is clear.
    expected[7] = (flash[14] & 0x20) != 0 ? 0x30 : 0x10;
    expected[9] = 0x32;
    EXPECT_EQ(read.cdb, expected);
    EXPECT_EQ(read.length, 1536u);
    // A device descriptor, the manufacturer string in its slot (22 + 32), 1024 bytes copied.
    EXPECT_EQ(cid[0], 0x12);
    EXPECT_EQ(cid[1], 0x01);
    // Byte 56 is two bytes into the descriptor slot at 54, which is the first character of the
    // manufacturer option.
    EXPECT_EQ(cid[54 + 2], 'Q');
    EXPECT_EQ(cid[1024], 0xAB);
}

// For an SM3252D, byte 2 of the CID command is taken from byte 256 of RAM page 0x10. The RAM page
// is read first so the expected CDB can be built from the same data.
TEST_F(ControllerBlocksTest, CidReadOf3252DGUsesRamPage0x10) {
    device::ScopedSMIDisk disk(AddKey("SM3252D"));
    ASSERT_TRUE(disk.IsOpen());
    std::array<uint8_t, 512> ram{};
    ASSERT_EQ(device::DoReadRAM(device::DirectTargetOf(disk.Info()), 0x10, 0, ram), 1);
    Machine().ClearTrace();
    std::array<uint8_t, 2048> cid{};
    EXPECT_EQ(device::DoReadCID(disk.Info(), cid), 1);
    const auto commands = VendorCommands();
    // Only the second of the two commands is checked.
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[1].cdb, With(MakeCdb(0xF0, 0x02, 1), {{2, ram[256]}}));
    EXPECT_EQ(commands[1].outcome.scsiStatus, platform::kScsiGood);
}

TEST_F(ControllerBlocksTest, CidReadThatNeverAnswersWithDescriptorFails) {
    device::ScopedSMIDisk disk(AddKey("3257EN"));
    ASSERT_TRUE(disk.IsOpen());
    // Garbling every F0 01 answer means no attempt ever yields a device descriptor.
    Machine().AddFault(sim::FaultRule::ForCommand(0xF0, 0x01, sim::FaultRule::Action::Garble, 0));
    Machine().ClearTrace();
    std::array<uint8_t, 1024> cid;
    cid.fill(0xAB);
    EXPECT_EQ(device::DoReadCID(disk.Info(), cid), 0);
    // On failure the whole buffer is zeroed, so none of the 0xAB fill remains.
    EXPECT_TRUE(std::all_of(cid.begin(), cid.end(), [](uint8_t b) { return b == 0; }));
    std::vector<uint8_t> attempts;
    for (const auto& command : VendorCommands()) {
        if (command.cdb[0] == 0xF0 && command.cdb[1] == 0x01) {
            attempts.push_back(command.cdb[5]);
        }
    }
    // Byte 5 of the CDB counts the attempts up from 0, so exactly five attempts are made before
    // the read gives up.
    EXPECT_EQ(attempts, (std::vector<uint8_t>{0, 1, 2, 3, 4}));
}

TEST_F(ControllerBlocksTest, FailedReadsLeaveTheirTextAtByte432) {
    struct FailCase {
        const char* model;
        uint8_t byte0, byte1;
        BlockOp op;
        const char* text;
    };
    const FailCase cases[] = {
        {"SM3255", 0xF0, 0x04, [](auto& d, auto b) { return device::DoReadPAR(d, b); },
         device::kPARFailText},
        {"SM3255", 0xF0, 0x02, [](auto& d, auto b) { return device::DoReadCID(d, b); },
         device::kCIDFailText},
        {"SM3252", 0xF0, 0x20, [](auto& d, auto b) { return device::DoReadFlash(d, b); },
         device::kFlashFailText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        FreshMachine();
        device::ScopedSMIDisk disk(AddKey(c.model));
        ASSERT_TRUE(disk.IsOpen());
        // A check condition on the operation's own command makes it fail. The buffer is then
        // expected to hold only the failure text at byte 432, with every other byte zeroed,
        // including the 0xAB fill.
        Machine().AddFault(
            sim::FaultRule::ForCommand(c.byte0, c.byte1, sim::FaultRule::Action::CheckCondition));
        std::array<uint8_t, 512> block;
        block.fill(0xAB);
        EXPECT_EQ(c.op(disk.Info(), block), 0);
        EXPECT_EQ(TextAt(block, 432), c.text);
        EXPECT_TRUE(AllZeroExcept(block, 432, 432 + std::strlen(c.text)));
        Machine().ClearFaults();
    }
}

TEST_F(ControllerBlocksTest, FailedCidWriteKeepsSourceExceptText) {
    device::ScopedSMIDisk disk(AddKey("SM3255"));
    ASSERT_TRUE(disk.IsOpen());
    std::array<uint8_t, 2048> cid{};
    ASSERT_EQ(device::DoReadCID(disk.Info(), cid), 1);
    // The block just read becomes the write source, and this copy is kept for comparison after the
    // failed write.
    const auto original = cid;
    Machine().AddFault(
        sim::FaultRule::ForCommand(0xF1, 0x03, sim::FaultRule::Action::CheckCondition));
    EXPECT_EQ(device::DoWriteCID(disk.Info(), cid), 0);
    const std::string text = device::kCIDFailText;
    EXPECT_EQ(TextAt(cid, 432), text);
    for (size_t i = 0; i < cid.size(); ++i) {
        // Bytes 432 to 432 + size are exempt. The last of these is the text's terminating zero,
        // which may overwrite a source byte.
        if (i < 432 || i > 432 + text.size()) {
            ASSERT_EQ(cid[i], original[i]) << "byte " << i;
        }
    }
}

TEST_F(ControllerBlocksTest, WproWriteReadsBackPerGroup) {
    // Written as the operations write it: 512 bytes (first generation, 9 to 15; the latter as part
    // of the CID block), the block and its copy behind it (16 to 28).
    const std::pair<const char*, Cdb> cases[] = {
        {"SM3252", MakeCdb(0xF1, 0x10, 1)},
        {"SM3255", MakeCdb(0xF1, 0x03, 4)},
        {"3257EN", MakeCdb(0xF1, 0x10, 2)},
    };
    for (const auto& [model, writeCdb] : cases) {
        SCOPED_TRACE(model);
        FreshMachine();
        device::ScopedSMIDisk disk(AddKey(model));
        ASSERT_TRUE(disk.IsOpen());
        std::array<uint8_t, 1024> wpro{};
        ASSERT_EQ(device::DoReadWPRO(disk.Info(), std::span(wpro).first(512)), 1);
        for (size_t i = 100; i < 110; ++i) {
            // Bytes 100 to 109 get 0xC0 + i truncated to eight bits. For example, i = 100 gives
            // 292, stored as 0x24.
            wpro[i] = static_cast<uint8_t>(0xC0 + i);
        }
        // The second half repeats the first, because the 16-to-28 write sends the block followed
        // by its copy.
        std::copy_n(wpro.begin(), 512, wpro.begin() + 512);
        Machine().ClearTrace();
        // ChipType was set when the disk was opened, so the length follows the key's group: 1024
        // for 16 to 28, 512 otherwise.
        const size_t length = device::IsGroup16To28(device::Library().ChipType) ? 1024 : 512;
        ASSERT_EQ(device::DoWriteWPRO(disk.Info(), std::span(wpro).first(length)), 1);
        const auto commands = VendorCommands();
        ASSERT_FALSE(commands.empty());
        EXPECT_EQ(commands.back().cdb, writeCdb);
        EXPECT_EQ(commands.back().direction, platform::DataDirection::Out);

        std::array<uint8_t, 512> readBack{};
        ASSERT_EQ(device::DoReadWPRO(disk.Info(), readBack), 1);
        // Only the first 512 bytes are read back and compared with the edited block.
        EXPECT_TRUE(std::equal(readBack.begin(), readBack.end(), wpro.begin()));
    }
}

TEST_F(ControllerBlocksTest, ApplyStepSendsImageOrF02CAndAlwaysPauses) {
    struct ApplyCase {
        const char* model;
        Cdb cdb;
        uint32_t length;
        bool fail;
    };
    // 3255AB, 3257AA and 3255EN send a 2048-byte image with byte 2 set to 0xD0. 3257EN and SM3252
    // send F0 2C with no data. The last row makes that command fail.
    const ApplyCase cases[] = {
        {"3255AB", With(MakeCdb(0xF1, 0x0A, 4), {{2, 0xD0}}), 2048, false},
        {"3257AA", With(MakeCdb(0xF1, 0x0A, 4), {{2, 0xD0}}), 2048, false},
        {"3255EN", With(MakeCdb(0xF1, 0x0A, 4), {{2, 0xD0}}), 2048, false},
        {"3257EN", MakeCdb(0xF0, 0x2C), 0, false},
        {"SM3252", MakeCdb(0xF0, 0x2C), 0, false},
        {"3257EN", MakeCdb(0xF0, 0x2C), 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.model) + (c.fail ? " failing" : ""));
        FreshMachine();
        device::ScopedSMIDisk disk(AddKey(c.model));
        ASSERT_TRUE(disk.IsOpen());
        if (c.fail) {
            Machine().AddFault(sim::FaultRule::ForCommand(c.cdb[0], c.cdb[1],
                                                          sim::FaultRule::Action::CheckCondition));
        }
        Machine().ClearTrace();
        const uint64_t before = Machine().VirtualTimeMs();
        EXPECT_EQ(device::DoApplyStep(disk.Info(), 2000), c.fail ? 0 : 1);
        // The pause of 2000 virtual milliseconds is taken whether the command succeeds or fails.
        EXPECT_EQ(Machine().VirtualTimeMs() - before, 2000u);
        const auto trace = Machine().Trace();
        // The whole trace is checked here, not just the vendor commands. Exactly the command and
        // the pause must follow the clear.
        ASSERT_EQ(trace.size(), 2u);
        EXPECT_EQ(trace[0].cdb, c.cdb);
        EXPECT_EQ(trace[0].length, c.length);
        EXPECT_EQ(trace[1].kind, sim::TraceEntry::Kind::Pause);
        EXPECT_EQ(trace[1].pauseMs, 2000u);
        Machine().ClearFaults();
    }
}

TEST_F(ControllerBlocksTest, PasswordFormReadsCidThroughWproFirst) {
    device::ScopedSMIDisk disk(AddKey("3257EN"));
    ASSERT_TRUE(disk.IsOpen());
    Machine().ClearTrace();
    std::array<uint8_t, 2048> cid;
    cid.fill(0xAB);
    // In the password form, the 3257EN first sends the same command as its WPRO read in the table
    // above, and finishes with an F0 01 CID read.
    ASSERT_EQ(device::DoReadCID(disk.Info(), cid, device::BlockForm::Password), 1);
    const auto commands = VendorCommands();
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands.front().cdb, MakeCdb(0xF0, 0x10, 2));
    EXPECT_EQ(commands.back().cdb[0], 0xF0);
    EXPECT_EQ(commands.back().cdb[1], 0x01);
    // The password form clears the whole 2048-byte buffer first.
    EXPECT_EQ(cid[0], 0x12);
    EXPECT_TRUE(std::all_of(cid.begin() + 1024, cid.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(ControllerBlocksTest, PasswordFormWritesThreeWproCopiesFor9To15) {
    device::ScopedSMIDisk disk(AddKey("SM3255"));
    ASSERT_TRUE(disk.IsOpen());
    std::array<uint8_t, 512> wpro{};
    ASSERT_EQ(device::DoReadWPRO(disk.Info(), wpro, device::BlockForm::Password), 1);
    // Changing bytes 64 and 65 means the comparison below checks the written data, not a block of
    // zeros.
    wpro[64] = 1;
    wpro[65] = 4;
    ASSERT_EQ(device::DoWriteWPRO(disk.Info(), wpro, device::BlockForm::Password), 1);
    std::array<uint8_t, 2048> cid{};
    ASSERT_EQ(device::DoReadCID(disk.Info(), cid), 1);
    // After the password-form write, the CID image holds three copies of the WPRO block, at bytes
    // 512, 1024 and 1536.
    for (size_t copy = 1; copy <= 3; ++copy) {
        EXPECT_TRUE(std::equal(wpro.begin(), wpro.end(), cid.begin() + copy * 512))
            << "copy at " << copy * 512;
    }
}

TEST_F(ControllerBlocksTest, TooSmallBuffersFailWithoutSending) {
    device::ScopedSMIDisk disk(AddKey("3257EN"));
    ASSERT_TRUE(disk.IsOpen());
    Machine().ClearTrace();
    // 100 bytes is below the 512 that each of these operations needs.
    std::array<uint8_t, 100> small{};
    std::array<uint8_t, 1024> twoSectors{};
    const auto target = device::DirectTargetOf(disk.Info());
    EXPECT_EQ(device::DoReadPAR(disk.Info(), small), 0);
    EXPECT_EQ(device::DoReadFlash(disk.Info(), small), 0);
    EXPECT_EQ(device::DoReadCID(disk.Info(), small), 0);
    EXPECT_EQ(device::DoWriteCID(disk.Info(), small), 0);
    EXPECT_EQ(device::DoWriteWPRO(disk.Info(), small), 0);
    // Sector 2 of the three-sector answer plus 1024 bytes would run past its end.
    EXPECT_EQ(device::DoReadRAM(target, 0xF4, 2, twoSectors), 0);
    // Every size check happens before anything is sent, so the trace holds no vendor command at
    // all.
    EXPECT_TRUE(VendorCommands().empty());
}

}  // namespace
}  // namespace quorvan::test
