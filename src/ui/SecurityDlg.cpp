// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/SecurityDlg.h"

#include <QByteArray>
#include <QGroupBox>
#include <QLabel>

#include <algorithm>
#include <array>

#include "app/Passwords.h"
#include "app/Security.h"
#include "platform/Text.h"
#include "ui/ChosenKey.h"
#include "ui/Cp936Validator.h"
#include "ui/Globals.h"

namespace quorvan::ui {

namespace {

// The hint display takes up to 32 characters, and room for a hint's control characters written
// out (EscapeControls: up to four characters for each of its 16 bytes).
constexpr int kHintDisplayLimit = 64;

// The digest of an edit's password through the workflow layer's one road (UTF-8, code page 936,
// MD5); the validators keep the text encodable and within 64 bytes. The edit's UTF-8 copy is
// cleared.
app::Result DigestOf(const QLineEdit& edit, app::DigestSecret& digest) {
    // toUtf8 makes a separate buffer, and the string_view hands its bytes over with their explicit
    // size, so that buffer is the only copy to wipe.
    QByteArray utf8 = edit.text().toUtf8();
    const app::Result result =
        app::DigestOfPassword(std::string_view(utf8.constData(), utf8.size()), digest);
    app::SecureWipe(utf8.data(), static_cast<size_t>(utf8.size()));
    return result;
}

}  // namespace

CSecurityDlg::CSecurityDlg(UiContext& context, QWidget* parent)
    : DialogPage(parent),
      m_context(context),
      m_passwordLimit(kPasswordLimit),
      m_hintLimit(kHintLimit) {
    QVBoxLayout& page = PageLayout();
    // Login: the password with its button, the hint with its button, and the logout button.
    QGroupBox& login = Group(tr("Security area login"));
    page.addWidget(&login);
    // The grids are built in unique_ptrs and released into setLayout, which makes the group box
    // their owner.
    auto loginGrid = std::make_unique<QGridLayout>();
    loginGrid->addWidget(&Label(tr("Pass&word:"), &m_editPassword), 0, 0);
    loginGrid->addWidget(&m_editPassword, 0, 1);
    loginGrid->addWidget(&m_btnLogin, 0, 2);
    loginGrid->addWidget(&Label(tr("Password hint:"), &m_editHint), 1, 0);
    loginGrid->addWidget(&m_editHint, 1, 1);
    loginGrid->addWidget(&m_btnHint, 1, 2);
    loginGrid->addWidget(&m_btnLogout, 2, 2);
    loginGrid->setColumnStretch(1, 1);
    login.setLayout(loginGrid.release());
    m_btnLogin.setText(tr("&Log in"));
    m_btnHint.setText(tr("Get &hint"));
    m_btnLogout.setText(tr("Log &out"));

    // The change: old, new and confirmed password, the new hint and the change button.
    QGroupBox& change = Group(tr("Change password"));
    page.addWidget(&change);
    auto changeGrid = std::make_unique<QGridLayout>();
    changeGrid->addWidget(&Label(tr("Ol&d password:"), &m_editOld), 0, 0);
    changeGrid->addWidget(&m_editOld, 0, 1, 1, 2);
    changeGrid->addWidget(&Label(tr("&New password:"), &m_editNew), 1, 0);
    changeGrid->addWidget(&m_editNew, 1, 1, 1, 2);
    changeGrid->addWidget(&Label(tr("&Confirm new password:"), &m_editConfirm), 2, 0);
    changeGrid->addWidget(&m_editConfirm, 2, 1, 1, 2);
    changeGrid->addWidget(&Label(tr("New hin&t:"), &m_editNewHint), 3, 0);
    changeGrid->addWidget(&m_editNewHint, 3, 1, 1, 2);
    changeGrid->addWidget(&m_btnChange, 4, 2);
    changeGrid->setColumnStretch(1, 1);
    change.setLayout(changeGrid.release());
    m_btnChange.setText(tr("Chan&ge"));
    page.addStretch(1);

    for (QWidget* edit :
         {&m_editPassword, &m_editHint, &m_editOld, &m_editNew, &m_editConfirm, &m_editNewHint}) {
        MinWidth(*edit, 150);
    }
    for (QWidget* button : {&m_btnLogin, &m_btnHint, &m_btnLogout, &m_btnChange}) {
        MinWidth(*button, 50);
    }
    Describe(m_editPassword, 1014, tr("Password"), tr("The password that opens the security area"));
    Describe(m_btnLogin, 1033, tr("Log in"), tr("Opens the security area with the password"));
    Describe(m_editHint, 1026, tr("Password hint"),
             tr("The password hint read from the key, read-only"));
    Describe(m_btnHint, 1034, tr("Get hint"), tr("Reads the password hint from the key"));
    Describe(m_btnLogout, 1035, tr("Log out"), tr("Closes the security area"));
    Describe(m_editOld, 1028, tr("Old password"), tr("The current password"));
    Describe(m_editNew, 1029, tr("New password"), tr("The new password to set"));
    Describe(m_editConfirm, 1030, tr("Confirm new password"), tr("The new password again"));
    Describe(m_editNewHint, 1032, tr("New hint"), tr("The hint question of the new password"));
    Describe(m_btnChange, 1036, tr("Change"), tr("Changes the password and the hint"));
    // The read-only hint is not a stop of Tab; it is still reachable for reading by a click.
    m_editHint.setFocusPolicy(Qt::ClickFocus);
    // The chain skips m_editHint, matching its click-only focus.
    ChainTabOrder({&m_editPassword, &m_btnLogin, &m_btnHint, &m_btnLogout, &m_editOld, &m_editNew,
                   &m_editConfirm, &m_editNewHint, &m_btnChange});

    // The four password edits share one validator and one length limit; the displayed hint gets
    // kHintDisplayLimit because its escaped text can be longer than kHintLimit.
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
    // The digest is made before the key is resolved, but its failure is shown only after that, so
    // a key that cannot be resolved takes precedence. login() is called once here and the lambda
    // is also handed to OfferUnmount, which may call it again.
    app::DigestSecret digest;
    const app::Result typed = DigestOf(m_editPassword, digest);
    app::Target target;
    if (!ResolveChosenKey(m_context, this, app::Access::Security, target)) {
        return;
    }
    if (!typed.Ok()) {
        ShowResult(m_context, this, typed);
        return;
    }
    // A mounted public volume keeps the key busy: where the system can, offer to unmount it.
    const auto login = [&] { return app::Login(target, digest); };
    ShowResult(m_context, this, OfferUnmount(m_context, this, target, login(), login));
}

void CSecurityDlg::OnHint() {
    app::Target target;
    if (!ResolveChosenKey(m_context, this, app::Access::SecurityRead, target)) {
        return;
    }
    app::HintSecret hint;
    const app::Result result = app::ReadHint(target, hint);
    // A hint whose first byte is 0 counts as no hint: the result's message is shown even when the
    // read succeeded, and the edit keeps its old text.
    if (!result.Ok() || hint[0] == 0) {
        m_context.dialogs->Show(this, QString::fromStdString(result.message));
        return;
    }
    // raw holds the hint's own bytes and is wiped once EscapeControls has made the displayed copy.
    std::string raw = app::HintText(hint);
    const std::string text = EscapeControls(raw);
    app::SecureWipe(raw.data(), raw.size());
    m_editHint.setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

void CSecurityDlg::OnLogout() {
    app::Target target;
    if (!ResolveChosenKey(m_context, this, app::Access::Security, target)) {
        return;
    }
    // Same pattern as OnLogin, with the same access to the key and no password.
    const auto logout = [&] { return app::Logout(target); };
    ShowResult(m_context, this, OfferUnmount(m_context, this, target, logout(), logout));
}

void CSecurityDlg::OnChange() {
    app::DigestSecret oldDigest;
    app::DigestSecret newDigest;
    app::DigestSecret confirmDigest;
    app::HintSecret newHint;
    QByteArray hintUtf8 = m_editNewHint.text().toUtf8();
    // All four conversions always run, since a braced list evaluates each element left to right,
    // but typed keeps the first failure: with the old password fine and both the new one and the
    // hint failing, typed ends as the new password's failure. The mismatch check then comes before
    // resolving the key, and a failed conversion is shown in place of calling ChangePassword.
    app::Result typed = DigestOf(m_editOld, oldDigest);
    for (const app::Result& next :
         {DigestOf(m_editNew, newDigest), DigestOf(m_editConfirm, confirmDigest),
          app::HintBytes(std::string_view(hintUtf8.constData(), hintUtf8.size()), newHint)}) {
        if (typed.Ok()) {
            typed = next;
        }
    }
    app::SecureWipe(hintUtf8.data(), static_cast<size_t>(hintUtf8.size()));
    // Equal digests of the two code page 936 texts: equal texts.
    if (newDigest.Array() != confirmDigest.Array()) {
        m_context.dialogs->Show(this, tr("The two new passwords differ!"));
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
        // Every other outcome, success included, goes through Show with the result's message.
        m_context.dialogs->Show(this, QString::fromStdString(result.message));
    }
}

}  // namespace quorvan::ui
