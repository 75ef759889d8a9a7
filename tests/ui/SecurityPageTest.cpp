// SPDX-License-Identifier: GPL-3.0-or-later
// The security page against simulated keys with and without a password.
#include <QInputMethodEvent>

#include "UiFixture.h"
#include "library/Operations.h"
#include "security/PasswordDigest.h"

namespace quorvan::ui::testing {
namespace {

class SecurityPageTest : public UiFixture {
protected:
    // Each test gets a new machine and main window from UiFixture::SetUp, so the page returned
    // here belongs only to that test.
    QWidget& Page() { return m_dialog->SecurityPage(); }
    // A key in mode 3; with a password and hint when given.
    char SecuredKey(const char* password = nullptr, const char* hint = "") {
        // The key's letter is taken from the machine rather than assumed, because the fixture can
        // hold several keys and letters are handed out in order.
        const int key = AddKey(1024, sim::LayoutRequest{3, 0, 0, 200, 24});
        const char letter = m_machine->LettersOf(key).front();
        // Without a password the key keeps the security state the simulator gives it, and the hint
        // argument is not used.
        if (password != nullptr) {
            // The password is set through the library with a digest of the plain bytes, so the
            // page's own change-password path plays no part in the setup. A zero result records a
            // failure, but the test goes on.
            EXPECT_NE(SetSecurityPassword(security::MakePasswordDigest(std::string_view(password)),
                                          hint, letter),
                      0);
        }
        // The refresh lets the window list the new key and read its state before any button is
        // pressed.
        m_dialog->OnRefresh();
        return letter;
    }
    // Press returns the one message shown since the last Take and clears the record. Zero or
    // several messages give "".
    QString Press(int id) {
        Click(Page(), id);
        return m_dialogs->Take();
    }
};

TEST_F(SecurityPageTest, WithoutAKeyEveryButtonAsksForOne) {
    m_dialog->OnRefresh();
    // With no key, the refresh leaves no drive chosen, so every action has to stop at the device
    // check.
    ASSERT_EQ(g_chCurDrive, 0);
    EXPECT_EQ(Press(1033), U("请选择要操作的设备!"));
    EXPECT_EQ(Press(1035), U("请选择要操作的设备!"));
    EXPECT_EQ(Press(1034), U("请选择要操作的设备!"));
    // Both new-password edits get the same text, so the reply to button 1036 cannot be the
    // mismatch message that ChangePassword gets from differing entries.
    Type(Page(), 1029, QStringLiteral("a"));
    Type(Page(), 1030, QStringLiteral("a"));
    EXPECT_EQ(Press(1036), U("请选择要操作的设备!"));
}

TEST_F(SecurityPageTest, AHintWithControlCharactersIsShownEscaped) {
    // A hint as a key may hold it: escape sequences, a bell and a backslash.
    SecuredKey("Secret1", "\033[2J\a\\x\033]0;t");
    Click(Page(), 1034);
    EXPECT_TRUE(m_dialogs->shown.empty());
    // ESC becomes \033, the bell becomes \a and a lone backslash is doubled: the typed "\x" shows
    // as "\\x".
    EXPECT_EQ(Field(Page(), 1026), QStringLiteral("\\033[2J\\a\\\\x\\033]0;t"));
}

TEST_F(SecurityPageTest, LoginHintAndLogoutWithAPassword) {
    SecuredKey("Secret1", "sixteen-chars-ok");
    EXPECT_EQ(Press(1033), U("登录失败!"));  // the empty password is hashed like any other
    Type(Page(), 1014, QStringLiteral("secret1"));
    EXPECT_EQ(Press(1033), U("登录失败!"));
    Type(Page(), 1014, QStringLiteral("Secret1"));
    EXPECT_EQ(Press(1033), U("登录成功!"));
    // Press's Take has already cleared the record, so a count of zero shows that no second box
    // appeared.
    EXPECT_EQ(m_dialogs->shown.size(), 0u);
    Click(Page(), 1034);
    EXPECT_TRUE(m_dialogs->shown.empty());
    EXPECT_EQ(Field(Page(), 1026), "sixteen-chars-ok");
    EXPECT_EQ(Press(1035), U("注销成功!"));
    // Every message carries the application's name.
    Click(Page(), 1033);
    ASSERT_EQ(m_dialogs->shown.size(), 1u);
    EXPECT_EQ(m_dialogs->shown.front().caption, ApplicationName());
}

TEST_F(SecurityPageTest, ARefusedReReadIsShownBelowTheOutcome) {
    SecuredKey("Secret1");
    std::optional<std::string> notice = "could not rescan /dev/sdb (Permission denied): re-plug";
    // std::exchange hands out the notice and leaves nullopt behind, so only the next caller sees
    // it.
    m_context.takeSystemNotice = [&notice] { return std::exchange(notice, std::nullopt); };
    Type(Page(), 1014, QStringLiteral("Secret1"));
    EXPECT_EQ(Press(1033),
              U("登录成功!") + "\n\ncould not rescan /dev/sdb (Permission denied): re-plug");
    EXPECT_EQ(Press(1035), U("注销成功!"));  // taken once
    // The notice is set again, but a failed login must not append it.
    notice = "could not rescan";
    Type(Page(), 1014, QStringLiteral("wrong"));
    EXPECT_EQ(Press(1033), U("登录失败!"));  // a failure says nothing of a re-read
}

TEST_F(SecurityPageTest, KeyWithoutPassword) {
    const char letter = SecuredKey();
    EXPECT_EQ(Press(1034), U("没有设定密码提示"));
    // The texts follow the login state that the key reports.
    const auto digest = security::MakePasswordDigest(std::string_view("anything"));
    // How the key answers an arbitrary digest without a password is up to the simulator. The test
    // probes the library first and expects the page to report the same outcome.
    const bool opens = SecurityAreaLogin(digest, letter) != 0;
    Type(Page(), 1014, QStringLiteral("anything"));
    EXPECT_EQ(Press(1033), opens ? U("登录成功!") : U("登录失败!"));
    PasswordDigest logout{};
    // The logout digest has 0xFF in its first 16 bytes and zeros after them from the
    // value-initialisation.
    std::fill_n(logout.begin(), 16, uint8_t{0xFF});
    // Each login call can change the key's state. Logging in before the probe, and again after it,
    // means the page's logout starts from the same state the probe saw.
    SecurityAreaLogin(digest, letter);
    const bool closes = SecurityAreaLogin(logout, letter) == 0;
    SecurityAreaLogin(digest, letter);
    EXPECT_EQ(Press(1035), closes ? U("注销成功!") : U("注销失败!"));
}

TEST_F(SecurityPageTest, ChangePassword) {
    const char letter = SecuredKey("old", "h1");
    Type(Page(), 1028, QStringLiteral("old"));
    Type(Page(), 1029, QStringLiteral("New"));
    Type(Page(), 1030, QStringLiteral("new"));  // differs only in case
    EXPECT_EQ(Press(1036), U("两次输入的新密码不一致!"));

    // A wrong old password with matching new ones must fail at the key, not at the mismatch check.
    Type(Page(), 1028, QStringLiteral("wrong"));
    Type(Page(), 1030, QStringLiteral("New"));
    Click(Page(), 1036);
    ASSERT_EQ(m_dialogs->shown.size(), 1u);
    EXPECT_EQ(m_dialogs->shown.front().text, U("修改密码和密码提示失败!"));
    EXPECT_EQ(m_dialogs->shown.front().caption, QString());  // the one box without caption
    m_dialogs->shown.clear();
    // After the refused change, the old password still opens the area.
    EXPECT_NE(SecurityAreaLogin(security::MakePasswordDigest(std::string_view("old")), letter), 0);

    Type(Page(), 1028, QStringLiteral("old"));
    // Type replaces the whole text, so edits 1029 and 1030 still hold "New" from the earlier
    // steps. Only the old password and the hint change here.
    Type(Page(), 1032, QStringLiteral("h2"));
    EXPECT_EQ(Press(1036), U("修改密码和密码提示成功!"));
    EXPECT_EQ(SecurityAreaLogin(security::MakePasswordDigest(std::string_view("old")), letter), 0);
    EXPECT_NE(SecurityAreaLogin(security::MakePasswordDigest(std::string_view("New")), letter), 0);
}

TEST_F(SecurityPageTest, ChinesePasswordsAreHashedAsCodePage936) {
    const char letter = SecuredKey("old");
    Type(Page(), 1028, QStringLiteral("old"));
    for (int id : {1029, 1030}) {
        // The text arrives as one input-method commit instead of key clicks, the way a Chinese IME
        // delivers it.
        QLineEdit& edit = PageControl<QLineEdit>(Page(), id);
        edit.setFocus();
        QInputMethodEvent input;
        input.setCommitString(U("密码"));
        QApplication::sendEvent(&edit, &input);
        ASSERT_EQ(edit.text(), U("密码"));
    }
    EXPECT_EQ(Press(1036), U("修改密码和密码提示成功!"));
    // The digest of the GBK bytes C3 DC C2 EB opens the area.
    const std::string gbk = "\xC3\xDC\xC2\xEB";
    EXPECT_NE(SecurityAreaLogin(security::MakePasswordDigest(gbk), letter), 0);
}

TEST_F(SecurityPageTest, LimitsOfTheEdits) {
    QLineEdit& password = PageControl<QLineEdit>(Page(), 1014);
    // Of 70 typed characters, 64 are kept. Of 20 typed into the hint, 16 are kept.
    Type(Page(), 1014, QString(70, QLatin1Char('x')));
    EXPECT_EQ(password.text().size(), 64);
    QLineEdit& hint = PageControl<QLineEdit>(Page(), 1032);
    Type(Page(), 1032, QString(20, QLatin1Char('y')));
    EXPECT_EQ(hint.text().size(), 16);
    // A character without a code page 936 form cannot be typed.
    hint.clear();
    hint.setFocus();
    QInputMethodEvent input;
    // The character lies outside the Basic Multilingual Plane, and the edit rejects the whole
    // commit.
    input.setCommitString(QString::fromUcs4(U"\U0001F600"));
    QApplication::sendEvent(&hint, &input);
    EXPECT_EQ(hint.text(), QString());
    EXPECT_EQ(password.echoMode(), QLineEdit::Password);
}

}  // namespace
}  // namespace quorvan::ui::testing
