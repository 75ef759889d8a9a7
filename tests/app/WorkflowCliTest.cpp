// SPDX-License-Identifier: GPL-3.0-or-later
// The command-line tool end to end against a simulated machine's directory: every command reaches
// the key the user named and no other, outcomes have their own messages and exit statuses, and
// nothing is overwritten without a yes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "ImageSectors.h"
#include "platform/Text.h"

namespace quorvan::app {
namespace {

using partition::testing::RunTool;
using partition::testing::ScratchDir;
using partition::testing::ToolResult;

// Opens in binary mode so the bytes come back exactly as written. If the file cannot be opened,
// the two iterators meet at once and the result is an empty string. The comparisons below then
// fail on content rather than throwing.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary stream truncates the file and is closed at the end of this statement, so the bytes
// are on disk before the next tool run reads them.
void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Each test gets its own ScratchDir. The simulated machine lives in its "machine" subdirectory,
// and every helper below runs the built tool against that one directory.
class Workflows : public ::testing::Test {
protected:
    // Passed to --sim on every run, so all commands of a test act on the same simulated machine.
    std::string Machine() const { return (m_dir.Path() / "machine").string(); }
    // Runs quorvan on the machine; `input` goes to standard input (none: /dev/null).
    ToolResult Quorvan(const std::string& arguments, const std::string& input = "") {
        // With no input, standard input comes from /dev/null, so any prompt reads end of file
        // instead of waiting.
        const std::string feed = input.empty() ? " </dev/null" : "";
        // The input is placed inside single quotes for printf, so a C++ "secret\\n" reaches the
        // shell as 'secret\n' and printf turns it into "secret" plus a newline. A quote or a % in
        // the input would be read by the shell or by printf.
        const std::string pipe = input.empty() ? "" : "printf '" + input + "' | ";
        // The /dev/null redirection goes after the arguments, so it applies to the tool and not to
        // printf.
        return RunTool(pipe + QUORVAN_CLI + std::string(" --sim ") + Machine() + " " + arguments +
                       feed);
    }
    // A failing ASSERT here returns only from this helper. The calling test goes on, with the
    // failure already recorded.
    void Ok(const std::string& arguments, const std::string& input = "") {
        const ToolResult run = Quorvan(arguments, input);
        ASSERT_EQ(run.status, 0) << arguments << "\n" << run.output;
    }
    std::filesystem::path File(const std::string& name) const { return m_dir.Path() / name; }
    // The bytes of the unit behind a letter, as a host reads them.
    std::string Export(const std::string& letter) {
        // One file per letter, overwritten on each export, so a later Export of the same letter
        // reads fresh bytes.
        const auto file = File("export-" + letter);
        Ok("sim export " + letter + " -o " + file.string());
        return ReadFile(file);
    }
    // Reads `count` sectors from the start of the hidden area into a file named after the selector
    // and returns them.
    std::string Hidden(const std::string& letter, int count) {
        const auto file = File("hidden-" + letter);
        Ok("hidden read " + letter + " --count " + std::to_string(count) + " -o " + file.string());
        return ReadFile(file);
    }
    // Runs the tool directly with standard error discarded, so only the JSON on standard output is
    // parsed. With exceptions off, bad output does not throw at the parse. `letter` is spliced
    // into the command line as it is, which is why callers can also pass "--key <id>".
    nlohmann::json Status(const std::string& letter) {
        const ToolResult run = RunTool(QUORVAN_CLI + std::string(" --sim ") + Machine() +
                                       " status " + letter + " --json 2>/dev/null");
        EXPECT_EQ(run.status, 0) << run.output;
        return nlohmann::json::parse(run.output, nullptr, false);
    }
    // A small ISO 9660 image made by xorriso.
    std::filesystem::path MakeImage() {
        // create_directories accepts an existing directory, so this can be called again within one
        // test; the image file is simply rewritten.
        const auto tree = File("tree");
        std::filesystem::create_directories(tree);
        WriteFile(tree / "readme.txt", "an image for a test\n");
        const auto image = File("image.iso");
        // Standard error is merged into the captured output, so a failing xorriso shows its reason
        // in the expectation message.
        const ToolResult made = RunTool("xorriso -as mkisofs -quiet -o " + image.string() + " " +
                                        tree.string() + " 2>&1");
        EXPECT_EQ(made.status, 0) << made.output;
        return image;
    }

    // Lives as long as the fixture, so every file a test makes sits under one directory per test.
    ScratchDir m_dir;
};

TEST_F(Workflows, EveryWriteReachesOnlyTheKeyNamed) {
    // Two keys with the same serial text, then two with none: each time the second key's units
    // and hidden sectors stay as they were while the first is repartitioned, given an image,
    // logged in and written to.
    for (const std::string serial : {"SAME", "\"\""}) {
        SCOPED_TRACE("serial " + serial);
        // Removes the previous iteration's machine so that sim init starts from nothing.
        std::filesystem::remove_all(Machine());
        Ok("sim init");
        const std::string layout =
            " --size-mb 64 --mode 2 --cdrom 8 --public 48 --hidden 8 --serial " + serial;
        Ok("sim add-key --model 3257EN" + layout);  // D (CD-ROM) and E (disk)
        Ok("sim add-key --model 3257EN" + layout);  // F and G
        const ToolResult list = Quorvan("list");
        ASSERT_EQ(list.status, 0);
        // One line per key, its letters joined by ';', in the order the keys were added.
        EXPECT_EQ(list.output, "D;E\nF;G\n");
        // Snapshots of the second key are taken before anything touches the first key, so any
        // change to them afterwards is a stray write.
        const std::string otherCdrom = Export("F");
        const std::string otherDisk = Export("G");
        const std::string otherHidden = Hidden("G", 16);

        Ok("partition E --mode 4 --cdrom 8 --public 24 --security 24 --yes --password-stdin "
           "--hint h",
           "secret\\n");
        // The login, image and hidden write that follow run only after the simulated machine is
        // replugged.
        Ok("sim replug");
        Ok("login E --password-stdin", "secret\\n");
        Ok("iso D " + MakeImage().string() + " --yes");
        WriteFile(File("payload"), std::string(16 * 512, 'Q'));
        Ok("hidden write E -i " + File("payload").string() + " --yes");
        EXPECT_EQ(Hidden("E", 16), std::string(16 * 512, 'Q'));
        // Asked through the CD-ROM letter, the status reports the mode set through E, the disk
        // letter of the same key.
        EXPECT_EQ(Status("D")["mode"], 4);

        // EXPECT_TRUE on == keeps a failure from printing both units' full byte strings.
        EXPECT_TRUE(Export("F") == otherCdrom) << "the other key's CD-ROM unit changed";
        EXPECT_TRUE(Export("G") == otherDisk) << "the other key's disk unit changed";
        EXPECT_TRUE(Hidden("G", 16) == otherHidden) << "the other key's hidden area changed";
        EXPECT_EQ(Status("G")["mode"], 2);
    }
}

TEST_F(Workflows, SecurityCommandsSayWhyTheyCannotRun) {
    Ok("sim init");
    // Mode 0 has no password area, so the security commands on D must refuse with exit status 4.
    // The absent letter Z gives status 3.
    Ok("sim add-key --model 3257EN --size-mb 64");  // D, mode 0
    const struct {
        std::string command;
        int exitCode;
        std::string message;
    } cases[] = {
        {"login D --password-stdin", 4, "该模式没有密码区"},
        {"logout D", 4, "该模式没有密码区"},
        {"hint D", 4, "该模式没有密码区"},
        {"passwd D --password-stdin", 4, "该模式没有密码区"},
        {"login Z --password-stdin", 3, "盘符 Z: 上没有设备"},
        {"logout Z", 3, "盘符 Z: 上没有设备"},
        {"hint Z", 3, "盘符 Z: 上没有设备"},
        {"passwd Z --password-stdin", 3, "盘符 Z: 上没有设备"},
        {"status Z", 3, "盘符 Z: 上没有设备"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // Two lines go in so that commands which read a password, one or two for passwd, get input
        // and do not hit end of file first.
        const ToolResult run = Quorvan(c.command, "old\\nnew\\n");
        EXPECT_EQ(run.status, c.exitCode) << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
        // A refused command must not also print the success text.
        EXPECT_EQ(run.output.find("成功"), std::string::npos) << run.output;
    }
    // None of the refused commands changed the key's mode.
    EXPECT_EQ(Status("D")["mode"], 0);
}

TEST_F(Workflows, JsonCarriesTheOutcomesMachineCode) {
    Ok("sim init");
    Ok("sim add-key --model 3257EN --size-mb 64");
    const struct {
        std::string command;
        std::string code;
        int exitCode;
    } cases[] = {
        {"status D --json", "ok", 0},
        {"status Z --json", "no_key", 3},
        {"info Z --json", "no_key", 3},
        {"partition Z --mode 0 --json", "no_key", 3},
        {"partition D --mode 4 --json --dry-run", "usage", 2},
        // Every command takes --json, and a failure reaches the object too.
        {"list --json", "ok", 0},
        {"login Z --password-stdin --json", "no_key", 3},
        {"logout D --json", "not_in_this_mode", 4},
        {"hint D --json", "not_in_this_mode", 4},
        {"passwd D --password-stdin --json", "not_in_this_mode", 4},
        {"iso Z missing.iso --json", "no_key", 3},
        {"iso D missing.iso --yes --json", "not_in_this_mode", 4},
        {"hidden read Z --count 1 -o /dev/null --json", "no_key", 3},
        {"hidden read D --count 1 -o - --json", "usage", 2},
        {"hidden write Z -i /dev/null --yes --json", "no_key", 3},
        {"sim show --json", "ok", 0},
        {"sim replug --json", "ok", 0},
        {"sim unplug Z --json", "no_key", 3},
        {"status D --no-such-option --json", "usage", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // The subshell drops standard error and closes standard input, so run.output holds only
        // the JSON object printed on standard output.
        const ToolResult run = RunTool("(" + std::string(QUORVAN_CLI) + " --sim " + Machine() +
                                       " " + c.command + " 2>/dev/null </dev/null)");
        EXPECT_EQ(run.status, c.exitCode) << run.output;
        const nlohmann::json out = nlohmann::json::parse(run.output, nullptr, false);
        // A missing "result" member compares as an empty string and fails against every expected
        // code.
        EXPECT_EQ(out.value("result", ""), c.code) << run.output;
    }
}

TEST_F(Workflows, NoKeysIsSaidOnStandardError) {
    Ok("sim init");
    // Standard error only: the list itself, on standard output, stays empty.
    const ToolResult run =
        RunTool("(" + std::string(QUORVAN_CLI) + " --sim " + Machine() + " list 2>&1 >/dev/null)");
    // Finding no keys is not a failure: the exit status stays 0.
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.output.find("没有找到设备"), std::string::npos) << run.output;
}

TEST_F(Workflows, NothingIsOverwrittenWithoutAYes) {
    Ok("sim init");
    Ok("sim add-key --model 3257EN --size-mb 64 --mode 2 --cdrom 8 --public 48 --hidden 8");
    WriteFile(File("payload"), std::string(512, 'N'));
    const std::string hidden = Hidden("E", 1);
    const std::string cdrom = Export("D");
    // Each command would overwrite something and lacks --yes. With standard input from /dev/null
    // no confirmation can arrive, so each must end with usage status 2 and name the missing
    // option.
    for (const std::string& command : std::vector<std::string>{
             "partition E --mode 0", "hidden write E -i " + File("payload").string(),
             "iso D " + MakeImage().string()}) {
        SCOPED_TRACE(command);
        const ToolResult run = Quorvan(command);
        EXPECT_EQ(run.status, 2) << run.output;
        EXPECT_NE(run.output.find("--yes"), std::string::npos) << run.output;
    }
    // The hidden sector, the CD-ROM bytes and the mode are compared with the snapshots taken
    // before the refused commands.
    EXPECT_TRUE(Hidden("E", 1) == hidden);
    EXPECT_TRUE(Export("D") == cdrom);
    EXPECT_EQ(Status("E")["mode"], 2);
}

TEST_F(Workflows, HiddenWriteBacksUpWhatItOverwrites) {
    Ok("sim init");
    Ok("sim add-key --model 3257EN --size-mb 64 --mode 0 --public 56 --hidden 8");
    WriteFile(File("first"), std::string(1024, 'A'));
    WriteFile(File("second"), std::string(1024, 'B'));
    // 1024 bytes fill two 512-byte sectors, so this writes hidden sectors 3 and 4 with 'A'.
    Ok("hidden write D --start 3 -i " + File("first").string() + " --yes");
    // The backup is taken before the overwrite, so it must hold the two 'A' sectors that the 'B'
    // bytes replace.
    Ok("hidden write D --start 3 -i " + File("second").string() + " --backup " +
       File("backup").string() + " --yes");
    EXPECT_EQ(ReadFile(File("backup")), std::string(1024, 'A'));
    // The backup goes back the same way.
    Ok("hidden write D --start 3 -i " + File("backup").string() + " --yes");
    const auto out = File("back");
    Ok("hidden read D --start 3 --count 2 -o " + out.string());
    EXPECT_EQ(ReadFile(out), std::string(1024, 'A'));
}

TEST_F(Workflows, PartitionNamesWhatIsMissingAndShowsTheHiddenRest) {
    Ok("sim init");
    Ok("sim add-key --model 3257EN --size-mb 64");
    // Mode 4 needs a --security size as well as the CD-ROM and public ones. Leaving it out is a
    // usage error, status 2, that names the option.
    const ToolResult missing = Quorvan("partition D --mode 4 --cdrom 8 --public 20 --dry-run");
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.output.find("--security"), std::string::npos) << missing.output;
    const ToolResult plan = Quorvan("partition D --mode 0 --dry-run");
    EXPECT_EQ(plan.status, 0) << plan.output;
    // Area names in the locale's language.
    EXPECT_NE(plan.output.find("隐藏区: 0 MB"), std::string::npos) << plan.output;
    EXPECT_NE(plan.output.find("把U盘区格式化为"), std::string::npos) << plan.output;
    // The dry run refuses what the run would: a hint longer than 16 bytes.
    const ToolResult hint = Quorvan(
        "partition D --mode 1 --security 8 --dry-run --password-stdin --hint "
        "seventeen-bytes-x",
        "pw\\n");
    EXPECT_NE(hint.status, 0);
    EXPECT_NE(hint.output.find("超过 16 字节"), std::string::npos) << hint.output;
}

TEST_F(Workflows, AnImageTheUserMayOnlyReadLoads) {
    Ok("sim init");
    // Mode 5 with a 64 MB CD-ROM area on a 64 MB key: the whole key is the CD-ROM unit that iso D
    // loads into.
    Ok("sim add-key --model 3257EN --size-mb 64 --mode 5 --cdrom 64");
    const auto image = MakeImage();
    // The image is made read-only for everyone. Loading it must succeed with only read access.
    std::filesystem::permissions(image, std::filesystem::perms::owner_read |
                                            std::filesystem::perms::group_read |
                                            std::filesystem::perms::others_read);
    // Root may open any file for writing: run the tool as an ordinary user then, with the
    // machine's files open to it.
    std::string prefix;
    // Root is not stopped by file permissions, so the tool is run as user and group 65534 instead.
    // The scratch directory is opened to all first so that user can reach the machine's files.
    if (::geteuid() == 0) {
        RunTool("chmod -R a+rwX " + m_dir.Path().string());
        prefix = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    }
    const ToolResult run = RunTool(prefix + QUORVAN_CLI + std::string(" --sim ") + Machine() +
                                   " iso D " + image.string() + " --yes </dev/null 2>&1");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("载入ISO成功"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace quorvan::app

namespace quorvan::app {
namespace {

// Twenty-four keys, a third of them with two units: the twenty letters run out and the later keys
// have none. Every key is listed with its id, and every command reaches a key without a letter
// through --key: status, a provisioning run with the recipe in examples/provision, then what it
// left read back as a user would (status, the CD-ROM unit's bytes, the hidden payload, a login).
TEST_F(Workflows, KeysBeyondTheLettersAreListedReachedByIdAndProvisioned) {
    Ok("sim init");
    // Keys 0, 3, …, 21 (eight of them) are 3257EN in mode 2 with two units each, and the other
    // sixteen are SM3255. That needs more than the twenty letters, so the later keys get none.
    for (int i = 0; i < 24; ++i) {
        Ok(i % 3 == 0 ? "sim add-key --model 3257EN --size-mb 512 --mode 2 --cdrom 8 --public 504"
                      : "sim add-key --model SM3255 --size-mb 256");
    }
    const ToolResult list = Quorvan("list --json");
    ASSERT_EQ(list.status, 0) << list.output;
    const auto keys = nlohmann::json::parse(list.output)["keys"];
    ASSERT_EQ(keys.size(), 24u);
    std::vector<std::string> beyond;
    for (const auto& key : keys) {
        ASSERT_TRUE(key.contains("id"));
        // A key with no lettered unit has an empty "volumes" list. Its id is the only way to reach
        // it.
        if (key["volumes"].empty()) {
            beyond.push_back(key["id"]);
        }
    }
    // Provisioning below needs two keys without letters.
    ASSERT_GE(beyond.size(), 2u);
    const nlohmann::json status = Status("--key " + beyond.back());
    // The last key, index 23, is an SM3255 of 256 MB. At 2048 sectors of 512 bytes per MB that is
    // 524288 sectors.
    EXPECT_EQ(status["total_sectors"], 256 * 2048);
    EXPECT_FALSE(status.contains("letter"));
    // An id that matches no key gives the no-key status 3.
    EXPECT_EQ(Quorvan("status --key sim:99").status, 3);
    // A letter together with --key is a usage error, status 2.
    EXPECT_EQ(Quorvan("status E --key " + beyond.back()).status, 2);

    const std::filesystem::path examples = std::filesystem::path(QUORVAN_SOURCE_DIR) / "examples";
    // Two letterless keys are provisioned in parallel with the example recipe. Standard error is
    // merged so a failure shows its reason.
    const ToolResult run =
        Quorvan("provision " + (examples / "provision/recipe.toml").string() + " --keys " +
                    beyond[0] + "," + beyond[1] + " --jobs 2 --yes --password-stdin --report " +
                    File("report.json").string() + " 2>&1",
                "secret\\n");
    ASSERT_EQ(run.status, 0) << run.output;
    const auto report = nlohmann::json::parse(ReadFile(File("report.json")));
    ASSERT_EQ(report["keys"].size(), 2u);
    const std::string image = ReadFile(examples / "provision/product.iso");
    const std::string payload = ReadFile(examples / "provision/payload.bin");
    const auto out = File("out").string();
    for (const auto& key : report["keys"]) {
        const std::string id = key["id"];
        SCOPED_TRACE(id);
        EXPECT_EQ(key["result"], "ok") << key["reason"];
        EXPECT_EQ(Status("--key " + id)["mode"], 4);
        Ok("sim export --key " + id + " -o " + out);
        // Only the prefix is compared, since the exported unit may be longer than the image
        // written into it.
        EXPECT_EQ(ReadFile(out).substr(0, image.size()), image);
        Ok("hidden read --key " + id + " --count 1 -o " + out);
        EXPECT_EQ(ReadFile(out).substr(0, payload.size()), payload);
        // A login with the provisioning password must succeed on each key.
        Ok("login --key " + id + " --password-stdin", "secret\\n");
    }
}

}  // namespace
}  // namespace quorvan::app

namespace quorvan::app {
namespace {

// A recipe that says something other than the user meant, or a report that cannot be written,
// ends the run with a usage error before any key is touched.
TEST_F(Workflows, RecipeMistakesAndABadReportTouchNoKey) {
    Ok("sim init");
    Ok("sim add-key --model SM3255 --size-mb 256 --mode 0 --public 240 --hidden 16");
    const nlohmann::json before = Status("D");
    const std::string hiddenBefore = Hidden("D", 4);
    WriteFile(File("payload.bin"), "payload");
    // A valid recipe that puts payload.bin in a one-megabyte hidden area. The cases below append
    // to it or swap it for faulty text.
    const std::string good =
        "[layout]\nmode = 0\nhidden = 1\n[hidden]\npayload = \"payload.bin\"\n";
    const std::string recipe = File("recipe.toml").string();
    const std::string payload = File("payload.bin").string();
    const struct {
        std::string recipe;
        std::string report;
        std::string says;  // in the locale's language
    } cases[] = {
        {"[layout]\nmode = 0\n[macth]\nmodels = [\"3257EN\"]\n", "",
         Fill(Tr("unknown table [%1]"), {"macth"})},
        {"[layout]\nmode = 0\n[match]\nmodels = \"3257EN\"\n", "",
         Tr("[match] models must be a list of strings")},
        {good + "start = \"100\"\n", "", "[hidden] start"},
        {good, File("missing/report.json").string(), File("missing/report.json").string()},
        {good, recipe, Fill(Tr("the report %1 would overwrite the input %2"), {recipe, recipe})},
        {good, payload, Fill(Tr("the report %1 would overwrite the input %2"), {payload, payload})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.recipe + " " + c.report);
        // Each case rewrites the recipe file, so the case that names it as the report checks
        // against its own text.
        WriteFile(File("recipe.toml"), c.recipe);
        const std::string report = c.report.empty() ? "" : " --report " + c.report;
        const ToolResult run =
            Quorvan("provision " + File("recipe.toml").string() + report + " --yes 2>&1");
        EXPECT_EQ(run.status, 2) << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
        // The payload must survive even the case that names it as the report.
        EXPECT_EQ(ReadFile(File("payload.bin")), "payload");
    }
    // The whole status object and the first four hidden sectors must match what they were before
    // any provisioning attempt.
    EXPECT_EQ(Status("D"), before);
    EXPECT_EQ(Hidden("D", 4), hiddenBefore);
}

}  // namespace
}  // namespace quorvan::app
