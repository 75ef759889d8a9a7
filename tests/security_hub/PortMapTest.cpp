// SPDX-License-Identifier: GPL-3.0-or-later
// The hub port map and the user-mode listing, against the interfaces, device keys and
// drive-letter table that the simulated machine publishes for its keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "HubFixture.h"
#include "device/Discovery.h"
#include "library/Operations.h"
#include "security/HubPortMap.h"
#include "security/HubRequests.h"

namespace quorvan::test {
namespace {

using security::SMIPortMap;
using security::SMIPortScan;

class PortMapTest : public HubFixture {
protected:
    // deviceName and nPortIndex after a scan for the letter.
    std::pair<std::string, int32_t> Scan(char letter) {
        SMIPortScan(letter);
        return {DeviceName(), device::Library().nPortIndex};
    }
};

TEST_F(PortMapTest, BothUnitsOfOneKeyFindItsPort) {
    sim::KeyOptions options;
    options.hub = 2;
    options.port = 5;
    const int key = Add(options, 4);
    const auto letters = machine->LettersOf(key);
    ASSERT_EQ(letters.size(), 2u);
    SMIPortMap map;
    map.ScanPorts();
    ASSERT_EQ(map.m_nSMIPortCnt, 2);
    EXPECT_EQ(map.entries[0].hubPath, map.entries[1].hubPath);
    EXPECT_EQ(map.entries[0].port, 5);
    EXPECT_EQ(map.entries[1].port, 5);
    EXPECT_NE(map.entries[0].letter, map.entries[1].letter);
    for (char letter : letters) {
        EXPECT_EQ(Scan(letter), std::make_pair(sim::SimMachine::HubPath(2), 5)) << letter;
    }
    EXPECT_NE(Log().find("SMIPortScan() m_nSMIPortCnt: 2"), std::string::npos);
}

TEST_F(PortMapTest, KeysWithAndWithoutSerialNumbers) {
    struct Case {
        const char* name;
        std::optional<std::string> serial;
    };
    // "AB1", found later in the scan, must not be taken for the device of "AB12": a serial
    // matches only as a whole.
    const Case cases[] = {
        {"made-up serial", std::nullopt},
        {"no serial", std::string()},
        {"AB12", "AB12"},
        {"AB1", "AB1"},
        {"shared serial", "SAME"},
        {"shared again", "SAME"},
    };
    std::vector<int> keys;
    for (const Case& c : cases) {
        sim::KeyOptions options;
        options.serial = c.serial;
        keys.push_back(Add(options, 0));
    }
    for (size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto [hub, port] = machine->HubPortOf(keys[i]);
        EXPECT_EQ(Scan(machine->LettersOf(keys[i]).front()),
                  std::make_pair(sim::SimMachine::HubPath(hub), static_cast<int32_t>(port)));
    }
}

TEST_F(PortMapTest, TwoKeysOnOneHub) {
    sim::KeyOptions first;
    first.hub = 3;
    first.port = 2;
    sim::KeyOptions second = first;
    second.port = 7;
    const int a = Add(first, 0);
    const int b = Add(second, 0);
    EXPECT_EQ(Scan(machine->LettersOf(a).front()), std::make_pair(sim::SimMachine::HubPath(3), 2));
    EXPECT_EQ(Scan(machine->LettersOf(b).front()), std::make_pair(sim::SimMachine::HubPath(3), 7));
}

TEST_F(PortMapTest, AnInterfaceThatCannotBeOpenedIsMissing) {
    const int key = Add({}, 0);
    const char letter = machine->LettersOf(key).front();
    ASSERT_EQ(Scan(letter).second, 1);
    machine->RefuseInterfaceOpen(letter, true);
    // nPortIndex keeps its value; deviceName says that nothing was found.
    EXPECT_EQ(Scan(letter), std::make_pair(std::string(), 1));
    EXPECT_NE(Log().find("szUSBStorPath[i]: \\\\?\\usbstor#disk&"), std::string::npos);
    EXPECT_EQ(security::HID_Logout(letter), 0);
}

TEST_F(PortMapTest, TheMapHoldsSixteenEntries) {
    // Nine keys with two units each: eighteen traceable storage interfaces.
    std::vector<int> keys;
    for (int i = 0; i < 9; ++i) {
        keys.push_back(Add({}, 2));
    }
    SMIPortMap map;
    map.ScanPorts();
    EXPECT_EQ(map.m_nSMIPortCnt, 16);
    // The CD-ROM interfaces come first: the ninth key's disk unit is the one left out.
    const char last = machine->LettersOf(keys.back()).back();
    EXPECT_EQ(Scan(last).first, "");
    EXPECT_NE(Scan(machine->LettersOf(keys.back()).front()).first, "");
}

TEST(PathTextTest, SegmentsAndRegistryForm) {
    const std::string path =
        "\\\\?\\usbstor#disk&ven_smi&prod_usb_disk&rev_1100#7&3b090000&0&1#{53f56307-b6bf}";
    EXPECT_EQ(security::InstanceSegment(path), "7&3b090000&0&1");
    EXPECT_EQ(SMIPortMap::GetInstanceSegment(path), "7&3b090000&0");
    EXPECT_EQ(security::RegistryForm(path),
              "usbstor\\disk&ven_smi&prod_usb_disk&rev_1100\\7&3b090000&0&1");
    EXPECT_EQ(security::FindNthChar("a#b#c", '#', 2), 4u);
    EXPECT_EQ(security::FindNthChar("a#b", '#', 2), 0u);
    EXPECT_EQ(security::InstanceSegment("\\\\?\\usb#only"), "");
}

// Without administrator rights the list comes from the published interfaces: every USB storage
// volume, CD-ROM letters first, none of them opened.
TEST_F(PortMapTest, UserModeListing) {
    const int a = Add({}, 4);  // CD-ROM and disk
    sim::KeyOptions generic;
    generic.inquiry = sim::InquiryForm::Generic;
    const int b = Add(generic, 0);
    const auto la = machine->LettersOf(a);
    const auto lb = machine->LettersOf(b);
    std::array<char, 26> letters{};
    machine->ClearTrace();
    const int32_t count = GetSysInfo(letters, std::nullopt, std::nullopt);
    ASSERT_EQ(count, 3);
    const std::string expected{la[0], la[1], lb[0]};
    EXPECT_EQ(std::string(letters.data()), expected);
    EXPECT_TRUE(machine->Trace().empty());
    EXPECT_NE(Log().find("user mode request Disk Letter List"), std::string::npos);
    EXPECT_NE(Log().find("pDetail->DevicePath: \\\\?\\usbstor#cdrom&"), std::string::npos);
    // The volumes cannot be opened, so no partner is found.
    EXPECT_EQ(GetPartnerDriveLetter(la[0]), 0);

    // A short output array is never overrun.
    std::array<char, 3> small{};
    int32_t written = 0;
    device::ListUserModeDiskLetters(std::span(small).first(2), written);
    EXPECT_EQ(written, 2);
    EXPECT_EQ(small[2], '\0');
}

}  // namespace
}  // namespace quorvan::test
