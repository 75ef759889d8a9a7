// SPDX-License-Identifier: GPL-3.0-or-later
// `quorvan partition` end to end against a simulated machine's directory: every mode on both
// generations reads back through `status --json` after `sim replug` as the size arithmetic
// gives; the confirmation, --dry-run, --json and the usage errors.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ImageSectors.h"
#include "partition/Repartition.h"

namespace quorvan::partition {
namespace {

using partition::testing::RunTool;
using partition::testing::ScratchDir;

// One MB in 512-byte sectors: 2048 × 512 = 1 MiB.
constexpr uint32_t kMb = 2048;

class PartitionCommand : public ::testing::Test {
protected:
    // With no input, stdin comes from /dev/null, so the command has no terminal to ask on.
    // Otherwise the input is piped through printf, which turns the literal \n written as "\\n" in
    // the callers into a newline; the input sits inside single quotes unescaped.
    partition::testing::ToolResult Quorvan(const std::string& arguments,
                                           const std::string& input = "") {
        const std::string feed = input.empty() ? " </dev/null" : "";
        const std::string pipe = input.empty() ? "" : "printf '" + input + "' | ";
        return RunTool(pipe + QUORVAN_CLI + std::string(" --sim ") +
                       (m_dir.Path() / "machine").string() + " " + arguments + feed);
    }
    void AddKey(const std::string& model, uint32_t sizeMb) {
        // An ASSERT failing here only returns from this helper, not from the calling test.
        ASSERT_EQ(Quorvan("sim init").status, 0);
        const auto added =
            Quorvan("sim add-key --model " + model + " --size-mb " + std::to_string(sizeMb));
        ASSERT_EQ(added.status, 0) << added.output;
    }
    nlohmann::json Status(const std::string& letter) {
        // Stderr is dropped so only the JSON is parsed; parsing with exceptions off yields a
        // discarded value rather than throwing, which callers catch with is_object or comparison.
        const auto status =
            RunTool(QUORVAN_CLI + std::string(" --sim ") + (m_dir.Path() / "machine").string() +
                    " status " + letter + " --json 2>/dev/null");
        EXPECT_EQ(status.status, 0) << status.output;
        return nlohmann::json::parse(status.output, nullptr, false);
    }

    // Each test gets its own scratch directory, and its simulated machine lives in the "machine"
    // subdirectory.
    ScratchDir m_dir;
};

TEST_F(PartitionCommand, LaysOutEveryModeOnBothGenerations) {
    for (const auto& [model, generation] :
         {std::pair{"SM3252", Generation::First}, std::pair{"3257EN", Generation::Second}}) {
        SCOPED_TRACE(model);
        // The machine directory is deleted so each model starts from a fresh sim init in AddKey.
        std::filesystem::remove_all(m_dir.Path() / "machine");
        AddKey(model, 64);
        // 64 MB is 131072 sectors.
        const uint32_t total = 64 * kMb;
        // Sizes in MB per mode; the hidden area takes the rest.
        const struct {
            int32_t mode;
            std::string sizes;
            uint32_t cdrom, publicArea, security;
        } cases[] = {
            {0, "", 0, 64, 0},
            {1, "--public 20 --security 30", 0, 20, 30},
            {2, "--cdrom 10 --public 41", 10, 41, 0},
            {3, "--public 20 --security 17", 0, 20, 17},
            {4, "--cdrom 8 --public 20 --security 30", 8, 20, 30},
            {5, "--cdrom 50", 50, 0, 0},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE("mode " + std::to_string(c.mode));
            // Modes 1, 3 and 4 are the ones in the table with a security area, and only they get a
            // password on stdin and a hint.
            const bool password = c.mode == 1 || c.mode == 3 || c.mode == 4;
            const auto run =
                Quorvan("partition D --mode " + std::to_string(c.mode) + " " + c.sizes + " --yes" +
                            (password ? " --password-stdin --hint hint" : ""),
                        password ? "pass\\n" : "");
            ASSERT_EQ(run.status, 0) << run.output;
            EXPECT_NE(run.output.find("分区成功，请重新拔插设备!"), std::string::npos);
            ASSERT_EQ(Quorvan("sim replug").status, 0);

            // The hidden area is what is left of the 64 MB: mode 4 gives 64 − 8 − 20 − 30 = 6 MB,
            // mode 1 gives 14 MB, and mode 0 gives 0.
            const uint32_t hiddenMb = 64 - c.cdrom - c.publicArea - c.security;
            // The expected sectors come from the same size arithmetic as the command; the optional
            // is dereferenced as if the sizes are always valid.
            const AreaSizes sizes =
                *ComputeAreaSizes(generation, c.mode, total, c.publicArea * kMb, c.security * kMb,
                                  c.cdrom * kMb, hiddenMb * kMb);
            const nlohmann::json status = Status("D");
            ASSERT_TRUE(status.is_object());
            EXPECT_EQ(status["mode"], c.mode);
            EXPECT_EQ(status["total_sectors"], total);
            EXPECT_EQ(status["hidden_sectors"], sizes.hidden);
            // In mode 0 the public area is reported as the whole available space; in mode 1 the
            // security area is what the public area leaves of it.
            EXPECT_EQ(status["public_sectors"], c.mode == 0 ? sizes.avail : sizes.publicArea);
            const uint32_t security = c.mode == 1 ? sizes.avail - sizes.publicArea : sizes.security;
            EXPECT_EQ(status["security_sectors"], security);
            EXPECT_EQ(status["cdrom_sectors"], sizes.indLun);
        }
    }
}

TEST_F(PartitionCommand, AsksBeforeWritingAndRefusesWithoutATerminal) {
    AddKey("3257EN", 64);
    const nlohmann::json before = Status("D");
    // No --yes and no terminal: the command must stop with usage status 2, name --yes, and leave
    // the key's status unchanged.
    const auto refused = Quorvan("partition D --mode 2 --cdrom 10 --public 20");
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.output.find("--yes"), std::string::npos) << refused.output;
    EXPECT_EQ(Status("D"), before);
}

TEST_F(PartitionCommand, PrintsThePlanWithoutWriting) {
    // On a 4096 MB key the hidden area is 4096 − 200 − 1000 − 500 = 2396 MB.
    AddKey("3257EN", 4096);
    const nlohmann::json before = Status("D");
    // The dry run checks as the run does, the first password included.
    const auto text = Quorvan(
        "partition D --mode 4 --cdrom 200 --public 1000 --security 500 "
        "--dry-run --password-stdin",
        "pw\\n");
    ASSERT_EQ(text.status, 0) << text.output;
    EXPECT_NE(text.output.find("3257EN"), std::string::npos);
    EXPECT_NE(text.output.find("隐藏区: 2396 MB"), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("把CDROM区格式化为 FAT32"), std::string::npos);

    const auto json = Quorvan(
        "partition D --mode 4 --cdrom 200 --public 1000 --security 500 "
        "--dry-run --json --password-stdin",
        "pw\\n");
    ASSERT_EQ(json.status, 0) << json.output;
    const nlohmann::json plan = nlohmann::json::parse(json.output);
    EXPECT_EQ(plan["model"], "3257EN");
    EXPECT_EQ(plan["total_sectors"], 4096 * 2048);
    // The second pass carries the requested mode; its public area starts right after the 200 MB
    // CD-ROM area, at sector 409600.
    const nlohmann::json& second = plan["passes"][1];
    EXPECT_EQ(second["mode"], 4);
    EXPECT_EQ(second["areas"][1]["area"], "public");
    EXPECT_EQ(second["areas"][1]["first_sector"], 200 * kMb);
    EXPECT_EQ(second["areas"][3]["area"], "hidden");
    EXPECT_EQ(second["areas"][3]["size_sectors"], 2396 * kMb);
    // 2396 MB as bytes: 2396 × 2048 × 512.
    EXPECT_EQ(second["areas"][3]["size_bytes"], uint64_t{2396} * kMb * 512);
    EXPECT_EQ(second["volumes"][0]["file_system"], "FAT16");
    // The first pass formats its first volume as FAT32, matching the text plan's CD-ROM line.
    EXPECT_EQ(plan["passes"][0]["volumes"][0]["file_system"], "FAT32");
    // Neither dry run may change the key.
    EXPECT_EQ(Status("D"), before);
}

TEST_F(PartitionCommand, ReportsTheOutcomeAsJson) {
    AddKey("SM3255", 64);
    const auto run = Quorvan("partition D --mode 2 --cdrom 10 --public 20 --yes --json");
    ASSERT_EQ(run.status, 0) << run.output;
    const nlohmann::json outcome = nlohmann::json::parse(run.output);
    EXPECT_EQ(outcome["result"], "ok");
    // Both pass results are expected to be 1 on success.
    EXPECT_EQ(outcome["second_pass_result"], 1);
    EXPECT_EQ(outcome["first_pass_result"], 1);
    EXPECT_EQ(outcome["message"], "分区成功，请重新拔插设备!");

    // After the re-plug the key shows D (CD-ROM) and E; naming E works as well: the command
    // goes through the key's first unit, which the temporary layout keeps.
    ASSERT_EQ(Quorvan("sim replug").status, 0);
    // The CD-ROM area grows from 10 to 20 MB here, which the last check reads back as 40960
    // sectors.
    const auto again = Quorvan("partition E --mode 2 --cdrom 20 --public 20 --yes --json");
    ASSERT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(nlohmann::json::parse(again.output)["letters"], nlohmann::json({"D", "E"}));
    ASSERT_EQ(Quorvan("sim replug").status, 0);
    EXPECT_EQ(Status("E")["cdrom_sectors"], 20 * kMb);
}

TEST_F(PartitionCommand, RefusesLayoutsThePageWouldNotTake) {
    AddKey("3257EN", 64);
    const nlohmann::json before = Status("D");
    // Each must exit with usage status 2: an unknown mode, 40 + 30 MB on a 64 MB key, sizes for
    // areas the mode does not have, both public and hidden in mode 0, and a drive that is not a
    // letter.
    for (const std::string arguments :
         {"partition D --mode 6 --yes", "partition D --mode 2 --cdrom 40 --public 30 --yes",
          "partition D --mode 2 --security 3 --yes", "partition D --mode 5 --public 3 --yes",
          "partition D --mode 3 --cdrom 3 --yes",
          "partition D --mode 0 --public 30 --hidden 10 --yes", "partition 7 --mode 0 --yes"}) {
        SCOPED_TRACE(arguments);
        EXPECT_EQ(Quorvan(arguments).status, 2);
    }
    // A valid letter with no key behind it gets status 3, apart from the usage errors.
    EXPECT_EQ(Quorvan("partition Q --mode 0 --yes").status, 3);  // no key there
    EXPECT_EQ(Status("D"), before);
    // The hidden area given, the public area takes the rest.
    ASSERT_EQ(Quorvan("partition D --mode 0 --hidden 10 --yes").status, 0);
    ASSERT_EQ(Quorvan("sim replug").status, 0);
    // 10 MB of hidden area is 20480 sectors.
    EXPECT_EQ(Status("D")["hidden_sectors"], 10 * kMb);
}

}  // namespace
}  // namespace quorvan::partition
