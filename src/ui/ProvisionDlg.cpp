// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/ProvisionDlg.h"

#include <QFile>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>

#include "library/Operations.h"
#include "platform/Files.h"
#include "platform/Text.h"

namespace quorvan::ui {

ProvisionDlg::ProvisionDlg(UiContext& context, QWidget* parent)
    : QDialog(parent), m_context(context) {
    setWindowTitle(tr("Provisioning"));
    m_btnOpen.setText(tr("&Open recipe..."));
    m_passwordLabel.setText(tr("First &password:"));
    m_passwordLabel.setBuddy(&m_password);
    m_password.setEchoMode(QLineEdit::Password);
    m_jobsLabel.setText(tr("At once (&J):"));
    m_jobsLabel.setBuddy(&m_jobs);
    // The spin box's value becomes ProvisionOptions::jobs in Start, so a run handles from 1 to 32
    // keys at once, 4 unless the user changes it.
    m_jobs.setRange(1, 32);
    m_jobs.setValue(4);
    m_btnStart.setText(tr("&Start"));
    m_btnStop.setText(tr("S&top"));
    m_btnSave.setText(tr("Save &report..."));
    m_btnClose.setText(tr("&Close"));
    m_table.setColumnCount(kColumns);
    m_table.setHorizontalHeaderLabels({tr("Key"), tr("Serial number"), tr("Model"),
                                       tr("Capacity (MB)"), tr("Progress"), tr("Result"),
                                       tr("Reason")});
    m_table.horizontalHeader()->setStretchLastSection(true);
    // The table is display-only: its cells change only through ShowKey and the queued progress
    // call in Start.
    m_table.setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table.setAccessibleName(tr("Key list"));

    auto* top = new QHBoxLayout;
    top->addWidget(&m_btnOpen);
    top->addWidget(&m_recipeName, 1);
    top->addWidget(&m_passwordLabel);
    top->addWidget(&m_password);
    top->addWidget(&m_jobsLabel);
    top->addWidget(&m_jobs);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    for (QPushButton* b : {&m_btnStart, &m_btnStop, &m_btnSave, &m_btnClose}) {
        buttons->addWidget(b);
    }
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(&m_table, 1);
    layout->addLayout(buttons);
    resize(860, 420);

    // A cancelled file dialog returns no path, and then the loaded recipe, its table and its name
    // stay as they were.
    connect(&m_btnOpen, &QPushButton::clicked, this, [this] {
        if (const auto path =
                m_context.dialogs->OpenFile(this, tr("Recipes (*.toml);;All Files (*)"))) {
            LoadRecipe(*path);
        }
    });
    connect(&m_btnStart, &QPushButton::clicked, this, [this] { Start(); });
    connect(&m_btnStop, &QPushButton::clicked, this, [this] { Stop(); });
    connect(&m_btnSave, &QPushButton::clicked, this, [this] { SaveReport(); });
    connect(&m_btnClose, &QPushButton::clicked, this, [this] { reject(); });
    // With no recipe loaded, only Open, Close, the password and the jobs field are enabled.
    UpdateButtons();
}

// The stop flag is the one RunProvisioning was given, so no further key starts; joining then waits
// for the worker before the plan, the secrets and the table it uses are destroyed. If the run
// never reached Finished, m_running is still true and the context's provisioning state is cleared
// here instead.
ProvisionDlg::~ProvisionDlg() {
    m_stop = true;
    if (m_worker.joinable()) {
        m_worker.join();
    }
    if (m_running) {
        m_context.SetProvisioning(false);
    }
}

void ProvisionDlg::reject() {
    // This covers both the Close button and Escape; while a run is going the user has to press
    // Stop and wait for Finished.
    if (!m_running) {  // a running provisioning is stopped first, never left behind
        QDialog::reject();
    }
}

// The plan is built into a fresh Provisioning and replaces m_provisioning only on success, so a
// bad recipe keeps the previous plan and table. A parse failure skips planning; either failure's
// message is shown. Clearing m_ran lets the new plan be started.
bool ProvisionDlg::LoadRecipe(const QString& path) {
    app::Recipe recipe;
    app::Result result = app::ParseRecipe(path.toStdString(), recipe);
    auto provisioning = std::make_unique<app::Provisioning>();
    if (result.Ok()) {
        result = app::PlanProvisioning(recipe, app::ListKeys(), {}, *provisioning);
    }
    if (!result.Ok()) {
        m_context.dialogs->Show(this, QString::fromStdString(result.message));
        return false;
    }
    m_provisioning = std::move(provisioning);
    m_ran = false;
    m_recipeName.setText(path);
    FillTable();
    UpdateButtons();
    return true;
}

void ProvisionDlg::FillTable() {
    // One row per key, and m_steps is refilled with empty texts so each row's Progress starts
    // blank and indices match rows.
    m_table.setRowCount(static_cast<int>(m_provisioning->keys.size()));
    m_steps.assign(m_provisioning->keys.size(), QString());
    for (size_t i = 0; i < m_provisioning->keys.size(); ++i) {
        ShowKey(i);
    }
    m_table.resizeColumnsToContents();
}

// Items are created on first use and reused afterwards, so FillTable and Finished can both call
// this for the same row. Serial and model pass through EscapeControls, so control characters in
// them are written out rather than shown raw.
void ProvisionDlg::ShowKey(size_t index) {
    const app::ProvisionKey& pk = m_provisioning->keys[index];
    const int row = static_cast<int>(index);
    auto set = [&](int column, const QString& text) {
        auto* item = m_table.item(row, column);
        if (item == nullptr) {
            item = new QTableWidgetItem;
            m_table.setItem(row, column, item);
        }
        item->setText(text);
    };
    set(kKey, QString::fromStdString(pk.key.id));
    set(kSerial, QString::fromStdString(EscapeControls(pk.key.serial)));
    set(kModel, QString::fromStdString(EscapeControls(pk.model)));
    set(kCapacity, QString::number(pk.capacityMb));
    set(kProgress, m_steps[index]);
    set(kResult, QString::fromUtf8(app::KeyResultText(pk.result)));
    set(kReason, QString::fromStdString(pk.reason));
}

bool ProvisionDlg::Start() {
    // Each plan runs once: after a run, Start refuses until another recipe is loaded.
    if (!m_provisioning || m_running || m_ran) {
        return false;
    }
    const app::Recipe& recipe = m_provisioning->recipe;
    // The digest and hint go into members because the worker reads them for the whole run; when
    // the mode has no security they are passed on as they already are. An empty password is
    // reported first, then a password error, then a hint error.
    if (ModeHasSecurity(recipe.layout.mode)) {
        const app::Result password =
            app::DigestOfPassword(m_password.text().toStdString(), m_digest);
        const app::Result hint = app::HintBytes(recipe.hint, m_hint);
        if (m_password.text().isEmpty() || !password.Ok() || !hint.Ok()) {
            m_context.dialogs->Show(
                this,
                m_password.text().isEmpty()
                    ? tr("Please enter the password!")
                    : QString::fromStdString(password.Ok() ? hint.message : password.message));
            return false;
        }
    }
    const QString question =
        tr("Provision these keys? Every area of each will be overwritten.\n\n") +
        QString::fromStdString(app::DescribeProvisioning(*m_provisioning));
    // Any answer but Yes leaves nothing changed.
    if (m_context.dialogs->Ask(this, question) != Answer::Yes) {
        return false;
    }
    // The state is set and the buttons disabled before the thread exists, so no click can reach
    // Start, Open or Close while it starts.
    m_running = true;
    m_stop = false;
    m_context.SetProvisioning(true);
    UpdateButtons();
    app::ProvisionOptions options;
    options.jobs = static_cast<unsigned>(m_jobs.value());
    options.stop = &m_stop;
    if (m_context.bringBack) {
        // The callable is copied into the lambda, so the workers call that copy and pass only the
        // key's id.
        options.bringBack = [bringBack = m_context.bringBack](const app::Key& key) {
            bringBack(key.id);
        };
    }
    // From the workers: the step goes to the window thread, which shows it.
    options.progress = [this](size_t index, const std::string& step, int percent) {
        const QString text =
            QString::fromUtf8(app::StepText(step)) +
            (percent > 0 && percent < 100 ? QStringLiteral(" %1%").arg(percent) : QString());
        QMetaObject::invokeMethod(
            this,
            [this, index, text] {
                // Only the step: the worker still writes the key's result and reason, which the
                // row shows once the run has ended.
                m_steps[index] = text;
                if (auto* item = m_table.item(static_cast<int>(index), kProgress)) {
                    item->setText(text);
                }
            },
            Qt::QueuedConnection);
    };
    // options is copied into the thread, so its callbacks outlive Start. Finished is queued as the
    // worker's last act, after RunProvisioning has returned.
    m_worker = std::jthread([this, options] {
        app::RunProvisioning(*m_provisioning, m_digest, m_hint, options);
        QMetaObject::invokeMethod(
            this, [this] { Finished(); }, Qt::QueuedConnection);
    });
    return true;
}

void ProvisionDlg::Stop() {
    // m_running stays true until Finished, so the buttons stay as they are until the workers have
    // stopped.
    m_stop = true;
}

void ProvisionDlg::Finished() {
    // Finished was posted by the worker just before it ends, so the join waits at most for the
    // thread to exit. Every row is then redrawn to show the result and reason the worker wrote.
    if (m_worker.joinable()) {
        m_worker.join();
    }
    m_running = false;
    m_ran = true;
    m_context.SetProvisioning(false);
    for (size_t i = 0; i < m_provisioning->keys.size(); ++i) {
        ShowKey(i);
    }
    UpdateButtons();
    emit RunEnded();
}

bool ProvisionDlg::SaveReport() {
    // No report during a run, while the workers still write the keys' results. A cancelled save
    // dialog returns false with no message; the report is JSON indented by 2 with a final newline.
    if (!m_provisioning || m_running) {
        return false;
    }
    const auto path = m_context.dialogs->SaveFile(this, tr("JSON (*.json);;All Files (*)"),
                                                  QStringLiteral("json"));
    if (!path) {
        return false;
    }
    const std::string bytes = app::ProvisionReport(*m_provisioning).dump(2) + "\n";
    if (!platform::WritePrivateOutput(path->toLocal8Bit().toStdString(), bytes)) {
        m_context.dialogs->Show(this, tr("Writing the report file failed!"));
        return false;
    }
    return true;
}

// Four states: nothing loaded, loaded and not yet run (Start enabled), running (only Stop
// enabled), and run (Save but not Start); Save is also enabled before any run.
void ProvisionDlg::UpdateButtons() {
    const bool loaded = m_provisioning != nullptr;
    m_btnOpen.setEnabled(!m_running);
    m_btnStart.setEnabled(loaded && !m_running && !m_ran);
    m_btnStop.setEnabled(m_running);
    m_btnSave.setEnabled(loaded && !m_running);
    m_btnClose.setEnabled(!m_running);
    m_password.setEnabled(!m_running);
    m_jobs.setEnabled(!m_running);
}

}  // namespace quorvan::ui
