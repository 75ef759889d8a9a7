// SPDX-License-Identifier: GPL-3.0-or-later
// Windows 4.x: the configuration manager's registry walk (with Windows ME's grouping), the ASPI
// module and its missing pieces, the connection's own adapter and LUN, and the VWIN32 lock, on
// the simulated Windows 98 and ME machines.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "../ForwardingSystem.h"
#include "DeviceFixture.h"
#include "device/ControllerBlocks.h"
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

// A registry in which the value `valueName` of the keys whose path ends with one of `hiddenKeys`
// cannot be read.
class HidingRegistry : public platform::Registry {
public:
    HidingRegistry(platform::Registry& inner, std::string valueName,
                   std::vector<std::string> hiddenKeys)
        : m_inner(inner), m_value(std::move(valueName)), m_hidden(std::move(hiddenKeys)) {}
    std::optional<uint32_t> ReadDword(platform::RegistryRoot r, std::string_view k,
                                      std::string_view v) override {
        return m_inner.ReadDword(r, k, v);
    }
    std::optional<std::string> ReadString(platform::RegistryRoot r, std::string_view k,
                                          std::string_view v) override {
        if (v == m_value && std::any_of(m_hidden.begin(), m_hidden.end(),
                                        [&](const std::string& h) { return k.ends_with(h); })) {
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
    std::string m_value;
    std::vector<std::string> m_hidden;
};

class HidingSystem : public test::ForwardingSystem {
public:
    HidingSystem(std::shared_ptr<platform::System> inner, std::string valueName,
                 std::vector<std::string> hiddenKeys)
        : ForwardingSystem(inner),
          m_registry(inner->GetRegistry(), std::move(valueName), std::move(hiddenKeys)) {}
    platform::Registry& GetRegistry() override { return m_registry; }

private:
    HidingRegistry m_registry;
};

TEST_F(Win4x, AValueThatCannotBeReadEndsTheWalkWithNothing) {
    Machine().SetOsVersion(sim::kWindows98);
    PlugThreeKeys();
    // Key 2's unit (G) lacks its LUN: the walk ends there with 0; key 0's node stays.
    platform::Install(std::make_shared<HidingSystem>(
        m_machine, "SCSILUN", std::vector<std::string>{"SMIMB&QV0000000003&0&00"}));
    HwKeyList list;
    EXPECT_EQ(ParseDiskLetter(list), 0);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].removable.letter, 'E');
}

// An entry whose hardware key cannot be read is passed over, and the walk goes on: here the
// machine's own fixed disk and the CD-ROM unit of the first key. That key is listed by its disk
// unit alone, the key after it in full.
TEST_F(Win4x, AnUnreadableHardwareKeySkipsOnlyItsEntry) {
    for (const Flavour& flavour : kFlavours) {
        SCOPED_TRACE(flavour.name);
        FreshMachine();
        Machine().SetOsVersion(flavour.os);
        sim::KeyOptions both;
        both.layout = sim::LayoutRequest{2, 64, 256, 0, std::nullopt};
        both.sizeMb = 1024;
        AddKey(both);      // D, E
        AddKey("SM3252");  // F
        // The configuration manager's subkeys of the fixed disk (the machine's third device) and
        // of the first key's CD-ROM unit (after the key's USB device).
        auto& registry = Machine().GetRegistry();
        std::vector<std::string> hidden;
        for (uint32_t index = 0; auto name = registry.SubkeyName(platform::RegistryRoot::DynData,
                                                                 "Config Manager\\Enum", index);
             ++index) {
            const auto key = registry.ReadString(platform::RegistryRoot::DynData,
                                                 "Config Manager\\Enum\\" + *name, "HardWareKey");
            ASSERT_TRUE(key);
            if (key->starts_with("ESDI\\") ||
                (QualifyingHardwareKey(*key, flavour.os.minor == 90) && hidden.size() == 1)) {
                hidden.push_back(*name);
            }
        }
        ASSERT_EQ(hidden.size(), 2u);
        platform::Install(std::make_shared<HidingSystem>(m_machine, "HardWareKey", hidden));

        HwKeyList list;
        EXPECT_EQ(ParseDiskLetter(list), 2);
        ASSERT_EQ(list.size(), 2u);
        EXPECT_FALSE(list[0].cdrom.present);
        EXPECT_EQ(list[0].removable.letter, 'E');
        std::array<char, 26> letters{};
        EXPECT_EQ(GetSysInfo(letters, std::nullopt, std::nullopt), 2);
        EXPECT_EQ(std::string(letters.data()), "EF");
        platform::Install(m_machine);
    }
}

// Keys and an ordinary stick plugged in several orders, each into a lower port than the one
// before: each adapter takes its own key's registry entries, found by the key's serial number,
// never by their places. A key with two disk
// units lists both letters; the stick, which Windows ME lists among the keys, lends none; a key
// without a serial number is found as the only one left. A hidden write through every letter
// lands on that letter's key alone.
TEST_F(Win4x, EachAdapterTakesItsOwnKeysLettersWhateverThePlugOrder) {
    // C: CD-ROM and disk unit; 3: mode 3, two disk units; 1: one disk unit; S: an ordinary
    // stick; N: one disk unit, no serial number.
    const char* orders[] = {"3S1", "S3C", "C3S1", "1SC3", "S31N", "N3CS"};
    for (const Flavour& flavour : kFlavours) {
        for (const char* order : orders) {
            SCOPED_TRACE(std::string(flavour.name) + " " + order);
            FreshMachine();
            Machine().SetOsVersion(flavour.os);
            std::vector<int> smiKeys;
            std::string expected;
            for (const char* kind = order; *kind != 0; ++kind) {
                sim::KeyOptions options;
                options.sizeMb = 128;
                // Each key into a lower port than the one before: the registry lists them in
                // the opposite order of the host adapters.
                options.hub = 1;
                options.port = 8 - static_cast<uint32_t>(kind - order);
                switch (*kind) {
                    case 'C':
                        options.layout = sim::LayoutRequest{2, 8, 0, 0, 1};
                        break;
                    case '3':
                        options.layout = sim::LayoutRequest{3, 0, 0, 16, 1};
                        break;
                    case 'S':
                        options.inquiry = sim::InquiryForm::Generic;
                        break;
                    case 'N':
                        options.serial = "";
                        [[fallthrough]];
                    default:
                        options.layout = sim::LayoutRequest{0, 0, 0, 0, 1};
                        break;
                }
                std::string error;
                const int index = Machine().AddKey(options, &error);
                ASSERT_GE(index, 0) << error;
                if (*kind == '3' || *kind == 'C') {
                    EXPECT_EQ(Machine().LettersOf(index).size(), 2u);
                }
                if (*kind != 'S') {
                    smiKeys.push_back(index);
                    for (char letter : Machine().LettersOf(index)) {
                        expected += letter;
                    }
                }
            }
            std::sort(expected.begin(), expected.end());
            std::array<char, 26> letters{};
            const int32_t count = GetSysInfo(letters, std::nullopt, std::nullopt);
            std::string listed(letters.data(), static_cast<size_t>(count));
            std::sort(listed.begin(), listed.end());
            EXPECT_EQ(listed, expected);

            // One sector per letter, each with its own bytes.
            uint32_t sector = 0;
            for (const int key : smiKeys) {
                for (const char letter : Machine().LettersOf(key)) {
                    SCOPED_TRACE(std::string(1, letter));
                    const std::vector<uint8_t> data(512, static_cast<uint8_t>(0x40 + sector));
                    ASSERT_EQ(WriteHiddenSectors(letter, sector, 1, data), 1);
                    for (const int other : smiKeys) {
                        EXPECT_EQ(Machine().ReadHidden(other, sector, 1) == data, other == key)
                            << "key " << other;
                    }
                    ++sector;
                }
            }
        }
    }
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
// hidden sectors written through the second key's letter land on the second key only. (The
// enumeration before it asks every key for its identity; the hidden-area commands are the
// connection's.)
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
    size_t hiddenCommands = 0;
    for (const auto& entry : VendorCommands()) {
        if (entry.cdb[0] == 0xD3 || entry.cdb[0] == 0xD4) {
            ++hiddenCommands;
            EXPECT_TRUE(entry.letter == 'F' || entry.letter == 'G') << entry.letter;
        }
    }
    EXPECT_GT(hiddenCommands, 0u);
}

// SM3255's Flash read keeps its page in the command's byte 12, past the 12 bytes an ASPI request
// sends of an ordinary command: the request carries all 16 then, and the key answers as it does
// through the NT pass-through.
TEST_F(Win4x, ACommandPastTwelveBytesReachesTheKeyWhole) {
    const auto readFlash = [this](platform::OsVersion os) {
        FreshMachine();
        Machine().SetOsVersion(os);
        ScopedSMIDisk disk(AddKey("SM3255"));
        EXPECT_TRUE(disk.IsOpen());
        Machine().ClearTrace();
        std::vector<uint8_t> flash(512);
        EXPECT_EQ(DoReadFlash(disk.Info(), flash), 1);
        const auto commands = VendorCommands();
        EXPECT_EQ(commands.size(), 1u);
        EXPECT_TRUE(!commands.empty() && commands[0].cdb[0] == 0xF0 && commands[0].cdb[1] == 0x20 &&
                    commands[0].cdb[12] == 7);
        return flash;
    };
    const std::vector<uint8_t> nt = readFlash({5, 1});
    for (const Flavour& flavour : kFlavours) {
        SCOPED_TRACE(flavour.name);
        EXPECT_EQ(readFlash(flavour.os), nt);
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

// A DOS volume lock request of another program for the drive numbered `drive` (1 = A:):
// `unlock` false to lock (level 0), true to unlock. True when DOS took it.
bool DosLockRequest(platform::Vwin32Device& device, uint8_t drive, bool unlock) {
    platform::DosRegisters in;
    in.eax = 0x440D;
    in.ebx = drive;
    in.ecx = 0x4800u | (unlock ? 0x6Au : 0x4Au);
    const auto out = device.DosIoctl(in);
    return out && (out->flags & platform::kDosCarryFlag) == 0;
}

uint8_t DriveNumber(char letter) {
    return static_cast<uint8_t>(letter - 'A' + 1);
}

// Whether another program could lock the drive right now.
bool OthersCanLock(char letter) {
    auto device = platform::CurrentSystem().GetWin4x().OpenVwin32();
    if (!device || !DosLockRequest(*device, DriveNumber(letter), false)) {
        return false;
    }
    return DosLockRequest(*device, DriveNumber(letter), true);
}

// A lock is given back on the drive it was taken on. The model keeps a lock until it is
// unlocked on its own drive, closing the device included, so that an unlock sent to another
// drive (or none at all) leaves the unit held; the library's connections, on each unit of two
// keys, leave every drive free once they end.
TEST_F(Win4x, ALockIsReleasedOnItsOwnDriveOnly) {
    for (const Flavour& flavour : kFlavours) {
        SCOPED_TRACE(flavour.name);
        FreshMachine();
        Machine().SetOsVersion(flavour.os);
        sim::KeyOptions both;
        both.layout = sim::LayoutRequest{2, 64, 256, 0, std::nullopt};
        both.sizeMb = 1024;
        AddKey(both);  // D: CD-ROM, E: disk
        const char other = AddKey("3257EN");
        const std::vector<char> letters = {'D', 'E', other};

        // The model punishes a misaddressed unlock: E stays held.
        {
            auto device = platform::CurrentSystem().GetWin4x().OpenVwin32();
            ASSERT_TRUE(device);
            ASSERT_TRUE(DosLockRequest(*device, DriveNumber('E'), false));
            EXPECT_FALSE(DosLockRequest(*device, DriveNumber(other), true));
        }
        EXPECT_FALSE(OthersCanLock('E'));
        FreshMachine();
        Machine().SetOsVersion(flavour.os);
        AddKey(both);
        AddKey("3257EN");

        for (const char letter : letters) {
            SCOPED_TRACE(std::string("connection on ") + letter);
            {
                ScopedSMIDisk disk(letter);
                ASSERT_TRUE(disk.IsOpen());
                EXPECT_EQ(disk.LockResult(), 1);
                EXPECT_FALSE(OthersCanLock(letter));
            }
            for (const char free : letters) {
                EXPECT_TRUE(OthersCanLock(free)) << free << " is still held";
            }
        }
    }
}

}  // namespace
}  // namespace quorvan::device
