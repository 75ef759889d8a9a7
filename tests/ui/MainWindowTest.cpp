// SPDX-License-Identifier: GPL-3.0-or-later
// The main window on a simulated machine: the device list, the status fields, the tab gate and
// the keys that must not close it.
#include "UiFixture.h"
#include "library/Operations.h"
#include "security/PasswordDigest.h"

#include <QContextMenuEvent>
#include <QImage>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>

namespace quorvan::ui::testing {
namespace {

// Tests refresh after adding keys so the window reads the simulated machine. Control finds a
// window control by its id.
class MainWindowTest : public UiFixture {
protected:
    // Returns the device combo's item texts in display order, so tests can check the sorting and
    // the letter pairs.
    QStringList Entries() {
        QStringList entries;
        QComboBox& combo = Control<QComboBox>(1000);
        for (int i = 0; i < combo.count(); ++i) {
            entries.append(combo.itemText(i));
        }
        return entries;
    }
    // The field ids are read in the order the tests' expected lists use: total, CD-ROM, public,
    // security, hidden, then mode.
    QStringList StatusFields() {
        QStringList values;
        for (int id : {1002, 1006, 1003, 1004, 1005, 1007}) {
            values.append(Control<QLineEdit>(id).text());
        }
        return values;
    }
    // The texts of the window menu as it opens on `open`, which it closes again.
    QStringList WindowMenuOn(const std::function<void()>& open) {
        QStringList texts;
        // The timer is queued before open() and fires once the menu's own event loop runs, so it
        // sees the menu as the active popup. Closing the menu lets open() return. If no menu
        // opened, texts stays empty and the comparison fails.
        QTimer::singleShot(0, [&texts] {
            if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
                for (const QAction* action : menu->actions()) {
                    if (!action->isSeparator()) {
                        texts.append(action->text());
                    }
                }
                menu->close();
            }
        });
        open();
        return texts;
    }
    // Clicks a tab as the user does; returns the page shown afterwards.
    int ClickTab(int index) {
        // The window may refuse the change, so the result is the page actually shown, not the
        // index that was asked for.
        Tabs().setCurrentIndex(index);
        return m_dialog->VisiblePage();
    }
};

// A key with a CD-ROM area has two letters, which form one "X;Y" entry in either order. A plain
// key has one letter. The entries are sorted as strings.
TEST_F(MainWindowTest, EntriesPairTheLettersOfOneKeyAndAreSorted) {
    const int plain = AddKey(1024);
    const int cdrom = AddKey(2048, sim::LayoutRequest{2, 100, 0, 0, std::nullopt});
    const auto plainLetters = m_machine->LettersOf(plain);
    const auto cdromLetters = m_machine->LettersOf(cdrom);
    ASSERT_EQ(plainLetters.size(), 1u);
    ASSERT_EQ(cdromLetters.size(), 2u);

    m_dialog->OnRefresh();
    const QStringList entries = Entries();
    ASSERT_EQ(entries.size(), 2);
    QStringList sorted = entries;
    sorted.sort();
    EXPECT_EQ(entries, sorted);
    EXPECT_TRUE(entries.contains(QString(QLatin1Char(plainLetters[0]))));
    const QString pair1 = QStringLiteral("%1;%2").arg(cdromLetters[0]).arg(cdromLetters[1]);
    const QString pair2 = QStringLiteral("%1;%2").arg(cdromLetters[1]).arg(cdromLetters[0]);
    EXPECT_TRUE(entries.contains(pair1) || entries.contains(pair2))
        << entries.join(' ').toStdString();

    // The first entry is chosen and its status shown.
    EXPECT_EQ(g_chCurDrive, entries.front().front().toLatin1());
    // A one-character entry is the plain 1024 MB key; otherwise the 2048 MB CD-ROM key came first.
    const bool plainFirst = entries.front().size() == 1;
    EXPECT_EQ(Control<QLineEdit>(1002).text(), plainFirst ? "1024" : "2048");
    EXPECT_EQ(g_nTotalSizeMB, plainFirst ? 1024 : 2048);
}

// This is mode 4 with 100 MB of CD-ROM, 200 MB of security and 24 MB of hidden area. Sizes come
// back in sectors, so >> 11 divides by 2048 to give MB, e.g. 200 * 2048 >> 11 = 200.
TEST_F(MainWindowTest, StatusFieldsShowTheAreasInMegabytes) {
    AddKey(1024, sim::LayoutRequest{4, 100, 0, 200, 24});
    m_dialog->OnRefresh();
    uint32_t total = 0, publicArea = 0, security = 0, cdrom = 0, hidden = 0;
    uint8_t writeProtect = 0;
    const int32_t mode = GetPartitionInfo(&total, &publicArea, &security, &cdrom, &hidden,
                                          &writeProtect, g_chCurDrive);
    ASSERT_EQ(mode, 4);
    ASSERT_EQ(security, 200u * 2048);
    ASSERT_EQ(hidden, 24u * 2048);
    // Total, CD-ROM, public, security, hidden (whole MB), mode: distinct values, in their fields.
    EXPECT_EQ(StatusFields(), QStringList({"1024", QString::number(cdrom >> 11),
                                           QString::number(publicArea >> 11), "200", "24", "4"}));
    // Different CD-ROM and public values show that those two fields are not swapped.
    EXPECT_NE(cdrom >> 11, publicArea >> 11);
}

// Unplugging the only key and pressing 1001 empties the list and zeroes the drive letter, the size
// and all six fields. Tabs 1 and 2 then fall back to page 0.
TEST_F(MainWindowTest, WithoutKeysEverythingIsZeroAndOnlyThePartitionPageOpens) {
    AddKey(1024, sim::LayoutRequest{3, 0, 0, 200, 24});
    m_dialog->OnRefresh();
    ASSERT_EQ(Control<QLineEdit>(1007).text(), "3");
    const char letter = g_chCurDrive;
    m_machine->Unplug(letter);
    Control<QPushButton>(1001).click();
    EXPECT_TRUE(Entries().isEmpty());
    EXPECT_EQ(g_chCurDrive, 0);
    EXPECT_EQ(g_nTotalSizeMB, 0);
    EXPECT_EQ(StatusFields(), QStringList({"0", "0", "0", "0", "0", "0"}));
    EXPECT_EQ(ClickTab(1), 0);
    EXPECT_EQ(ClickTab(2), 0);
    EXPECT_EQ(Tabs().currentIndex(), 0);
    EXPECT_TRUE(m_dialog->PartPage().isVisibleTo(m_dialog.get()));
}

TEST_F(MainWindowTest, TabGateFollowsModeAndHiddenSize) {
    struct Case {
        int mode;
        std::optional<uint32_t> hiddenMb;
        bool security;
        bool hidden;
    };
    const Case cases[] = {
        {0, 0, false, false}, {0, 16, false, true}, {1, 0, true, false},  {2, 16, false, true},
        {3, 16, true, true},  {4, 0, true, false},  {5, 16, false, true},
    };
    // TearDown and SetUp give each case a fresh machine and window, so keys from earlier cases do
    // not stay.
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        // Modes 2, 4 and 5 get a 100 MB CD-ROM, and modes 1, 3 and 4 a 100 MB security area. The
        // table expects the security tab only in those security modes, and the hidden tab only
        // where hiddenMb is above zero.
        const uint32_t cdrom = (c.mode == 2 || c.mode == 4 || c.mode == 5) ? 100 : 0;
        const uint32_t security = (c.mode == 1 || c.mode == 3 || c.mode == 4) ? 100 : 0;
        AddKey(1024, sim::LayoutRequest{c.mode, cdrom, 0, security, c.hiddenMb});
        m_dialog->OnRefresh();
        ASSERT_EQ(Control<QLineEdit>(1007).text(), QString::number(c.mode));
        // A tab that cannot open looks disabled.
        EXPECT_EQ(Tabs().isTabEnabled(1), c.security) << "mode " << c.mode;
        EXPECT_EQ(Tabs().isTabEnabled(2), c.hidden) << "mode " << c.mode;
        EXPECT_EQ(ClickTab(1), c.security ? 1 : 0) << "mode " << c.mode;
        // Returning to tab 0 between tries makes the hidden-tab try start from the partition page.
        EXPECT_EQ(ClickTab(0), 0);
        EXPECT_EQ(ClickTab(2), c.hidden ? 2 : 0) << "mode " << c.mode;
        EXPECT_EQ(Tabs().currentIndex(), m_dialog->VisiblePage());
    }
}

// Choosing a key without a security area leaves the security page and empties both of its password
// fields, so the typed text is gone once the other key is chosen.
TEST_F(MainWindowTest, ChoosingAKeyWithoutSecurityAreaLeavesTheSecurityPage) {
    AddKey(1024, sim::LayoutRequest{3, 0, 0, 200, 24});
    AddKey(1024);
    m_dialog->OnRefresh();
    QComboBox& combo = Control<QComboBox>(1000);
    ASSERT_EQ(combo.count(), 2);
    // Choose the key in mode 3, open the security page and type a password.
    const int secured = Control<QLineEdit>(1007).text() == "3" ? 0 : 1;
    combo.setCurrentIndex(secured);
    m_dialog->OnSelchangeDevice();
    ASSERT_EQ(ClickTab(1), 1);
    QWidget& security = m_dialog->SecurityPage();
    Type(security, 1014, QStringLiteral("secret"));
    Type(security, 1029, QStringLiteral("new"));
    ASSERT_EQ(Field(security, 1014), "secret");

    combo.setCurrentIndex(1 - secured);
    m_dialog->OnSelchangeDevice();
    EXPECT_EQ(m_dialog->VisiblePage(), 0);
    EXPECT_EQ(Tabs().currentIndex(), 0);
    EXPECT_EQ(Field(security, 1014), "");
    EXPECT_EQ(Field(security, 1029), "");

    // Back to the key in mode 3: the tab that was chosen stays chosen.
    combo.setCurrentIndex(secured);
    m_dialog->OnSelchangeDevice();
    ASSERT_EQ(ClickTab(1), 1);
    // A status update on its own must not move away from the chosen security tab.
    m_dialog->UpdateDeviceStatus();
    EXPECT_EQ(m_dialog->VisiblePage(), 1);
}

// Escape, Return and Enter on the window, the refresh button and a line edit must neither close
// the dialog nor leave the partition page.
TEST_F(MainWindowTest, EnterAndEscapeDoNotCloseTheWindow) {
    AddKey(1024);
    m_dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_dialog.get()));
    m_dialog->OnRefresh();
    QLineEdit& cdrom = Control<QLineEdit>(1013);
    for (QWidget* target :
         {static_cast<QWidget*>(m_dialog.get()), static_cast<QWidget*>(&Control<QPushButton>(1001)),
          static_cast<QWidget*>(&cdrom)}) {
        QTest::keyClick(target, Qt::Key_Escape);
        QTest::keyClick(target, Qt::Key_Return);
        QTest::keyClick(target, Qt::Key_Enter);
    }
    EXPECT_TRUE(m_dialog->isVisible());
    EXPECT_TRUE(m_dialog->PartPage().isVisible());
}

// Every main control is found with its id as its object name.
TEST_F(MainWindowTest, ControlsCarryTheirTemplateIds) {
    for (int id : {1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008}) {
        EXPECT_NE(m_dialog->findChild<QWidget*>(QString::number(id)), nullptr) << id;
    }
    EXPECT_EQ(Control<QPushButton>(1001).text(), U("刷新(&R)"));  // Alt+R
    EXPECT_EQ(m_dialog->windowTitle(), U("Quorvan产品存储区管理工具"));
    QStringList tabs;
    for (int i = 0; i < Tabs().count(); ++i) {
        tabs.append(Tabs().tabText(i));
    }
    EXPECT_EQ(tabs, QStringList({U("分区操作"), U("密码区操作"), U("隐藏区读写")}));
    // 391 x 309 dialog units of the 9-point dialog font.
    const DialogUnits units(MainDialogFont());
    EXPECT_EQ(m_dialog->size(), units.Size(391, 309));
}

TEST_F(MainWindowTest, WindowIconIsTheScalableIconDrawnAtAnySize) {
    // The SVG renders (its plug-in is there) at the sizes a desktop asks for, with the key's
    // orange body in the middle.
    for (int size : {16, 48, 256}) {
        const QImage image = m_dialog->windowIcon().pixmap(size, size).toImage();
        ASSERT_EQ(image.size(), QSize(size, size)) << size;
        // The pixel is sampled at half the width and 27/32 of the height, e.g. (8, 13) at 16 px
        // and (128, 216) at 256 px.
        EXPECT_EQ(image.pixelColor(size / 2, size * 27 / 32), QColor(0xf1, 0x82, 0x26)) << size;
    }
}

// The menu bar's key menu, the Menu key on two controls and Shift+F10 must all show the same
// commands.
TEST_F(MainWindowTest, MenuBarAndWindowMenuCarryTheSameCommandsAndTheKeyboardOpensThem) {
    m_dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_dialog.get()));
    // The menu bar: the key menu with mnemonics, and About.
    QStringList bar;
    QStringList keyMenu;
    for (QAction* action : m_dialog->MenuBar().actions()) {
        bar.append(action->text());
        if (action->menu() != nullptr) {
            for (const QAction* item : action->menu()->actions()) {
                if (!item->isSeparator()) {
                    keyMenu.append(item->text());
                }
            }
        }
    }
    EXPECT_EQ(bar, QStringList({U("设备(&U)"), U("关于(&A)")}));
    EXPECT_EQ(keyMenu, QStringList({U("刷新(&F)"), U("批量准备(&P)..."), U("显示日志(&L)")}));

    // The Menu key on a control without a menu of its own opens the window menu there.
    QComboBox& combo = Control<QComboBox>(1000);
    // The window menu is the key menu's items followed by the About item, which carries the window
    // title.
    const QStringList expected = keyMenu + QStringList{U("关于 Quorvan产品存储区管理工具(&A)...")};
    for (const int id : {1000, 1001}) {
        QWidget& control = Control<QWidget>(id);
        EXPECT_EQ(WindowMenuOn([&] {
                      QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint(1, 1),
                                              control.mapToGlobal(QPoint(1, 1)));
                      QApplication::sendEvent(&control, &event);
                  }),
                  expected)
            << "control " << id;
    }
    // Shift+F10 too.
    m_dialog->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(m_dialog.get()));
    combo.setFocus();
    EXPECT_EQ(WindowMenuOn([&] { QTest::keyClick(&combo, Qt::Key_F10, Qt::ShiftModifier); }),
              expected);
}

// After ToggleLog the log pane takes between a quarter and 45% of the window height.
TEST_F(MainWindowTest, TheLogOpensAtAThirdOfTheWindow) {
    m_dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_dialog.get()));
    m_dialog->ToggleLog();
    // processEvents lets the layout give the log its height before it is measured.
    QCoreApplication::processEvents();
    ASSERT_TRUE(m_dialog->Log().isVisible());
    const double share = double(m_dialog->Log().height()) / m_dialog->height();
    EXPECT_GT(share, 0.25);
    EXPECT_LT(share, 0.45);
}

// A user without administrator rights lands on the security page. The partition page and the
// hidden tab are disabled, and a note and a tooltip say that rights are needed.
TEST_F(MainWindowTest, AStandardUserLogsInAndOutOnTheSecurityPage) {
    const int key = AddKey(1024, sim::LayoutRequest{3, 0, 0, 200, 24});
    const char letter = m_machine->LettersOf(key).front();
    ASSERT_NE(SetSecurityPassword(security::MakePasswordDigest(std::string_view("Secret1")), "hint",
                                  letter),
              0);
    // The standard user is set before the refresh, which is the step that reads it.
    m_machine->SetUser("user", platform::kUserPrivUser);
    m_dialog->OnRefresh();
    ASSERT_FALSE(Entries().isEmpty());

    // The security page opens; partitioning and the hidden area say they need the rights.
    EXPECT_EQ(m_dialog->VisiblePage(), CQuorvanManageToolDlg::kSecurityTab);
    EXPECT_TRUE(Tabs().isTabEnabled(CQuorvanManageToolDlg::kSecurityTab));
    EXPECT_FALSE(Tabs().isTabEnabled(CQuorvanManageToolDlg::kHiddenTab));
    EXPECT_FALSE(m_dialog->PartPage().isEnabled());
    EXPECT_TRUE(m_dialog->RightsNote().isVisibleTo(m_dialog.get()));
    EXPECT_EQ(Tabs().tabToolTip(CQuorvanManageToolDlg::kPartitionTab), U("需要管理员权限"));

    QWidget& page = m_dialog->SecurityPage();
    // Button 1034 shows the stored hint in field 1026.
    Click(page, 1034);
    EXPECT_EQ(Field(page, 1026), "hint");
    Type(page, 1014, QStringLiteral("Secret1"));
    Click(page, 1033);
    EXPECT_EQ(m_dialogs->Take(), U("登录成功!"));
    // LoggedIn checks the key's own state, not only the message shown.
    EXPECT_TRUE(m_machine->LoggedIn(key));
    Click(page, 1035);
    EXPECT_EQ(m_dialogs->Take(), U("注销成功!"));
    EXPECT_FALSE(m_machine->LoggedIn(key));
}

}  // namespace
}  // namespace quorvan::ui::testing
