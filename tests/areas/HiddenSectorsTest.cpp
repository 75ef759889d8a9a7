// SPDX-License-Identifier: GPL-3.0-or-later
// ReadHiddenSectors, WriteHiddenSectors and the hidden-area page's bounds checks, against the
// simulated key's D3/D4 commands.
#include <gtest/gtest.h>

#include "AreasFixture.h"
#include "areas/HiddenSectors.h"
#include "library/Operations.h"

namespace quorvan::areas::test {
namespace {

// Bytes per sector, for the hidden area and for the flash alike.
constexpr uint32_t kSector = 512;

class HiddenSectorsTest : public AreasTest {
protected:
    void SetUp() override {
        AreasTest::SetUp();
        // 16 MB: CD-ROM 4 MB, public 8 MB, hidden area the remaining 4 MB (8192 sectors).
        m_key = AddKey(2, 4, 8);
        m_letter = UnitOf(m_key, sim::UnitKind::Disk);
        ASSERT_NE(m_letter, 0);
        // The trace is cleared after setup, so the commands that AddKey and UnitOf send do not
        // count in the tests.
        m_machine->ClearTrace();
    }

    // The hidden size in sectors, as GetPartitionInfo reports it for the disk letter; the other
    // outputs are ignored.
    uint32_t HiddenSectors() {
        uint32_t total = 0, pub = 0, security = 0, cdrom = 0, hidden = 0;
        uint8_t writeProtect = 0;
        GetPartitionInfo(&total, &pub, &security, &cdrom, &hidden, &writeProtect, m_letter);
        return hidden;
    }

    int m_key = -1;
    char m_letter = 0;
};

// Every field of a D3/D4 block: opcode, bytes 2..5 the first sector, 7..8 the count, all else 0.
void ExpectHiddenCdb(const sim::TraceEntry& entry, uint8_t opcode, uint32_t first,
                     uint32_t sectors) {
    // A 16-byte block with the first sector big-endian in bytes 2 to 5 and the count big-endian in
    // bytes 7 and 8; every other byte must be zero.
    std::array<uint8_t, 16> expected{};
    expected[0] = opcode;
    expected[2] = static_cast<uint8_t>(first >> 24);
    expected[3] = static_cast<uint8_t>(first >> 16);
    expected[4] = static_cast<uint8_t>(first >> 8);
    expected[5] = static_cast<uint8_t>(first);
    expected[7] = static_cast<uint8_t>(sectors >> 8);
    expected[8] = static_cast<uint8_t>(sectors);
    EXPECT_EQ(entry.cdb, expected) << "sector " << first << ", " << sectors << " sectors";
    // The data length must be the count times 512 bytes, and the direction must be In for a read
    // and Out for a write.
    EXPECT_EQ(entry.length, sectors * kSector);
    EXPECT_EQ(entry.direction,
              opcode == kOpReadHidden ? platform::DataDirection::In : platform::DataDirection::Out);
}

TEST_F(HiddenSectorsTest, Write300FromSector10ThenReadGivesTheSameBytesAndTouchesNothingElse) {
    ASSERT_EQ(HiddenSectors(), 8192u);
    // 16 MB is 16 × 2048 sectors of 512 bytes.
    const uint64_t flashSectors = 16 * 2048;
    // Fill the whole flash first, so that a byte written anywhere else shows.
    const auto before = Pattern(flashSectors * kSector, 1);
    m_machine->WriteFlash(m_key, 0, before);
    m_machine->ClearTrace();

    const auto data = Pattern(300 * kSector, 2);
    // 1 means success; 300 sectors from sector 10 go as 128 from 10, 128 from 138 and 44 from 266.
    ASSERT_EQ(WriteHiddenSectors(m_letter, 10, 300, data), 1);
    const auto writes = Commands(kOpWriteHidden);
    ASSERT_EQ(writes.size(), 3u);
    ExpectHiddenCdb(writes[0], kOpWriteHidden, 10, 128);
    ExpectHiddenCdb(writes[1], kOpWriteHidden, 138, 128);
    ExpectHiddenCdb(writes[2], kOpWriteHidden, 266, 44);

    std::vector<uint8_t> back(300 * kSector);
    ASSERT_EQ(ReadHiddenSectors(m_letter, 10, 300, back), 1);
    EXPECT_EQ(back, data);
    const auto reads = Commands(kOpReadHidden);
    ASSERT_EQ(reads.size(), 3u);
    ExpectHiddenCdb(reads[0], kOpReadHidden, 10, 128);
    ExpectHiddenCdb(reads[1], kOpReadHidden, 138, 128);
    ExpectHiddenCdb(reads[2], kOpReadHidden, 266, 44);
    // The simulator's ReadHidden takes the area's contents straight from the machine, so it checks
    // what was stored apart from the device commands.
    EXPECT_EQ(m_machine->ReadHidden(m_key, 10, 300), data);

    // Exactly 300 consecutive flash sectors changed: the ones the hidden sectors 10..309 map to.
    const auto after = m_machine->ReadFlash(m_key, 0, static_cast<uint32_t>(flashSectors));
    ASSERT_EQ(after.size(), before.size());
    std::vector<uint64_t> changed;
    // Each flash sector is compared; the test does not assume where the hidden area lies in flash,
    // only that the changed sectors are contiguous.
    for (uint64_t s = 0; s < flashSectors; ++s) {
        if (!std::equal(after.begin() + s * kSector, after.begin() + (s + 1) * kSector,
                        before.begin() + s * kSector)) {
            changed.push_back(s);
        }
    }
    ASSERT_EQ(changed.size(), 300u);
    // 300 changed sectors with a spread of 299 means they are consecutive, and the next check
    // requires that they hold the data in order.
    EXPECT_EQ(changed.back() - changed.front(), 299u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), after.begin() + changed.front() * kSector));
}

struct ChunkCase {
    uint32_t start;
    uint32_t count;
    std::vector<std::pair<uint32_t, uint32_t>> chunks;  // first sector, sectors
};

TEST_F(HiddenSectorsTest, ChunksOfAtMost128SectorsInAscendingOrder) {
    // 129 sectors split as 128 and 1; the last case ends on sector 8191: 7892 + 128 = 8020, and
    // 8020 + 128 = 8148, which leaves 44 sectors ending at 8191.
    const std::vector<ChunkCase> cases = {
        {0, 1, {{0, 1}}},
        {0, 128, {{0, 128}}},
        {10, 129, {{10, 128}, {138, 1}}},
        {258, 3, {{258, 3}}},
        {1000, 256, {{1000, 128}, {1128, 128}}},
        {8191 - 299, 300, {{7892, 128}, {8020, 128}, {8148, 44}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("start " + std::to_string(c.start) + " count " + std::to_string(c.count));
        // The seed depends on the case, so each case writes data the previous one did not leave
        // behind.
        const auto data = Pattern(c.count * kSector, c.start + c.count);
        m_machine->ClearTrace();
        ASSERT_EQ(WriteHiddenSectors(m_letter, c.start, c.count, data), 1);
        std::vector<uint8_t> back(c.count * kSector);
        ASSERT_EQ(ReadHiddenSectors(m_letter, c.start, c.count, back), 1);
        EXPECT_EQ(back, data);
        EXPECT_EQ(m_machine->ReadHidden(m_key, c.start, c.count), data);
        const auto writes = Commands(kOpWriteHidden);
        const auto reads = Commands(kOpReadHidden);
        ASSERT_EQ(writes.size(), c.chunks.size());
        ASSERT_EQ(reads.size(), c.chunks.size());
        for (size_t i = 0; i < c.chunks.size(); ++i) {
            ExpectHiddenCdb(writes[i], kOpWriteHidden, c.chunks[i].first, c.chunks[i].second);
            ExpectHiddenCdb(reads[i], kOpReadHidden, c.chunks[i].first, c.chunks[i].second);
        }
    }
}

// 258 is 0x00000102, so bytes 2 to 5 must read 00 00 01 02.
TEST_F(HiddenSectorsTest, StartSector258IsSentMostSignificantByteFirst) {
    std::vector<uint8_t> buffer(kSector);
    ASSERT_EQ(ReadHiddenSectors(m_letter, 258, 1, buffer), 1);
    const auto reads = Commands(kOpReadHidden);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].cdb[2], 0x00);
    EXPECT_EQ(reads[0].cdb[3], 0x00);
    EXPECT_EQ(reads[0].cdb[4], 0x01);
    EXPECT_EQ(reads[0].cdb[5], 0x02);
}

TEST_F(HiddenSectorsTest, AReadChunkThatFailsOnceIsRetriedAndSucceeds) {
    const auto data = Pattern(200 * kSector, 3);
    ASSERT_EQ(WriteHiddenSectors(m_letter, 0, 200, data), 1);
    m_machine->ClearTrace();
    // The second chunk's first attempt fails.
    m_machine->AddFault(RuleFor(kOpReadHidden, 1, sim::FaultRule::Action::CheckCondition, 128));
    std::vector<uint8_t> back(200 * kSector);
    EXPECT_EQ(ReadHiddenSectors(m_letter, 0, 200, back), 1);
    EXPECT_EQ(back, data);
    const auto reads = Commands(kOpReadHidden);
    ASSERT_EQ(reads.size(), 3u);
    ExpectHiddenCdb(reads[0], kOpReadHidden, 0, 128);
    ExpectHiddenCdb(reads[1], kOpReadHidden, 128, 72);
    // The third command repeats the second chunk's block exactly, which is the retry.
    EXPECT_EQ(reads[2].cdb, reads[1].cdb);
}

TEST_F(HiddenSectorsTest, AReadChunkGetsFourAttemptsThenTheReadFailsWithoutFurtherChunks) {
    const auto data = Pattern(300 * kSector, 4);
    ASSERT_EQ(WriteHiddenSectors(m_letter, 0, 300, data), 1);
    m_machine->ClearTrace();
    // The count of five below shows that every attempt at sector 128 fails under this rule.
    m_machine->AddFault(RuleFor(kOpReadHidden, 0, sim::FaultRule::Action::SystemError, 128));
    std::vector<uint8_t> back(300 * kSector);
    EXPECT_EQ(ReadHiddenSectors(m_letter, 0, 300, back), 0);
    // One command for the first chunk, four for the second, none for the third.
    EXPECT_EQ(Commands(kOpReadHidden).size(), 5u);
    // The chunk read before the failure is in the buffer.
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 128 * kSector, back.begin()));
}

TEST_F(HiddenSectorsTest, AFailingSecondWriteChunkEndsTheWriteAfterTwoCommands) {
    const auto old = Pattern(300 * kSector, 5);
    ASSERT_EQ(WriteHiddenSectors(m_letter, 0, 300, old), 1);
    m_machine->ClearTrace();
    // No address, so the rule hits the second write command; with only two commands in the trace,
    // writes are not retried.
    m_machine->AddFault(RuleFor(kOpWriteHidden, 2));
    const auto data = Pattern(300 * kSector, 6);
    EXPECT_EQ(WriteHiddenSectors(m_letter, 0, 300, data), 0);
    EXPECT_EQ(Commands(kOpWriteHidden).size(), 2u);
    const auto hidden = m_machine->ReadHidden(m_key, 0, 300);
    // The first chunk stays written; the second (refused) and third (never sent) keep the old data.
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 128 * kSector, hidden.begin()));
    EXPECT_TRUE(std::equal(old.begin() + 128 * kSector, old.end(), hidden.begin() + 128 * kSector));
}

TEST_F(HiddenSectorsTest, TheDeviceRefusesSectorsPastTheHiddenArea) {
    std::vector<uint8_t> buffer(2 * kSector);
    // The operations leave the range to the caller; the key refuses, and the read reports it.
    EXPECT_EQ(ReadHiddenSectors(m_letter, 8191, 2, buffer), 0);
    EXPECT_EQ(Commands(kOpReadHidden).size(), 4u);
    EXPECT_EQ(WriteHiddenSectors(m_letter, 8192, 1, buffer), 0);
}

TEST_F(HiddenSectorsTest, RequestsThatCannotBeCarriedOutSendNothing) {
    std::vector<uint8_t> buffer(4 * kSector);
    // No key behind the letter.
    EXPECT_EQ(ReadHiddenSectors('Z', 0, 1, buffer), 0);
    EXPECT_EQ(WriteHiddenSectors('Z', 0, 1, buffer), 0);
    EXPECT_TRUE(m_machine->Trace().empty());
    // A count of 0, a buffer shorter than the count, sectors past what 32 bits address.
    EXPECT_EQ(ReadHiddenSectors(m_letter, 0, 0, buffer), 0);
    EXPECT_EQ(ReadHiddenSectors(m_letter, 0, 5, buffer), 0);
    EXPECT_EQ(WriteHiddenSectors(m_letter, 0, 5, buffer), 0);
    EXPECT_EQ(ReadHiddenSectors(m_letter, 0xFFFFFFFFu, 2, buffer), 0);
    EXPECT_TRUE(Commands(kOpReadHidden).empty());
    EXPECT_TRUE(Commands(kOpWriteHidden).empty());
}

// CheckHiddenRange returns an empty string for a range it accepts, or the page's text for the
// first check that fails.
TEST(CheckHiddenRange, ThePagesChecksInThePagesOrder) {
    struct Case {
        uint32_t hidden, start, count;
        HiddenAccess access;
        std::string expected;
    };
    const auto R = HiddenAccess::Read;
    const auto W = HiddenAccess::Write;
    const std::vector<Case> cases = {
        {100, 99, 1, R, ""},
        {100, 0, 100, W, ""},
        {100, 100, 1, R, "读取的扇区长度过长!"},
        {100, 100, 1, W, "写入的扇区长度过长!"},
        {100, 101, 1, R, "起始扇区超过了当前扇区的总长度!"},
        {100, 5, 0, R, "读取的扇区数不能为0!"},
        {100, 5, 0, W, "写入的扇区数不能为0!"},
        // The hidden size is looked at first, so a missing key shows this text.
        {0, 0, 0, R, "隐藏区大小为0 M!"},
        // start + count must not wrap around 32 bits.
        {0xFFFFFFFFu, 0xFFFFFFF0u, 999, W, "写入的扇区长度过长!"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CheckHiddenRange(c.hidden, c.start, c.count, c.access), c.expected)
            << c.hidden << " " << c.start << " " << c.count;
    }
}

}  // namespace
}  // namespace quorvan::areas::test
