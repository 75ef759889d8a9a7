// SPDX-License-Identifier: GPL-3.0-or-later
// CSecurityDlg: the security page (template 130). The user logs in to the chosen key's security
// area, logs out, reads the password hint, and changes password and hint. Every typed password
// reaches the library only as the digest of its code page 936 bytes. The page keeps no data:
// everything is read from its edits when a button is pressed. User-interface thread only.
#pragma once

#include <QLineEdit>
#include <QPushButton>

#include "ui/Cp936Validator.h"
#include "ui/DialogPage.h"
#include "ui/UiContext.h"

namespace quorvan::ui {

class CSecurityDlg : public DialogPage {
    Q_OBJECT
public:
    CSecurityDlg(UiContext& context, QWidget* parent);

    // Empties the six edits 1014, 1026, 1028, 1029, 1030 and 1032 (the main window's status
    // update does so).
    void ClearFields();

private:
    void OnLogin();
    void OnHint();
    void OnLogout();
    void OnChange();

    UiContext& m_context;

    Cp936Validator m_passwordLimit;
    Cp936Validator m_hintLimit;

    QLineEdit m_editPassword;  // 1014
    QPushButton m_btnLogin;    // 1033
    QLineEdit m_editHint;      // 1026
    QPushButton m_btnHint;     // 1034
    QPushButton m_btnLogout;   // 1035
    QLineEdit m_editOld;       // 1028
    QLineEdit m_editNew;       // 1029
    QLineEdit m_editConfirm;   // 1030
    QLineEdit m_editNewHint;   // 1032
    QPushButton m_btnChange;   // 1036
};

}  // namespace quorvan::ui
