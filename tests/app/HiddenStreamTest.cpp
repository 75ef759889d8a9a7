// SPDX-License-Identifier: GPL-3.0-or-later
// The hidden area's streamed transfers between a key and a file, on an in-memory simulated
// machine: ranges of several blocks arrive whole and in place, a short input is padded with
// zeros, the read-back finds the first differing sector, and a failed read leaves the file it was
// to replace as it was.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "app/Areas.h"
#include "app/Keys.h"
#include "device/DiskInfo.h"
#include "platform/Files.h"
#include "platform/System.h"
#include "platform/sim/SimMachine.h"

namespace quorvan::app {
namespace {

using areas::kHiddenSectorSize;

std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    std::mt19937 generator(seed);
    for (auto& b : bytes) {
        b = static_cast<uint8_t>(generator() | 1);  // never 0
    }
    return bytes;
}

std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// A hidden-area command that matches `opcode` at hidden sector `address`, on its first match.
sim::FaultRule HiddenFault(uint8_t opcode, uint32_t address, sim::FaultRule::Action action) {
    sim::FaultRule rule;
    rule.pattern[0] = opcode;
    rule.mask[0] = 0xFF;
    for (int i = 0; i < 4; ++i) {
        rule.pattern[2 + i] = static_cast<uint8_t>(address >> (24 - 8 * i));
        rule.mask[2 + i] = 0xFF;
    }
    rule.action = action;
    return rule;
}

class HiddenStream : public ::testing::Test {
protected:
    void SetUp() override {
        m_machine = sim::SimMachine::CreateInMemory();
        platform::Install(m_machine);
        device::ResetLibraryState();
        // 64 MB, mode 0: public area 24 MB, the hidden area the 40 MB left.
        sim::KeyOptions options;
        options.sizeMb = 64;
        options.layout = sim::LayoutRequest{0, 0, 24, 0, std::nullopt};
        std::string error;
        m_key = m_machine->AddKey(options, &error);
        ASSERT_GE(m_key, 0) << error;
        m_letter = m_machine->LettersOf(m_key).front();
        ASSERT_TRUE(ResolveTarget(m_letter, Access::Write, m_target).Ok());
        m_dir = std::filesystem::temp_directory_path() /
                ("quorvan-stream-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override {
        platform::Install(nullptr);
        std::filesystem::remove_all(m_dir);
    }

    std::shared_ptr<sim::SimMachine> m_machine;
    int m_key = -1;
    char m_letter = 0;
    Target m_target;
    std::filesystem::path m_dir;
};

// Two whole blocks and part of a third, from a start that is not a multiple of 128.
constexpr uint32_t kStart = 77;
constexpr uint32_t kCount = 2 * kStreamSectors + 300;

TEST_F(HiddenStream, ARangeOfSeveralBlocksGoesBothWaysWithAShortInputPaddedWithZeros) {
    // The input ends 700 bytes before the range does: inside the last block, mid-sector.
    const auto input = Pattern(size_t{kCount} * kHiddenSectorSize - 700, 5);
    WriteFile(m_dir / "in.bin", input);
    const platform::FileDescriptor in(
        platform::OpenFile(m_dir / "in.bin", platform::FileAccess::Read));
    std::vector<uint64_t> seen;
    const Result written = WriteHiddenFromFile(m_target, kStart, kCount, in.Get(), true,
                                               [&seen](uint64_t done, uint64_t total) {
                                                   EXPECT_EQ(total, kCount);
                                                   seen.push_back(done);
                                               });
    ASSERT_TRUE(written.Ok()) << written.message;
    EXPECT_EQ(seen, (std::vector<uint64_t>{kStreamSectors, 2 * kStreamSectors, kCount}));

    auto expected = input;
    expected.resize(size_t{kCount} * kHiddenSectorSize, 0);
    EXPECT_TRUE(m_machine->ReadHidden(m_key, kStart, kCount) == expected);
    // Nothing before or after the range was touched.
    EXPECT_EQ(m_machine->ReadHidden(m_key, kStart - 1, 1), std::vector<uint8_t>(512, 0));
    EXPECT_EQ(m_machine->ReadHidden(m_key, kStart + kCount, 1), std::vector<uint8_t>(512, 0));

    seen.clear();
    const Result read =
        ReadHiddenToPath(m_target, kStart, kCount, (m_dir / "out.bin").string(),
                         [&seen](uint64_t done, uint64_t) { seen.push_back(done); });
    ASSERT_TRUE(read.Ok()) << read.message;
    EXPECT_EQ(seen, (std::vector<uint64_t>{kStreamSectors, 2 * kStreamSectors, kCount}));
    EXPECT_TRUE(ReadFile(m_dir / "out.bin") == expected);
}

TEST_F(HiddenStream, TheReadBackNamesTheFirstSectorThatDiffers) {
    WriteFile(m_dir / "in.bin", Pattern(size_t{kCount} * kHiddenSectorSize, 6));
    const platform::FileDescriptor in(
        platform::OpenFile(m_dir / "in.bin", platform::FileAccess::Read));
    // The second block reads back garbled from its first sector on.
    m_machine->AddFault(HiddenFault(0xD3, kStart + kStreamSectors, sim::FaultRule::Action::Garble));
    const Result written = WriteHiddenFromFile(m_target, kStart, kCount, in.Get(), true);
    EXPECT_FALSE(written.Ok());
    EXPECT_NE(written.message.find("隐藏扇区 " + std::to_string(kStart + kStreamSectors) +
                                   " 读回的数据与写入的不同"),
              std::string::npos)
        << written.message;
}

TEST_F(HiddenStream, AFailedReadLeavesTheFileItWasToReplace) {
    const auto before = Pattern(1000, 7);
    const auto out = m_dir / "out.bin";
    WriteFile(out, before);
    // The second block's first chunk fails on every attempt (nth 0: every match).
    auto rule = HiddenFault(0xD3, kStart + kStreamSectors, sim::FaultRule::Action::CheckCondition);
    rule.nth = 0;
    m_machine->AddFault(rule);
    const Result read = ReadHiddenToPath(m_target, kStart, kCount, out.string());
    EXPECT_FALSE(read.Ok());
    EXPECT_EQ(read.message, "读取隐藏区失败!");
    EXPECT_EQ(ReadFile(out), before);
    // No partial file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(HiddenStream, TheRangeChecksComeBeforeAnyCommand) {
#ifdef _WIN32
    const char* nullDevice = "NUL";
#else
    const char* nullDevice = "/dev/null";
#endif
    const platform::FileDescriptor null =
        platform::OpenFile(nullDevice, platform::FileAccess::ReadWrite);
    const uint32_t hidden = m_target.status.hidden;
    m_machine->ClearTrace();
    EXPECT_EQ(WriteHiddenFromFile(m_target, hidden, 1, null.Get(), true).message,
              "写入的扇区长度过长!");
    EXPECT_EQ(ReadHiddenToFile(m_target, 0, 0, null.Get()).message, "读取的扇区数不能为0!");
    for (const auto& entry : m_machine->Trace()) {
        EXPECT_NE(entry.kind, sim::TraceEntry::Kind::Command);
    }
}

// The hidden-area page's import, made once for the desktop and `hidden write --count`: a file that
// fits is padded with zeros, every other one is refused with the page's text and the particulars
// beside it, and a file that grew after the check is never read past the buffer.
TEST_F(HiddenStream, AnImportTakesAFileThatFitsAndRefusesTheRest) {
    WriteFile(m_dir / "short.bin", std::vector<uint8_t>(100, 0xAB));
    WriteFile(m_dir / "exact.bin", std::vector<uint8_t>(1024, 0xCD));
    WriteFile(m_dir / "long.bin", std::vector<uint8_t>(1025, 0xEF));
    std::filesystem::create_directory(m_dir / "folder");
    struct Case {
        const char* name;
        std::filesystem::path path;
        size_t filled;       // bytes of the file in the buffer; the rest are zeros
        std::string text;    // empty: taken
        std::string beside;  // in the figures
    };
    std::vector<Case> cases = {
        {"short", m_dir / "short.bin", 100, "", ""},
        {"exact", m_dir / "exact.bin", 1024, "", ""},
        {"one byte too long", m_dir / "long.bin", 0, "导入数据的长度过长,请修改扇区数目!", "1025"},
        {"a folder", m_dir / "folder", 0, "无法打开导入的文件!", "folder"},
        {"missing", m_dir / "missing.bin", 0, "无法打开导入的文件!", "missing.bin"},
    };
#ifndef _WIN32
    // A FIFO is refused before an open that would wait for a writer.
    ASSERT_EQ(::mkfifo((m_dir / "fifo").c_str(), 0600), 0);
    cases.push_back({"a FIFO", m_dir / "fifo", 0, "无法打开导入的文件!", "FIFO"});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HiddenInput input;
        const Result imported = ImportHidden(c.path.string(), 2, input);
        if (!c.text.empty()) {
            EXPECT_EQ(imported.message, c.text);
            EXPECT_NE(imported.figures.find(c.beside), std::string::npos) << imported.figures;
            continue;
        }
        ASSERT_TRUE(imported.Ok()) << imported.message;
        std::vector<uint8_t> buffer(1024, 0x11);
        ASSERT_TRUE(ReadImport(input, buffer).Ok());
        const std::vector<uint8_t> file = ReadFile(c.path);
        EXPECT_TRUE(std::equal(file.begin(), file.end(), buffer.begin()));
        EXPECT_EQ(std::count(buffer.begin() + c.filled, buffer.end(), 0), 1024 - c.filled);
    }

    HiddenInput input;
    ASSERT_TRUE(ImportHidden((m_dir / "exact.bin").string(), 2, input).Ok());
    std::ofstream(m_dir / "exact.bin", std::ios::binary | std::ios::app) << std::string(512, 'x');
    std::vector<uint8_t> buffer(1024);
    EXPECT_EQ(ReadImport(input, buffer).message, "导入数据的长度过长,请修改扇区数目!");
}

}  // namespace
}  // namespace quorvan::app
