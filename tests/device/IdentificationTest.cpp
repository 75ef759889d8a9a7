// SPDX-License-Identifier: GPL-3.0-or-later
// Controller identification against the simulated keys of every model the library tells apart.
#include <array>

#include "DeviceFixture.h"
#include "device/Identification.h"
#include "device/Library.h"
#include "device/Transport.h"
#include "device/VolumeLock.h"

namespace quorvan::test {
namespace {

class IdentificationTest : public DeviceFixture {};

// A model text for the simulated key, with the ChipType, descriptor offset and 3252D/G flag
// expected after the key is opened and locked.
struct ModelCase {
    const char* model;
    int chipType;
    int32_t descOffset;
    uint8_t is3252DG;
};

TEST_F(IdentificationTest, ModelTextGivesChipType) {
    // The SM3252 family has descriptor offset 0 and every other model has 32. Only SM3252D and
    // SM3252G raise the flag. 3257ENLT gets the same type as 3257EN, and the unlisted 4000XY gets
    // 18, like 3255AC.
    const ModelCase cases[] = {
        {"SM3252", 0, 0, 0},     {"SM3252D", 5, 0, 1},    {"SM3252G", 5, 0, 1},
        {"SM3254", 9, 32, 0},    {"SM3255", 9, 32, 0},    {"3255AB", 17, 32, 0},
        {"3255ABX2", 18, 32, 0}, {"3255AC", 18, 32, 0},   {"3255ACQ", 18, 32, 0},
        {"3257AA", 19, 32, 0},   {"3255EN", 20, 32, 0},   {"3255ENA1", 21, 32, 0},
        {"3257EN", 23, 32, 0},   {"3257ENLT", 23, 32, 0}, {"3260AA", 24, 32, 0},
        {"3260AB", 25, 32, 0},   {"3260AD", 26, 32, 0},   {"3261AA", 27, 32, 0},
        {"4000XY", 18, 32, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        // A fresh machine per model keeps both the letters and ChipType from carrying over between
        // cases.
        FreshMachine();
        const char letter = AddKey(c.model);
        device::ScopedSMIDisk disk(letter);
        ASSERT_TRUE(disk.IsOpen());
        EXPECT_EQ(disk.LockResult(), 1);
        EXPECT_EQ(device::Library().ChipType, c.chipType);
        EXPECT_EQ(disk.Info().nDescOffset, c.descOffset);
        EXPECT_EQ(disk.Info().bIs3252DG, c.is3252DG);
    }
}

TEST_F(IdentificationTest, ProbeSequenceByKind) {
    struct SequenceCase {
        const char* model;
        std::vector<std::pair<device::Cdb, uint32_t>> commands;
    };
    // Byte 7 is set to zero explicitly for the third probe of the 3255EN.
    device::Cdb ramPage0 = device::MakeCdb(0xF0, 0x2A, 3);
    ramPage0[7] = 0;
    const SequenceCase cases[] = {
        {"SM3255", {{device::MakeCdb(0xF0, 0x04, 1), 512}}},
        {"3257EN", {{device::MakeCdb(0xF0, 0x04, 1), 512}, {device::MakeCdb(0xF0, 0x2A, 1), 512}}},
        // Only a 3255EN makes the RAM check.
        {"3255EN",
         {{device::MakeCdb(0xF0, 0x04, 1), 512},
          {device::MakeCdb(0xF0, 0x2A, 1), 512},
          {ramPage0, 1536}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        FreshMachine();
        const char letter = AddKey(c.model);
        device::DiskInfo dinfo;
        ASSERT_EQ(device::OpenSpecificSMIDisk(dinfo, letter, "", ""), 1);
        // Clearing after the open leaves only the probes that LockSMIDisk sends.
        Machine().ClearTrace();
        // Each model adds probes to the one before it: SM3255 sends a single command, 3257EN adds
        // F0 2A, and 3255EN adds a third, 1536-byte RAM read.
        device::LockSMIDisk(dinfo, 1);
        const auto commands = VendorCommands();
        ASSERT_EQ(commands.size(), c.commands.size());
        for (size_t i = 0; i < commands.size(); ++i) {
            EXPECT_EQ(commands[i].cdb, c.commands[i].first) << "command " << i;
            EXPECT_EQ(commands[i].length, c.commands[i].second) << "command " << i;
            EXPECT_EQ(commands[i].direction, platform::DataDirection::In);
        }
        device::UnLockSMIDisk(dinfo, 1);
    }
}

TEST_F(IdentificationTest, VolumeThatCannotBeOpenedSeesZeroAnswers) {
    AddKey("SM3255");
    device::DiskInfo dinfo;
    // No volume stands behind 'V', so LockSMIDisk cannot open a handle and sends nothing.
    dinfo.cLetter = 'V';  // no volume behind it
    device::Library().ChipType = 9;
    Machine().ClearTrace();
    // Identification still runs without a handle, as if every answer were zero. That moves
    // ChipType from 9 to 18 and sets the descriptor offset to 32.
    EXPECT_EQ(device::LockSMIDisk(dinfo, 1), 0);
    EXPECT_FALSE(dinfo.hDisk);
    EXPECT_EQ(device::Library().ChipType, 18);
    EXPECT_EQ(dinfo.nDescOffset, 32);
    EXPECT_TRUE(Machine().Trace().empty());
    EXPECT_EQ(device::UnLockSMIDisk(dinfo, 1), 0);
}

TEST_F(IdentificationTest, LowercaseInquiryHoldsChipType3UntilIdentification) {
    sim::KeyOptions options;
    options.model = "3257EN";
    options.inquiry = sim::InquiryForm::SmiLower;
    const char letter = AddKey(options);
    device::DiskInfo dinfo;
    ASSERT_EQ(device::OpenSpecificSMIDisk(dinfo, letter, "", ""), 1);
    // With the lowercase INQUIRY, the open alone sets ChipType to 3. The probes in LockSMIDisk
    // then replace it with 23, the same type as an uppercase 3257EN.
    EXPECT_EQ(device::Library().ChipType, 3);
    device::LockSMIDisk(dinfo, 1);
    EXPECT_EQ(device::Library().ChipType, 23);
    device::UnLockSMIDisk(dinfo, 1);
}

}  // namespace
}  // namespace quorvan::test
