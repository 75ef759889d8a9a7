// SPDX-License-Identifier: GPL-3.0-or-later
// CheckIsoLoad (the partition page's checks before a load) and LoadIsoImageInBlocks (the load with
// read-back).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

#include "AreasFixture.h"
#include "areas/IsoChecks.h"
#include "areas/IsoLoader.h"
#include "library/Operations.h"

namespace quorvan::areas::test {
namespace {

class IsoChecksTest : public AreasTest {
protected:
    std::string File(uint64_t size, const std::string& name = "image.iso") {
        const auto path = m_dir.Path() / name;
        WriteFile(path, std::vector<uint8_t>(size, 0x5A));
        return path.string();
    }
    TempDir m_dir;
};

TEST_F(IsoChecksTest, ModesWithoutCdromAreaAreRefusedBeforeThePathIsLookedAt) {
    for (int mode : {0, 1, 3}) {
        const int key = AddKey(mode, 0, mode == 0 ? 16 : 8, mode == 0 ? 0 : 8);
        const char letter = m_machine->LettersOf(key).front();
        const auto result = CheckIsoLoad(letter, "/no/such/file.iso");
        EXPECT_EQ(result.check, IsoCheck::ModeUnsupported) << "mode " << mode;
        EXPECT_EQ(result.message, "当前分区模式不支持此操作!");
    }
    // No key at all reads as mode 0.
    EXPECT_EQ(CheckIsoLoad('W', "/no/such/file.iso").check, IsoCheck::ModeUnsupported);
}

// Mended: the page compared whole MB on both sides, so an image up to 1 MB - 1 byte larger than
// the area passed. The image's bytes rounded up to whole blocks must fit.
TEST_F(IsoChecksTest, TheSizeCheckIsExact) {
    const int key = AddKey(2, 8, 8);
    const char cdrom = UnitOf(key, sim::UnitKind::CdRom);
    const uint64_t area = 8ull * 1024 * 1024;
    struct Case {
        uint64_t bytes;
        IsoCheck expected;
    };
    for (const Case& c :
         {Case{area, IsoCheck::Ok}, Case{area - 1, IsoCheck::Ok},
          Case{area - 2048 + 1, IsoCheck::Ok}, Case{area + 1, IsoCheck::TooLarge},
          Case{area + 1024 * 1024 - 1, IsoCheck::TooLarge}, Case{0, IsoCheck::Ok}}) {
        const auto result = CheckIsoLoad(cdrom, File(c.bytes));
        EXPECT_EQ(result.check, c.expected) << c.bytes << " bytes";
        if (c.expected == IsoCheck::TooLarge) {
            EXPECT_EQ(result.message, "镜像文件大小超过当前CDROM区容量!");
        } else {
            EXPECT_EQ(result.imageBytes, c.bytes);
            EXPECT_EQ(result.cdromSectors, 8u * 2048);
        }
    }
}

TEST_F(IsoChecksTest, TheImageFileMustOpenForReadingAndWriting) {
    const int key = AddKey(5, 16, 0);
    const char cdrom = UnitOf(key, sim::UnitKind::CdRom);
    EXPECT_EQ(CheckIsoLoad(cdrom, (m_dir.Path() / "missing.iso").string()).message,
              "错误的镜像文件路径!");
    EXPECT_EQ(CheckIsoLoad(cdrom, m_dir.Path().string()).check, IsoCheck::BadPath);
    EXPECT_EQ(CheckIsoLoad(cdrom, "").check, IsoCheck::BadPath);
    const std::string readOnly = File(4096, "readonly.iso");
    std::filesystem::permissions(
        readOnly, std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
#ifndef _WIN32
    if (geteuid() != 0) {  // root opens it for writing anyway
        EXPECT_EQ(CheckIsoLoad(cdrom, readOnly).check, IsoCheck::BadPath);
    }
#endif
}

// Mended: a path longer than the loader's request record holds is refused, never cut.
TEST_F(IsoChecksTest, APathOfMoreThan259CharactersIsRefused) {
    const int key = AddKey(2, 8, 8);
    const char cdrom = UnitOf(key, sim::UnitKind::CdRom);
    const auto result = CheckIsoLoad(cdrom, "/" + std::string(259, 'x'));
    EXPECT_EQ(result.check, IsoCheck::PathTooLong);
    EXPECT_FALSE(result.message.empty());
}

TEST_F(IsoChecksTest, TheUnitIsTheKeysCdromUnitWhicheverLetterIsGiven) {
    const int key = AddKey(4, 8, 4, 4);
    const char cdrom = UnitOf(key, sim::UnitKind::CdRom);
    const char disk = UnitOf(key, sim::UnitKind::Disk);
    const std::string image = File(65536);
    const auto viaCdrom = CheckIsoLoad(cdrom, image);
    EXPECT_EQ(viaCdrom.check, IsoCheck::Ok);
    EXPECT_EQ(viaCdrom.unit.kind, CdromUnit::Kind::Same);
    EXPECT_EQ(viaCdrom.unit.letter, cdrom);
    const auto viaDisk = CheckIsoLoad(disk, image);
    EXPECT_EQ(viaDisk.check, IsoCheck::Ok);
    EXPECT_EQ(viaDisk.unit.kind, CdromUnit::Kind::Partner);
    EXPECT_EQ(viaDisk.unit.letter, cdrom);
}

// The load with read-back: each file block is read back right after its chunks were written.
TEST_F(IsoChecksTest, ReadBackFollowsEachBlockAndTheUnitHoldsTheImage) {
    const int key = AddKey(2, 12, 4);
    const char cdrom = UnitOf(key, sim::UnitKind::CdRom);
    // Two whole file blocks and two chunks of a third, the last one short.
    const auto bytes = Pattern(2 * kIsoReadBytes + 70000, 23);
    const auto path = (m_dir.Path() / "image.iso").string();
    WriteFile(path, bytes);
    m_machine->ClearTrace();
    std::vector<int> progress;
    IsoBlockOptions options;
    options.onProgress = [&progress](int p) { progress.push_back(p); };
    const auto result = LoadIsoImageInBlocks(path, cdrom, options);
    EXPECT_EQ(result.outcome, IsoVerifyResult::Outcome::Match);

    // The command stream: a block's writes, the same chunks read, then the next block.
    constexpr size_t kPerBlock = kIsoReadBytes / kIsoChunkBytes;
    std::vector<std::pair<uint8_t, uint32_t>> stream;  // opcode, block address
    for (const auto& entry : m_machine->Trace()) {
        if (entry.kind == sim::TraceEntry::Kind::Command &&
            (entry.cdb[0] == 0x2A || entry.cdb[0] == 0x28)) {
            stream.emplace_back(entry.cdb[0], (uint32_t{entry.cdb[2]} << 24) |
                                                  (uint32_t{entry.cdb[3]} << 16) |
                                                  (uint32_t{entry.cdb[4]} << 8) | entry.cdb[5]);
        }
    }
    std::vector<std::pair<uint8_t, uint32_t>> expected;
    for (size_t first = 0; first < 2 * kPerBlock + 2; first += kPerBlock) {
        const size_t end = std::min<size_t>(first + kPerBlock, 2 * kPerBlock + 2);
        for (uint8_t op : {uint8_t{0x2A}, uint8_t{0x28}}) {
            for (size_t chunk = first; chunk < end; ++chunk) {
                expected.emplace_back(op, static_cast<uint32_t>(chunk * kIsoChunkBlocks));
            }
        }
    }
    EXPECT_EQ(stream, expected);
    const auto reads = Commands(0x28);
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads.back().cdb[8], 3);  // 4,464 bytes rounded up to 3 blocks
    EXPECT_EQ(reads.back().length, 3u * 2048);

    // Each percentage once, rising, from 0 to 100.
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::adjacent_find(progress.begin(), progress.end(), std::greater_equal<>()) ==
                progress.end());
    EXPECT_EQ(progress.front(), 0);
    EXPECT_EQ(progress.back(), 100);

    // What a reader of the unit sees is the image, whatever the loader compared.
    EXPECT_EQ(m_machine->ReadUnit(cdrom, 0, bytes.size()), bytes);
}

TEST_F(IsoChecksTest, ReadBackReportsEveryWayALoadEnds) {
    const int key = AddKey(2, 8, 8);
    const char cdrom = UnitOf(key, sim::UnitKind::CdRom);
    const auto path = (m_dir.Path() / "image.iso").string();
    WriteFile(path, Pattern(200000, 22));
    using Outcome = IsoVerifyResult::Outcome;
    struct Case {
        const char* name;
        std::optional<sim::FaultRule> fault;
        char letter;
        std::string file;
        Outcome outcome;
        uint64_t mismatchOffset;
        uint64_t loadedBytes;  // what the key took: all four chunks are written before the reads
    };
    const std::vector<Case> cases = {
        {"the second chunk reads back changed", RuleFor(0x28, 2, sim::FaultRule::Action::Garble),
         cdrom, path, Outcome::Mismatch, 65536, 200000},
        {"a read-back fails", RuleFor(0x28, 3), cdrom, path, Outcome::ReadFailed, 0, 200000},
        {"a write fails", RuleFor(0x2A, 2), cdrom, path, Outcome::WriteFailed, 0, 65536},
        {"the first write fails", RuleFor(0x2A, 1), cdrom, path, Outcome::WriteFailed, 0, 0},
        {"no key on the letter", std::nullopt, 'W', path, Outcome::OpenFailed, 0, 0},
        {"no image file", std::nullopt, cdrom, path + ".missing", Outcome::FileFailed, 0, 0},
        {"the key's disk unit names its CD-ROM unit", std::nullopt,
         UnitOf(key, sim::UnitKind::Disk), path, Outcome::Match, 0, 200000},
    };
    for (const auto& c : cases) {
        m_machine->ClearFaults();
        if (c.fault) {
            m_machine->AddFault(*c.fault);
        }
        const auto result = LoadIsoImageInBlocks(c.file, c.letter, {});
        EXPECT_EQ(result.outcome, c.outcome) << c.name;
        EXPECT_EQ(result.mismatchOffset, c.mismatchOffset) << c.name;
        EXPECT_EQ(result.loadedBytes, c.loadedBytes) << c.name;
    }
}

}  // namespace
}  // namespace quorvan::areas::test
