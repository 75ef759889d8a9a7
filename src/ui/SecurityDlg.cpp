#include "ui/SecurityDlg.h"

#include <QByteArray>

#include <algorithm>
#include <array>

#include "device/Operations.h"
#include "security/Cp936.h"
#include "security/PasswordDigest.h"
#include "security/SecureWipe.h"
#include "ui/Cp936Validator.h"
#include "ui/Globals.h"
#include "ui/Text.h"

namespace quorvan::ui {

namespace {

// The hint display takes up to 32 characters.
constexpr int kHintDisplayLimit = 32;
// The logout value: 16 bytes of 0xFF, then the zero byte.
constexpr size_t kDigestBytes = 16;

// The code page 936 bytes of an edit's text in a zero-filled buffer of N + 1 bytes (the
// terminator); the validators keep the text encodable and within N bytes.
template <size_t N>
struct EditBytes {
    security::Secret<N + 1> bytes;
    size_t length = 0;

    explicit EditBytes(const QLineEdit& edit) {
        QByteArray utf8 = edit.text().toUtf8();
        const auto result = security::Utf8ToCp936(std::string_view(utf8.constData(), utf8.size()),
                                                  std::span(bytes.data(), N));
        length = result.error == security::Cp936Error::None ? result.length : 0;
        security::SecureWipe(utf8.data(), static_cast<size_t>(utf8.size()));
    }
    std::span<const uint8_t> Span() const { return {bytes.data(), length}; }
    bool operator==(const EditBytes& other) const {
        // All N + 1 bytes, as two zero-filled buffers are compared.
        return std::equal(bytes.data(), bytes.data() + N + 1, other.bytes.data());
    }
};

}  // namespace

CSecurityDlg::CSecurityDlg(UiContext& context, QWidget* parent)
    : DialogPage(parent),
      m_context(context),
      m_passwordLimit(kPasswordLimit),
      m_hintLimit(kHintLimit) {
    AddGroup(Text("密码区登录"), 0, 8, 373, 73);
    AddLabel(Text("密码:"), 9, 21, 20, 8);
    Place(m_editPassword, 1014, 53, 18, 262, 14);
    Place(m_btnLogin, 1033, 321, 18, 50, 14);
    m_btnLogin.setText(Text("登录"));
    AddLabel(Text("密码提示:"), 9, 41, 36, 8);
    Place(m_editHint, 1026, 53, 38, 262, 14);
    Place(m_btnHint, 1034, 321, 38, 50, 14);
    m_btnHint.setText(Text("获取提示"));
    Place(m_btnLogout, 1035, 321, 58, 50, 14);
    m_btnLogout.setText(Text("注销"));

    AddGroup(Text("修改密码"), 0, 86, 375, 119);
    AddLabel(Text("旧密码:"), 11, 100, 28, 8);
    Place(m_editOld, 1028, 56, 97, 311, 14);
    AddLabel(Text("新密码:"), 11, 121, 28, 8);
    Place(m_editNew, 1029, 56, 118, 311, 14);
    AddLabel(Text("确认新密码:"), 11, 142, 44, 8);
    Place(m_editConfirm, 1030, 56, 140, 311, 14);
    AddLabel(Text("新密码提示:"), 11, 163, 44, 8);
    Place(m_editNewHint, 1032, 56, 161, 311, 14);
    Place(m_btnChange, 1036, 321, 180, 50, 14);
    m_btnChange.setText(Text("确认修改"));

    for (QLineEdit* edit : {&m_editPassword, &m_editOld, &m_editNew, &m_editConfirm}) {
        edit->setEchoMode(QLineEdit::Password);
        edit->setMaxLength(kPasswordLimit);
        edit->setValidator(&m_passwordLimit);
    }
    m_editHint.setReadOnly(true);
    m_editHint.setMaxLength(kHintDisplayLimit);
    m_editNewHint.setMaxLength(kHintLimit);
    m_editNewHint.setValidator(&m_hintLimit);
    for (QPushButton* button : {&m_btnLogin, &m_btnHint, &m_btnLogout, &m_btnChange}) {
        button->setAutoDefault(false);
    }

    connect(&m_btnLogin, &QPushButton::clicked, this, [this] { OnLogin(); });
    connect(&m_btnHint, &QPushButton::clicked, this, [this] { OnHint(); });
    connect(&m_btnLogout, &QPushButton::clicked, this, [this] { OnLogout(); });
    connect(&m_btnChange, &QPushButton::clicked, this, [this] { OnChange(); });
}

void CSecurityDlg::ClearFields() {
    for (QLineEdit* edit :
         {&m_editPassword, &m_editHint, &m_editOld, &m_editNew, &m_editConfirm, &m_editNewHint}) {
        edit->clear();
    }
}

void CSecurityDlg::OnLogin() {
    const EditBytes<kPasswordLimit> password(m_editPassword);
    if (g_chCurDrive == 0) {
        m_context.dialogs->Show(this, Text("请选择要操作的设备!"));
        return;
    }
    PasswordDigest digest = security::MakePasswordDigest(password.Span());
    const int32_t result = SecurityAreaLogin(digest, g_chCurDrive);
    security::SecureWipe(digest);
    m_context.dialogs->Show(
        this, result != 0 ? m_context.WithSystemNotice(Text("登录成功!")) : Text("登录失败!"));
}

void CSecurityDlg::OnHint() {
    std::array<char, kHintLimit + 1> hint{};
    const int32_t result = GetPasswordHint(hint, g_chCurDrive);
    // The hint's code page 936 bytes up to the first zero byte.
    const size_t length = std::find(hint.begin(), hint.end(), '\0') - hint.begin();
    if (result == 0 || length == 0) {
        m_context.dialogs->Show(this, Text("没有设定密码提示"));
        return;
    }
    const std::string text =
        security::Cp936ToUtf8(std::span(reinterpret_cast<const uint8_t*>(hint.data()), length));
    m_editHint.setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

void CSecurityDlg::OnLogout() {
    PasswordDigest logout{};
    std::fill_n(logout.begin(), kDigestBytes, uint8_t{0xFF});
    if (g_chCurDrive == 0) {
        m_context.dialogs->Show(this, Text("请选择要操作的设备!"));
        return;
    }
    // The login state after the call: 0 means the area is closed.
    const int32_t state = SecurityAreaLogin(logout, g_chCurDrive);
    m_context.dialogs->Show(
        this, state == 0 ? m_context.WithSystemNotice(Text("注销成功!")) : Text("注销失败!"));
}

void CSecurityDlg::OnChange() {
    const EditBytes<kPasswordLimit> oldPassword(m_editOld);
    const EditBytes<kPasswordLimit> newPassword(m_editNew);
    const EditBytes<kPasswordLimit> confirmation(m_editConfirm);
    const EditBytes<kHintLimit> newHint(m_editNewHint);
    PasswordDigest oldDigest = security::MakePasswordDigest(oldPassword.Span());
    PasswordDigest newDigest = security::MakePasswordDigest(newPassword.Span());
    const auto wipe = [&] {
        security::SecureWipe(oldDigest);
        security::SecureWipe(newDigest);
    };
    if (!(newPassword == confirmation)) {
        wipe();
        m_context.dialogs->Show(this, Text("两次输入的新密码不一致!"));
        return;
    }
    if (g_chCurDrive == 0) {
        wipe();
        m_context.dialogs->Show(this, Text("请选择要操作的设备!"));
        return;
    }
    const int32_t result = ChangeSecurityPassword(
        oldDigest, newDigest,
        std::string_view(reinterpret_cast<const char*>(newHint.bytes.data()), newHint.length),
        g_chCurDrive);
    wipe();
    if (result != 0) {
        m_context.dialogs->Show(this, Text("修改密码和密码提示成功!"));
    } else {
        m_context.dialogs->Message(this, Text("修改密码和密码提示失败!"), QString());
    }
}

}  // namespace quorvan::ui
