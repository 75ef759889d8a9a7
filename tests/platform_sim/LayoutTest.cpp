// SPDX-License-Identifier: GPL-3.0-or-later
// Layouts: the fields AddKey writes, the units a key shows for them and where the units lie in
// flash, the apply step and the replug.
#include <gtest/gtest.h>

#include "SimTestSupport.h"

namespace quorvan::sim::test {
namespace {

using platform::DataDirection;

constexpr uint32_t kMb = 2048;  // sectors

struct UnitExpect {
    UnitKind kind;
    uint64_t startSector;  // flash sector where the unit begins
    uint64_t sectors;      // 0: closed security unit (no medium)
};

struct LayoutCase {
    std::string name;
    std::string model;
    std::optional<LayoutRequest> layout;
    std::vector<UnitExpect> units;
    uint32_t hiddenSectors;
};

class UnitsTest : public SimTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(UnitsTest, ShowsTheLayoutsUnitsWhereThePlanPutsThem) {
    const LayoutCase& c = GetParam();
    KeyOptions o = Model(c.model, 256);
    o.layout = c.layout;
    const int key = Add(o);
    const auto letters = machine->LettersOf(key);
    ASSERT_EQ(letters.size(), c.units.size());
    for (size_t i = 0; i < letters.size(); ++i) {
        SCOPED_TRACE(letters[i]);
        const UnitExpect& u = c.units[i];
        EXPECT_EQ(letters[i], 'D' + static_cast<char>(i));
        EXPECT_EQ(machine->UnitKindAt(letters[i]), u.kind);
        const uint32_t blockSize = u.kind == UnitKind::CdRom ? 2048 : 512;
        const Reply capacity = In(letters[i], Addressed(kReadCapacity, 0, 0), 8);
        if (u.sectors == 0) {
            EXPECT_TRUE(CheckCondition(capacity, 0x02, 0x3A, 0x00));
            EXPECT_TRUE(
                CheckCondition(In(letters[i], Addressed(kRead10, 0, 1), 512), 0x07, 0x74, 0x71));
            continue;
        }
        ASSERT_TRUE(Good(capacity));
        EXPECT_EQ(Be32(capacity.data, 0) + 1, u.sectors * 512 / blockSize);
        EXPECT_EQ(Be32(capacity.data, 4), blockSize);
        // A block written at the unit's start lands at its flash position.
        std::vector<uint8_t> marker(blockSize, static_cast<uint8_t>(0x40 + i));
        ASSERT_TRUE(Good(Out(letters[i], Addressed(kWrite10, 0, 1), marker)));
        EXPECT_EQ(machine->ReadFlash(key, u.startSector, 1)[0], 0x40 + i);
        // The last block is readable, the one after it is not.
        const uint32_t last = static_cast<uint32_t>(u.sectors * 512 / blockSize - 1);
        EXPECT_TRUE(Good(In(letters[i], Addressed(kRead10, last, 1), blockSize)));
        EXPECT_TRUE(CheckCondition(In(letters[i], Addressed(kRead10, last, 2), 2 * blockSize), 0x05,
                                   0x21, 0x00));
    }
    // The hidden area takes the end of the capacity.
    const uint32_t total = 256 * kMb;
    if (c.hiddenSectors == 0) {
        EXPECT_TRUE(CheckCondition(In('D', Addressed(kHiddenRead, 0, 1), 512), 0x05, 0x21, 0x00));
        return;
    }
    std::vector<uint8_t> marker(512, 0x5C);
    machine->WriteFlash(key, total - c.hiddenSectors, marker);
    const Reply first = In('D', Addressed(kHiddenRead, 0, 1), 512);
    ASSERT_TRUE(Good(first));
    EXPECT_EQ(first.data, marker);
    EXPECT_TRUE(Good(In('D', Addressed(kHiddenRead, c.hiddenSectors - 128, 128), 65536)));
    EXPECT_TRUE(CheckCondition(In('D', Addressed(kHiddenRead, c.hiddenSectors - 127, 128), 65536),
                               0x05, 0x21, 0));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, UnitsTest,
    ::testing::Values(
        LayoutCase{"NoLayout", "3257EN", std::nullopt, {{UnitKind::Disk, 0, 256 * kMb}}, 0},
        LayoutCase{"Mode0Hidden",
                   "SM3252D",
                   LayoutRequest{0, 0, 0, 0, 16},
                   {{UnitKind::Disk, 0, 240 * kMb}},
                   16 * kMb},
        LayoutCase{"Mode1Second",
                   "3257EN",
                   LayoutRequest{1, 0, 200, 56, std::nullopt},
                   {{UnitKind::Disk, 0, 200 * kMb}},
                   0},
        LayoutCase{"Mode1First",
                   "SM3252",
                   LayoutRequest{1, 0, 200, 56, std::nullopt},
                   {{UnitKind::Disk, 56 * kMb, 200 * kMb}},
                   0},
        LayoutCase{"Mode2",
                   "3257EN",
                   LayoutRequest{2, 0, 150, 0, 6},
                   {{UnitKind::CdRom, 0, 100 * kMb}, {UnitKind::Disk, 100 * kMb, 150 * kMb}},
                   6 * kMb},
        LayoutCase{"Mode2Middle",
                   "SM3255",
                   LayoutRequest{2, 64, 128, 0, std::nullopt},
                   {{UnitKind::CdRom, 0, 64 * kMb}, {UnitKind::Disk, 64 * kMb, 128 * kMb}},
                   64 * kMb},
        LayoutCase{"Mode3Second",
                   "3257EN",
                   LayoutRequest{3, 0, 100, 50, 10},
                   {{UnitKind::Disk, 96 * kMb, 100 * kMb}, {UnitKind::Disk, 196 * kMb, 0}},
                   10 * kMb},
        LayoutCase{"Mode3First",
                   "SM3252",
                   LayoutRequest{3, 0, 100, 50, 10},
                   {{UnitKind::Disk, 146 * kMb, 100 * kMb}, {UnitKind::Disk, 96 * kMb, 0}},
                   10 * kMb},
        LayoutCase{"Mode4",
                   "3260AA",
                   LayoutRequest{4, 50, 100, 100, std::nullopt},
                   {{UnitKind::CdRom, 0, 50 * kMb}, {UnitKind::Disk, 50 * kMb, 100 * kMb}},
                   6 * kMb},
        LayoutCase{"Mode5",
                   "SM3255",
                   LayoutRequest{5, 0, 0, 0, std::nullopt},
                   {{UnitKind::CdRom, 0, 256 * kMb}},
                   0}),
    [](const auto& info) { return info.param.name; });

TEST_F(UnitsTest, LayoutsThatDoNotFitAreRefused) {
    std::string error;
    KeyOptions o = Model("3257EN", 256);
    o.layout = LayoutRequest{3, 0, 200, 100, std::nullopt};
    EXPECT_EQ(machine->AddKey(o, &error), -1);
    EXPECT_FALSE(error.empty());
    o.layout = LayoutRequest{2, 10, 100, 0, 200};
    EXPECT_EQ(machine->AddKey(o, &error), -1);
    o.layout = LayoutRequest{6, 0, 100, 0, std::nullopt};
    EXPECT_EQ(machine->AddKey(o, &error), -1);
    EXPECT_EQ(machine->KeyCount(), 0);
}

// Sizes of AddKey: every size given is kept; one area left at 0 takes the rest.
TEST_F(UnitsTest, SizesFollowTheRequestExactly) {
    struct Case {
        std::string model;
        uint32_t sizeMb;
        LayoutRequest layout;
        uint32_t cdrom, pub, security, hidden, capacity;  // MB as Describe reports them
    };
    const Case cases[] = {
        // Every size given and less than the flash: the key reports their sum.
        {"3257EN", 2048, {4, 100, 900, 900, 48}, 100, 900, 900, 48, 1948},
        {"3257EN", 4096, {4, 2100, 1000, 500, 16}, 2100, 1000, 500, 16, 3616},
        {"SM3252", 1024, {3, 24, 500, 300, 16}, 24, 500, 300, 16, 840},
        // The CD-ROM size left at 0 takes the rest.
        {"3257EN", 1024, {4, 0, 300, 200, 24}, 500, 300, 200, 24, 1024},
        // The public size left at 0 takes the rest when the hidden size is given.
        {"3257EN", 1024, {4, 100, 0, 200, 24}, 100, 700, 200, 24, 1024},
        // No hidden size: the hidden area takes the rest.
        {"SM3255", 1024, {2, 100, 400, 0, std::nullopt}, 100, 400, 0, 524, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model + " " + std::to_string(c.layout.cdromMb));
        KeyOptions o = Model(c.model, c.sizeMb);
        o.layout = c.layout;
        const int key = Add(o);
        const auto k = machine->Describe()["keys"][static_cast<size_t>(key)];
        EXPECT_EQ(k["mode"], c.layout.mode);
        EXPECT_EQ(k["cdrom_sectors"], c.cdrom * kMb);
        EXPECT_EQ(k["public_sectors"], c.pub * kMb);
        EXPECT_EQ(k["security_sectors"], c.security * kMb);
        EXPECT_EQ(k["hidden_sectors"], c.hidden * kMb);
        EXPECT_EQ(k["capacity_sectors"], c.capacity * kMb);
        EXPECT_EQ(k["capacity_bytes"], uint64_t{c.capacity} * kMb * 512);
        EXPECT_EQ(k["flash_sectors"], c.sizeMb * kMb);
    }
}

// The password record of a new key: the interim password's, or the one given, with its hint.
TEST_F(UnitsTest, SecretsNeedASecurityAreaAndCodePage936) {
    KeyOptions o = Model("3257EN", 256);
    o.layout = LayoutRequest{3, 0, 100, 100, 0};
    o.password = "密码";
    o.hint = "提示";
    const int key = Add(o);
    const auto wpro = machine->ReadBlock(key, Block::Wpro);
    EXPECT_EQ(wpro[512 + 64], 1);
    EXPECT_LE(wpro[512 + 65], 16);
    EXPECT_EQ(Text(wpro, 512 + 80, 4), "\xCC\xE1\xCA\xBE");  // "提示" in code page 936
    EXPECT_EQ(wpro[512 + 84], 0);
    EXPECT_EQ(wpro[512 + 496], 3);
    // Interim record: length 4, the same hint field empty.
    o.password.reset();
    o.hint.clear();
    const int interim = Add(o);
    const auto seeded = machine->ReadBlock(interim, Block::Wpro);
    EXPECT_EQ(seeded[512 + 65], 4);
    EXPECT_NE(std::vector<uint8_t>(seeded.begin() + 512 + 66, seeded.begin() + 512 + 80),
              std::vector<uint8_t>(wpro.begin() + 512 + 66, wpro.begin() + 512 + 80));

    std::string error;
    o.password = "pw";
    o.layout = LayoutRequest{2, 0, 100, 0, 0};
    EXPECT_EQ(machine->AddKey(o, &error), -1);  // no security area in mode 2
    EXPECT_NE(error.find("security"), std::string::npos) << error;
    o.layout = LayoutRequest{1, 0, 100, 0, 0};
    o.password = "\xF0\x9F\x98\x80";  // an emoji: no code page 936 form
    EXPECT_EQ(machine->AddKey(o, &error), -1);
    o.password = std::string(65, 'x');
    EXPECT_EQ(machine->AddKey(o, &error), -1);
    o.password = "pw";
    o.hint = "十七个字节的提示文字";  // 20 bytes in code page 936
    EXPECT_EQ(machine->AddKey(o, &error), -1);
    o.hint.clear();
    o.serial = "\xFF\xFE";  // not UTF-8: machine.json could not hold it
    EXPECT_EQ(machine->AddKey(o, &error), -1);
    EXPECT_EQ(machine->KeyCount(), 2);
}

// ---------------------------------------------------------------------------------------------
// Fields as a repartition leaves them

class FieldsTest : public SimTest {};

TEST_F(FieldsTest, SecondGenerationMode3) {
    KeyOptions o = Model("3257EN", 256);
    o.layout = LayoutRequest{3, 0, 100, 50, 10};
    Add(o);
    const Reply r = In(
        'D', Vendor(late::kReadCid, {{2, 0x00}, {3, 0x1C}, {7, 0x10}, {9, 0x32}, {11, 3}}), 1536);
    ASSERT_TRUE(Good(r));
    const auto& cid = r.data;
    EXPECT_EQ(std::vector<uint8_t>(cid.begin() + 377, cid.begin() + 384),
              (std::vector<uint8_t>{0x01, 0x7D, 0x30, 0x30, 0x30, 0x30, 0x30}));
    EXPECT_EQ(cid[512], 1);
    EXPECT_EQ(cid[576], 1);  // set flag of the seeded record
    EXPECT_EQ(cid[577], 4);  // its password length
    EXPECT_EQ(Be32(cid, 992), 10 * kMb);
    EXPECT_EQ(Be32(cid, 996), 100 * kMb);
    EXPECT_EQ(Be32(cid, 1000), 50 * kMb);
    EXPECT_EQ(cid[1008], 3);
    // The WPRO area: its second sector, the host's WPRO block, equals CID bytes 512..1023 with
    // the LUN bytes at 504..510; the first sector is erased flash on a new key.
    const Reply w = In('D', Vendor(late::kReadWpro, {{11, 2}}), 1024);
    ASSERT_TRUE(Good(w));
    for (size_t i = 0; i < 512; ++i) {
        const uint8_t expected = (i >= 504 && i <= 510) ? cid[377 + i - 504] : cid[512 + i];
        ASSERT_EQ(w.data[i], 0xFF) << i;
        ASSERT_EQ(w.data[512 + i], expected) << i;
    }
}

TEST_F(FieldsTest, FirstGenerationMode2And3) {
    KeyOptions o = Model("SM3252", 256);
    o.layout = LayoutRequest{2, 0, 150, 0, 6};
    Add(o);
    o.layout = LayoutRequest{3, 0, 100, 50, 10};
    Add(o);
    const Reply cid2 = In('D', Vendor(first::kReadCid, {{11, 1}}), 512);
    const Reply wpro2 = In('D', Vendor(first::kReadWpro, {{11, 1}}), 512);
    EXPECT_EQ(cid2.data[402], 1);
    EXPECT_EQ(cid2.data[397], 0);
    EXPECT_EQ((cid2.data[398] << 8) | cid2.data[399], 6 * kMb / 1024);
    EXPECT_EQ(wpro2.data[64], 0);
    EXPECT_EQ(wpro2.data[480], 2);
    EXPECT_EQ((wpro2.data[482] << 8) | wpro2.data[483], 150 * kMb / 1024);
    const Reply cid3 = In('F', Vendor(first::kReadCid, {{11, 1}}), 512);
    const Reply wpro3 = In('F', Vendor(first::kReadWpro, {{11, 1}}), 512);
    EXPECT_EQ(cid3.data[402], 0);
    EXPECT_EQ(cid3.data[397], 2);
    EXPECT_EQ(wpro3.data[64], 1);
    EXPECT_EQ(wpro3.data[65], 4);
    EXPECT_EQ(wpro3.data[480], 2);
    EXPECT_EQ((wpro3.data[482] << 8) | wpro3.data[483], 50 * kMb / 1024);
    EXPECT_EQ(wpro3.data[496], 3);
    EXPECT_EQ(wpro3.data[499], 0x5A);
    EXPECT_EQ(Be32(wpro3.data, 500), 100 * kMb);
}

// ---------------------------------------------------------------------------------------------
// Writes, the apply step and the replug

class ApplyTest : public SimTest {
protected:
    // Writes the second-generation temporary layout (one plain disk) into the CID block.
    static void PlainLayout(std::vector<uint8_t>& cid) {
        std::fill(cid.begin() + 512 + 64, cid.begin() + 512 + 504, uint8_t{0});
        cid[377] = 0x00;
        cid[378] = 0x35;
        cid[379] = 0x50;
    }
};

TEST_F(ApplyTest, LateGroupUnitsChangeAtTheApplyStepAndStayAfterReplug) {
    KeyOptions o = Model("3257EN", 256);
    o.layout = LayoutRequest{5, 0, 0, 0, std::nullopt};
    const int key = Add(o);
    ASSERT_EQ(machine->UnitKindAt('D'), UnitKind::CdRom);
    Reply cid = In('D', Vendor(late::kReadCid, {{3, 0x1C}, {7, 0x10}, {9, 0x32}, {11, 3}}), 1536);
    ASSERT_TRUE(Good(cid));
    std::vector<uint8_t> image(cid.data.begin(), cid.data.begin() + 1024);
    PlainLayout(image);
    ASSERT_TRUE(
        Good(Out('D', Vendor(late::kWriteCid, {{2, 0x40}, {7, 0x55}, {8, 0x20}, {11, 2}}), image)));
    EXPECT_EQ(machine->UnitKindAt('D'), UnitKind::CdRom);  // written, not yet applied
    ASSERT_TRUE(Good(NoData('D', Vendor(late::kApply))));
    EXPECT_EQ(machine->UnitKindAt('D'), UnitKind::Disk);
    EXPECT_TRUE(UnitAttention('D'));
    const Reply capacity = In('D', Addressed(kReadCapacity, 0, 0), 8);
    EXPECT_EQ(Be32(capacity.data, 0) + 1, 256 * kMb);
    // WPRO area writes of 1 to 4 sectors.
    std::vector<uint8_t> wpro(2048, 0x11);
    ASSERT_TRUE(Good(Out('D', Vendor(late::kWriteWpro, {{11, 4}}), wpro)));
    EXPECT_EQ(machine->ReadBlock(key, Block::Wpro), wpro);
    machine->Replug();
    EXPECT_EQ(machine->UnitKindAt('D'), UnitKind::Disk);
    EXPECT_EQ(machine->LettersOf(key), std::vector<char>{'D'});
}

TEST_F(ApplyTest, CodeImageMustStartWithTheJump) {
    Add(Model("3257AA"));
    std::vector<uint8_t> image(2048, 0);
    EXPECT_TRUE(CheckCondition(Out('D', Vendor(late::kApplyImage, {{2, 0xD0}, {11, 4}}), image),
                               0x05, 0x26, 0));
    image[0] = 0x02;
    image[1] = 0xD0;
    image[2] = 0x17;
    EXPECT_TRUE(Good(Out('D', Vendor(late::kApplyImage, {{2, 0xD0}, {11, 4}}), image)));
    EXPECT_TRUE(UnitAttention('D'));
    EXPECT_TRUE(CheckCondition(Out('D', Vendor(late::kApplyImage, {{2, 0xD1}, {11, 4}}), image),
                               0x05, 0x24, 0));
}

TEST_F(ApplyTest, MiddleGroupApplyGivesNewUnitsNewLetters) {
    const int key = Add(Model("SM3255", 256));  // mode 0: one disk at D
    KeyOptions other = Model("3257EN");
    Add(other);  // E
    Reply cid = In('D', Vendor(middle::kReadCid, {{11, 4}}), 2048);
    ASSERT_TRUE(Good(cid));
    // Mode 2: CD-ROM 56 MB, public 200 MB.
    std::vector<uint8_t> image = cid.data;
    image[377] = 0x01;
    image[378] = 0x3D;
    image[379] = 0x14;
    image[512] = 1;
    const uint32_t pub = 200 * kMb;
    image[996] = static_cast<uint8_t>(pub >> 24);
    image[997] = static_cast<uint8_t>(pub >> 16);
    image[998] = static_cast<uint8_t>(pub >> 8);
    image[999] = static_cast<uint8_t>(pub);
    ASSERT_TRUE(Good(Out('D', Vendor(middle::kWriteCid, {{11, 4}}), image)));
    EXPECT_EQ(machine->ReadBlock(key, Block::Cid), image);
    ASSERT_TRUE(Good(NoData('D', Vendor(middle::kApply))));
    EXPECT_EQ(machine->LettersOf(key), (std::vector<char>{'D', 'F'}));
    EXPECT_EQ(machine->UnitKindAt('D'), UnitKind::CdRom);
    EXPECT_EQ(machine->UnitKindAt('F'), UnitKind::Disk);
    // After a replug the letters follow the plug order again.
    machine->Replug();
    EXPECT_EQ(machine->LettersOf(key), (std::vector<char>{'D', 'E'}));
    EXPECT_EQ(machine->LettersOf(1), std::vector<char>{'F'});
}

// A layout change counts only once the closing commands end it: a plug before them brings the
// blocks back as they were when the apply step began it.
TEST_F(ApplyTest, ClosingCommandsCommitTheLayoutChange) {
    struct Case {
        std::string model;
        std::vector<Cdb> closing;
    };
    const Case cases[] = {
        {"3257EN", {Vendor(late::kClose)}},
        {"3260AA", {Vendor(late::kClose3260)}},
        {"SM3255", {Vendor(middle::kCloseArea), Vendor(middle::kSwitch)}},
    };
    for (const Case& c : cases) {
        // Every closing command but one, then all of them.
        for (size_t skip = 0; skip <= c.closing.size(); ++skip) {
            SCOPED_TRACE(c.model + " without closing command " + std::to_string(skip));
            TearDown();
            SetUp();
            KeyOptions o = Model(c.model, 256);
            o.layout = LayoutRequest{5, 0, 0, 0, std::nullopt};
            const int key = Add(o);
            const auto before = machine->ReadBlock(key, Block::Cid);
            // The new fields: mode 0, one disk.
            std::vector<uint8_t> cid = before;
            cid[377] = 0x00;
            cid[378] = 0x35;
            cid[379] = 0x50;
            machine->WriteBlock(key, Block::Cid, cid);  // before the change: at once in the zone
            ASSERT_TRUE(Good(NoData('D', Vendor(late::kApply))));
            EXPECT_TRUE(UnitAttention('D'));
            // A write during the change, then the closing commands.
            cid[512 + 100] = 0x5C;
            const bool late = c.model != "SM3255";
            const Cdb write =
                late ? Vendor(late::kWriteCid, {{2, 0x40}, {7, 0x55}, {8, 0x20}, {11, 2}})
                     : Vendor(middle::kWriteCid, {{11, 4}});
            ASSERT_TRUE(
                Good(Out('D', write,
                         std::vector<uint8_t>(cid.begin(), cid.begin() + (late ? 1024 : 2048)))));
            for (size_t i = 0; i < c.closing.size(); ++i) {
                if (i != skip) {
                    ASSERT_TRUE(Good(NoData('D', c.closing[i])));
                }
            }
            machine->Replug();
            const bool committed = skip == c.closing.size();
            EXPECT_EQ(machine->ReadBlock(key, Block::Cid)[512 + 100], committed ? 0x5C : 0x00);
            EXPECT_EQ(machine->UnitKindAt('D'), UnitKind::Disk);
        }
    }
}

// Bit 0x40 of CID byte 378 opens the hidden area: without it no hidden sector answers.
TEST_F(ApplyTest, HiddenBitGatesTheHiddenArea) {
    KeyOptions o = Model("3257EN", 64);
    o.layout = LayoutRequest{0, 0, 0, 0, 4};
    const int key = Add(o);
    EXPECT_TRUE(Good(In('D', Addressed(kHiddenRead, 0, 1), 512)));
    auto cid = machine->ReadBlock(key, Block::Cid);
    ASSERT_NE(cid[378] & 0x40, 0);
    cid[378] &= static_cast<uint8_t>(~0x40);
    machine->WriteBlock(key, Block::Cid, cid);
    machine->Replug();
    EXPECT_EQ(machine->Describe()["keys"][0]["hidden_sectors"], 4 * kMb);  // the field stays
    EXPECT_TRUE(CheckCondition(In('D', Addressed(kHiddenRead, 0, 1), 512), 0x05, 0x21, 0x00));
    EXPECT_TRUE(CheckCondition(Out('D', Addressed(kHiddenWrite, 0, 1), std::vector<uint8_t>(512)),
                               0x05, 0x21, 0x00));
}

TEST_F(ApplyTest, FirstGenerationWritesAndClosingCommands) {
    const int key = Add(Model("SM3252", 256));
    Reply cid = In('D', Vendor(first::kReadCid, {{11, 1}}), 512);
    std::vector<uint8_t> image = cid.data;
    image[402] = 1;  // CD-ROM flag: mode 5, the whole key
    EXPECT_TRUE(
        CheckCondition(Out('D', Vendor(first::kWriteCid, {{11, 1}}), image), 0x05, 0x24, 0));
    ASSERT_TRUE(Good(Out('D', Vendor(first::kWriteCid, {{8, 0x20}, {11, 1}}), image)));
    std::vector<uint8_t> wpro(512, 0);
    wpro[504] = 0;
    ASSERT_TRUE(Good(Out('D', Vendor(first::kWriteWpro, {{11, 1}}), wpro)));
    EXPECT_TRUE(Good(NoData('D', Vendor(first::kCloseArea))));
    EXPECT_TRUE(Good(NoData('D', Vendor(first::kSwitch))));
    EXPECT_EQ(machine->UnitKindAt('D'), UnitKind::Disk);  // closing commands apply nothing
    machine->Replug();
    EXPECT_EQ(machine->UnitKindAt('D'), UnitKind::CdRom);
    EXPECT_EQ(machine->ReadBlock(key, Block::Cid)[402], 1);
}

}  // namespace
}  // namespace quorvan::sim::test
