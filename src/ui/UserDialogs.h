// SPDX-License-Identifier: GPL-3.0-or-later
// The application's conversations with the user that block: message boxes and the open and save
// file dialogs. The pages reach them through this interface so that tests can answer them
// without a modal loop. User-interface thread only.
#pragma once

#include <QString>

#include <optional>

class QWidget;

namespace quorvan::ui {

// The application's name: the executable's file name without its extension. Every message box
// carries it as its caption (one exception on the security page).
QString ApplicationName();

// The answers to a question before something is overwritten.
enum class Answer { No, Yes, BackUpFirst };

class UserDialogs {
public:
    virtual ~UserDialogs() = default;
    // A question with Yes and No buttons, No the default; with `offerBackup` also a button that
    // saves what will be overwritten first. Returns No when the box is closed.
    virtual Answer Ask(QWidget* owner, const QString& question, bool offerBackup = false) = 0;
    // A message box owned by `owner` with an OK button and no icon; returns when it is closed.
    virtual void Message(QWidget* owner, const QString& text, const QString& caption) = 0;
    // An open-file dialog for an existing file; nullopt on Cancel. `filter` in Qt's form.
    virtual std::optional<QString> OpenFile(QWidget* owner, const QString& filter) = 0;
    // A save-file dialog that appends `defaultSuffix` to a name without one and does not ask
    // before an existing file is replaced; nullopt on Cancel.
    virtual std::optional<QString> SaveFile(QWidget* owner, const QString& filter,
                                            const QString& defaultSuffix) = 0;

    // Message with the application's name as caption.
    void Show(QWidget* owner, const QString& text) { Message(owner, text, ApplicationName()); }
};

// The real dialogs: QMessageBox and QFileDialog.
class QtUserDialogs : public UserDialogs {
public:
    Answer Ask(QWidget* owner, const QString& question, bool offerBackup) override;
    void Message(QWidget* owner, const QString& text, const QString& caption) override;
    std::optional<QString> OpenFile(QWidget* owner, const QString& filter) override;
    std::optional<QString> SaveFile(QWidget* owner, const QString& filter,
                                    const QString& defaultSuffix) override;
};

}  // namespace quorvan::ui
