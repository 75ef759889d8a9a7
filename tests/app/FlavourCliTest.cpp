// SPDX-License-Identifier: GPL-3.0-or-later
// The command-line tool's everyday work on each flavour of machine: an NT administrator, Windows 98
// and Windows ME (keys reached through ASPI, found through the configuration manager's registry,
// locked through VWIN32). Two keys each time, so that a command that reaches the wrong key or the
// wrong unit shows.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "ImageSectors.h"

namespace quorvan::app {
namespace {

using partition::testing::RunTool;
using partition::testing::ScratchDir;
using partition::testing::ToolResult;

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each test runs once for each flavour given to `sim init --os`; the machine lives in the scratch
// directory and every command names it with --sim.
class FlavourCli : public ::testing::TestWithParam<const char*> {
protected:
    std::string Machine() const { return (m_dir.Path() / "machine").string(); }
    ToolResult Quorvan(const std::string& arguments, const std::string& input = "") {
        // With input, printf feeds it to standard input, so the C++ text "pw\\n" reaches printf as
        // pw\n and becomes a line; without input, standard input is /dev/null, so a prompt reads
        // end of file instead of waiting.
        const std::string head = input.empty() ? "" : "printf '" + input + "' | ";
        const std::string tail = input.empty() ? " </dev/null" : "";
        // Standard error is merged so a failure's message lands in the output that EXPECT prints.
        return RunTool(head + QUORVAN_CLI + std::string(" --sim ") + Machine() + " " + arguments +
                       tail + " 2>&1");
    }
    std::string Ok(const std::string& arguments, const std::string& input = "") {
        const ToolResult run = Quorvan(arguments, input);
        EXPECT_EQ(run.status, 0) << arguments << "\n" << run.output;
        return run.output;
    }
    nlohmann::json Json(const std::string& arguments) {
        // Standard error is dropped here because only standard output must parse; parsing with
        // exceptions off yields a discarded value on bad text instead of throwing.
        const ToolResult run = RunTool(QUORVAN_CLI + std::string(" --sim ") + Machine() + " " +
                                       arguments + " 2>/dev/null");
        EXPECT_EQ(run.status, 0) << arguments << "\n" << run.output;
        return nlohmann::json::parse(run.output, nullptr, false);
    }
    bool LoggedIn(int key) { return Json("sim show --json")["keys"][key]["logged_in"]; }
    std::filesystem::path File(const std::string& name) const { return m_dir.Path() / name; }

    ScratchDir m_dir;
};

TEST_P(FlavourCli, ListStatusLoginHintPartitionIsoHidden) {
    Ok(std::string("sim init --os ") + GetParam());
    Ok("sim add-key --model 3257EN --size-mb 1024 --mode 4 --cdrom 64 --public 256 --security 128 "
       "--hint hh --password-stdin",
       "pw\\n");
    Ok("sim add-key --model SM3252 --size-mb 512");

    // One line per key: the first key shows two letters on its line, the second one.
    EXPECT_EQ(Ok("list"), "D;E\nF\n");
    const nlohmann::json status = Json("status E --json");
    EXPECT_EQ(status["mode"], 4);
    EXPECT_EQ(Json("status F --json")["mode"], 0);

    // Exit status 5 is the tool's wrong-password result. Login goes through E while hint and
    // logout use D: both letters name the first key.
    EXPECT_EQ(Quorvan("login E --password-stdin", "wrong\\n").status, 5);
    EXPECT_FALSE(LoggedIn(0));
    Ok("login E --password-stdin", "pw\\n");
    EXPECT_TRUE(LoggedIn(0));
    // script runs the tool on a pseudo-terminal and sends its typescript to /dev/null; the output
    // only has to contain the hint text.
    const ToolResult hint = RunTool("script -qec '" + std::string(QUORVAN_CLI) + " --sim " +
                                    Machine() + " hint D' /dev/null");
    EXPECT_EQ(hint.status, 0) << hint.output;
    EXPECT_NE(hint.output.find("hh"), std::string::npos) << hint.output;
    Ok("logout D");
    EXPECT_FALSE(LoggedIn(0));

    // The second key: a new layout, an image in its CD-ROM area, hidden sectors written and read
    // back; the first key keeps its own.
    Ok("partition F --mode 2 --cdrom 16 --public 400 --yes");
    // The new layout shows only after a re-plug: the second key then gains the letter G.
    Ok("sim replug");
    EXPECT_EQ(Ok("list"), "D;E\nF;G\n");
    const nlohmann::json after = Json("status G --json");
    EXPECT_EQ(after["mode"], 2);
    EXPECT_EQ(after["cdrom_sectors"], 16u * 2048);
    nlohmann::json first = Json("status D --json");
    // The letter is copied over so the comparison covers every other field: the first key's status
    // is unchanged by the second key's repartition.
    first["letter"] = status["letter"];
    EXPECT_EQ(first, status);

    const auto tree = File("tree");
    std::filesystem::create_directories(tree);
    std::ofstream(tree / "readme.txt") << "an image for a test\n";
    const auto image = File("image.iso");
    ASSERT_EQ(
        RunTool("xorriso -as mkisofs -quiet -o " + image.string() + " " + tree.string() + " 2>&1")
            .status,
        0);
    Ok("iso F " + image.string() + " --yes");
    Ok("sim export F -o " + File("cd").string());
    // The CD-ROM area (16 MB) is larger than the image, so only its first image-sized bytes are
    // compared.
    EXPECT_EQ(ReadFile(File("cd")).substr(0, ReadFile(image).size()), ReadFile(image));

    // 2048 bytes fill four 512-byte hidden sectors, written through G and read back through F, the
    // same key; the first key's sectors 2 to 5 must differ.
    const std::string data(2048, 'Q');
    std::ofstream(File("in"), std::ios::binary) << data;
    Ok("hidden write G --start 2 -i " + File("in").string() + " --yes");
    Ok("hidden read F --start 2 --count 4 -o " + File("out").string());
    EXPECT_EQ(ReadFile(File("out")), data);
    Ok("hidden read D --start 2 --count 4 -o " + File("other").string());
    EXPECT_NE(ReadFile(File("other")), data);
}

INSTANTIATE_TEST_SUITE_P(Flavours, FlavourCli, ::testing::Values("nt6", "win98", "winme"));

}  // namespace
}  // namespace quorvan::app
