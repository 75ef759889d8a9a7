// SPDX-License-Identifier: GPL-3.0-or-later
// quorvan hidden and quorvan iso, run as the real binary against a simulated machine's folder;
// ISO images are made by xorriso from a folder of files and read back from `sim export`.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "AreasFixture.h"

namespace quorvan::areas::test {
namespace {

// status stays -1 when the command cannot be started or does not end with a normal exit, so any
// test that expects 0, 1 or 3 fails on a crash.
struct RunResult {
    int status = -1;
    std::string output;  // standard output and standard error
};

// Runs a shell command line built only from the test's own paths and constants.
RunResult Shell(const std::string& command) {
    RunResult result;
    // Appending 2>&1 puts standard error into the same pipe, so output holds both streams in the
    // order the shell wrote them, and a test that counts newlines counts the lines of both.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    // If popen fails, the result is status -1 with empty output, and no pclose is called.
    if (pipe == nullptr) {
        return result;
    }
    std::array<char, 4096> chunk{};
    size_t n = 0;
    // fread returns 0 only at end of stream or on error, so the loop drains the child's whole
    // output before pclose waits for it.
    while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) {
        result.output.append(chunk.data(), n);
    }
    const int status = pclose(pipe);
    // pclose gives a wait status, not an exit code; a child ended by a signal is reported as -1
    // rather than as its signal number.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Single quotes make the shell pass a path with spaces as one word; the paths used here come from
// TempDir, whose names are a fixed prefix and digits.
std::string Quote(const std::filesystem::path& path) {
    return "'" + path.string() + "'";
}

// Each test gets its own TempDir, removed when the test ends; MakeMachine must run first, because
// Quorvan passes m_sim, which is empty until then.
class AreaCliTest : public ::testing::Test {
protected:
    // A persistent machine with one key; returns its letters as `sim add-key` reports them.
    std::string MakeMachine(const std::string& layout) {
        // The machine folder lives inside the test's temporary folder, so it is removed with it.
        m_sim = m_dir.Path() / "machine";
        EXPECT_EQ(Quorvan("sim init").status, 0);
        // A 32 MB key; the layout options are appended as given, and the hidden area takes what
        // the named areas leave.
        const RunResult added = Quorvan("sim add-key --model 3257EN --size-mb 32 " + layout);
        EXPECT_EQ(added.status, 0) << added.output;
        const std::string marker = "盘符为 ";  // "plugged in as"
        // rfind takes the last marker in the output, and the three bytes after it are returned;
        // the tests use the first as the CD-ROM unit's letter and the last as the disk unit's. An
        // empty string means the marker was not found.
        const auto at = added.output.rfind(marker);
        return at == std::string::npos ? "" : added.output.substr(at + marker.size(), 3);
    }

    RunResult Quorvan(const std::string& arguments) {
        return Shell(std::string(QUORVAN_CLI) + " --sim " + Quote(m_sim) + " " + arguments);
    }

    TempDir m_dir;
    std::filesystem::path m_sim;
};

TEST_F(AreaCliTest, HiddenWriteThenReadGivesTheSameBytes) {
    // 32 MB minus 8 and 16 leaves 8 MB, which is 16384 sectors of 512 bytes.
    const std::string letters = MakeMachine("--mode 2 --cdrom 8 --public 16");  // hidden 8 MB
    const char disk = letters.back();
    // 300 whole sectors written from sector 10 cover sectors 10 to 309.
    const auto data = Pattern(300 * 512, 31);
    WriteFile(m_dir.Path() / "data.bin", data);

    RunResult run = Quorvan(std::string("hidden write ") + disk + " --yes --start 10 -i " +
                            Quote(m_dir.Path() / "data.bin"));
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("写数据到隐藏区成功!"), std::string::npos) << run.output;
    run = Quorvan(std::string("hidden read ") + disk + " --start 10 --count 300 -o " +
                  Quote(m_dir.Path() / "back.bin"));
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(ReadFile(m_dir.Path() / "back.bin"), data);

    // A short file with --count is padded with zeros; one longer than --count is refused.
    WriteFile(m_dir.Path() / "short.bin", std::vector<uint8_t>(100, 0xAB));
    // 100 bytes with --count 1 make one sector: the 100 bytes followed by 412 zero bytes.
    run = Quorvan(std::string("hidden write ") + disk + " --yes --start 0 --count 1 -i " +
                  Quote(m_dir.Path() / "short.bin"));
    EXPECT_EQ(run.status, 0) << run.output;
    // With no --start or --count, the test expects sector 0 alone, so one.bin must be exactly 512
    // bytes.
    run = Quorvan(std::string("hidden read ") + disk + " -o " + Quote(m_dir.Path() / "one.bin"));
    std::vector<uint8_t> expected(512, 0);
    std::fill(expected.begin(), expected.begin() + 100, 0xAB);
    EXPECT_EQ(ReadFile(m_dir.Path() / "one.bin"), expected);
    // 600 bytes is more than one 512-byte sector, so --count 1 must refuse it with status 1
    // instead of cutting it short.
    WriteFile(m_dir.Path() / "long.bin", std::vector<uint8_t>(600, 1));
    run = Quorvan(std::string("hidden write ") + disk + " --yes --count 1 -i " +
                  Quote(m_dir.Path() / "long.bin"));
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("导入数据的长度过长,请修改扇区数目!"), std::string::npos);
}

TEST_F(AreaCliTest, HiddenCommandsMakeThePagesBoundsChecks) {
    // --hidden 8 makes the hidden area 16384 sectors: 16383 is the last valid start, 16384 equals
    // the size and 16385 lies past it.
    const std::string letters = MakeMachine("--mode 2 --cdrom 8 --public 16 --hidden 8");
    const std::string disk(1, letters.back());
    const auto out = (m_dir.Path() / "out.bin").string();
    struct Case {
        std::string arguments;
        std::string text;
    };
    // Start 16384 with one sector runs one past the end and gets the length text, while start
    // 16385 gets the start text; the empty text marks the one case that must succeed.
    const std::vector<Case> cases = {
        {"hidden read " + disk + " --start 16383 --count 1 -o " + out, ""},
        {"hidden read " + disk + " --start 16384 --count 1 -o " + out, "读取的扇区长度过长!"},
        {"hidden read " + disk + " --start 16385 --count 1 -o " + out,
         "起始扇区超过了当前扇区的总长度!"},
        {"hidden read " + disk + " --count 0 -o " + out, "读取的扇区数不能为0!"},
        {"hidden read W --count 1 -o " + out, "盘符 W: 上没有设备"},
        {"hidden write " + disk + " --yes --start 16384 -i " + out, "写入的扇区长度过长!"},
    };
    for (const auto& c : cases) {
        const RunResult run = Quorvan(c.arguments);
        // Exit status 0 for success, 3 for a letter with no device, and 1 for every other refusal.
        const int expected = c.text.empty() ? 0 : c.text.starts_with("盘符 W:") ? 3 : 1;
        EXPECT_EQ(run.status, expected) << c.arguments << "\n" << run.output;
        // find("") returns 0, so for the success case only the status is checked.
        EXPECT_NE(run.output.find(c.text), std::string::npos) << c.arguments << "\n" << run.output;
    }
}

TEST_F(AreaCliTest, HiddenWriteChecksItsInputBeforeWritingAndStreamsStandardInput) {
    const std::string letters = MakeMachine("--mode 2 --cdrom 8 --public 16 --hidden 8");
    const std::string disk(1, letters.back());
    // 3 × 512 + 10 = 1546 bytes, which rounds up to four sectors.
    const auto data = Pattern(3 * 512 + 10, 32);
    WriteFile(m_dir.Path() / "data.bin", data);
    const std::string feed = "cat " + Quote(m_dir.Path() / "data.bin") + " | ";
    // self is the bare command line without Shell's wrapping, so it can stand on the right of a
    // pipe.
    const std::string self = std::string(QUORVAN_CLI) + " --sim " + Quote(m_sim) + " ";

    // A pipe on standard input: four sectors, the last padded with zeros.
    RunResult run = Shell(feed + self + "hidden write " + disk + " --yes --start 5 -i -");
    EXPECT_EQ(run.status, 0) << run.output;
    // "-o -" sends the sectors to standard output; since Shell also captures standard error, the
    // byte comparison also requires that nothing was printed there.
    run = Quorvan("hidden read " + disk + " --start 5 --count 4 -o -");
    auto expected = data;
    expected.resize(4 * 512, 0);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(std::vector<uint8_t>(run.output.begin(), run.output.end()) == expected);

    // Refused before anything is written: more than --count, more than the area holds from the
    // start, a folder, a pipe by name.
    ASSERT_EQ(::mkfifo((m_dir.Path() / "fifo").c_str(), 0600), 0);
    // --count 3 is one sector short of the four the input needs, and start 16381 plus four sectors
    // reaches 16385, past the 16384 the area holds.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {feed + self + "hidden write " + disk + " --yes --count 3 -i -",
         "导入数据的长度过长,请修改扇区数目!"},
        {feed + self + "hidden write " + disk + " --yes --start 16381 -i -", "写入的扇区长度过长!"},
        {self + "hidden write " + disk + " --yes -i " + Quote(m_dir.Path()), "是一个目录"},
        {self + "hidden write " + disk + " --yes -i " + Quote(m_dir.Path() / "fifo"),
         "是一个 FIFO"},
    };
    for (const auto& [command, text] : refused) {
        run = Shell(command);
        EXPECT_EQ(run.status, 1) << command << "\n" << run.output;
        EXPECT_NE(run.output.find(text), std::string::npos) << command << "\n" << run.output;
        // Exactly one newline means each refusal is a single line, with nothing else printed.
        EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << run.output;
    }
    // Reading the whole area shows whether any refused command wrote anything.
    run = Quorvan("hidden read " + disk + " --start 0 --count 16384 -o " +
                  Quote(m_dir.Path() / "all.bin"));
    EXPECT_EQ(run.status, 0) << run.output;
    const auto all = ReadFile(m_dir.Path() / "all.bin");
    ASSERT_EQ(all.size(), 16384u * 512);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), all.begin() + 5 * 512));
    // Pattern bytes are never 0, so the zeros in the area must equal its size minus the 1546 data
    // bytes; the 502 padding zeros fall among them, and any stray write would lower the count.
    EXPECT_EQ(std::count(all.begin(), all.end(), uint8_t{0}),
              static_cast<std::ptrdiff_t>(all.size() - data.size()));
}

// The folder the images are made from: files of several sizes, one in a subfolder.
void MakeFolder(const std::filesystem::path& folder) {
    // A subfolder, a 6-byte file, a 700000-byte file and a 2048-byte file, so the file tree, small
    // files and multi-block files are all checked after extraction.
    std::filesystem::create_directories(folder / "docs");
    WriteFile(folder / "readme.txt", std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', '\n'});
    WriteFile(folder / "big.bin", Pattern(700000, 41));
    WriteFile(folder / "docs" / "block.bin", Pattern(2048, 42));
}

// The parameter is the layout mode, which also indexes the layouts table.
class AreaCliIsoTest : public AreaCliTest, public ::testing::WithParamInterface<int> {};

TEST_P(AreaCliIsoTest, AnXorrisoImageLoadsAndReadsBackWithTheSameFiles) {
    const int mode = GetParam();
    // Indexed by mode; entries 0, 1 and 3 are empty and go unused, since only modes 2, 4 and 5 are
    // instantiated.
    const std::string layouts[] = {"",
                                   "",
                                   "--mode 2 --cdrom 8 --public 24",
                                   "",
                                   "--mode 4 --cdrom 8 --public 12 --security 12",
                                   "--mode 5 --cdrom 32"};
    const std::string letters = MakeMachine(layouts[mode]);
    ASSERT_FALSE(letters.empty());
    const char cdrom = letters.front();
    // Mode 4 loads through the disk unit's letter, which the loader takes to its CD-ROM partner.
    const char given = mode == 4 ? letters.back() : cdrom;

    const auto folder = m_dir.Path() / "folder";
    MakeFolder(folder);
    const auto image = m_dir.Path() / "image.iso";
    // -R adds Rock Ridge names, so the file names and subfolder come back exactly for diff -r to
    // compare.
    ASSERT_EQ(
        Shell("xorriso -as mkisofs -quiet -R -o " + Quote(image) + " " + Quote(folder)).status, 0);
    const auto imageBytes = ReadFile(image);
    // The image must at least hold big.bin, which is 700000 bytes.
    ASSERT_GT(imageBytes.size(), 700000u);

    // --sha256 asks the loader to print the image's digest; the check requires both that line and
    // the verification text.
    const RunResult load =
        Quorvan(std::string("iso ") + given + " " + Quote(image) + " --sha256 --yes");
    ASSERT_EQ(load.status, 0) << load.output;
    EXPECT_NE(load.output.find("载入ISO成功,请重新拔插设备!"), std::string::npos) << load.output;
    // sha256sum prints the 64 hex digits first, followed by the file name, so substr(0, 64) is the
    // digest alone.
    const RunResult digest = Shell("sha256sum " + Quote(image));
    EXPECT_NE(load.output.find("SHA-256 " + digest.output.substr(0, 64)), std::string::npos)
        << load.output;
    EXPECT_NE(load.output.find("校验通过"), std::string::npos) << load.output;

    const auto exported = m_dir.Path() / "exported.iso";
    // sim export writes the CD-ROM unit's contents, which is what the loader should have filled.
    const RunResult exportRun =
        Quorvan(std::string("sim export ") + cdrom + " -o " + Quote(exported));
    ASSERT_EQ(exportRun.status, 0) << exportRun.output;
    const auto unit = ReadFile(exported);
    // The unit may be larger than the image, so only the image-sized prefix has to match it byte
    // for byte.
    ASSERT_GE(unit.size(), imageBytes.size());
    EXPECT_TRUE(std::equal(imageBytes.begin(), imageBytes.end(), unit.begin()));

    const auto extracted = m_dir.Path() / "extracted";
    const RunResult extract =
        Shell("xorriso -osirrox on -indev " + Quote(exported) + " -extract / " + Quote(extracted));
    ASSERT_EQ(extract.status, 0) << extract.output;
    // diff -r exits with 0 only when both trees hold the same names with the same contents.
    EXPECT_EQ(Shell("diff -r " + Quote(folder) + " " + Quote(extracted)).status, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, AreaCliIsoTest, ::testing::Values(2, 4, 5));

// Inputs that are no fit file: one line on standard error, exit status 1, nothing read whole and
// nothing written to the key.
TEST_F(AreaCliTest, UnfitInputFilesAreOneLineErrors) {
    // 32 MB minus 8 and 16 leaves an 8 MB hidden area.
    const std::string letters = MakeMachine("--mode 2 --cdrom 8 --public 16");  // hidden 8 MB
    const char disk = letters.back();
    const char cdrom = letters.front();
    const auto directory = m_dir.Path() / "a-directory";
    std::filesystem::create_directory(directory);
    const auto fifo = m_dir.Path() / "a-fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // 4 GiB, sparse: larger than any hidden area of this key; reading it whole would be fatal.
    const auto huge = m_dir.Path() / "huge.bin";
    WriteFile(huge, {});
    // resize_file on an empty file makes it sparse; 4 << 30 is 4294967296 bytes, the number the
    // refusal must print.
    std::filesystem::resize_file(huge, uint64_t{4} << 30);
    // What the key holds where these commands would write: the first hidden sectors and the
    // CD-ROM unit.
    const auto keyBytes = [&](const std::string& name) {
        const auto hidden = m_dir.Path() / (name + "-hidden.bin");
        const auto unit = m_dir.Path() / (name + "-cdrom.bin");
        EXPECT_EQ(Quorvan(std::string("hidden read ") + disk + " --start 0 --count 64 -o " +
                          Quote(hidden))
                      .status,
                  0);
        EXPECT_EQ(Quorvan(std::string("sim export ") + cdrom + " -o " + Quote(unit)).status, 0);
        auto bytes = ReadFile(hidden);
        const auto cd = ReadFile(unit);
        bytes.insert(bytes.end(), cd.begin(), cd.end());
        return bytes;
    };
    const auto before = keyBytes("before");

    struct Case {
        std::string command;
        std::string named;  // what the line says
    };
    // none.bin is never created, so the fourth case covers a path that does not exist.
    const Case cases[] = {
        {std::string("hidden write ") + disk + " --start 0 -i " + Quote(directory), "是一个目录"},
        {std::string("hidden write ") + disk + " --start 0 -i " + Quote(fifo), "是一个 FIFO"},
        {std::string("hidden write ") + disk + " --start 0 -i " + Quote(huge), "4294967296 字节"},
        {std::string("hidden write ") + disk + " --start 0 -i " + Quote(m_dir.Path() / "none"),
         "无法读取"},
        {std::string("iso ") + cdrom + " " + Quote(directory), "是一个目录"},
        {std::string("iso ") + cdrom + " " + Quote(fifo), "是一个 FIFO"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const RunResult run = Quorvan(c.command);
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_NE(run.output.find(c.named), std::string::npos) << run.output;
        // One newline means a single line of output, with no abort trace or second message.
        EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << run.output;
    }
    EXPECT_TRUE(keyBytes("after") == before);

    // A machine whose description is a directory: one line, no abort.
    const auto broken = m_dir.Path() / "broken";
    // machine.json as a directory makes the machine description unreadable; list must fail with
    // status 1 and a single line.
    std::filesystem::create_directories(broken / "machine.json");
    const RunResult run = Shell(std::string(QUORVAN_CLI) + " --sim " + Quote(broken) + " list");
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << run.output;
}

TEST_F(AreaCliTest, IsoRefusalsUseThePagesTexts) {
    // With a 1 MB CD-ROM area, fits.iso is exactly 1 MiB and over.iso is one byte more.
    const std::string letters = MakeMachine("--mode 2 --cdrom 1 --public 31");
    const std::string cdrom(1, letters.front());
    WriteFile(m_dir.Path() / "fits.iso", Pattern(1024 * 1024, 51));
    WriteFile(m_dir.Path() / "over.iso", Pattern(1024 * 1024 + 1, 52));
    struct Case {
        std::string arguments;
        std::string text;
        int status;
    };
    const std::vector<Case> cases = {
        {"iso " + cdrom + " " + Quote(m_dir.Path() / "over.iso"),
         "镜像文件大小超过当前CDROM区容量!", 1},
        {"iso " + cdrom + " " + Quote(m_dir.Path() / "none.iso"), "错误的镜像文件路径!", 1},
        {"iso W " + Quote(m_dir.Path() / "fits.iso"), "盘符 W: 上没有设备", 3},
        {"iso " + cdrom + " " + Quote(m_dir.Path() / "fits.iso") + " --no-verify --yes",
         "载入ISO成功", 0},
    };
    for (const auto& c : cases) {
        const RunResult run = Quorvan(c.arguments);
        // The success case is picked out by its text, so the checks below run only for it.
        const bool success = c.text == "载入ISO成功";
        EXPECT_EQ(run.status, c.status) << c.arguments << "\n" << run.output;
        EXPECT_NE(run.output.find(c.text), std::string::npos) << c.arguments << "\n" << run.output;
        if (success) {
            EXPECT_EQ(run.output.find("校验通过"), std::string::npos);
            EXPECT_EQ(run.output.find("SHA-256 "), std::string::npos);  // only when asked for
        }
    }
}

}  // namespace
}  // namespace quorvan::areas::test
