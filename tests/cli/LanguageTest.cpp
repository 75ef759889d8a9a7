// SPDX-License-Identifier: GPL-3.0-or-later
// One command under each locale: a login refused for a wrong password, and a command on a letter
// without a key, give the product's Chinese texts under zh_CN.UTF-8 and English under C.UTF-8,
// with the same exit status and the same --json machine code; under C.UTF-8 the help is English
// only. The locale reaches the tool through LC_ALL, as a user's session sets it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "ImageSectors.h"

namespace quorvan::cli {
namespace {

using partition::testing::RunTool;
using partition::testing::ScratchDir;
using partition::testing::ToolResult;

struct LocaleCase {
    const char* locale;
    const char* loginFailed;
    const char* noKey;
};

class Language : public ::testing::TestWithParam<LocaleCase> {
protected:
    void SetUp() override {
        ASSERT_EQ(Quorvan("C.UTF-8", "sim init").status, 0);
        // Mode 3 with a security area whose password is "right".
        const auto added = RunTool("echo right | " + Tool("C.UTF-8") +
                                   " sim add-key --model 3257EN --size-mb 512 --mode 3 --public 200"
                                   " --security 100 --hidden 16 --password-stdin");
        ASSERT_EQ(added.status, 0) << added.output;
    }
    std::string Tool(const char* locale) const {
        return std::string("LC_ALL=") + locale + " '" + QUORVAN_CLI + "' --sim '" +
               (m_dir.Path() / "machine").string() + "'";
    }
    ToolResult Quorvan(const char* locale, const std::string& arguments) {
        return RunTool(Tool(locale) + " " + arguments + " </dev/null");
    }
    // Standard output alone, standard error dropped.
    ToolResult QuorvanStdout(const char* locale, const std::string& arguments) {
        return RunTool("(" + Tool(locale) + " " + arguments + " </dev/null 2>/dev/null)");
    }

    ScratchDir m_dir;
};

TEST_P(Language, LoginWithAWrongPasswordSpeaksTheLocalesLanguage) {
    const LocaleCase& c = GetParam();
    const auto login = RunTool("echo wrong | " + Tool(c.locale) + " login E --password-stdin");
    EXPECT_EQ(login.status, 5);
    EXPECT_EQ(login.output, std::string("quorvan: ") + c.loginFailed + "\n");

    const auto json = RunTool("(echo wrong | " + Tool(c.locale) +
                              " login E --password-stdin --json 2>/dev/null)");
    EXPECT_EQ(json.status, 5);
    const auto object = nlohmann::json::parse(json.output, nullptr, false);
    ASSERT_TRUE(object.is_object()) << json.output;
    EXPECT_EQ(object["result"], "wrong_password");
    EXPECT_EQ(object["message"], c.loginFailed);

    // The right password still opens it: the language changes the texts only.
    const auto right = RunTool("echo right | " + Tool(c.locale) + " login E --password-stdin");
    EXPECT_EQ(right.status, 0) << right.output;
}

TEST_P(Language, NoKeyAtALetterSpeaksTheLocalesLanguage) {
    const LocaleCase& c = GetParam();
    const auto status = Quorvan(c.locale, "status W");
    EXPECT_EQ(status.status, 3);
    EXPECT_NE(status.output.find(c.noKey), std::string::npos) << status.output;
    const auto json = QuorvanStdout(c.locale, "status W --json");
    const auto object = nlohmann::json::parse(json.output, nullptr, false);
    ASSERT_TRUE(object.is_object()) << json.output;
    EXPECT_EQ(object["result"], "no_key");
}

INSTANTIATE_TEST_SUITE_P(
    Locales, Language,
    ::testing::Values(LocaleCase{"zh_CN.UTF-8", "登录失败!", "盘符 W: 上没有设备"},
                      LocaleCase{"C.UTF-8", "Login failed!", "no key at drive W:"}),
    [](const auto& info) {
        return std::string(info.param.locale[0] == 'z' ? "Chinese" : "English");
    });

// Under an English locale nothing the tool prints for help is Chinese; under a Chinese one the
// commands are described in Chinese.
TEST(LanguageHelp, FollowsTheLocale) {
    const std::string tool = std::string("'") + QUORVAN_CLI + "'";
    for (const char* command : {"--help", "partition --help", "hidden write --help"}) {
        SCOPED_TRACE(command);
        const auto english = RunTool("LC_ALL=C.UTF-8 " + tool + " " + command);
        EXPECT_EQ(english.status, 0);
        EXPECT_TRUE(std::all_of(english.output.begin(), english.output.end(), [](char ch) {
            return static_cast<unsigned char>(ch) < 0x80;
        })) << english.output;
        const auto chinese = RunTool("LC_ALL=zh_CN.UTF-8 " + tool + " " + command);
        EXPECT_EQ(chinese.status, 0);
        EXPECT_NE(chinese.output.find("设备"), std::string::npos) << chinese.output;
    }
}

// What a Chinese text may hold in Latin letters: option names, placeholders and acronyms in
// capitals (LETTER, ISO, MB), file names, quoted values, and the words a user types as they are
// (command names, the values options take). Whatever else is left is a leak of English.
std::vector<std::string> EnglishWordsIn(const std::string& text) {
    static const std::set<std::string> typed = {
        // commands
        "quorvan", "list", "status", "info", "sim", "hidden", "iso", "login", "logout", "hint",
        "passwd", "partition", "provision", "init", "add-key", "replug", "set", "unplug", "fault",
        "add", "clear", "show", "export", "read", "write",
        // values of options, and names
        "all", "admin", "standard", "nt6", "nt5", "win98", "winme", "present", "missing",
        "no-support-info", "no-send-command", "check-condition", "system-error", "short", "garble",
        "stall", "smi", "memory-bar", "memorybar", "generic", "MiB", "GiB", "Windows",
        "wnaspi32.dll"};
    std::string rest = text;
    for (const char* pattern : {R"("[^"]*")", R"(“[^”]*”)", R"('[^']*')",
                                R"((^|[^-A-Za-z0-9])--?[A-Za-z][-A-Za-z0-9]*)", R"(\S*[./]\S*)"}) {
        rest = std::regex_replace(rest, std::regex(pattern), "$1 ");
    }
    std::vector<std::string> words;
    const std::regex word(R"([A-Za-z][-A-Za-z0-9]*)");
    for (std::sregex_iterator it(rest.begin(), rest.end(), word), end; it != end; ++it) {
        const std::string w = it->str();
        const bool capitals =
            std::none_of(w.begin(), w.end(), [](char c) { return std::islower(c); });
        if (w.size() > 1 && !capitals && !typed.contains(w) &&
            !std::regex_match(w, std::regex(R"(SM\d+\w*|\d*[a-z]?)"))) {
            words.push_back(w);
        }
    }
    return words;
}

bool HasChinese(const std::string& text) {
    // Every CJK character and full-width sign is three UTF-8 bytes led by E2 to EF.
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 0xE2 && b <= 0xEF;
    });
}

// Every command's help and the usage errors of the parser and of the commands speak the locale's
// language only: no English word under zh_CN.UTF-8, no Chinese under C.UTF-8.
TEST_P(Language, HelpAndUsageErrorsSpeakOneLanguage) {
    const bool chinese = GetParam().locale[0] == 'z';
    std::vector<std::string> runs;
    for (const char* command : {"",
                                "list",
                                "status",
                                "info",
                                "sim",
                                "sim init",
                                "sim add-key",
                                "sim replug",
                                "sim set",
                                "sim unplug",
                                "sim fault",
                                "sim fault add",
                                "sim fault list",
                                "sim fault clear",
                                "sim show",
                                "sim export",
                                "hidden",
                                "hidden read",
                                "hidden write",
                                "iso",
                                "login",
                                "logout",
                                "hint",
                                "passwd",
                                "partition",
                                "provision"}) {
        runs.push_back(std::string(command) + " --help");
    }
    const char* usageErrors[] = {
        "stats D",
        "sim ad-key",
        "frobnicate",
        "sim",
        "status D --mode 3",
        "status D E",
        "partition D",
        "hidden read D --count",
        "hidden read D --count x -o out.bin",
        "partition D --mode 2 --public 1.5G --dry-run",
        "partition D --mode 2 --cdrom 9000 --dry-run",
        "partition D --mode 7 --dry-run",
        "partition D --mode 1 --security 8 --hint 这是一个非常非常长的提示文字 --dry-run",
        "status D --key sim:0",
        "--key sim:0 list",
        "sim set --user root",
        "sim fault add --command 2A --action explode",
        "iso --key sim:0",
    };
    for (const char* arguments : usageErrors) {
        runs.emplace_back(arguments);
    }
    for (const std::string& arguments : runs) {
        SCOPED_TRACE(arguments);
        const auto run = Quorvan(GetParam().locale, arguments);
        EXPECT_EQ(run.status, arguments.ends_with("--help") ? 0 : 2) << run.output;
        if (chinese) {
            const auto words = EnglishWordsIn(run.output);
            EXPECT_TRUE(words.empty()) << words.front() << " in:\n" << run.output;
            EXPECT_TRUE(HasChinese(run.output)) << run.output;
        } else {
            // The Chinese hint typed is the user's value; the refusal does not repeat it.
            EXPECT_FALSE(HasChinese(run.output)) << run.output;
        }
    }
}

}  // namespace
}  // namespace quorvan::cli
