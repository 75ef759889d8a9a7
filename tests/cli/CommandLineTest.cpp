// The built quorvan against a simulated machine's directory: --version, global options after the
// command, sizes with units giving the same plan as plain MiB, and "-" for standard output and
// input in hidden read and write.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "ImageSectors.h"

namespace quorvan::cli {
namespace {

using partition::testing::RunTool;
using partition::testing::ScratchDir;
using partition::testing::ToolResult;

class CommandLine : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(Quorvan("sim init").status, 0);
        // 2 GiB, in mode 0 with 16 MiB of hidden sectors.
        const auto added =
            Quorvan("sim add-key --model 3257EN --size-mb 2048 --mode 0 --public 2032 --hidden 16");
        ASSERT_EQ(added.status, 0) << added.output;
    }
    std::string Machine() const { return "'" + (m_dir.Path() / "machine").string() + "'"; }
    std::string Tool() const { return std::string("'") + QUORVAN_CLI + "'"; }
    ToolResult Quorvan(const std::string& arguments) {
        return RunTool(Tool() + " --sim " + Machine() + " " + arguments + " </dev/null");
    }
    std::string File(const char* name) const { return "'" + (m_dir.Path() / name).string() + "'"; }

    ScratchDir m_dir;
};

TEST_F(CommandLine, PrintsTheProjectVersion) {
    const auto run = RunTool(Tool() + " --version");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "quorvan " QUORVAN_VERSION "\n");
}

TEST_F(CommandLine, TakesGlobalOptionsAfterTheCommand) {
    const auto before = Quorvan("status D --json");
    ASSERT_EQ(before.status, 0) << before.output;
    // --sim after the command, and after a command's own subcommand.
    const auto after = RunTool(Tool() + " status D --json --sim " + Machine());
    EXPECT_EQ(after.status, 0) << after.output;
    EXPECT_EQ(after.output, before.output);
    const auto nested = RunTool(Tool() + " sim show --sim " + Machine());
    EXPECT_EQ(nested.status, 0) << nested.output;
    EXPECT_NE(nested.output.find("3257EN"), std::string::npos) << nested.output;
    // --verbose after a subcommand's options: the read names its destination.
    const auto verbose = RunTool(Tool() + " hidden read D --count 1 -o " + File("v.bin") +
                                 " --verbose --sim " + Machine());
    EXPECT_EQ(verbose.status, 0) << verbose.output;
    EXPECT_NE(verbose.output.find("read 1 sectors"), std::string::npos) << verbose.output;
}

TEST_F(CommandLine, SizesWithUnitsGiveTheSamePlanAsMiB) {
    const auto plan = [&](const std::string& sizes) {
        const auto run = Quorvan("partition D --mode 2 " + sizes + " --dry-run --json");
        EXPECT_EQ(run.status, 0) << run.output;
        return nlohmann::json::parse(run.output, nullptr, false);
    };
    const nlohmann::json mib = plan("--cdrom 300 --public 1024");
    ASSERT_FALSE(mib.is_discarded());
    EXPECT_EQ(plan("--cdrom 300M --public 1G"), mib);
    EXPECT_EQ(plan("--cdrom 300MiB --public 1GiB"), mib);
    EXPECT_EQ(plan("--cdrom 614400s --public 2097152s"), mib);
    EXPECT_NE(plan("--cdrom 300 --public 1000"), mib);

    const auto bad = Quorvan("partition D --mode 2 --public 1.5G --dry-run");
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.output.find("invalid size \"1.5G\""), std::string::npos) << bad.output;
}

TEST_F(CommandLine, DashMeansStandardOutputAndInput) {
    // Hidden sectors 0..3 get a known pattern from a file.
    ASSERT_EQ(RunTool("head -c 2048 /dev/urandom > " + File("pattern.bin")).status, 0);
    const auto written = Quorvan("hidden write D --yes -i " + File("pattern.bin"));
    ASSERT_EQ(written.status, 0) << written.output;

    // Read to standard output (even with --verbose, whose lines then go to standard error),
    // piped into a write from standard input at sector 8.
    const std::string read =
        Tool() + " --verbose --sim " + Machine() + " hidden read D --count 4 -o - 2>/dev/null";
    EXPECT_EQ(RunTool(read + " | cmp - " + File("pattern.bin")).status, 0);
    const auto piped = RunTool(read + " | " + Tool() + " --sim " + Machine() +
                               " hidden write D --yes --start 8 -i -");
    ASSERT_EQ(piped.status, 0) << piped.output;
    ASSERT_EQ(Quorvan("hidden read D --start 8 --count 4 -o " + File("back.bin")).status, 0);
    EXPECT_EQ(RunTool("cmp " + File("pattern.bin") + " " + File("back.bin")).status, 0);
}

}  // namespace
}  // namespace quorvan::cli
