// SPDX-License-Identifier: GPL-3.0-or-later
// The provisioning window: opens a recipe, lists every key with what the recipe does to it (or why
// it is skipped), runs the keys in parallel with per-key progress and result, and saves the
// report. The workflow is the workflow layer's (app/Provision.h); this window only presents it.
// The run works on threads of its own; their progress reaches the window as queued calls, and
// device changes wait until it ends (UiContext::SetProvisioning).
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>

#include "app/Provision.h"
#include "ui/UiContext.h"

namespace quorvan::ui {

class ProvisionDlg : public QDialog {
    Q_OBJECT
public:
    ProvisionDlg(UiContext& context, QWidget* parent = nullptr);
    ~ProvisionDlg() override;
    ProvisionDlg(const ProvisionDlg&) = delete;
    ProvisionDlg& operator=(const ProvisionDlg&) = delete;

    // Reads the recipe and checks every key against it; false (with a message) when the recipe
    // cannot be used.
    bool LoadRecipe(const QString& path);
    // Asks once, then starts the run; false when nothing was started.
    bool Start();
    // No further key is started; running keys finish their current step.
    void Stop();
    bool Running() const { return m_running; }
    // Writes the JSON report to a file the user chooses; false when nothing was written.
    bool SaveReport();

    QTableWidget& Table() { return m_table; }
    QLineEdit& Password() { return m_password; }

signals:
    // A run has ended and the table shows every key's result.
    void RunEnded();

protected:
    void reject() override;

private:
    enum Column { kKey, kSerial, kModel, kCapacity, kProgress, kResult, kReason, kColumns };
    void FillTable();
    void ShowKey(size_t index);
    void Finished();
    void UpdateButtons();

    UiContext& m_context;
    QPushButton m_btnOpen;
    QLabel m_recipeName;
    QLabel m_passwordLabel;
    QLineEdit m_password;
    QLabel m_jobsLabel;
    QSpinBox m_jobs;
    QTableWidget m_table;
    QPushButton m_btnStart;
    QPushButton m_btnStop;
    QPushButton m_btnSave;
    QPushButton m_btnClose;

    std::unique_ptr<app::Provisioning> m_provisioning;
    std::vector<QString> m_steps;  // the step each key is in, as the table shows it
    app::DigestSecret m_digest;
    app::HintSecret m_hint;
    std::atomic<bool> m_stop{false};
    bool m_running = false;
    bool m_ran = false;
    std::jthread m_worker;
};

}  // namespace quorvan::ui
