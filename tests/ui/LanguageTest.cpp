// SPDX-License-Identifier: GPL-3.0-or-later
// The window in the locale's language. CTest runs these tests under zh_CN.UTF-8 with every UI
// test and again under C.UTF-8 (tests/ui/CMakeLists.txt): the security page's controls and the
// outcomes it shows, and Qt's own button texts, are those of the locale; under an English locale
// no text anywhere in the window is Chinese.
#include <QAbstractButton>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLocale>

#include "UiFixture.h"
#include "library/Operations.h"
#include "security/PasswordDigest.h"

namespace quorvan::ui::testing {
namespace {

struct SecurityPageTexts {
    const char* group;
    const char* loginButton;
    const char* logoutButton;
    const char* chooseAKey;
    const char* loginFailed;
    const char* loggedIn;
    const char* loggedOut;
    const char* qtYes;  // Qt's own "Yes" button of a question
};

constexpr SecurityPageTexts kChinese = {"密码区登录",          "登录(&L)",  "注销(&O)",
                                        "请选择要操作的设备!", "登录失败!", "登录成功!",
                                        "注销成功!",           "是(&Y)"};
constexpr SecurityPageTexts kEnglish = {
    "Security area login", "&Log in",    "Log &out",    "Please choose a key first!",
    "Login failed!",       "Logged in.", "Logged out.", "&Yes"};

bool ChineseLocale() {
    return QLocale::system().language() == QLocale::Chinese;
}

const SecurityPageTexts& Expected() {
    return ChineseLocale() ? kChinese : kEnglish;
}

class LanguageTest : public UiFixture {
protected:
    QWidget& Page() { return m_dialog->SecurityPage(); }
    QString Press(int id) {
        Click(Page(), id);
        return m_dialogs->Take();
    }
};

TEST_F(LanguageTest, SecurityPageSpeaksTheLocalesLanguage) {
    const SecurityPageTexts& texts = Expected();
    m_dialog->OnRefresh();
    EXPECT_EQ(Press(1033), U(texts.chooseAKey));
    const int key = AddKey(1024, sim::LayoutRequest{3, 0, 0, 200, 24});
    const char letter = m_machine->LettersOf(key).front();
    ASSERT_NE(
        SetSecurityPassword(security::MakePasswordDigest(std::string_view("Secret1")), "", letter),
        0);
    m_dialog->OnRefresh();

    QStringList groups;
    for (const QGroupBox* group : Page().findChildren<QGroupBox*>()) {
        groups.append(group->title());
    }
    EXPECT_TRUE(groups.contains(U(texts.group))) << groups.join(',').toStdString();
    EXPECT_EQ(PageControl<QPushButton>(Page(), 1033).text(), U(texts.loginButton));
    EXPECT_EQ(PageControl<QPushButton>(Page(), 1035).text(), U(texts.logoutButton));

    Type(Page(), 1014, QStringLiteral("wrong"));
    EXPECT_EQ(Press(1033), U(texts.loginFailed));
    Type(Page(), 1014, QStringLiteral("Secret1"));
    EXPECT_EQ(Press(1033), U(texts.loggedIn));
    EXPECT_EQ(Press(1035), U(texts.loggedOut));

    // Qt's own texts follow the same locale.
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "&Yes"), U(texts.qtYes));
}

// Every text of the window (buttons, labels, group titles, list items, tabs, accessible names):
// under an English locale none holds a Chinese character.
TEST_F(LanguageTest, NoChineseTextUnderAnEnglishLocale) {
    if (ChineseLocale()) {
        GTEST_SKIP() << "runs under an English locale";
    }
    AddKey(1024, sim::LayoutRequest{3, 0, 0, 200, 24});
    m_dialog->OnRefresh();
    QStringList texts = {m_dialog->windowTitle()};
    for (QWidget* widget : m_dialog->findChildren<QWidget*>()) {
        texts << widget->accessibleName() << widget->accessibleDescription();
        if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
            texts << button->text();
        } else if (auto* label = qobject_cast<QLabel*>(widget)) {
            texts << label->text();
        } else if (auto* group = qobject_cast<QGroupBox*>(widget)) {
            texts << group->title();
        } else if (auto* combo = qobject_cast<QComboBox*>(widget)) {
            for (int i = 0; i < combo->count(); ++i) {
                texts << combo->itemText(i);
            }
        } else if (auto* tabs = qobject_cast<QTabBar*>(widget)) {
            for (int i = 0; i < tabs->count(); ++i) {
                texts << tabs->tabText(i);
            }
        }
    }
    for (const QString& text : texts) {
        const bool chinese = std::any_of(text.begin(), text.end(), [](QChar c) {
            return c.unicode() >= 0x2E80;  // CJK radicals and above
        });
        EXPECT_FALSE(chinese) << text.toStdString();
    }
}

}  // namespace
}  // namespace quorvan::ui::testing
