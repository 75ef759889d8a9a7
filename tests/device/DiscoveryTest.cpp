// SPDX-License-Identifier: GPL-3.0-or-later
// Device discovery on the administrator path and the administrator check.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "DeviceFixture.h"
#include "device/AdminCheck.h"
#include "device/Discovery.h"
#include "device/Library.h"
#include "library/Operations.h"

namespace quorvan::test {
namespace {

class DiscoveryTest : public DeviceFixture {
protected:
    // A key in mode 2: a CD-ROM unit and a disk unit, two letters.
    std::vector<char> AddTwoLetterKey(const std::string& model, const std::string& serial) {
        sim::KeyOptions options;
        options.model = model;
        options.serial = serial;
        options.sizeMb = 1024;
        options.layout = sim::LayoutRequest{2, 256, 768, 0, 0};
        std::string error;
        const int index = Machine().AddKey(options, &error);
        EXPECT_GE(index, 0) << error;
        return Machine().LettersOf(index);
    }

    std::vector<char> ListKeys(std::optional<std::string_view> manufacturer = std::nullopt,
                               std::optional<std::string_view> product = std::nullopt) {
        std::array<char, 26> letters{};
        const int32_t count = GetSysInfo(letters, manufacturer, product);
        return std::vector<char>(letters.begin(), letters.begin() + count);
    }
};

TEST_F(DiscoveryTest, ListsSmiKeysAndPairsTheirLetters) {
    const auto twoLetters = AddTwoLetterKey("3257EN", "SERIAL-A");
    ASSERT_EQ(twoLetters.size(), 2u);
    sim::KeyOptions stick;
    stick.inquiry = sim::InquiryForm::Generic;
    const char ordinary = AddKey(stick);
    sim::KeyOptions single;
    single.model = "SM3252";
    single.serial = "SERIAL-B";
    const char oneLetter = AddKey(single);

    EXPECT_EQ(ListKeys(), (std::vector<char>{twoLetters[0], twoLetters[1], oneLetter}));
    EXPECT_EQ(GetPartnerDriveLetter(twoLetters[0]), twoLetters[1]);
    EXPECT_EQ(GetPartnerDriveLetter(twoLetters[1]), twoLetters[0]);
    EXPECT_EQ(GetPartnerDriveLetter(oneLetter), oneLetter);
    EXPECT_EQ(GetPartnerDriveLetter(ordinary), 0);
    EXPECT_EQ(GetPartnerDriveLetter('W'), 0);
}

TEST_F(DiscoveryTest, KeysWithoutSerialStayTwoKeys) {
    // Two one-letter keys whose CID blocks hold no serial-number string (bLength 0). Grouped by
    // the empty serial alone they would pair as one key, and a write for one would reach the
    // other; the system tells the two devices apart.
    std::vector<char> letters;
    for (const char* model : {"3257EN", "SM3252"}) {
        const char letter = AddKey(model);
        const int index = *Machine().KeyAt(letter);
        auto cid = Machine().ReadBlock(index, sim::Block::Cid);
        const size_t slot = device::kSerialSlot + (std::string(model) == "SM3252" ? 0 : 32);
        std::fill_n(cid.begin() + slot, device::kDescriptorSlotBytes, uint8_t{0});
        Machine().WriteBlock(index, sim::Block::Cid, cid);
        letters.push_back(letter);
    }
    EXPECT_EQ(ListKeys(), letters);
    EXPECT_EQ(GetPartnerDriveLetter(letters[0]), letters[0]);
    EXPECT_EQ(GetPartnerDriveLetter(letters[1]), letters[1]);
}

TEST_F(DiscoveryTest, EnumerationFillsDeviceTable) {
    const auto first = AddTwoLetterKey("SM3255", "S1");
    const char second = AddKey("3260AA");
    EXPECT_EQ(device::EnumerateSMIDisks(), 3);
    const auto& table = device::Library().DeviceTable;
    EXPECT_EQ(table[0].cLetter, first[0]);
    EXPECT_EQ(table[1].cLetter, first[1]);
    EXPECT_EQ(table[2].cLetter, second);
    EXPECT_EQ(table[3].cLetter, 0);

    device::DiskInfo dinfo;
    EXPECT_EQ(device::OpenSMIDiskByIndex(2, dinfo), 1);
    EXPECT_EQ(dinfo.cLetter, second);
    EXPECT_EQ(device::OpenSMIDiskByIndex(3, dinfo), 0);
}

TEST_F(DiscoveryTest, FiltersSelectByIdentityStrings) {
    sim::KeyOptions options;
    options.model = "3257EN";
    options.manufacturer = "Maker";
    options.product = "Stick";
    const char letter = AddKey(options);

    EXPECT_EQ(ListKeys("Maker", "Stick"), std::vector<char>{letter});
    EXPECT_EQ(ListKeys(std::nullopt, "Stick"), std::vector<char>{letter});
    EXPECT_TRUE(ListKeys("Other").empty());
    // A given but empty filter matches only an empty string.
    EXPECT_TRUE(ListKeys("").empty());

    // The last call's filters stay: the pairing and every open now compare with them.
    ListKeys("Other");
    EXPECT_EQ(GetPartnerDriveLetter(letter), 0);
    {
        device::ScopedSMIDisk disk(letter);
        EXPECT_FALSE(disk.IsOpen());
    }
    // Without filters every SMI key is accepted again.
    EXPECT_EQ(ListKeys(), std::vector<char>{letter});
    EXPECT_EQ(GetPartnerDriveLetter(letter), letter);
}

TEST_F(DiscoveryTest, FullOutputArrayIsNotOverrun) {
    AddKey("3257EN");
    AddKey("SM3255");
    std::array<char, 2> letters{};
    EXPECT_EQ(GetSysInfo(std::span(letters).first(1), std::nullopt, std::nullopt), 1);
    EXPECT_EQ(letters[1], 0);
}

TEST_F(DiscoveryTest, DescriptorDecodingTakesLowBytes) {
    std::array<uint8_t, 512> cid{};
    const size_t slot = device::kProductSlot;
    const char16_t text[] = u"USB\u4E2D";
    cid[slot] = static_cast<uint8_t>(2 + 2 * 4);
    cid[slot + 1] = 0x03;
    for (size_t i = 0; i < 4; ++i) {
        cid[slot + 2 + 2 * i] = static_cast<uint8_t>(text[i] & 0xFF);
        cid[slot + 3 + 2 * i] = static_cast<uint8_t>(text[i] >> 8);
    }
    EXPECT_EQ(device::DecodeDescriptorString(cid, slot), std::string("USB\x2D"));
    // bLength 255: at most 30 characters.
    cid[slot] = 255;
    for (size_t i = 0; i < 30; ++i) {
        cid[slot + 2 + 2 * i] = 'a';
        cid[slot + 3 + 2 * i] = 0;
    }
    EXPECT_EQ(device::DecodeDescriptorString(cid, slot), std::string(30, 'a'));
    // A slot past the end of the image decodes as empty.
    EXPECT_EQ(device::DecodeDescriptorString(cid, 500), "");
}

TEST_F(DiscoveryTest, NonAdministratorByPrivilegeLevel) {
    const std::pair<std::optional<int>, int32_t> cases[] = {
        {platform::kUserPrivGuest, 1},
        {platform::kUserPrivUser, 1},
        {platform::kUserPrivAdmin, 0},
        {std::nullopt, 0},  // unknown to the local account database (a domain account)
    };
    for (const auto& [privilege, expected] : cases) {
        Machine().SetUser("someone", privilege);
        EXPECT_EQ(device::IsNonAdminUser(), expected)
            << (privilege ? std::to_string(*privilege) : "unknown");
    }
}

}  // namespace
}  // namespace quorvan::test
