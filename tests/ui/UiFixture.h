// SPDX-License-Identifier: GPL-3.0-or-later
// A main window on a fresh in-memory simulated machine, with the user's dialogs answered by a
// recorder instead of modal boxes.
#pragma once

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "device/DiskInfo.h"
#include "platform/System.h"
#include "platform/sim/SimMachine.h"
#include "ui/Globals.h"
#include "ui/MainDlg.h"
#include "ui/UiContext.h"
#include "ui/UserDialogs.h"

namespace quorvan::ui::testing {

// Stands in for the application's modal boxes. Messages go to shown and questions go to asked, and
// the file choosers return preset answers. Tests read, set and clear these fields directly.
class RecordingDialogs : public UserDialogs {
public:
    struct Shown {
        QString text;
        QString caption;
    };
    void Message(QWidget* /*owner*/, const QString& text, const QString& caption) override {
        shown.push_back({text, caption});
    }
    // Questions are recorded and answered with `answer` (yes unless a test says otherwise).
    Answer Ask(QWidget* /*owner*/, const QString& question, bool offerBackup) override {
        asked.push_back(question);
        // Only the most recent question's flag is kept.
        backupOffered = offerBackup;
        // What happens while the user reads the question, once.
        if (const std::function<void()> meanwhile = std::exchange(whileAsked, nullptr)) {
            meanwhile();
        }
        return answer;
    }
    // An unset openAnswer returns nullopt, which callers receive as the user's choice.
    std::optional<QString> OpenFile(QWidget* /*owner*/, const QString& filter) override {
        lastFilter = filter;
        return openAnswer;
    }
    std::optional<QString> SaveFile(QWidget* /*owner*/, const QString& filter,
                                    const QString& defaultSuffix) override {
        lastFilter = filter;
        lastSuffix = defaultSuffix;
        return saveAnswer;
    }
    QStringList Texts() const {
        QStringList texts;
        for (const Shown& s : shown) {
            texts.append(s.text);
        }
        return texts;
    }
    // The one message shown since the last Take(), or "" when none or several were.
    QString Take() {
        // If two messages were shown, the result is "" and both are discarded.
        const QString text = shown.size() == 1 ? shown.front().text : QString();
        shown.clear();
        return text;
    }

    std::vector<Shown> shown;
    QStringList asked;
    Answer answer = Answer::Yes;
    std::function<void()> whileAsked;
    bool backupOffered = false;
    std::optional<QString> openAnswer;
    std::optional<QString> saveAnswer;
    QString lastFilter;
    QString lastSuffix;
};

inline QString U(const char* utf8) {
    return QString::fromUtf8(utf8);
}

class UiFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The machine is installed and the library state reset before the window is built, so the
        // window's constructor already sees the simulated machine.
        m_machine = sim::SimMachine::CreateInMemory();
        platform::Install(m_machine);
        device::ResetLibraryState();
        m_context.dialogs = m_dialogs;
        platform::CurrentSystem().SetWindows(m_context.windows);
        // The chosen drive and size are reset so that a value left by an earlier test cannot stand
        // in for a refresh.
        g_chCurDrive = 0;
        g_nTotalSizeMB = 0;
        m_dialog = std::make_unique<CQuorvanManageToolDlg>(m_context);
    }
    void TearDown() override {
        // The window is destroyed while the machine is still installed, so its destructor still
        // runs against the machine.
        m_dialog.reset();
        platform::Install(nullptr);
    }

    // Returns the machine's index for the key. A negative index records a failure together with
    // the machine's error text, and is still returned.
    int AddKey(uint32_t sizeMb, std::optional<sim::LayoutRequest> layout = std::nullopt,
               const std::string& model = "3257EN") {
        sim::KeyOptions options;
        options.model = model;
        options.sizeMb = sizeMb;
        options.layout = layout;
        std::string error;
        const int key = m_machine->AddKey(options, &error);
        EXPECT_GE(key, 0) << error;
        return key;
    }

    template <typename T>
    T& Control(int id) {
        // Controls are found by an objectName equal to the decimal id. Since pages reuse ids, this
        // returns the first match anywhere in the window.
        T* control = m_dialog->findChild<T*>(QString::number(id), Qt::FindChildrenRecursively);
        if (control == nullptr) {
            ADD_FAILURE() << "no control " << id;
            // A reference must be returned, so a missing control ends the whole test binary after
            // the failure is recorded.
            std::abort();
        }
        return *control;
    }
    // A control of one page (the pages share ids).
    template <typename T>
    T& PageControl(QWidget& page, int id) {
        // The search starts at the given page, so a shared id resolves to that page's control.
        T* control = page.findChild<T*>(QString::number(id));
        if (control == nullptr) {
            ADD_FAILURE() << "no control " << id;
            std::abort();
        }
        return *control;
    }
    QTabBar& Tabs() { return *Control<QWidget>(1008).findChild<QTabBar*>(); }
    // click() emits its signal at once, so the handler and any box it shows have finished when
    // Click returns.
    void Click(QWidget& page, int id) { PageControl<QPushButton>(page, id).click(); }
    void Type(QWidget& page, int id, const QString& text) {
        QLineEdit& edit = PageControl<QLineEdit>(page, id);
        edit.setFocus();
        // Selecting all makes the typed text replace the old text. For empty text, Delete removes
        // the selection.
        edit.selectAll();
        if (text.isEmpty()) {
            QTest::keyClick(&edit, Qt::Key_Delete);
        } else {
            // Real key events pass through the edit's length limit and validator, as user typing
            // would.
            QTest::keyClicks(&edit, text);
        }
    }
    QString Field(QWidget& page, int id) { return PageControl<QLineEdit>(page, id).text(); }

    std::shared_ptr<sim::SimMachine> m_machine;
    // The recorder exists from construction, so SetUp can share it with the context before
    // building the window.
    std::shared_ptr<RecordingDialogs> m_dialogs = std::make_shared<RecordingDialogs>();
    UiContext m_context;
    std::unique_ptr<CQuorvanManageToolDlg> m_dialog;
};

}  // namespace quorvan::ui::testing

// Readable QStrings in test failures.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
