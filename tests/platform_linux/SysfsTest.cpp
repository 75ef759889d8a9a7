// SPDX-License-Identifier: GPL-3.0-or-later
// The sysfs walk and the drive letters: which units are offered, in which order, and that a
// unit keeps its letter for the life of the process.
#include <gtest/gtest.h>

#include <memory>

#include "FakeKernel.h"
#include "platform/linux/LinuxSystem.h"
#include "platform/linux/Sysfs.h"

namespace quorvan::platform::linux_backend::testing {
namespace {

std::vector<std::string> Names(const std::vector<UsbUnit>& units) {
    std::vector<std::string> names;
    for (const auto& unit : units) {
        names.push_back(unit.name);
    }
    return names;
}

uint32_t Bits(std::string_view letters) {
    uint32_t bits = 0;
    for (char letter : letters) {
        bits |= 1u << (letter - 'A');
    }
    return bits;
}

TEST(SysfsScan, OffersOnlyRemovableUsbMassStorageUnitsInPortOrder) {
    FakeTree tree;
    BuildStandardTree(tree);
    RealSyscalls sys(tree.Root());

    auto units = ScanUsbUnits(sys);

    // sda (SATA), sdd (USB, not removable), sde (not mass storage), loop0 and the partitions
    // are left out; port 1-2 comes before 1-10, LUN 0 before LUN 1.
    ASSERT_EQ(Names(units), (std::vector<std::string>{"sr0", "sdb", "sdc"}));
    EXPECT_EQ(units[0].kind, UnitKind::CdRom);
    EXPECT_EQ(units[0].sgName, "sg1");
    EXPECT_EQ(units[1].kind, UnitKind::Disk);
    EXPECT_EQ(units[1].sgName, "sg2");
    EXPECT_EQ(units[1].device, (DeviceNumbers{8, 16}));
    EXPECT_EQ(units[1].scsiAddress, (std::array<uint32_t, 4>{6, 0, 0, 1}));
    EXPECT_EQ(units[1].port.text, "1-2");
    EXPECT_EQ(units[1].vendorId, "090c");
    EXPECT_EQ(units[1].serial, "AA01");
    EXPECT_EQ(units[0].usbDevicePath, units[1].usbDevicePath);  // one key, two units
    EXPECT_NE(units[1].usbDevicePath, units[2].usbDevicePath);
    EXPECT_EQ(units[2].serial, "");
}

TEST(SysfsScan, UnitWithoutSgNodeIsFoundButNamesNoNode) {
    FakeTree tree;
    tree.AddUsbUnit(MakeUnit("2-1", 6, 0, "sdf", "", "8:80"));
    RealSyscalls sys(tree.Root());
    auto units = ScanUsbUnits(sys);
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].SgNode(), "");

    LinuxSystem system(std::make_shared<RealSyscalls>(tree.Root()));
    EXPECT_EQ(system.GetVolumes().Describe('D'), "/dev/sdf (no sg node)");
    EXPECT_EQ(system.GetVolumes().Open('D'), nullptr);
    EXPECT_NE(system.TakeNotice().value_or("").find("modprobe sg"), std::string::npos);
}

TEST(SysfsScan, PartitionsInNumberOrder) {
    FakeTree tree;
    BuildStandardTree(tree);
    tree.AddPartition("sdb", 10, "8:26");
    tree.AddPartition("sdb", 2, "8:18");
    RealSyscalls sys(tree.Root());
    EXPECT_EQ(PartitionNames(sys, "sdb"), (std::vector<std::string>{"sdb1", "sdb2", "sdb10"}));
    EXPECT_EQ(PartitionNumbers(sys, "sdb"),
              (std::vector<DeviceNumbers>{{8, 17}, {8, 18}, {8, 26}}));
    EXPECT_TRUE(PartitionNames(sys, "sr0").empty());
}

TEST(PortPathOrder, ComparesNumbersNotText) {
    struct Case {
        const char* lower;
        const char* higher;
    };
    for (const Case& c : {Case{"1-2", "1-10"}, Case{"1-2", "1-2.1"}, Case{"1-2.3", "1-2.10"},
                          Case{"2-1", "10-1"}, Case{"1-9.9", "2-1"}}) {
        SCOPED_TRACE(std::string(c.lower) + " < " + c.higher);
        auto lower = ParsePortPath(c.lower);
        auto higher = ParsePortPath(c.higher);
        ASSERT_TRUE(lower && higher);
        EXPECT_TRUE(*lower < *higher);
        EXPECT_FALSE(*higher < *lower);
    }
    EXPECT_FALSE(ParsePortPath("usb1"));
    EXPECT_FALSE(ParsePortPath("1-2:1.0"));
    EXPECT_FALSE(ParsePortPath("1-"));
}

TEST(DriveLetters, StandInForTheKeysUnits) {
    FakeTree tree;
    BuildStandardTree(tree);
    auto kernel = std::make_shared<FakeKernel>(tree.Root());
    LinuxSystem system(kernel);
    Volumes& volumes = system.GetVolumes();

    EXPECT_EQ(volumes.LogicalDrives(), Bits("DEF"));
    EXPECT_EQ(volumes.Describe('D'), "/dev/sr0 (sg1)");
    EXPECT_EQ(volumes.Describe('E'), "/dev/sdb (sg2)");
    EXPECT_EQ(volumes.Describe('F'), "/dev/sdc (sg3)");
    EXPECT_EQ(volumes.Describe('G'), "");
    EXPECT_EQ(volumes.GetDriveType('D'), DriveType::CdRom);
    EXPECT_EQ(volumes.GetDriveType('E'), DriveType::Removable);
    EXPECT_EQ(volumes.GetDriveType('G'), DriveType::NoRootDir);
    EXPECT_EQ(volumes.GetDriveType('C'), DriveType::NoRootDir);
    EXPECT_EQ(volumes.DeviceNumber('E'), (8u << 20) | 16u);
    EXPECT_EQ(volumes.DeviceNumber('D'), (11u << 20) | 0u);
    EXPECT_EQ(volumes.DeviceNumber('G'), std::nullopt);

    // Every letter the library examines: only the keys' sg nodes are ever opened.
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        volumes.Open(letter);
    }
    std::set<std::string> opened;
    for (const auto& call : kernel->opens) {
        opened.insert(call.path);
    }
    EXPECT_EQ(opened, (std::set<std::string>{"/dev/sg1", "/dev/sg2", "/dev/sg3"}));
    EXPECT_TRUE(kernel->OpenPaths().empty());  // each volume closed its node
}

TEST(DriveLetters, KeptForTheLifeOfTheProcess) {
    FakeTree tree;
    BuildStandardTree(tree);
    LinuxSystem system(std::make_shared<FakeKernel>(tree.Root()));
    Volumes& volumes = system.GetVolumes();
    ASSERT_EQ(volumes.LogicalDrives(), Bits("DEF"));

    // Key A is unplugged; key B keeps F.
    tree.RemoveUnit("sr0");
    tree.RemoveUnit("sdb");
    EXPECT_EQ(volumes.LogicalDrives(), Bits("F"));
    EXPECT_EQ(volumes.Describe('F'), "/dev/sdc (sg3)");

    // A new key on a port that sorts first still takes a letter never given out.
    tree.AddUsbUnit(MakeUnit("1-1", 10, 0, "sdg", "sg7", "8:96"));
    EXPECT_EQ(volumes.LogicalDrives(), Bits("FG"));
    EXPECT_EQ(volumes.Describe('G'), "/dev/sdg (sg7)");

    // Key A comes back in its port with new kernel names: its old letters again.
    tree.AddUsbUnit(MakeUnit("1-2", 11, 0, "sr1", "sg8", "11:1"));
    tree.AddUsbUnit(MakeUnit("1-2", 11, 1, "sdh", "sg9", "8:112"));
    EXPECT_EQ(volumes.LogicalDrives(), Bits("DEFG"));
    EXPECT_EQ(volumes.Describe('D'), "/dev/sr1 (sg8)");
    EXPECT_EQ(volumes.Describe('E'), "/dev/sdh (sg9)");
}

TEST(DriveLetters, TwentyLettersThenLettersOfAbsentUnitsAreReused) {
    std::vector<UsbUnit> units;
    for (uint32_t port = 1; port <= 21; ++port) {
        UsbUnit unit;
        unit.name = "sd" + std::to_string(port);
        unit.port = *ParsePortPath("3-" + std::to_string(port));
        units.push_back(unit);
    }
    LetterTable table;
    auto letters = table.Assign(units);
    ASSERT_EQ(letters.size(), 20u);  // D to W; the 21st unit gets none
    EXPECT_EQ(letters.begin()->first, 'D');
    EXPECT_EQ(letters.rbegin()->first, 'W');
    EXPECT_EQ(letters.at('W'), 19u);

    // The unit on port 3-5 (letter H) leaves; the 21st unit now takes H.
    units.erase(units.begin() + 4);
    letters = table.Assign(units);
    ASSERT_EQ(letters.size(), 20u);
    EXPECT_EQ(units[letters.at('H')].port.text, "3-21");
    EXPECT_EQ(units[letters.at('D')].port.text, "3-1");
}

}  // namespace
}  // namespace quorvan::platform::linux_backend::testing
