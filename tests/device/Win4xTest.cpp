// Windows 4.x: the configuration manager's registry walk (with Windows ME's grouping), the ASPI
// module and its missing pieces, the connection's own adapter and LUN, and the VWIN32 lock, on
// the simulated Windows 98 and ME machines.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "../ForwardingSystem.h"
#include "DeviceFixture.h"
#include "device/Discovery.h"
#include "device/Library.h"
#include "device/VolumeLock.h"
#include "library/Operations.h"

namespace quorvan::device {
namespace {

using test::DeviceFixture;

struct Flavour {
    const char* name;
    platform::OsVersion os;
};
constexpr Flavour kFlavours[] = {{"win98", sim::kWindows98}, {"winme", sim::kWindowsMe}};

class Win4x : public DeviceFixture {
protected:
    // Key 0: CD-ROM and disk unit (D, E); key 1: an ordinary stick (F); key 2: one disk (G).
    void PlugThreeKeys() {
        sim::KeyOptions both;
        both.layout = sim::LayoutRequest{2, 64, 256, 0, std::nullopt};
        both.sizeMb = 1024;
        AddKey(both);
        sim::KeyOptions stick;
        stick.inquiry = sim::InquiryForm::Generic;
        stick.sizeMb = 256;
        AddKey(stick);
        sim::KeyOptions single;
        single.model = "SM3252";
        single.sizeMb = 512;
        AddKey(single);
    }
};

// The walk groups each key's units into one node on both flavours, by their own rules: Windows 98
// by hardware keys equal but for the LUN, Windows ME by the instance id (its keys differ in the
// device id too). The ordinary stick qualifies only on ME, where it is a USB storage unit.
TEST_F(Win4x, RegistryWalkGroupsEachKeysUnits) {
    for (const Flavour& flavour : kFlavours) {
        SCOPED_TRACE(flavour.name);
        FreshMachine();
        Machine().SetOsVersion(flavour.os);
        PlugThreeKeys();
        const bool me = flavour.os.minor == 90;

        HwKeyList list;
        EXPECT_EQ(ParseDiskLetter(list), me ? 4 : 3);
        ASSERT_EQ(list.size(), me ? 3u : 2u);
        EXPECT_TRUE(list[0].cdrom.present);
        EXPECT_EQ(list[0].cdrom.letter, 'D');
        EXPECT_EQ(list[0].cdrom.lun, 0u);
        EXPECT_TRUE(list[0].removable.present);
        EXPECT_EQ(list[0].removable.letter, 'E');
        EXPECT_EQ(list[0].removable.lun, 1u);
        EXPECT_FALSE(list[0].secondKey.empty());
        const HwKeyNode& last = list.back();
        EXPECT_FALSE(last.cdrom.present);
        EXPECT_EQ(last.removable.letter, 'G');
        // Each flavour takes only its own form of hardware key.
        EXPECT_NE(QualifyingHardwareKey(list[0].firstKey, !me),
                  QualifyingHardwareKey(list[0].firstKey, me));

        char letter = 0;
        EXPECT_EQ(FindDiskLetter(letter, 1), 1);
        EXPECT_EQ(letter, 'E');
        EXPECT_EQ(FindDiskLetter(letter, me ? 4 : 3), 0);
        EXPECT_EQ(letter, static_cast<char>(0xFF));
        ReleaseHWKEYList(list);
        EXPECT_TRUE(list.empty());
    }
}

TEST(MeGroupText, IsTheInstanceIdBeforeTheLastSegment) {
    EXPECT_EQ(MeGroupText("SCSI\\X\\USBSTOR&DISK&QV0000000001&1"), "QV0000000001");
    EXPECT_EQ(MeGroupText("SCSI\\X\\USBSTOR&CDROM&QV0000000002&0"), "QV0000000002");
    EXPECT_EQ(MeGroupText("SCSI\\X\\USBSTOR&0"), "");
}

// A registry whose storage entries lack "SCSILUN" from the n-th on.
class HidingRegistry : public platform::Registry {
public:
    HidingRegistry(platform::Registry& inner, std::string hiddenKey)
        : m_inner(inner), m_hidden(std::move(hiddenKey)) {}
    std::optional<uint32_t> ReadDword(platform::RegistryRoot r, std::string_view k,
                                      std::string_view v) override {
        return m_inner.ReadDword(r, k, v);
    }
    std::optional<std::string> ReadString(platform::RegistryRoot r, std::string_view k,
                                          std::string_view v) override {
        if (v == "SCSILUN" && k.ends_with(m_hidden)) {
            return std::nullopt;
        }
        return m_inner.ReadString(r, k, v);
    }
    std::optional<std::string> SubkeyName(platform::RegistryRoot r, std::string_view k,
                                          uint32_t i) override {
        return m_inner.SubkeyName(r, k, i);
    }
    bool KeyExists(platform::RegistryRoot r, std::string_view k) override {
        return m_inner.KeyExists(r, k);
    }
    std::optional<std::vector<uint8_t>> ReadBinary(platform::RegistryRoot r, std::string_view k,
                                                   std::string_view v) override {
        return m_inner.ReadBinary(r, k, v);
    }

private:
    platform::Registry& m_inner;
    std::string m_hidden;
};

class HidingSystem : public test::ForwardingSystem {
public:
    HidingSystem(std::shared_ptr<platform::System> inner, std::string hiddenKey)
        : ForwardingSystem(inner), m_registry(inner->GetRegistry(), std::move(hiddenKey)) {}
    platform::Registry& GetRegistry() override { return m_registry; }

private:
    HidingRegistry m_registry;
};

TEST_F(Win4x, AValueThatCannotBeReadEndsTheWalkWithNothing) {
    Machine().SetOsVersion(sim::kWindows98);
    PlugThreeKeys();
    // Key 2's unit (G) lacks its LUN: the walk ends there with 0; key 0's node stays.
    platform::Install(std::make_shared<HidingSystem>(m_machine, "SMIMB&QV0000000003&0&00"));
    HwKeyList list;
    EXPECT_EQ(ParseDiskLetter(list), 0);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].removable.letter, 'E');
}

// The table holds one entry per letter, each with its key's adapter and its unit's LUN; the
// ordinary stick is left out on both flavours (its INQUIRY is no SMI key's). The lists agree.
TEST_F(Win4x, EnumerationAndListOnBothFlavours) {
    for (const Flavour& flavour : kFlavours) {
        SCOPED_TRACE(flavour.name);
        FreshMachine();
        Machine().SetOsVersion(flavour.os);
        sim::KeyOptions both;
        both.layout = sim::LayoutRequest{2, 64, 256, 0, std::nullopt};
        both.sizeMb = 1024;
        AddKey(both);
        AddKey("SM3252");
        ASSERT_EQ(EnumerateSMIDisks(), 3);
        const auto& table = Library().DeviceTable;
        EXPECT_EQ(table[0].cLetter, 'D');
        EXPECT_EQ(table[0].nLun, 0u);
        EXPECT_EQ(table[1].cLetter, 'E');
        EXPECT_EQ(table[1].nLun, 1u);
        EXPECT_EQ(table[0].cAdapterId, table[1].cAdapterId);
        EXPECT_EQ(table[2].cLetter, 'F');
        EXPECT_NE(table[2].cAdapterId, table[0].cAdapterId);

        std::array<char, 26> letters{};
        EXPECT_EQ(GetSysInfo(letters, std::nullopt, std::nullopt), 3);
        EXPECT_EQ(std::string(letters.data()), "DEF");
        EXPECT_EQ(GetPartnerDriveLetter('E'), 'D');
        EXPECT_EQ(GetPartnerDriveLetter('F'), 'F');
    }
}

TEST_F(Win4x, AMissingModuleOrEntryPointFindsNothing) {
    const struct {
        sim::AspiModuleState state;
        bool logged;
    } cases[] = {
        {sim::AspiModuleState::Missing, false},
        {sim::AspiModuleState::NoSupportInfo, true},
        {sim::AspiModuleState::NoSendCommand, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.state));
        FreshMachine();
        Machine().SetOsVersion(sim::kWindows98);
        Machine().SetDebugSwitch(1);
        const char letter = AddKey("3257EN");
        Machine().SetAspiModule(c.state);
        std::array<char, 26> letters{};
        EXPECT_EQ(GetSysInfo(letters, std::nullopt, std::nullopt), 0);
        DiskInfo dinfo;
        EXPECT_EQ(OpenSpecificSMIDisk(dinfo, letter, "", ""), 0);
        EXPECT_EQ(Machine().DebugOutputText().find("Call wnaspi32.dll fail") != std::string::npos,
                  c.logged);
        EXPECT_NE(Machine().DebugOutputText().find("FindByIndex = 0"), std::string::npos);
        EXPECT_TRUE(VendorCommands().empty());
    }
}

// Every connection sends to its own key's adapter and to its own unit's LUN, also for data out:
// hidden sectors written through the second key's letter land on the second key only.
TEST_F(Win4x, CommandsGoToTheConnectionsOwnKey) {
    Machine().SetOsVersion(sim::kWindowsMe);
    sim::KeyOptions first;
    first.layout = sim::LayoutRequest{2, 64, 256, 0, 64};
    first.sizeMb = 1024;
    AddKey(first);
    sim::KeyOptions second = first;
    const char secondLetter = AddKey(second);
    ASSERT_EQ(secondLetter, 'F');

    std::vector<uint8_t> data(512, 0x5A);
    ASSERT_EQ(WriteHiddenSectors('G', 3, 1, data), 1);
    EXPECT_EQ(Machine().ReadHidden(1, 3, 1), data);
    EXPECT_NE(Machine().ReadHidden(0, 3, 1), data);
    for (const auto& entry : VendorCommands()) {
        EXPECT_TRUE(entry.letter == 'F' || entry.letter == 'G') << entry.letter;
    }
}

// The DOS volume lock holds the key's unit for the connection that took it: a second connection
// cannot lock it for a change until the first one let go.
TEST_F(Win4x, TheVwin32LockHoldsTheUnit) {
    Machine().SetOsVersion(sim::kWindows98);
    const char letter = AddKey("3257EN");
    {
        ScopedSMIDisk first(letter);
        ASSERT_TRUE(first.IsOpen());
        EXPECT_EQ(first.LockResult(), 1);
        EXPECT_EQ(LockForChange(first.Info()), 1);
        ScopedSMIDisk second(letter);
        ASSERT_TRUE(second.IsOpen());
        EXPECT_EQ(second.LockResult(), 0);
        EXPECT_EQ(LockForChange(second.Info()), 0);
    }
    ScopedSMIDisk again(letter);
    EXPECT_EQ(again.LockResult(), 1);
    EXPECT_EQ(UnLockSMIDisk(again.Info(), 1), 1);
    EXPECT_EQ(UnLockSMIDisk(again.Info(), 1), 0);
}

}  // namespace
}  // namespace quorvan::device
