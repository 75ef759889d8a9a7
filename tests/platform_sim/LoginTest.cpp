// SPDX-License-Identifier: GPL-3.0-or-later
// The security area: the login and logout commands and login-state queries of each command
// group, and what the units show while the area is open or closed.
#include <gtest/gtest.h>

#include "SimTestSupport.h"

namespace quorvan::sim::test {
namespace {

constexpr uint32_t kMb = 2048;

// The host's side of a login, per command group, as a model's text selects it.
class Controller {
public:
    explicit Controller(std::string model) : m_model(std::move(model)) {}

    bool First() const { return m_model.rfind("SM3252", 0) == 0; }
    bool Middle() const {
        return m_model.rfind("SM3254", 0) == 0 || m_model.rfind("SM3255", 0) == 0;
    }
    bool Family3260() const {
        const std::string six = m_model.substr(0, 6);
        return six == "3260AA" || six == "3260AB" || six == "3260AD" || six == "3261AA";
    }
    uint8_t LoginPage() const {
        const std::string six = m_model.substr(0, 6);
        if (Family3260()) {
            return 0xD7;
        }
        return six == "3255EN" || six == "3257EN" ? 0xF6 : 0xFC;
    }

    // The 512-byte WPRO block as the group reads it.
    std::vector<uint8_t> Wpro(char letter) const {
        if (First()) {
            return In(letter, Vendor(first::kReadWpro, {{11, 1}}), 512).data;
        }
        if (Middle()) {
            const auto cid = In(letter, Vendor(middle::kReadCid, {{11, 4}}), 2048).data;
            return {cid.begin() + 512, cid.begin() + 1024};
        }
        const auto w = In(letter, Vendor(late::kReadWpro, {{11, 2}}), 1024).data;
        return {w.begin() + 512, w.end()};
    }

    Reply Open(char letter) const {
        std::vector<uint8_t> b = Wpro(letter);
        std::copy(b.begin() + 64, b.begin() + 96, b.begin());
        if (First() || Middle()) {
            return Out(letter, Vendor(first::kSwitch, {{11, 1}}), b);
        }
        std::vector<uint8_t> data(1024, 0);
        std::copy_n(b.begin(), 32, data.begin());
        return Out(letter, Vendor(late::kOpen, {{11, 2}}), data);
    }

    Reply Close(char letter) const {
        if (First()) {
            std::vector<uint8_t> b = Wpro(letter);
            std::copy(b.begin() + 64, b.begin() + 96, b.begin());
            b[1] = 1;
            b[2] = static_cast<uint8_t>(~b[2]);
            return Out(letter, Vendor(first::kSwitch, {{11, 1}}), b);
        }
        if (Middle()) {
            return NoData(letter, Vendor(middle::kCloseArea));
        }
        return NoData(letter, Vendor(Family3260() ? late::kClose3260 : late::kClose));
    }

    bool State(char letter) const {
        if (First()) {
            return In(letter, Vendor(first::kReadPar, {{11, 1}}), 512).data[510] != 0;
        }
        if (Middle()) {
            return In(letter, Vendor(middle::kLoginQuery, {{11, 1}}), 512).data[0] != 0;
        }
        return (In(letter, Vendor(late::kReadRam, {{2, LoginPage()}, {11, 1}}), 512).data[15] &
                0x40) != 0;
    }

private:
    std::string m_model;
};

class LoginTest : public SimTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(LoginTest, Mode1VolumeSwitchesBetweenPublicAndSecurity) {
    const Controller c(GetParam());
    KeyOptions o = Model(GetParam(), 256);
    o.layout = LayoutRequest{1, 0, 200, 56, std::nullopt};
    const int key = Add(o);
    std::vector<uint8_t> publicData(512, 0x11);
    std::vector<uint8_t> securityData(512, 0x22);
    ASSERT_TRUE(Good(Out('D', Addressed(kWrite10, 0, 1), publicData)));
    EXPECT_FALSE(c.State('D'));

    ASSERT_TRUE(Good(c.Open('D')));
    // The switched volume now shows another area: its next command reports so, once.
    EXPECT_TRUE(UnitAttention('D'));
    EXPECT_TRUE(c.State('D'));
    EXPECT_TRUE(machine->LoggedIn(key));
    Reply capacity = In('D', Addressed(kReadCapacity, 0, 0), 8);
    EXPECT_EQ(Be32(capacity.data, 0) + 1, 56 * kMb);
    EXPECT_EQ(In('D', Addressed(kRead10, 0, 1), 512).data, std::vector<uint8_t>(512, 0));
    ASSERT_TRUE(Good(Out('D', Addressed(kWrite10, 0, 1), securityData)));

    ASSERT_TRUE(Good(c.Close('D')));
    EXPECT_TRUE(UnitAttention('D'));
    EXPECT_FALSE(c.State('D'));
    capacity = In('D', Addressed(kReadCapacity, 0, 0), 8);
    EXPECT_EQ(Be32(capacity.data, 0) + 1, 200 * kMb);
    EXPECT_EQ(In('D', Addressed(kRead10, 0, 1), 512).data, publicData);

    ASSERT_TRUE(Good(c.Open('D')));
    EXPECT_TRUE(UnitAttention('D'));
    EXPECT_EQ(In('D', Addressed(kRead10, 0, 1), 512).data, securityData);
    // A replug closes the area.
    machine->Replug();
    EXPECT_FALSE(c.State('D'));
    EXPECT_EQ(In('D', Addressed(kRead10, 0, 1), 512).data, publicData);
}

TEST_P(LoginTest, Mode3SecurityUnitOpensAndCloses) {
    const Controller c(GetParam());
    KeyOptions o = Model(GetParam(), 256);
    o.layout = LayoutRequest{3, 0, 100, 50, std::nullopt};
    const int key = Add(o);
    const std::vector<uint8_t> sector(512, 0x33);
    EXPECT_TRUE(CheckCondition(In('E', Addressed(kRead10, 0, 1), 512), 0x07, 0x74, 0x71));
    EXPECT_TRUE(CheckCondition(Out('E', Addressed(kWrite10, 0, 1), sector), 0x07, 0x74, 0x71));
    EXPECT_TRUE(CheckCondition(NoData('E', Addressed(kTestUnitReady, 0, 0)), 0x02, 0x3A, 0x00));
    ASSERT_TRUE(Good(c.Open('E')));  // login commands go to any unit of the key
    EXPECT_TRUE(UnitAttention('E'));
    EXPECT_TRUE(Good(NoData('E', Addressed(kTestUnitReady, 0, 0))));
    const Reply capacity = In('E', Addressed(kReadCapacity, 0, 0), 8);
    ASSERT_TRUE(Good(capacity));
    EXPECT_EQ(Be32(capacity.data, 0) + 1, 50 * kMb);
    EXPECT_TRUE(Good(Out('E', Addressed(kWrite10, 0, 1), sector)));
    // The front space takes the 106 MB the areas leave; the first generation puts the security
    // area in front of the public area, the second behind it.
    const uint64_t securityStart = (c.First() ? 106 : 206) * kMb;
    EXPECT_EQ(machine->ReadFlash(key, securityStart, 1), sector);
    ASSERT_TRUE(Good(c.Close('D')));
    EXPECT_TRUE(UnitAttention('E'));
    EXPECT_TRUE(CheckCondition(In('E', Addressed(kRead10, 0, 1), 512), 0x07, 0x74, 0x71));
    // The public unit never changes, and never reports a unit attention.
    EXPECT_TRUE(Good(In('D', Addressed(kRead10, 0, 1), 512)));
}

INSTANTIATE_TEST_SUITE_P(Groups, LoginTest,
                         ::testing::Values("SM3252", "SM3252D", "SM3255", "3255AB", "3257EN",
                                           "3260AB", "3261AA"));

class LoginDetailTest : public SimTest {};

TEST_F(LoginDetailTest, FirstGenerationOpensOnlyForTheStoredRecord) {
    KeyOptions o = Model("SM3252", 64);
    o.layout = LayoutRequest{3, 0, 32, 32, std::nullopt};
    const int key = Add(o);
    std::vector<uint8_t> b = Controller("SM3252").Wpro('D');
    std::copy(b.begin() + 64, b.begin() + 96, b.begin());
    std::vector<uint8_t> other = b;
    other[5] ^= 0x01;
    EXPECT_TRUE(Good(Out('D', Vendor(first::kSwitch, {{11, 1}}), other)));
    EXPECT_FALSE(machine->LoggedIn(key));
    EXPECT_TRUE(Good(Out('D', Vendor(first::kSwitch, {{11, 1}}), b)));
    EXPECT_TRUE(machine->LoggedIn(key));
    // The older groups' second closing command (no data) leaves the area as it is.
    EXPECT_TRUE(Good(NoData('D', Vendor(first::kSwitch))));
    EXPECT_TRUE(machine->LoggedIn(key));
    EXPECT_TRUE(Good(NoData('D', Vendor(first::kCloseArea))));
    EXPECT_FALSE(machine->LoggedIn(key));
}

TEST_F(LoginDetailTest, ApplyStepClosesTheArea) {
    KeyOptions o = Model("3257EN", 64);
    o.layout = LayoutRequest{4, 16, 24, 24, std::nullopt};
    const int key = Add(o);
    ASSERT_TRUE(Good(Controller("3257EN").Open('D')));
    EXPECT_TRUE(machine->LoggedIn(key));
    ASSERT_TRUE(Good(NoData('D', Vendor(late::kApply))));
    EXPECT_FALSE(machine->LoggedIn(key));
    // Every unit of the key reports the new layout, once.
    EXPECT_TRUE(UnitAttention('D'));
    EXPECT_TRUE(UnitAttention('E'));
    EXPECT_TRUE(Good(NoData('E', Addressed(kTestUnitReady, 0, 0))));
    EXPECT_EQ(machine->Describe()["keys"][0]["units"][1]["size_sectors"], 24 * kMb);
}

}  // namespace
}  // namespace quorvan::sim::test
