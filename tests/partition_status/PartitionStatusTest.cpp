// SPDX-License-Identifier: GPL-3.0-or-later
// The partition status query against simulated keys laid out in every mode, its failures and the
// bracket around them, and the field decoding on blocks no layout writes (corrupt or odd fields).
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

#include "device/DiskInfo.h"
#include "partition/PartitionInfo.h"
#include "platform/sim/SimMachine.h"

namespace quorvan::test {
namespace {

constexpr uint32_t kSectorsPerMb = 2048;

struct Status {
    int32_t mode = -1;
    uint32_t total = 0, publicArea = 0, security = 0, cdrom = 0, hidden = 0;
    uint8_t writeProtect = 0;
};

Status Query(char letter) {
    Status s;
    // Outputs start as garbage: the query writes every one of them.
    s.total = s.publicArea = s.security = s.cdrom = s.hidden = 0xDEADBEEF;
    s.writeProtect = 0xEE;
    s.mode = GetPartitionInfo(&s.total, &s.publicArea, &s.security, &s.cdrom, &s.hidden,
                              &s.writeProtect, letter);
    return s;
}

void ExpectFailed(const Status& s) {
    EXPECT_EQ(s.mode, 0);
    EXPECT_EQ(s.total, 0u);
    EXPECT_EQ(s.publicArea, 0u);
    EXPECT_EQ(s.security, 0u);
    EXPECT_EQ(s.cdrom, 0u);
    EXPECT_EQ(s.hidden, 0u);
    EXPECT_EQ(s.writeProtect, 0u);
}

class PartitionStatusTest : public ::testing::Test {
protected:
    void SetUp() override { FreshMachine(); }
    void TearDown() override { platform::Install(nullptr); }

    // A new machine without keys (the letters D to W hold twenty units at most).
    void FreshMachine() {
        m_machine = sim::SimMachine::CreateInMemory();
        platform::Install(m_machine);
        device::ResetLibraryState();
    }

    char AddKey(const std::string& model, std::optional<sim::LayoutRequest> layout,
                uint32_t sizeMb = 4096) {
        sim::KeyOptions options;
        options.model = model;
        options.sizeMb = sizeMb;
        options.layout = layout;
        std::string error;
        const int index = m_machine->AddKey(options, &error);
        EXPECT_GE(index, 0) << error;
        const auto letters = m_machine->LettersOf(index);
        return letters.empty() ? 0 : letters.front();
    }

    std::shared_ptr<sim::SimMachine> m_machine;
};

struct LayoutCase {
    sim::LayoutRequest layout;
    // Expected areas in MB.
    uint32_t publicMb, securityMb, cdromMb, hiddenMb;
};

TEST_F(PartitionStatusTest, ModeAndSizesOfEveryLayoutInEveryGroup) {
    const LayoutCase cases[] = {
        {{0, 0, 4000, 0, 96}, 4000, 0, 0, 96},
        {{1, 0, 1000, 3000, 96}, 1000, 3000, 0, 96},
        {{2, 700, 3000, 0, 396}, 3000, 0, 700, 396},
        {{3, 0, 2000, 1500, 596}, 2000, 1500, 0, 596},
        {{4, 600, 1000, 2000, 496}, 1000, 2000, 600, 496},
        {{5, 4000, 0, 0, 96}, 0, 0, 4000, 96},
        {{0, 0, 4096, 0, 0}, 4096, 0, 0, 0},
    };
    for (const char* model : {"SM3252", "SM3255", "3257EN", "3260AA"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(model) + " mode " + std::to_string(c.layout.mode) +
                         " hidden " + std::to_string(c.hiddenMb));
            FreshMachine();
            const Status s = Query(AddKey(model, c.layout));
            EXPECT_EQ(s.mode, c.layout.mode);
            EXPECT_EQ(s.total, 4096 * kSectorsPerMb);
            EXPECT_EQ(s.publicArea, c.publicMb * kSectorsPerMb);
            EXPECT_EQ(s.security, c.securityMb * kSectorsPerMb);
            EXPECT_EQ(s.cdrom, c.cdromMb * kSectorsPerMb);
            EXPECT_EQ(s.hidden, c.hiddenMb * kSectorsPerMb);
        }
    }
}

TEST_F(PartitionStatusTest, KeyWithoutLayoutIsMode0WithWholeCapacityPublic) {
    const Status s = Query(AddKey("3257EN", std::nullopt, 2048));
    EXPECT_EQ(s.mode, 0);
    EXPECT_EQ(s.total, 2048 * kSectorsPerMb);
    EXPECT_EQ(s.publicArea, s.total);
    EXPECT_EQ(s.hidden, 0u);
}

TEST_F(PartitionStatusTest, NoKeyBehindLetterIsFailedQuery) {
    AddKey("3257EN", std::nullopt);
    ExpectFailed(Query('T'));
    sim::KeyOptions stick;
    stick.inquiry = sim::InquiryForm::Generic;
    std::string error;
    const int index = m_machine->AddKey(stick, &error);
    ASSERT_GE(index, 0) << error;
    ExpectFailed(Query(m_machine->LettersOf(index).front()));
}

TEST_F(PartitionStatusTest, FailedBlockReadFailsQueryAndStillEndsBracket) {
    // The volume lock is taken on a system that reports 6.x; a bracket left open would keep it.
    struct FailCase {
        const char* model;
        uint8_t byte0, byte1;
    };
    const FailCase cases[] = {
        {"SM3252", 0xF0, 0x02},  // CID
        {"SM3252", 0xF0, 0x05},  // WPRO
        {"SM3255", 0xF0, 0x04},  // PAR (after identification's own F0 04)
        {"SM3252", 0xF0, 0x20},  // Flash
        {"3257EN", 0xF0, 0x10},  // WPRO
        {"3257EN", 0xF0, 0x06},  // Flash
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.byte1));
        FreshMachine();
        m_machine->SetOsVersion({6, 1});
        const char letter = AddKey(c.model, sim::LayoutRequest{2, 500, 3000, 0, 596});
        // The PAR read of SM3255 is the second F0 04 of the bracket.
        m_machine->AddFault(sim::FaultRule::ForCommand(c.byte0, c.byte1,
                                                       sim::FaultRule::Action::CheckCondition,
                                                       c.model == std::string("SM3255") ? 2 : 1));
        ExpectFailed(Query(letter));
        m_machine->ClearFaults();

        // Unlocked and closed: another program can lock the volume, and the next query works.
        auto volume = platform::CurrentSystem().GetVolumes().Open(letter);
        ASSERT_TRUE(volume);
        EXPECT_TRUE(volume->LockVolume());
        EXPECT_TRUE(volume->UnlockVolume());
        volume.reset();
        EXPECT_EQ(Query(letter).mode, 2);
    }
}

// Field decoding on blocks that no layout writes: the rules for corrupt or unusual fields.
class DecodeTest : public ::testing::Test {
protected:
    std::array<uint8_t, 2048> cid{};
    std::array<uint8_t, 2048> wpro{};
    std::array<uint8_t, 512> par{};
    std::array<uint8_t, 512> flash{};

    static void PutBE32(std::span<uint8_t> block, size_t offset, uint32_t value) {
        block[offset] = static_cast<uint8_t>(value >> 24);
        block[offset + 1] = static_cast<uint8_t>(value >> 16);
        block[offset + 2] = static_cast<uint8_t>(value >> 8);
        block[offset + 3] = static_cast<uint8_t>(value);
    }
    void FirstGenerationTotal(uint32_t total) {
        par[504] = static_cast<uint8_t>(total);
        par[505] = static_cast<uint8_t>(total >> 8);
        par[506] = static_cast<uint8_t>(total >> 16);
        par[507] = static_cast<uint8_t>(total >> 24);
    }
    partition::PartitionStatus Decode(int chipType, bool is3252DG = false) {
        return partition::DecodePartitionStatus(chipType, is3252DG, cid, wpro, par, flash);
    }
};

TEST_F(DecodeTest, ModeFromEveryFlagCombination) {
    // security, cdrom, two-LUN -> mode
    const std::array<std::array<int, 4>, 8> rows = {{{1, 1, 1, 4},
                                                     {1, 1, 0, 0},
                                                     {1, 0, 1, 3},
                                                     {1, 0, 0, 1},
                                                     {0, 1, 1, 2},
                                                     {0, 1, 0, 5},
                                                     {0, 0, 1, 3},
                                                     {0, 0, 0, 0}}};
    for (const auto& r : rows) {
        for (const int chipType : {0, 9, 23}) {
            cid.fill(0);
            wpro.fill(0);
            if (chipType == 0) {
                wpro[64] = static_cast<uint8_t>(r[0]);
                cid[402] = static_cast<uint8_t>(r[1]);
                wpro[480] = static_cast<uint8_t>(r[2] * 2);
            } else {
                cid[576] = static_cast<uint8_t>(r[0]);
                cid[379] = static_cast<uint8_t>(r[1] * 0x14);
                cid[377] = static_cast<uint8_t>(r[2]);
            }
            EXPECT_EQ(Decode(chipType).mode, r[3])
                << "flags " << r[0] << r[1] << r[2] << " ChipType " << chipType;
        }
    }
}

TEST_F(DecodeTest, FirstGenerationSecurityAndCdromWithoutTwoLunIsMode0) {
    FirstGenerationTotal(1000000);
    wpro[64] = 1;
    cid[402] = 1;
    wpro[480] = 1;    // below 2: one LUN
    cid[398] = 0x00;  // hidden 3 units of 1024 sectors
    cid[399] = 0x03;
    const auto s = Decode(0);
    EXPECT_EQ(s.mode, 0);
    EXPECT_EQ(s.hidden, 3072u);
    EXPECT_EQ(s.publicArea, 1000000u - 3072u);
    EXPECT_EQ(s.security, 0u);
    EXPECT_EQ(s.cdrom, 0u);
}

TEST_F(DecodeTest, FirstGenerationSizesCountUnitsOf1024Sectors) {
    FirstGenerationTotal(1000000);
    cid[402] = 1;
    wpro[480] = 2;
    wpro[482] = 0x01;  // S2 = 0x0100 units = 262144 sectors
    wpro[483] = 0x00;
    wpro[488] = 0x7F;  // high half written by repartitioning, never read
    wpro[504] = 0x05;
    const auto s = Decode(0);
    EXPECT_EQ(s.mode, 2);
    EXPECT_EQ(s.publicArea, 262144u);
    EXPECT_EQ(s.cdrom, 1000000u - 262144u);
    EXPECT_EQ(s.writeProtect, 0x05);

    // An SM3252 D/G keeps its capacity big-endian in Flash bytes 16..19.
    PutBE32(flash, 16, 2000000);
    EXPECT_EQ(Decode(5, true).total, 2000000u);
}

TEST_F(DecodeTest, SecondGenerationTakesFieldsFromCidWhateverWproHolds) {
    PutBE32(flash, 28, 8000000);
    cid[576] = 1;                 // security flag
    cid[377] = 1;                 // two LUNs
    PutBE32(cid, 992, 100000);    // hidden
    PutBE32(cid, 996, 3000000);   // S1: public
    PutBE32(cid, 1000, 4900000);  // S2: security
    cid[379] = 0x01;
    cid[381] = 0x01;
    cid[383] = 0x03;
    wpro.fill(0xFF);
    const auto s = Decode(23);
    EXPECT_EQ(s.mode, 3);
    EXPECT_EQ(s.total, 8000000u);
    EXPECT_EQ(s.hidden, 100000u);
    EXPECT_EQ(s.publicArea, 3000000u);
    EXPECT_EQ(s.security, 4900000u);
    // Public and security fill everything but the hidden area: no space in front.
    EXPECT_EQ(s.cdrom, 0u);
    EXPECT_EQ(s.writeProtect, 0b10101);
}

TEST_F(DecodeTest, CorruptSizesWrapAsTheyCome) {
    PutBE32(flash, 28, 1000);
    cid[576] = 1;
    PutBE32(cid, 992, 600);
    PutBE32(cid, 996, 500);  // mode 1, second generation: S1 is the security area
    const auto s = Decode(9);
    EXPECT_EQ(s.mode, 1);
    EXPECT_EQ(s.publicArea, static_cast<uint32_t>(1000u - 600u - 500u));
    EXPECT_EQ(s.security, static_cast<uint32_t>(1000u - s.publicArea - 600u));
}

TEST_F(DecodeTest, ShortBlocksGiveFailedStatus) {
    const auto s =
        partition::DecodePartitionStatus(23, false, std::span(cid).first(1024), wpro, par, flash);
    EXPECT_EQ(s.mode, 0);
    EXPECT_EQ(s.total, 0u);
}

}  // namespace
}  // namespace quorvan::test
