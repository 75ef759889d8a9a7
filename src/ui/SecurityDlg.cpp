#include "ui/SecurityDlg.h"

#include <QByteArray>

#include <algorithm>
#include <array>

#include "app/Passwords.h"
#include "app/Security.h"
#include "security/Cp936.h"
#include "security/SecureWipe.h"
#include "ui/ChosenKey.h"
#include "ui/Cp936Validator.h"
#include "ui/Globals.h"
#include "ui/Text.h"

namespace quorvan::ui {

namespace {

// The hint display takes up to 32 characters.
constexpr int kHintDisplayLimit = 32;

// The digest of an edit's password through the workflow layer's one road (UTF-8, code page 936,
// MD5); the validators keep the text encodable and within 64 bytes. The edit's UTF-8 copy is
// cleared.
app::Result DigestOf(const QLineEdit& edit, app::DigestSecret& digest) {
    QByteArray utf8 = edit.text().toUtf8();
    const app::Result result =
        app::DigestOfPassword(std::string_view(utf8.constData(), utf8.size()), digest);
    security::SecureWipe(utf8.data(), static_cast<size_t>(utf8.size()));
    return result;
}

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
    app::DigestSecret digest;
    const app::Result typed = DigestOf(m_editPassword, digest);
    app::Target target;
    if (!ResolveChosenKey(m_context, this, app::Access::Write, target)) {
        return;
    }
    ShowResult(m_context, this, typed.Ok() ? app::Login(target, digest) : typed);
}

void CSecurityDlg::OnHint() {
    app::Target target;
    if (!ResolveChosenKey(m_context, this, app::Access::Read, target)) {
        return;
    }
    app::HintSecret hint;
    const app::Result result = app::ReadHint(target, hint);
    if (!result.Ok() || hint[0] == 0) {
        m_context.dialogs->Show(this, QString::fromStdString(result.message));
        return;
    }
    const std::string text =
        security::Cp936ToUtf8(std::span<const uint8_t>(hint.data(), app::kHintLimit));
    m_editHint.setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

void CSecurityDlg::OnLogout() {
    app::Target target;
    if (!ResolveChosenKey(m_context, this, app::Access::Write, target)) {
        return;
    }
    ShowResult(m_context, this, app::Logout(target));
}

void CSecurityDlg::OnChange() {
    app::DigestSecret oldDigest;
    app::DigestSecret newDigest;
    app::DigestSecret confirmDigest;
    app::HintSecret newHint;
    QByteArray hintUtf8 = m_editNewHint.text().toUtf8();
    app::Result typed = DigestOf(m_editOld, oldDigest);
    for (const app::Result& next :
         {DigestOf(m_editNew, newDigest), DigestOf(m_editConfirm, confirmDigest),
          app::HintBytes(std::string_view(hintUtf8.constData(), hintUtf8.size()), newHint)}) {
        if (typed.Ok()) {
            typed = next;
        }
    }
    security::SecureWipe(hintUtf8.data(), static_cast<size_t>(hintUtf8.size()));
    // Equal digests of the two code page 936 texts: equal texts.
    if (newDigest.Array() != confirmDigest.Array()) {
        m_context.dialogs->Show(this, Text("两次输入的新密码不一致!"));
        return;
    }
    app::Target target;
    if (!ResolveChosenKey(m_context, this, app::Access::Write, target)) {
        return;
    }
    const app::Result result =
        typed.Ok() ? app::ChangePassword(target, oldDigest, newDigest, newHint) : typed;
    if (result.outcome == app::Outcome::WrongPassword) {
        // The one message of the page without the application's name as its caption.
        m_context.dialogs->Message(this, QString::fromStdString(result.message), QString());
    } else {
        m_context.dialogs->Show(this, QString::fromStdString(result.message));
    }
}

}  // namespace quorvan::ui
