// SPDX-License-Identifier: GPL-3.0-or-later
// The window as a desktop user meets it: it grows and shrinks without clipping, every control is
// named for assistive technology, the keyboard alone reaches every editable control and leaves the
// hex editor, the window keeps its size, and the log pane shows the session's diagnostics.
#include "UiFixture.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTemporaryDir>

#include <set>

#include "device/Library.h"
#include "ui/HexEdit.h"
#include "ui/LogPane.h"
#include "ui/PartitionBar.h"

namespace quorvan::ui::testing {
namespace {

// The text a label or button shows, without its mnemonic marker.
QString Shown(QString text) {
    return text.remove(QLatin1Char('&'));
}

// Widgets the user sees and works with: not the internals of a composite control (a scroll
// area's bars and viewport, a combo box's parts) nor plain containers.
bool IsControl(const QWidget& widget) {
    for (const QObject* up = widget.parent(); up != nullptr; up = up->parent()) {
        if (qobject_cast<const QAbstractScrollArea*>(up) != nullptr ||
            qobject_cast<const QComboBox*>(up) != nullptr ||
            qobject_cast<const QTabBar*>(up) != nullptr) {
            return false;
        }
    }
    return qobject_cast<const QAbstractButton*>(&widget) != nullptr ||
           qobject_cast<const QLineEdit*>(&widget) != nullptr ||
           qobject_cast<const QComboBox*>(&widget) != nullptr ||
           qobject_cast<const QAbstractScrollArea*>(&widget) != nullptr ||
           qobject_cast<const QProgressBar*>(&widget) != nullptr ||
           qobject_cast<const QTabBar*>(&widget) != nullptr ||
           qobject_cast<const CPartitionBtn*>(&widget) != nullptr;
}

class DesktopTest : public UiFixture {
protected:
    void SetUp() override {
        UiFixture::SetUp();
        // A key with every area, so that all three pages open.
        AddKey(1024, sim::LayoutRequest{4, 100, 300, 200, 24});
        m_dialog->OnRefresh();
        m_dialog->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_dialog.get()));
        m_dialog->activateWindow();
        QApplication::processEvents();
    }
    void ShowPage(int index) {
        Tabs().setCurrentIndex(index);
        ASSERT_EQ(m_dialog->VisiblePage(), index);
        QApplication::processEvents();
    }
    // Every shown widget lies inside the window, and no label or button text is cut.
    void ExpectNothingClipped(const char* where) {
        const QRect window = m_dialog->rect();
        for (QWidget* widget : m_dialog->findChildren<QWidget*>()) {
            if (!widget->isVisibleTo(m_dialog.get()) || widget->isWindow()) {
                continue;
            }
            const QRect at(widget->mapTo(m_dialog.get(), QPoint(0, 0)), widget->size());
            EXPECT_TRUE(window.contains(at))
                << where << ": " << widget->metaObject()->className() << " "
                << widget->objectName().toStdString() << " at " << at.x() << "," << at.y() << " "
                << at.width() << "x" << at.height();
            if (auto* label = qobject_cast<QLabel*>(widget); label && !label->text().isEmpty()) {
                EXPECT_LE(label->fontMetrics().horizontalAdvance(Shown(label->text())),
                          label->contentsRect().width())
                    << where << ": label " << label->text().toStdString();
            }
            if (auto* button = qobject_cast<QPushButton*>(widget)) {
                EXPECT_GE(button->width(), button->minimumSizeHint().width())
                    << where << ": button " << button->text().toStdString();
            }
            if (auto* group = qobject_cast<QGroupBox*>(widget)) {
                EXPECT_LE(group->fontMetrics().horizontalAdvance(group->title()), group->width())
                    << where;
            }
        }
    }
};

TEST_F(DesktopTest, GrowsAndShrinksWithoutClippingOnEveryPage) {
    const QSize smallest = m_dialog->minimumSize();
    ASSERT_TRUE(smallest.isValid());
    for (const QSize size : {QSize(1000, 800), smallest}) {
        m_dialog->resize(size);
        QApplication::processEvents();
        ASSERT_EQ(m_dialog->size(), size.expandedTo(smallest));
        for (int page = 0; page < 3; ++page) {
            ShowPage(page);
            ExpectNothingClipped(size == smallest ? "minimum" : "1000x800");
        }
    }
    // The extra room goes to the hex editor and the text fields, not to margins.
    ShowPage(CQuorvanManageToolDlg::kHiddenTab);
    m_dialog->resize(smallest);
    QApplication::processEvents();
    const auto& hex = Control<CHexEdit>(1025);
    const QSize hexSmall = hex.size();
    const int pathSmall = PageControl<QLineEdit>(m_dialog->PartPage(), 1018).width();
    m_dialog->resize(smallest + QSize(300, 200));
    QApplication::processEvents();
    EXPECT_GE(hex.width(), hexSmall.width() + 250);
    EXPECT_GE(hex.height(), hexSmall.height() + 150);
    ShowPage(CQuorvanManageToolDlg::kPartitionTab);
    EXPECT_GE(PageControl<QLineEdit>(m_dialog->PartPage(), 1018).width(), pathSmall + 250);
}

TEST_F(DesktopTest, HexEditorShowsEveryColumnBesideItsScrollBar) {
    ShowPage(CQuorvanManageToolDlg::kHiddenTab);
    m_dialog->resize(m_dialog->minimumSize());
    QApplication::processEvents();
    const auto& hex = Control<CHexEdit>(1025);
    const HexLayout& layout = hex.Core().GetLayout();
    ASSERT_GT(layout.cxChar, 0);
    // The last character of the text column ends inside the viewport.
    EXPECT_LE(layout.XText() + layout.bytesPerRow * layout.cxChar, hex.viewport()->width());
}

TEST_F(DesktopTest, EveryControlHasAnAccessibleNameAndDescription) {
    int checked = 0;
    for (QWidget* widget : m_dialog->findChildren<QWidget*>()) {
        if (!IsControl(*widget)) {
            continue;
        }
        ++checked;
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
        ASSERT_NE(accessible, nullptr);
        const std::string what = std::string(widget->metaObject()->className()) + " " +
                                 widget->objectName().toStdString();
        EXPECT_FALSE(accessible->text(QAccessible::Name).isEmpty()) << what;
        // A tab bar answers with its current tab; its own description is the widget's.
        EXPECT_FALSE(accessible->text(QAccessible::Description).isEmpty() &&
                     widget->accessibleDescription().isEmpty())
            << what;
    }
    // The window's nine, the three pages' controls and the log pane's four.
    EXPECT_GE(checked, 40);
}

TEST_F(DesktopTest, ButtonsHaveMnemonicsThatDoNotClashOnAPage) {
    for (int page = 0; page < 3; ++page) {
        ShowPage(page);
        m_dialog->ToggleLog();  // the log pane's buttons show beside every page
        std::set<QKeySequence> seen;
        for (QWidget* widget : m_dialog->findChildren<QWidget*>()) {
            if (!widget->isVisibleTo(m_dialog.get())) {
                continue;
            }
            QString text;
            if (auto* button = qobject_cast<QPushButton*>(widget)) {
                text = button->text();
                if (text.isEmpty()) {
                    continue;  // the colour markers draw no text
                }
                EXPECT_FALSE(QKeySequence::mnemonic(text).isEmpty()) << text.toStdString();
            } else if (auto* label = qobject_cast<QLabel*>(widget)) {
                text = label->text();
            }
            const QKeySequence key = QKeySequence::mnemonic(text);
            if (!key.isEmpty()) {
                EXPECT_TRUE(seen.insert(key).second) << page << ": " << text.toStdString();
            }
        }
        m_dialog->ToggleLog();
    }
}

TEST_F(DesktopTest, KeyboardAloneReachesEveryEditableControlAndLeavesTheHexEditor) {
    for (int page = 0; page < 3; ++page) {
        ShowPage(page);
        QWidget& start = Control<QComboBox>(1000);
        start.setFocus();
        ASSERT_EQ(QApplication::focusWidget(), &start);
        std::set<QWidget*> reached;
        bool leftHex = false;
        for (int press = 0; press < 60; ++press) {
            QWidget* focus = QApplication::focusWidget();
            ASSERT_NE(focus, nullptr);
            reached.insert(focus);
            QTest::keyClick(focus, Qt::Key_Tab);
            if (qobject_cast<CHexEdit*>(focus) != nullptr && QApplication::focusWidget() != focus) {
                leftHex = true;
            }
        }
        QWidget& pageWidget = *m_dialog->findChild<QWidget*>(QString::number(129 + page));
        for (QWidget* widget : pageWidget.findChildren<QWidget*>()) {
            const auto* edit = qobject_cast<QLineEdit*>(widget);
            const bool editable = (edit != nullptr && !edit->isReadOnly()) ||
                                  qobject_cast<QComboBox*>(widget) != nullptr ||
                                  qobject_cast<QPushButton*>(widget) != nullptr ||
                                  qobject_cast<CHexEdit*>(widget) != nullptr;
            if (!editable || !IsControl(*widget) || !widget->isEnabled() ||
                widget->focusPolicy() == Qt::NoFocus) {
                continue;
            }
            EXPECT_TRUE(reached.count(widget))
                << page << ": " << widget->objectName().toStdString();
        }
        // Read-only fields are not stops of Tab.
        for (QWidget* widget : reached) {
            if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
                EXPECT_FALSE(edit->isReadOnly())
                    << page << ": " << edit->objectName().toStdString();
            }
        }
        EXPECT_TRUE(reached.count(&Control<QPushButton>(1001))) << page;
        if (page == CQuorvanManageToolDlg::kHiddenTab) {
            EXPECT_TRUE(leftHex);
        }
    }
    // Shift+Tab and Ctrl+Tab leave the hex editor too, and Escape or Enter in it neither
    // change a byte nor close the window.
    auto& hex = Control<CHexEdit>(1025);
    const std::vector<uint8_t> before(hex.Bytes().begin(), hex.Bytes().end());
    for (const auto& [key, modifiers] :
         {std::pair{Qt::Key_Backtab, Qt::KeyboardModifiers(Qt::ShiftModifier)},
          std::pair{Qt::Key_Tab, Qt::KeyboardModifiers(Qt::ControlModifier)}}) {
        hex.setFocus();
        QTest::keyClick(&hex, Qt::Key_Escape);
        QTest::keyClick(&hex, Qt::Key_Return);
        for (int press = 0; press < 2 && QApplication::focusWidget() == &hex; ++press) {
            QTest::keyClick(&hex, key, modifiers);
        }
        EXPECT_NE(QApplication::focusWidget(), &hex);
    }
    EXPECT_TRUE(m_dialog->isVisible());
    EXPECT_TRUE(std::equal(before.begin(), before.end(), hex.Bytes().begin()));
}

TEST_F(DesktopTest, WindowKeepsItsSizeBetweenRuns) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    m_dialog.reset();
    m_context.settings =
        std::make_shared<QSettings>(dir.filePath(QStringLiteral("ui.ini")), QSettings::IniFormat);
    m_dialog = std::make_unique<CQuorvanManageToolDlg>(m_context);
    m_dialog->show();
    const QSize chosen = m_dialog->minimumSize() + QSize(123, 77);
    m_dialog->resize(chosen);
    m_dialog->hide();  // closing the window
    m_dialog = std::make_unique<CQuorvanManageToolDlg>(m_context);
    EXPECT_EQ(m_dialog->size(), chosen);
    // A remembered size below the window's minimum grows to the minimum.
    m_context.settings->setValue(QStringLiteral("window/size"), QSize(10, 10));
    m_dialog = std::make_unique<CQuorvanManageToolDlg>(m_context);
    EXPECT_EQ(m_dialog->size(), m_dialog->minimumSizeHint());
}

TEST_F(DesktopTest, LogPaneShowsTheSessionsDiagnosticsWithoutTheDebugSwitch) {
    LogPane& log = m_dialog->Log();
    EXPECT_FALSE(log.isVisible());  // hidden until the window menu opens it
    m_dialog->ToggleLog();
    EXPECT_TRUE(log.isVisible());

    m_machine->SetDebugSwitch(std::nullopt);
    device::ResetLibraryState();
    device::DebugLog("first line\n");
    device::DebugLogf("second %d\n", 2);
    QTRY_COMPARE(log.Contents(), QStringLiteral("first line\nsecond 2\n"));
    // The switch still decides the debugger output alone.
    EXPECT_EQ(m_machine->DebugOutputText(), "");

    // Save writes what the pane shows; copy puts it on the clipboard.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    m_dialogs->saveAnswer = dir.filePath(QStringLiteral("log.txt"));
    ASSERT_TRUE(log.SaveAs());
    QFile saved(*m_dialogs->saveAnswer);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(saved.readAll()), log.Contents());
    m_dialogs->saveAnswer = std::nullopt;
    EXPECT_FALSE(log.SaveAs());  // cancelled: nothing written, nothing shown
    EXPECT_TRUE(m_dialogs->shown.empty());

    m_dialog->ToggleLog();
    EXPECT_FALSE(log.isVisible());
}

TEST_F(DesktopTest, LogPaneStopsListeningWhenTheWindowCloses) {
    m_dialog.reset();
    device::DebugLog("after the window\n");  // must not reach a pane that is gone
    QApplication::processEvents();
    m_dialog = std::make_unique<CQuorvanManageToolDlg>(m_context);
    QApplication::processEvents();
    EXPECT_EQ(m_dialog->Log().Contents(), QString());
}

}  // namespace
}  // namespace quorvan::ui::testing
