// SPDX-License-Identifier: GPL-3.0-or-later
// LoadIsoImage against a simulated key: the WRITE(10) commands, the messages a window sees and
// what lands in the CD-ROM area, in both forms, with the mended faults.
#include <gtest/gtest.h>

#include "AreasFixture.h"
#include "areas/IsoLoader.h"
#include "library/Operations.h"

namespace quorvan::areas::test {
namespace {

constexpr platform::WindowHandle kWindow = 42;

struct Message {
    uint32_t message;
    uintptr_t wParam;
    bool operator==(const Message&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Message& m) {
    return out << "{" << m.message << ", " << m.wParam << "}";
}

Message Progress(uintptr_t percent) {
    return {WM_DISK_PROGRESS, percent};
}
constexpr Message kLoadOk{WM_ISO_LOAD_OK, 0};
constexpr Message kLoadFail{WM_ISO_LOAD_FAIL, 0};
constexpr Message kOpenFail{WM_ISO_OPEN_FAIL, 0};

class IsoLoaderTest : public AreasTest {
protected:
    void SetUp() override {
        AreasTest::SetUp();
        // 16 MB in mode 2: CD-ROM area 8 MB, public area 8 MB.
        m_key = AddKey(2, 8, 8);
        m_cdrom = UnitOf(m_key, sim::UnitKind::CdRom);
        m_disk = UnitOf(m_key, sim::UnitKind::Disk);
        ASSERT_NE(m_cdrom, 0);
        ASSERT_NE(m_disk, 0);
    }

    std::string Image(const std::vector<uint8_t>& bytes, const std::string& name = "image.iso") {
        const auto path = m_dir.Path() / name;
        WriteFile(path, bytes);
        return path.string();
    }

    // Starts an asynchronous load and waits until its worker has ended.
    int32_t LoadAndWait(const std::string& path, char letter,
                        platform::WindowHandle window = kWindow) {
        m_machine->ClearTrace();
        m_windows->Clear();
        const int32_t result = LoadIsoImage(path, 0, letter, window);
        WaitForIsoLoads();
        return result;
    }

    // The messages posted to kWindow, without lParam (which must be 0).
    std::vector<Message> Posted() const {
        std::vector<Message> out;
        for (const auto& m : Messages()) {
            EXPECT_EQ(m.window, kWindow);
            EXPECT_EQ(m.lParam, 0);
            out.push_back({m.message, m.wParam});
        }
        return out;
    }

    TempDir m_dir;
    int m_key = -1;
    char m_cdrom = 0;
    char m_disk = 0;
};

void ExpectWrite10(const sim::TraceEntry& entry, uint32_t address, uint32_t blocks) {
    std::array<uint8_t, 16> expected{};
    expected[0] = 0x2A;
    expected[2] = static_cast<uint8_t>(address >> 24);
    expected[3] = static_cast<uint8_t>(address >> 16);
    expected[4] = static_cast<uint8_t>(address >> 8);
    expected[5] = static_cast<uint8_t>(address);
    expected[7] = static_cast<uint8_t>(blocks >> 8);
    expected[8] = static_cast<uint8_t>(blocks);
    EXPECT_EQ(entry.cdb, expected);
    EXPECT_EQ(entry.length, blocks * 2048);
    EXPECT_EQ(entry.direction, platform::DataDirection::Out);
}

TEST_F(IsoLoaderTest, AnImageOfOneChunk) {
    const auto bytes = Pattern(65536, 1);
    EXPECT_EQ(LoadAndWait(Image(bytes), m_cdrom), 1);
    const auto writes = Commands(0x2A);
    ASSERT_EQ(writes.size(), 1u);
    ExpectWrite10(writes[0], 0, 32);
    EXPECT_EQ(writes[0].letter, m_cdrom);
    EXPECT_EQ(Posted(), (std::vector<Message>{Progress(0), kLoadOk, Progress(0), Progress(100)}));
    EXPECT_EQ(m_machine->ReadUnit(m_cdrom, 0, bytes.size()), bytes);
}

TEST_F(IsoLoaderTest, AnImageThatEndsInsideABlockIsPaddedWithZeros) {
    const auto bytes = Pattern(100000, 2);
    EXPECT_EQ(LoadAndWait(Image(bytes), m_cdrom), 1);
    const auto writes = Commands(0x2A);
    ASSERT_EQ(writes.size(), 2u);
    ExpectWrite10(writes[0], 0, 32);
    ExpectWrite10(writes[1], 32, 17);  // 34,816 bytes, 34,464 of them from the file
    EXPECT_EQ(Posted(), (std::vector<Message>{Progress(0), Progress(50), kLoadOk, Progress(0),
                                              Progress(100)}));
    const auto unit = m_machine->ReadUnit(m_cdrom, 0, 65536 + 34816);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), unit.begin()));
    // The pad is zeros, not what the reused buffer held from the first chunk.
    EXPECT_TRUE(std::all_of(unit.begin() + 100000, unit.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(IsoLoaderTest, AnEmptyImageSendsNothingAndSucceeds) {
    EXPECT_EQ(LoadAndWait(Image({}), m_cdrom), 1);
    EXPECT_TRUE(Commands(0x2A).empty());
    EXPECT_EQ(Posted(), (std::vector<Message>{kLoadOk, Progress(0), Progress(100)}));
}

TEST_F(IsoLoaderTest, ProgressIsTheChunkIndexOverTheChunkCountTruncated) {
    // 7 chunks: 100 * i / 7 = 0, 14.3, 28.6, 42.9, 57.1, 71.4, 85.7.
    const auto bytes = Pattern(7 * 65536 - 2048, 3);
    EXPECT_EQ(LoadAndWait(Image(bytes), m_cdrom), 1);
    EXPECT_EQ(Posted(), (std::vector<Message>{Progress(0), Progress(14), Progress(28), Progress(42),
                                              Progress(57), Progress(71), Progress(85), kLoadOk,
                                              Progress(0), Progress(100)}));
    EXPECT_EQ(Commands(0x2A).size(), 7u);
    EXPECT_EQ(m_machine->ReadUnit(m_cdrom, 0, bytes.size()), bytes);
}

TEST_F(IsoLoaderTest, EachPercentageIsPostedOnceAndTheReadBlocksJoinUp) {
    // 128 chunks, two of the loader's file reads: 100 * i / 128 repeats values, which are posted
    // once each, in order.
    const auto bytes = Pattern(128 * 65536 - 100, 8);
    EXPECT_EQ(LoadAndWait(Image(bytes), m_cdrom), 1);
    std::vector<Message> expected;
    for (uint64_t i = 0; i < 128; ++i) {
        const auto percent = static_cast<uintptr_t>(static_cast<double>(i) / 128.0 * 100.0);
        if (expected.empty() || expected.back().wParam != percent) {
            expected.push_back(Progress(percent));
        }
    }
    EXPECT_EQ(expected.size(), 100u);
    expected.insert(expected.end(), {kLoadOk, Progress(0), Progress(100)});
    EXPECT_EQ(Posted(), expected);
    EXPECT_EQ(Commands(0x2A).size(), 128u);
    EXPECT_TRUE(m_machine->ReadUnit(m_cdrom, 0, bytes.size()) == bytes);
}

TEST_F(IsoLoaderTest, AFailingSecondCommandEndsTheLoad) {
    const auto bytes = Pattern(3 * 65536, 4);
    m_machine->AddFault(RuleFor(0x2A, 2));
    EXPECT_EQ(LoadAndWait(Image(bytes), m_cdrom), 1);  // the asynchronous form's result
    EXPECT_EQ(Commands(0x2A).size(), 2u);
    EXPECT_EQ(Posted(), (std::vector<Message>{Progress(0), Progress(33), kLoadFail, Progress(0),
                                              Progress(100)}));
    // The first chunk stays written.
    EXPECT_EQ(m_machine->ReadUnit(m_cdrom, 0, 65536),
              std::vector<uint8_t>(bytes.begin(), bytes.begin() + 65536));
}

TEST_F(IsoLoaderTest, AKeyThatIsNotConnectedGetsOnlyTheOpenFailure) {
    const std::string path = Image(Pattern(65536, 5));
    EXPECT_EQ(LoadAndWait(path, 'W'), 1);
    EXPECT_EQ(Posted(), (std::vector<Message>{kOpenFail}));
    EXPECT_TRUE(Commands(0x2A).empty());
}

TEST_F(IsoLoaderTest, AnImageThatCannotBeOpenedFails) {
    EXPECT_EQ(LoadAndWait((m_dir.Path() / "missing.iso").string(), m_cdrom), 1);
    EXPECT_EQ(Posted(), (std::vector<Message>{kLoadFail, Progress(0), Progress(100)}));
    EXPECT_TRUE(Commands(0x2A).empty());
}

TEST_F(IsoLoaderTest, NoWindowMeansNoMessagesButTheTransferStillRuns) {
    const auto bytes = Pattern(100000, 6);
    for (platform::WindowHandle none : {platform::WindowHandle{-1}, platform::kNoWindow}) {
        EXPECT_EQ(LoadAndWait(Image(bytes), m_cdrom, none), 1);
        EXPECT_TRUE(Messages().empty());
        EXPECT_EQ(Commands(0x2A).size(), 2u);
        EXPECT_EQ(m_machine->ReadUnit(m_cdrom, 0, bytes.size()), bytes);
    }
}

TEST_F(IsoLoaderTest, TheStarterPausesOnThePlatformClock) {
    const std::string path = Image(Pattern(65536, 7));
    const uint64_t before = m_machine->VirtualTimeMs();
    EXPECT_EQ(LoadAndWait(path, m_cdrom), 1);
    EXPECT_GE(m_machine->VirtualTimeMs() - before, 150u);
    bool paused = false;
    for (const auto& entry : m_machine->Trace()) {
        paused = paused || (entry.kind == sim::TraceEntry::Kind::Pause && entry.pauseMs == 150);
    }
    EXPECT_TRUE(paused);
}

TEST_F(IsoLoaderTest, LoadsOneAfterAnotherEachTakeTheirOwnArguments) {
    // The starter's record is gone when it returns; every worker must have copied its own. The
    // loads follow each other: two writers on one unit at once are refused by the volume lock.
    std::vector<std::string> paths;
    for (int i = 0; i < 8; ++i) {
        paths.push_back(Image(Pattern(2048 * (i + 1), 100 + i), "image" + std::to_string(i)));
    }
    m_windows->Clear();
    for (const auto& path : paths) {
        EXPECT_EQ(LoadIsoImage(path, 0, m_cdrom, kWindow), 1);
        WaitForIsoLoads();
    }
    int ok = 0;
    for (const auto& m : Messages()) {
        ok += m.message == WM_ISO_LOAD_OK ? 1 : 0;
    }
    EXPECT_EQ(ok, 8);
    // Each load wrote its own image's blocks: the trace holds one command of 1 to 8 blocks each.
    std::vector<uint32_t> blocks;
    for (const auto& entry : Commands(0x2A)) {
        blocks.push_back(entry.cdb[8]);
    }
    std::sort(blocks.begin(), blocks.end());
    EXPECT_EQ(blocks, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(IsoLoaderTest, TheSynchronousFormPostsOnlyProgressAndReturnsTheOutcome) {
    const auto bytes = Pattern(100000, 8);
    const std::string path = Image(bytes);
    m_windows->Clear();
    EXPECT_EQ(LoadIsoImage(path, 1, m_cdrom, kWindow), 1);
    EXPECT_EQ(Posted(), (std::vector<Message>{Progress(0), Progress(50)}));
    EXPECT_EQ(m_machine->ReadUnit(m_cdrom, 0, bytes.size()), bytes);

    m_windows->Clear();
    m_machine->AddFault(RuleFor(0x2A, 2));
    EXPECT_EQ(LoadIsoImage(path, 1, m_cdrom, kWindow), 0);
    EXPECT_EQ(Posted(), (std::vector<Message>{Progress(0), Progress(50)}));

    m_windows->Clear();
    EXPECT_EQ(LoadIsoImage(path, 1, 'W', kWindow), 0);
    EXPECT_TRUE(Messages().empty());
}

// Mended: a path longer than the request record holds is refused, never cut to another file.
TEST_F(IsoLoaderTest, APathLongerThan259CharactersIsRefused) {
    // A real file at 260 characters, and a file at the 259-character prefix of that path that a
    // cut would load instead.
    std::string dir = m_dir.Path().string() + "/";
    dir += std::string(200 - dir.size(), 'd');  // the folder's own path is shorter than 200
    std::filesystem::create_directories(dir);
    std::string longPath = dir + "/";
    longPath += std::string(260 - longPath.size(), 'x');
    ASSERT_EQ(longPath.size(), 260u);
    WriteFile(longPath, Pattern(65536, 9));
    WriteFile(longPath.substr(0, 259), Pattern(65536, 10));

    EXPECT_EQ(LoadAndWait(longPath, m_cdrom), 0);
    EXPECT_TRUE(Commands(0x2A).empty());
    EXPECT_EQ(Posted(), (std::vector<Message>{kLoadFail, Progress(0), Progress(100)}));
    m_windows->Clear();
    EXPECT_EQ(LoadIsoImage(longPath, 1, m_cdrom, kWindow), 0);
    EXPECT_TRUE(Commands(0x2A).empty());

    // 259 characters are accepted.
    const auto bytes = Pattern(65536, 10);
    EXPECT_EQ(LoadAndWait(longPath.substr(0, 259), m_cdrom), 1);
    EXPECT_EQ(m_machine->ReadUnit(m_cdrom, 0, bytes.size()), bytes);
}

// Mended: the letter of the key's disk unit loads into its CD-ROM unit, never the public area.
TEST_F(IsoLoaderTest, TheDiskUnitsLetterWritesThroughTheCdromUnit) {
    const auto publicBefore = m_machine->ReadUnit(m_disk, 0, 262144);
    const auto bytes = Pattern(200000, 11);
    EXPECT_EQ(LoadAndWait(Image(bytes), m_disk), 1);
    const auto writes = Commands(0x2A);
    ASSERT_EQ(writes.size(), 4u);
    for (const auto& w : writes) {
        EXPECT_EQ(w.letter, m_cdrom);
    }
    EXPECT_EQ(Posted().back(), Progress(100));
    EXPECT_EQ(m_machine->ReadUnit(m_cdrom, 0, bytes.size()), bytes);
    EXPECT_EQ(m_machine->ReadUnit(m_disk, 0, 262144), publicBefore);

    // The synchronous form does the same.
    const auto second = Pattern(70000, 12);
    EXPECT_EQ(LoadIsoImage(Image(second, "second.iso"), 1, m_disk, kWindow), 1);
    EXPECT_EQ(m_machine->ReadUnit(m_cdrom, 0, second.size()), second);
    EXPECT_EQ(m_machine->ReadUnit(m_disk, 0, 262144), publicBefore);
}

TEST_F(IsoLoaderTest, AKeyWithoutCdromUnitIsNotWritten) {
    const int plain = AddKey(0, 0, 16);
    const char disk = UnitOf(plain, sim::UnitKind::Disk);
    ASSERT_NE(disk, 0);
    const auto before = m_machine->ReadUnit(disk, 0, 131072);
    EXPECT_EQ(LoadAndWait(Image(Pattern(65536, 13)), disk), 1);
    EXPECT_TRUE(Commands(0x2A).empty());
    EXPECT_EQ(Posted(), (std::vector<Message>{kLoadFail, Progress(0), Progress(100)}));
    EXPECT_EQ(m_machine->ReadUnit(disk, 0, 131072), before);
    EXPECT_EQ(LoadIsoImage(Image(Pattern(65536, 13)), 1, disk, kWindow), 0);
    EXPECT_TRUE(Commands(0x2A).empty());
}

}  // namespace
}  // namespace quorvan::areas::test
