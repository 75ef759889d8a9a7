// CheckIsoLoad (the partition page's checks before a load) and VerifyCdromImage (the read-back).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "AreasFixture.h"
#include "areas/IsoChecks.h"
#include "areas/IsoVerify.h"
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
    if (geteuid() != 0) {  // root opens it for writing anyway
        EXPECT_EQ(CheckIsoLoad(cdrom, readOnly).check, IsoCheck::BadPath);
    }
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

TEST_F(IsoChecksTest, ReadBackMatchesAfterALoadAndSeesEveryFileByte) {
    const int key = AddKey(2, 8, 8);
    const char cdrom = UnitOf(key, sim::UnitKind::CdRom);
    const auto bytes = Pattern(150000, 21);
    const auto path = m_dir.Path() / "image.iso";
    WriteFile(path, bytes);
    ASSERT_EQ(LoadIsoImage(path.string(), 1, cdrom, platform::kNoWindow), 1);
    m_machine->ClearTrace();

    std::vector<uint8_t> seen;
    std::vector<int> progress;
    const auto result = VerifyCdromImage(
        cdrom, path.string(),
        [&seen](std::span<const uint8_t> b) { seen.insert(seen.end(), b.begin(), b.end()); },
        [&progress](int p) { progress.push_back(p); });
    EXPECT_EQ(result.outcome, IsoVerifyResult::Outcome::Match);
    EXPECT_EQ(seen, bytes);
    EXPECT_EQ(progress, (std::vector<int>{0, 33, 66, 100}));
    const auto reads = Commands(0x28);
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[2].cdb[5], 64);  // block address 64
    EXPECT_EQ(reads[2].cdb[8], 10);  // 18,928 bytes rounded up to 10 blocks
    EXPECT_EQ(reads[2].length, 10u * 2048);
}

TEST_F(IsoChecksTest, ReadBackOfSeveralFileBlocksFindsTheFirstDifference) {
    const int key = AddKey(2, 12, 4);
    const char cdrom = UnitOf(key, sim::UnitKind::CdRom);
    // Two whole file blocks and part of a third.
    const auto bytes = Pattern(2 * kIsoReadBytes + 70000, 23);
    const auto path = (m_dir.Path() / "image.iso").string();
    WriteFile(path, bytes);
    ASSERT_EQ(LoadIsoImage(path, 1, cdrom, platform::kNoWindow), 1);
    std::vector<int> progress;
    auto result =
        VerifyCdromImage(cdrom, path, nullptr, [&progress](int p) { progress.push_back(p); });
    EXPECT_EQ(result.outcome, IsoVerifyResult::Outcome::Match);
    // Each percentage once, rising, ending at 100.
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::adjacent_find(progress.begin(), progress.end(), std::greater_equal<>()) ==
                progress.end());
    EXPECT_EQ(progress.front(), 0);
    EXPECT_EQ(progress.back(), 100);

    // Two bytes changed in the second block: the first is named; every byte is still seen.
    auto changed = bytes;
    const uint64_t offset = kIsoReadBytes + 3 * 65536 + 7;
    changed[offset] ^= 0x01;
    changed[offset + 100000] ^= 0x01;
    WriteFile(path, changed);
    uint64_t seen = 0;
    result = VerifyCdromImage(
        cdrom, path, [&seen](std::span<const uint8_t> b) { seen += b.size(); }, nullptr);
    EXPECT_EQ(result.outcome, IsoVerifyResult::Outcome::Mismatch);
    EXPECT_EQ(result.mismatchOffset, offset);
    EXPECT_EQ(seen, bytes.size());
}

TEST_F(IsoChecksTest, ReadBackReportsADifferenceAndAFailedRead) {
    const int key = AddKey(2, 8, 8);
    const char cdrom = UnitOf(key, sim::UnitKind::CdRom);
    const auto bytes = Pattern(200000, 22);
    const auto path = (m_dir.Path() / "image.iso").string();
    WriteFile(path, bytes);
    ASSERT_EQ(LoadIsoImage(path, 1, cdrom, platform::kNoWindow), 1);

    // A byte changed on the key after the load: the second chunk's 5th byte.
    const uint64_t offset = 65536 + 4;
    auto changed = bytes;
    changed[offset] ^= 0xFF;
    WriteFile(path, changed);
    uint64_t hashed = 0;
    auto result = VerifyCdromImage(
        cdrom, path, [&hashed](std::span<const uint8_t> b) { hashed += b.size(); }, nullptr);
    EXPECT_EQ(result.outcome, IsoVerifyResult::Outcome::Mismatch);
    EXPECT_EQ(result.mismatchOffset, offset);
    EXPECT_EQ(hashed, bytes.size());  // the whole file is still seen

    WriteFile(path, bytes);
    m_machine->AddFault(RuleFor(0x28, 2));
    result = VerifyCdromImage(cdrom, path, nullptr, nullptr);
    EXPECT_EQ(result.outcome, IsoVerifyResult::Outcome::ReadFailed);

    m_machine->ClearFaults();
    m_machine->AddFault(RuleFor(0x28, 1, sim::FaultRule::Action::Garble));
    result = VerifyCdromImage(cdrom, path, nullptr, nullptr);
    EXPECT_EQ(result.outcome, IsoVerifyResult::Outcome::Mismatch);
    EXPECT_EQ(result.mismatchOffset, 0u);

    EXPECT_EQ(VerifyCdromImage('W', path, nullptr, nullptr).outcome,
              IsoVerifyResult::Outcome::OpenFailed);
}

}  // namespace
}  // namespace quorvan::areas::test
