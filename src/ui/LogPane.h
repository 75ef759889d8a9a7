// SPDX-License-Identifier: GPL-3.0-or-later
// The session's diagnostics for a bug report: every text the device library logs while the
// window is open, whether or not the library's debug switch is on, with copy and save. The
// window shows it below the pages when its window menu asks for it. User-interface thread only;
// library lines from other threads arrive as queued calls.
#pragma once

#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>

#include "ui/UiContext.h"

namespace quorvan::ui {

class LogPane : public QWidget {
    Q_OBJECT
public:
    LogPane(UiContext& context, QWidget* parent = nullptr);
    ~LogPane() override;
    LogPane(const LogPane&) = delete;
    LogPane& operator=(const LogPane&) = delete;

    // Everything logged so far, as the pane shows it.
    QString Contents() const { return m_view.toPlainText(); }
    void Append(const QString& text);
    void CopyAll();
    // Asks for a file and writes the log to it as UTF-8; false when nothing was written.
    bool SaveAs();

private:
    UiContext& m_context;
    QPlainTextEdit m_view;
    QPushButton m_btnCopy;
    QPushButton m_btnSave;
    QPushButton m_btnHide;
};

}  // namespace quorvan::ui
