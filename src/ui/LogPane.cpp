// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/LogPane.h"

#include <QApplication>
#include <QBoxLayout>
#include <QClipboard>
#include <QFile>
#include <QFontDatabase>
#include <QPointer>

#include <memory>

#include "app/Keys.h"
#include "platform/Files.h"
#include "ui/DialogPage.h"

namespace quorvan::ui {

LogPane::LogPane(UiContext& context, QWidget* parent) : QWidget(parent), m_context(context) {
    // The unique_ptr owns the layout until setLayout takes it over.
    auto layout = std::make_unique<QVBoxLayout>();
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(&m_view, 1);
    QHBoxLayout& buttons = AddLayout<QHBoxLayout>(*layout);
    buttons.addStretch(1);
    buttons.addWidget(&m_btnCopy);
    buttons.addWidget(&m_btnSave);
    buttons.addWidget(&m_btnHide);
    setLayout(layout.release());

    m_view.setReadOnly(true);
    // The system's fixed-pitch font keeps the columns of the diagnostics aligned.
    m_view.setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // The view is at least six lines of that font tall.
    m_view.setMinimumHeight(m_view.fontMetrics().height() * 6);
    // Lines are not wrapped; long lines scroll horizontally instead.
    m_view.setLineWrapMode(QPlainTextEdit::NoWrap);
    m_btnCopy.setText(tr("Cop&y log"));
    m_btnSave.setText(tr("Sa&ve log..."));
    m_btnHide.setText(tr("Hide log (&K)"));
    for (QPushButton* button : {&m_btnCopy, &m_btnSave, &m_btnHide}) {
        button->setAutoDefault(false);
    }
    setObjectName(QStringLiteral("log"));
    setAccessibleName(tr("Log"));
    setAccessibleDescription(tr("Diagnostics of this session"));
    m_view.setObjectName(QStringLiteral("logText"));
    m_view.setAccessibleName(tr("Log contents"));
    m_view.setAccessibleDescription(
        tr("The device library's diagnostics of this session, to copy or save and attach to a bug "
           "report"));
    m_btnCopy.setObjectName(QStringLiteral("logCopy"));
    m_btnCopy.setAccessibleName(tr("Copy log"));
    m_btnCopy.setAccessibleDescription(tr("Copies the whole log to the clipboard"));
    m_btnSave.setObjectName(QStringLiteral("logSave"));
    m_btnSave.setAccessibleName(tr("Save log"));
    m_btnSave.setAccessibleDescription(tr("Saves the whole log to a text file"));
    m_btnHide.setObjectName(QStringLiteral("logHide"));
    m_btnHide.setAccessibleName(tr("Hide log"));
    m_btnHide.setAccessibleDescription(tr("Closes the log pane"));

    connect(&m_btnCopy, &QPushButton::clicked, this, [this] { CopyAll(); });
    connect(&m_btnSave, &QPushButton::clicked, this, [this] { SaveAs(); });
    // Hiding only closes the pane; its text stays and keeps growing.
    connect(&m_btnHide, &QPushButton::clicked, this, [this] { hide(); });

    // Lines may come from the image writer's thread: they are queued to this one. The listener
    // is removed in the destructor before the pane goes, and no call runs after that.
    app::SetDiagnosticsListener([this](std::string_view text) {
        // The string_view is only valid during this call, so the text is copied into a QString
        // before it is queued.
        const QString line = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
        // The pane is the context object, so Append runs on the pane's thread, one queued call per
        // text.
        QMetaObject::invokeMethod(
            this, [this, line] { Append(line); }, Qt::QueuedConnection);
    });
}

LogPane::~LogPane() {
    // The empty listener replaces the lambda that captured this, before the members go away.
    app::SetDiagnosticsListener({});
}

void LogPane::Append(const QString& text) {
    // The library's texts carry their own line ends.
    QTextCursor end(m_view.document());
    end.movePosition(QTextCursor::End);
    end.insertText(text);
    m_view.ensureCursorVisible();
}

void LogPane::CopyAll() {
    // The whole text goes to the clipboard, replacing what was there.
    QApplication::clipboard()->setText(Contents());
}

bool LogPane::SaveAs() {
    const auto path = m_context.dialogs->SaveFile(
        this, QStringLiteral("Text Files (*.txt);;All Files (*)"), QStringLiteral("txt"));
    // A cancelled file dialog returns false without a message.
    if (!path) {
        return false;
    }
    // The text is written as UTF-8, which is what toStdString produces.
    const std::string bytes = Contents().toStdString();
    // A failed write shows a message and returns false; true means the file was written.
    if (!platform::WritePrivateOutput(path->toLocal8Bit().toStdString(), bytes)) {
        m_context.dialogs->Show(this, tr("Writing the log file failed!"));
        return false;
    }
    return true;
}

}  // namespace quorvan::ui
