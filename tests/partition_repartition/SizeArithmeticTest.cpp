// SPDX-License-Identifier: GPL-3.0-or-later
// The size arithmetic and the formatting plan of a repartition, as pure functions: the worked
// examples in sectors, the scaling and aligning rules per generation, and which areas are
// formatted where.
#include <gtest/gtest.h>

#include "partition/Repartition.h"

namespace quorvan::partition {
namespace {

constexpr Generation kFirst = Generation::First;
constexpr Generation kSecond = Generation::Second;

struct SizeCase {
    const char* name;
    Generation generation;
    int32_t mode;
    uint32_t total, p, s, c, h;
    uint32_t publicArea, security, indLun, hidden;
};

TEST(SizeArithmetic, GivesTheAreasOfEveryMode) {
    const SizeCase cases[] = {
        // Mode 1 with avail 1000000, P 800000, S 400000: public 666666 aligned to 666624; the
        // security area takes the rest, aligned on the first generation only.
        {"mode1 scaled", kSecond, 1, 1000000, 800000, 400000, 0, 0, 666624, 333376, 0, 0},
        {"mode1 scaled gen1", kFirst, 1, 1000000, 800000, 400000, 0, 0, 666624, 332800, 0, 0},
        {"mode1 unscaled", kSecond, 1, 1000000, 300000, 400000, 0, 0, 300000, 700000, 0, 0},
        {"mode1 unscaled gen1", kFirst, 1, 1000000, 300000, 400000, 0, 0, 300000, 699392, 0, 0},
        // Mode 2: public aligned whether scaled or not; the CD-ROM area takes the rest.
        {"mode2 aligned", kSecond, 2, 1000000, 20480, 0, 100000, 0, 20480, 0, 979520, 0},
        {"mode2 unaligned", kSecond, 2, 1000000, 20000, 0, 100000, 0, 19456, 0, 980544, 0},
        {"mode2 scaled", kFirst, 2, 1000000, 600000, 0, 600000, 0, 499712, 0, 500288, 0},
        // Modes 3 and 4: scaled by C + P + S; security aligned on the first generation only.
        {"mode3 scaled", kSecond, 3, 1000000, 500000, 300000, 200001, 0, 499712, 299999, 200289, 0},
        {"mode4 scaled gen1", kFirst, 4, 1000000, 500000, 300000, 200001, 0, 499712, 299008, 201280,
         0},
        {"mode4 unscaled gen1", kFirst, 4, 1000000, 500000, 300000, 0, 0, 500000, 299008, 200992,
         0},
        // Mode 3 exactly filled: nothing in front of the public area.
        {"mode3 exact", kSecond, 3, 1000000, 600000, 400000, 0, 0, 600000, 400000, 0, 0},
        // Requested CD-ROM 0 with scaling: what aligning the public area leaves goes in front.
        {"mode3 leftover", kSecond, 3, 1000000, 700000, 400000, 0, 0, 635904, 363636, 460, 0},
        {"mode0", kSecond, 0, 1000000, 5, 6, 7, 0, 1000000, 0, 0, 0},
        {"mode5", kFirst, 5, 1000000, 5, 6, 7, 0, 0, 0, 1000000, 0},
        // Hidden 3000 sectors: kept as 2048, avail = total - 2048.
        {"hidden 3000", kSecond, 0, 1000000, 0, 0, 0, 3000, 997952, 0, 0, 2048},
        {"hidden all", kSecond, 5, 1000000, 0, 0, 0, 1000000, 0, 0, 576, 999424},
        {"hidden equal total", kSecond, 5, 1024000, 0, 0, 0, 1024000, 0, 0, 0, 1024000},
        // Requests whose 32-bit sum would wrap are still scaled.
        {"no wrap", kSecond, 1, 1000000, 0xFFFFF000, 0x2000, 0, 0, 999424, 576, 0, 0},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sizes = ComputeAreaSizes(c.generation, c.mode, c.total, c.p, c.s, c.c, c.h);
        ASSERT_TRUE(sizes);
        EXPECT_EQ(sizes->publicArea, c.publicArea);
        EXPECT_EQ(sizes->security, c.security);
        EXPECT_EQ(sizes->indLun, c.indLun);
        EXPECT_EQ(sizes->hidden, c.hidden);
        EXPECT_EQ(sizes->avail, c.total - c.hidden);
    }
}

TEST(SizeArithmetic, RefusesAHiddenAreaLargerThanTheKey) {
    EXPECT_FALSE(ComputeAreaSizes(kSecond, 0, 1000000, 0, 0, 0, 1000001));
    // Before the mode is looked at: a mode above 5 with too large a hidden area is result 18.
    EXPECT_FALSE(ComputeAreaSizes(kFirst, 7, 1000, 0, 0, 0, 1001));
    const auto unknownMode = ComputeAreaSizes(kFirst, 7, 1000000, 5, 5, 5, 2048);
    ASSERT_TRUE(unknownMode);
    EXPECT_EQ(unknownMode->publicArea + unknownMode->security + unknownMode->indLun, 0u);
}

struct PlanCase {
    const char* name;
    Generation generation;
    int32_t mode;
    AreaSizes sizes;
    std::vector<FormatStep> plan;
};

TEST(FormattingPlan, FormatsEveryNewVolumeAtItsPlaceOnThePlainDisk) {
    using K = AreaKind;
    const AreaSizes three{100000, 50000, 30000, 0, 180000};
    const PlanCase cases[] = {
        {"mode0", kSecond, 0, {180000, 0, 0, 0, 180000}, {{K::Public, 0, 180000}}},
        {"mode0 small gen2", kSecond, 0, {2048, 0, 0, 0, 2048}, {}},
        {"mode0 small gen1", kFirst, 0, {2048, 0, 0, 0, 2048}, {{K::Public, 0, 2048}}},
        {"mode0 empty", kFirst, 0, {0, 0, 0, 0, 0}, {}},
        {"mode1 gen2",
         kSecond,
         1,
         {100000, 80000, 0, 0, 180000},
         {{K::Public, 0, 100000}, {K::Security, 100000, 80000}}},
        {"mode1 gen1",
         kFirst,
         1,
         {100000, 80000, 0, 0, 180000},
         {{K::Security, 0, 80000}, {K::Public, 80000, 100000}}},
        {"mode2", kFirst, 2, {100000, 0, 80000, 0, 180000}, {{K::Public, 80000, 100000}}},
        {"mode3 gen2",
         kSecond,
         3,
         three,
         {{K::Front, 0, 30000}, {K::Public, 30000, 100000}, {K::Security, 130000, 50000}}},
        {"mode3 gen1",
         kFirst,
         3,
         three,
         {{K::Front, 0, 30000}, {K::Security, 30000, 50000}, {K::Public, 80000, 100000}}},
        {"mode3 no front",
         kSecond,
         3,
         {100000, 80000, 0, 0, 180000},
         {{K::Public, 0, 100000}, {K::Security, 100000, 80000}}},
        {"mode4 gen2",
         kSecond,
         4,
         three,
         {{K::Public, 30000, 100000}, {K::Security, 130000, 50000}}},
        {"mode4 gen1", kFirst, 4, three, {{K::Security, 30000, 50000}, {K::Public, 80000, 100000}}},
        {"mode5", kSecond, 5, {0, 0, 180000, 0, 180000}, {{K::Cdrom, 0, 180000}}},
        {"mode5 empty", kSecond, 5, {0, 0, 0, 1024, 0}, {}},
        {"mode6", kSecond, 6, three, {}},
    };
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(FormattingPlan(c.generation, c.mode, c.sizes) == c.plan);
    }
}

TEST(InterimPassword, IsAFourCharacterSetting) {
    EXPECT_EQ(InterimPassword().size(), 4u);
}

}  // namespace
}  // namespace quorvan::partition
