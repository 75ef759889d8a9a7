// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/UserDialogs.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>

namespace quorvan::ui {

// When Qt reports an empty executable path the fixed name is used; otherwise baseName keeps the
// file name up to its first dot, so "tool.v2.exe" gives "tool".
QString ApplicationName() {
    const QString path = QCoreApplication::applicationFilePath();
    return path.isEmpty() ? QStringLiteral("QuorvanManageTool") : QFileInfo(path).baseName();
}

void QtUserDialogs::Message(QWidget* owner, const QString& text, const QString& caption) {
    QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok, owner);
    box.exec();
}

Answer QtUserDialogs::Ask(QWidget* owner, const QString& question, bool offerBackup) {
    // NoButton leaves only the buttons added below, in the order Yes, the optional backup button,
    // No.
    QMessageBox box(QMessageBox::Warning, ApplicationName(), question, QMessageBox::NoButton,
                    owner);
    QPushButton* yes = box.addButton(QMessageBox::Yes);
    QPushButton* backup =
        offerBackup ? box.addButton(QCoreApplication::translate("quorvan::ui::QtUserDialogs",
                                                                "Export first, then write"),
                                    QMessageBox::AcceptRole)
                    : nullptr;
    QPushButton* no = box.addButton(QMessageBox::No);
    // No is both the default and the escape button, so Enter without a choice or closing the box
    // answers No, which the final return gives for any button that is neither Yes nor the backup.
    box.setDefaultButton(no);
    box.setEscapeButton(no);
    box.exec();
    if (box.clickedButton() == yes) {
        return Answer::Yes;
    }
    // The null check matters when no backup was offered: a box with no clicked button would
    // otherwise equal the null backup pointer and answer BackUpFirst.
    if (backup != nullptr && box.clickedButton() == backup) {
        return Answer::BackUpFirst;
    }
    return Answer::No;
}

std::optional<QString> QtUserDialogs::OpenFile(QWidget* owner, const QString& filter) {
    QFileDialog dialog(owner, QString(), QString(), filter);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    // Cancel, or an accepted dialog with no path, gives nullopt; ExistingFile allows one file, so
    // only the first path is taken.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return std::nullopt;
    }
    return dialog.selectedFiles().front();
}

std::optional<QString> QtUserDialogs::SaveFile(QWidget* owner, const QString& filter,
                                               const QString& defaultSuffix) {
    QFileDialog dialog(owner, QString(), QString(), filter);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // A name typed without a suffix gets this one appended: "dump" with suffix "bin" becomes
    // "dump.bin".
    dialog.setDefaultSuffix(defaultSuffix);
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return std::nullopt;
    }
    return dialog.selectedFiles().front();
}

}  // namespace quorvan::ui
