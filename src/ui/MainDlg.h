// SPDX-License-Identifier: GPL-3.0-or-later
// CQuorvanManageToolDlg: the main window (template 102). It lists the connected keys by drive
// letter, shows the chosen key's capacity, partition mode and area sizes, and hosts the three
// pages in a tab control whose tabs open only as the chosen key's mode and hidden size allow (for
// a user without administrator rights: the security page only, through the USB hub). Its menu
// bar and its window menu (the context menu, also on the Menu key and Shift+F10) carry the same
// commands.
// It owns g_chCurDrive and g_nTotalSizeMB (Globals.h). CAboutDlg (template 100) is its About
// box. User-interface thread only.
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QShortcut>
#include <QStackedLayout>
#include <QTabBar>

#include <array>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/Keys.h"
#include "ui/DialogUnits.h"
#include "ui/HiddDlg.h"
#include "ui/LogPane.h"
#include "ui/PartDlg.h"
#include "ui/SecurityDlg.h"
#include "ui/UiContext.h"

namespace quorvan::ui {

// The application's icon (resource 128), drawn rather than loaded.
QIcon ApplicationIcon();

class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* parent);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QLabel m_icon;
    QLabel m_title;
    QLabel m_note;
    QPushButton m_ok;  // id 1, "确定"
};

class CQuorvanManageToolDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr int kPartitionTab = 0;
    static constexpr int kSecurityTab = 1;
    static constexpr int kHiddenTab = 2;

    explicit CQuorvanManageToolDlg(UiContext& context, QWidget* parent = nullptr);
    ~CQuorvanManageToolDlg() override;

    // "刷新": lists the keys again and keeps the chosen key, found by its identity (the first key
    // when none was chosen yet; none when the chosen key is gone).
    void OnRefresh();
    // Names the key when the journal holds a layout change of it left unfinished.
    void NameUnfinishedChange(const app::Key& key);
    // A device change from the system: a refresh now, or when the running operation ends.
    void OnDeviceChange();
    // The choice of an entry of the device list.
    void OnSelchangeDevice();
    // Reads the chosen key's status into the fields and re-gates the tabs.
    void UpdateDeviceStatus();

    // An extra command for the window menu (the simulated machine's re-plug).
    void AddMenuCommand(const QString& text, std::function<void()> action);

    // The window menu's "显示日志": shows the session's diagnostics below the pages, or hides them.
    void ToggleLog();
    // The window menu at the focus widget, as the Menu key or Shift+F10 opens it.
    void OpenWindowMenu();
    QMenuBar& MenuBar() { return m_menuBar; }
    const QLabel& RightsNote() const { return m_rightsNote; }
    LogPane& Log() { return m_logPane; }

    int VisiblePage() const { return m_nVisiblePage; }
    CPartDlg& PartPage() { return *m_partDlg; }
    CSecurityDlg& SecurityPage() { return *m_securityDlg; }
    CHiddDlg& HiddPage() { return *m_hiddDlg; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool event(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    // The desktop's close button is refused while a repartition runs: the window's events run
    // inside the library call then, which goes on to its end whatever happens, so the window
    // stays until it has shown the outcome.
    void closeEvent(QCloseEvent* event) override;

private:
    void OnTabSelChange();
    // Selects a tab as the tab control's focus move does: the selection moves, then the gate.
    void SelectTab(int index);
    void ShowAbout();
    void UpdateMenuActions();  // the log's check mark, provisioning only when idle
    void ExecWindowMenu(const QPoint& position);
    bool TabAllowed(int index) const;
    QLabel& AddLabel(const QString& text, QWidget* buddy = nullptr);

    UiContext& m_context;
    DialogUnits m_units;
    // The commands of the menu bar and of the window menu: one action each, in both.
    QMenuBar m_menuBar;
    QMenu* m_keyMenu = nullptr;  // owned by m_menuBar
    QAction* m_refreshAction = nullptr;
    QAction* m_provisionAction = nullptr;
    QAction* m_logAction = nullptr;
    QAction* m_aboutAction = nullptr;
    std::vector<QAction*> m_menuCommands;  // what the application adds, in the key menu
    QShortcut m_windowMenuKey;             // Shift+F10
    // Shown for a user without administrator rights: what needs the rights.
    QLabel m_rightsNote;
    bool m_withoutRights = false;
    bool m_bLogOpened = false;  // the window grew for the log once
    bool m_bRefreshPending = false;
    std::set<std::string> m_unfinishedNamed;  // keys whose unfinished change was named already

    QGroupBox m_groupStatus;   // before the fields it holds
    QComboBox m_comboDevices;  // 1000
    QPushButton m_btnRefresh;  // 1001
    QLineEdit m_editTotal;     // 1002
    QLineEdit m_editMode;      // 1007
    QLineEdit m_editCdrom;     // 1006
    QLineEdit m_editPublic;    // 1003
    QLineEdit m_editSecurity;  // 1004
    QLineEdit m_editHidden;    // 1005
    QWidget m_tabControl;      // 1008: the tab row and the pages' area
    QTabBar m_tabBar;
    QFrame m_tabFrame;                  // the pages' area, before the pages it holds
    QStackedLayout* m_stack = nullptr;  // m_tabFrame's layout, owned by it
    LogPane m_logPane;
    std::unique_ptr<CPartDlg> m_partDlg;
    std::unique_ptr<CSecurityDlg> m_securityDlg;
    std::unique_ptr<CHiddDlg> m_hiddDlg;
    std::array<QWidget*, 3> m_pages{};
    app::KeyList m_keys;      // as the last refresh found them, one entry each
    app::KeyStatus m_status;  // of the chosen key, as the last status update read it
    int m_nVisiblePage = 0;
    // Labels, the group box and the tab frame; last, so that they go before their parents.
    std::vector<std::unique_ptr<QWidget>> m_statics;
};

}  // namespace quorvan::ui
