// SPDX-License-Identifier: GPL-3.0-or-later
// One command under each locale: a login refused for a wrong password, and a command on a letter
// without a key, give the product's Chinese texts under zh_CN.UTF-8 and English under C.UTF-8,
// with the same exit status and the same --json machine code; under C.UTF-8 the help is English
// only. The locale reaches the tool through LC_ALL, as a user's session sets it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>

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

}  // namespace
}  // namespace quorvan::cli
