// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/MainDlg.h"

#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QFrame>
#include <QGroupBox>
#include <QKeyEvent>
#include <QMenu>
#include <QPixmap>
#include <QSettings>
#include <QStackedLayout>

#include <algorithm>
#include <optional>
#include <string_view>

#include "app/Keys.h"
#include "app/LayoutJournal.h"
#include "library/Modes.h"
#include "platform/Interruptions.h"
#include "ui/DialogPage.h"
#include "ui/Globals.h"
#include "ui/ProvisionDlg.h"

namespace quorvan::ui {

namespace {

// The tab row is at least 20 pixels high.
constexpr int kTabRowHeight = 20;

bool IsEnterOrEscape(const QEvent* event) {
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride) {
        return false;
    }
    const int key = static_cast<const QKeyEvent*>(event)->key();
    return key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape;
}

}  // namespace

QIcon ApplicationIcon() {
    // The scalable icon the desktop entry names too, built into the program as a resource.
    return QIcon(QStringLiteral(":/icons/org.quorvan.ManageTool.svg"));
}

// ---------------------------------------------------------------------------------------------
// CAboutDlg

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    const QFont font = MainDialogFont();
    const DialogUnits units(font);
    setFont(font);
    setWindowTitle(tr("About Quorvan Storage Area Manager"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(units.Size(303, 55));
    m_icon.setParent(this);
    m_icon.setPixmap(ApplicationIcon().pixmap(32, 32));
    m_icon.setGeometry(QRect(units.Rect(11, 17, 0, 0).topLeft(), QSize(32, 32)));
    m_icon.setObjectName(QStringLiteral("128"));
    m_title.setParent(this);
    m_title.setText(tr("Quorvan Storage Area Manager, version 1.0"));
    m_title.setGeometry(units.Rect(40, 10, 138, 8));
    m_note.setParent(this);
    m_note.setText(tr("Manages the storage areas of SM325x-family USB keys"));
    m_note.setGeometry(units.Rect(40, 25, 214, 8));
    m_ok.setParent(this);
    m_ok.setText(tr("OK"));
    m_ok.setObjectName(QStringLiteral("1"));
    m_ok.setGeometry(units.Rect(246, 7, 50, 16));
    m_ok.setDefault(true);
    connect(&m_ok, &QPushButton::clicked, this, &QDialog::accept);
}

void CAboutDlg::keyPressEvent(QKeyEvent* event) {
    QDialog::keyPressEvent(event);  // Enter is OK, Escape closes
}

// ---------------------------------------------------------------------------------------------
// CQuorvanManageToolDlg

CQuorvanManageToolDlg::CQuorvanManageToolDlg(UiContext& context, QWidget* parent)
    : QDialog(parent),
      m_context(context),
      m_units(MainDialogFont()),
      m_windowMenuKey(this),
      m_logPane(context) {
    setFont(MainDialogFont());
    setWindowTitle(tr("Quorvan Storage Area Manager"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setWindowIcon(ApplicationIcon());
    // The menu bar: the key commands, and About. The same actions make the window menu.
    auto window = std::make_unique<QVBoxLayout>();
    window->setMenuBar(&m_menuBar);
    m_keyMenu = m_menuBar.addMenu(tr("&USB keys"));
    m_refreshAction = m_keyMenu->addAction(tr("Re&fresh"), this, [this] { OnRefresh(); });
    m_refreshAction->setShortcut(QKeySequence::Refresh);
    m_provisionAction = m_keyMenu->addAction(tr("&Provisioning..."), this, [this] {
        ProvisionDlg dialog(m_context, this);
        dialog.exec();
        OnRefresh();
    });
    m_logAction = m_keyMenu->addAction(tr("Show &log"), this, [this] { ToggleLog(); });
    m_logAction->setCheckable(true);
    m_keyMenu->addSeparator();
    connect(m_keyMenu, &QMenu::aboutToShow, this, [this] { UpdateMenuActions(); });
    m_aboutAction = m_menuBar.addAction(tr("&About"), this, [this] { ShowAbout(); });
    m_menuBar.setObjectName(QStringLiteral("menuBar"));
    m_menuBar.setAccessibleName(tr("Menu bar"));
    m_menuBar.setAccessibleDescription(tr("The window's commands"));
    // Qt's button for the menus a narrow window cannot show.
    if (auto* more = m_menuBar.findChild<QWidget*>(QStringLiteral("qt_menubar_ext_button"))) {
        more->setAccessibleName(tr("More menus"));
        more->setAccessibleDescription(tr("The menus that do not fit the menu bar"));
    }
    // Shift+F10 opens the window menu as the Menu key does (which Qt turns into a context menu
    // event of the focus widget, passed up to the window where that widget has no menu).
    m_windowMenuKey.setKey(QKeySequence(Qt::SHIFT | Qt::Key_F10));
    connect(&m_windowMenuKey, &QShortcut::activated, this, [this] { OpenWindowMenu(); });

    // The key row: the device list and its refresh button, the capacity and the mode.
    QHBoxLayout& keyRow = AddLayout<QHBoxLayout>(*window);
    keyRow.addWidget(&m_comboDevices, 1);
    m_comboDevices.setMaxVisibleItems(8);
    m_comboDevices.setMinimumWidth(m_units.X(59));
    keyRow.addWidget(&m_btnRefresh);
    m_btnRefresh.setText(tr("&Refresh"));
    m_btnRefresh.setAutoDefault(false);
    m_btnRefresh.setMinimumWidth(m_units.X(50));
    keyRow.addStretch(1);
    keyRow.addWidget(&AddLabel(tr("Total:"), &m_editTotal));
    keyRow.addWidget(&m_editTotal);
    keyRow.addWidget(&AddLabel(tr("MB")));
    keyRow.addStretch(1);
    keyRow.addWidget(&AddLabel(tr("Current mode:"), &m_editMode));
    keyRow.addWidget(&m_editMode);

    // The areas' sizes, each with its name and unit.
    m_groupStatus.setTitle(tr("Areas of the key"));
    window->addWidget(&m_groupStatus);
    auto areas = std::make_unique<QHBoxLayout>();
    const auto addArea = [&](const QString& name, QLineEdit& edit) {
        areas->addWidget(&AddLabel(name, &edit));
        areas->addWidget(&edit);
        areas->addWidget(&AddLabel(tr("MB")));
        areas->addStretch(1);
    };
    addArea(tr("CD-ROM:"), m_editCdrom);
    addArea(tr("Public area:"), m_editPublic);
    addArea(tr("Security area:"), m_editSecurity);
    addArea(tr("Hidden area:"), m_editHidden);
    m_groupStatus.setLayout(areas.release());
    for (QLineEdit* edit :
         {&m_editTotal, &m_editMode, &m_editCdrom, &m_editPublic, &m_editSecurity, &m_editHidden}) {
        edit->setReadOnly(true);
        edit->setMinimumWidth(m_units.X(40));
        edit->setMaximumWidth(m_units.X(80));
        // Read-only fields are read by a click or by the screen reader, not visited by Tab.
        edit->setFocusPolicy(Qt::ClickFocus);
    }

    // The tab control: its tab row over a frame in which the pages lie on top of each other.
    window->addWidget(&m_tabControl, 1);
    auto tabLayout = std::make_unique<QVBoxLayout>();
    tabLayout->setContentsMargins(0, 0, 0, 0);
    tabLayout->setSpacing(0);
    m_tabBar.setDrawBase(false);
    m_tabBar.addTab(tr("Partition"));
    m_tabBar.addTab(tr("Security area"));
    m_tabBar.addTab(tr("Hidden area"));
    m_tabBar.setMinimumHeight(kTabRowHeight);
    tabLayout->addWidget(&m_tabBar);
    tabLayout->addWidget(&m_tabFrame, 1);
    m_tabControl.setLayout(tabLayout.release());
    m_tabFrame.setFrameShape(QFrame::StyledPanel);
    auto stack = std::make_unique<QStackedLayout>();
    m_stack = stack.get();
    m_tabFrame.setLayout(stack.release());

    m_partDlg = std::make_unique<CPartDlg>(m_context, &m_tabFrame);
    m_securityDlg = std::make_unique<CSecurityDlg>(m_context, &m_tabFrame);
    m_hiddDlg = std::make_unique<CHiddDlg>(m_context, &m_tabFrame);
    m_pages = {m_partDlg.get(), m_securityDlg.get(), m_hiddDlg.get()};
    for (QWidget* page : m_pages) {
        m_stack->addWidget(page);
    }
    m_stack->setCurrentIndex(kPartitionTab);
    m_nVisiblePage = kPartitionTab;
    m_tabBar.setCurrentIndex(kPartitionTab);

    // What a user without administrator rights cannot do here, over the pages.
    m_rightsNote.setText(
        tr("Without administrator rights only the security area's hint, login "
           "and logout are available: partitioning and the hidden area need "
           "administrator rights."));
    m_rightsNote.setWordWrap(true);
    m_rightsNote.setObjectName(QStringLiteral("rightsNote"));
    m_rightsNote.hide();
    window->insertWidget(window->indexOf(&m_tabControl), &m_rightsNote);

    // The session's diagnostics, below the pages; hidden until a menu opens them. Shown, the log
    // takes a third of the window: the pages two parts of the height, the log one.
    window->addWidget(&m_logPane, 1);
    window->setStretchFactor(&m_tabControl, 2);
    m_logPane.hide();
    setLayout(window.release());

    Describe(m_comboDevices, 1000, tr("Key list"), tr("The connected USB keys by drive letter"));
    Describe(m_btnRefresh, 1001, tr("Refresh"), tr("Lists the connected USB keys again"));
    Describe(m_editTotal, 1002, tr("Total"), tr("Total capacity of the chosen key in MB"));
    Describe(m_editMode, 1007, tr("Current mode"), tr("Partition mode of the chosen key, 0 to 5"));
    Describe(m_editCdrom, 1006, tr("CD-ROM area size"), tr("Size of the CD-ROM area in MB"));
    Describe(m_editPublic, 1003, tr("Public area size"), tr("Size of the public area in MB"));
    Describe(m_editSecurity, 1004, tr("Security area size"), tr("Size of the security area in MB"));
    Describe(m_editHidden, 1005, tr("Hidden area size"), tr("Size of the hidden area in MB"));
    Describe(m_tabControl, 1008, tr("Pages"),
             tr("The partition, security area and hidden area pages"));
    m_tabBar.setAccessibleName(tr("Page choice"));
    m_tabBar.setAccessibleDescription(tr("The left and right arrow keys switch pages"));
    m_partDlg->setObjectName(QStringLiteral("129"));
    m_securityDlg->setObjectName(QStringLiteral("130"));
    m_hiddDlg->setObjectName(QStringLiteral("131"));
    m_partDlg->setAccessibleName(tr("Partition"));
    m_securityDlg->setAccessibleName(tr("Security area"));
    m_hiddDlg->setAccessibleName(tr("Hidden area"));

    // The default size, or the size the window had when it was last closed.
    const QSize defaultSize = m_units.Size(391, 309);
    QSize size = defaultSize;
    if (m_context.settings) {
        size = m_context.settings->value(QStringLiteral("window/size"), defaultSize).toSize();
    }
    resize(size.expandedTo(minimumSizeHint()));

    connect(&m_btnRefresh, &QPushButton::clicked, this, [this] { OnRefresh(); });
    connect(&m_comboDevices, &QComboBox::activated, this, [this] { OnSelchangeDevice(); });
    connect(&m_tabBar, &QTabBar::currentChanged, this, [this] { OnTabSelChange(); });
    m_context.onIdle = [this] {
        if (m_bRefreshPending) {
            m_bRefreshPending = false;
            OnRefresh();
        }
    };
    // Enter and Escape are taken before any control sees them, so neither closes the window.
    qApp->installEventFilter(this);
    // The keys are listed at start, not only when "刷新" is pressed.
    OnRefresh();
}

CQuorvanManageToolDlg::~CQuorvanManageToolDlg() {
    m_context.onIdle = nullptr;
}

QLabel& CQuorvanManageToolDlg::AddLabel(const QString& text, QWidget* buddy) {
    auto label = std::make_unique<QLabel>(text, this);
    label->setBuddy(buddy);
    QLabel& result = *label;
    m_statics.push_back(std::move(label));
    return result;
}

void CQuorvanManageToolDlg::hideEvent(QHideEvent* event) {
    // The window's size is kept for the next start.
    if (m_context.settings) {
        m_context.settings->setValue(QStringLiteral("window/size"), size());
    }
    QDialog::hideEvent(event);
}

void CQuorvanManageToolDlg::closeEvent(QCloseEvent* event) {
    // A repartition must not stop half-way: the close waits for its end (the partition page
    // closes the window then) and says so, as a held signal does.
    // An image load stops at its next safe point, between two blocks, and the page closes the
    // window once it has said how much was loaded.
    const bool stopsLoad = m_context.LoadingIso() && !m_context.Repartitioning();
    if (m_context.Repartitioning() || platform::PartHeld() || stopsLoad) {
        platform::RequestInterruption(platform::kWindowClose);
        const QString line =
            stopsLoad ? tr("Stopping the ISO image load after the block being written and read "
                           "back; the window closes then.")
                      : QString::fromStdString(platform::HeldLine());
        m_logPane.Append(line);
        setWindowTitle(windowTitle().section(QStringLiteral(" - "), 0, 0) + QStringLiteral(" - ") +
                       line);
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void CQuorvanManageToolDlg::AddMenuCommand(const QString& text, std::function<void()> action) {
    m_menuCommands.push_back(m_keyMenu->addAction(text, this, std::move(action)));
}

void CQuorvanManageToolDlg::UpdateMenuActions() {
    m_logAction->setChecked(m_logPane.isVisible());
    m_provisionAction->setEnabled(!m_context.Busy());
}

bool CQuorvanManageToolDlg::eventFilter(QObject* watched, QEvent* event) {
    if (IsEnterOrEscape(event) && watched->isWidgetType() &&
        (watched == this || isAncestorOf(static_cast<QWidget*>(watched)))) {
        event->accept();
        return true;
    }
    // The device list takes the Menu key's context menu event without a menu of its own: the
    // window menu opens there instead.
    if (watched == &m_comboDevices && event->type() == QEvent::ContextMenu) {
        ExecWindowMenu(static_cast<QContextMenuEvent*>(event)->globalPos());
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

void CQuorvanManageToolDlg::keyPressEvent(QKeyEvent* event) {
    if (IsEnterOrEscape(event)) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

bool CQuorvanManageToolDlg::event(QEvent* event) {
    if (event->type() == QEvent::WhatsThis || event->type() == QEvent::EnterWhatsThisMode) {
        return true;  // F1: handled, nothing shown
    }
    return QDialog::event(event);
}

void CQuorvanManageToolDlg::contextMenuEvent(QContextMenuEvent* event) {
    ExecWindowMenu(event->globalPos());
}

void CQuorvanManageToolDlg::OpenWindowMenu() {
    const QWidget* focus = focusWidget();
    const QWidget* at = focus != nullptr ? focus : this;
    ExecWindowMenu(at->mapToGlobal(at->rect().center()));
}

void CQuorvanManageToolDlg::ExecWindowMenu(const QPoint& position) {
    // The menu bar's commands, the key menu's and About, with what the application adds.
    UpdateMenuActions();
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("windowMenu"));
    menu.addAction(m_refreshAction);
    menu.addAction(m_provisionAction);
    menu.addAction(m_logAction);
    for (QAction* action : m_menuCommands) {
        menu.addAction(action);
    }
    menu.addSeparator();
    menu.addAction(tr("&About Quorvan Storage Area Manager..."), this, [this] { ShowAbout(); });
    menu.exec(position);
}

void CQuorvanManageToolDlg::ToggleLog() {
    const bool show = !m_logPane.isVisible();
    if (show && !m_bLogOpened) {
        // The first time, the window grows by half its height, so the pages keep theirs and the
        // log takes a third; later the pages give up the third (the layout's stretch, 2 to 1).
        m_bLogOpened = true;
        resize(width(), height() + height() / 2);
    }
    m_logPane.setVisible(show);
    m_logAction->setChecked(show);
}

void CQuorvanManageToolDlg::ShowAbout() {
    CAboutDlg about(this);
    about.exec();
}

// ---------------------------------------------------------------------------------------------
// Keys and status

void CQuorvanManageToolDlg::OnDeviceChange() {
    if (m_context.Busy()) {
        m_bRefreshPending = true;  // after the running operation
        return;
    }
    OnRefresh();
}

void CQuorvanManageToolDlg::OnRefresh() {
    m_keys = app::ListKeys();
    {
        const QSignalBlocker blocker(m_comboDevices);
        m_comboDevices.clear();
        for (const app::Key& key : m_keys.keys) {
            // The entries come sorted, as the list always kept them.
            m_comboDevices.addItem(QString::fromStdString(key.Entry()),
                                   QString::fromStdString(key.id));
        }
        // The chosen key stays chosen, found by its identity whatever letters it has now. When
        // it is gone nothing is chosen: an action meant for it must never reach another key.
        int index = -1;
        if (m_context.selectedKeyId.empty()) {
            index = m_keys.keys.empty() ? -1 : 0;
        } else {
            index = m_comboDevices.findData(QString::fromStdString(m_context.selectedKeyId));
        }
        m_comboDevices.setCurrentIndex(index);
    }
    OnSelchangeDevice();
}

void CQuorvanManageToolDlg::OnSelchangeDevice() {
    const int index = m_comboDevices.currentIndex();
    const app::Key* key = index >= 0 && index < static_cast<int>(m_keys.keys.size())
                              ? &m_keys.keys[static_cast<size_t>(index)]
                              : nullptr;
    if (key != nullptr) {
        m_context.selectedKeyId = key->id;
        g_chCurDrive = key->letters.front();
        NameUnfinishedChange(*key);
    } else {
        g_chCurDrive = 0;
    }
    // A chosen key that went away leaves the pages disabled until the user chooses again.
    const bool lost = key == nullptr && !m_context.selectedKeyId.empty();
    for (QWidget* page : m_pages) {
        page->setEnabled(!lost);
    }
    UpdateDeviceStatus();
}

void CQuorvanManageToolDlg::NameUnfinishedChange(const app::Key& key) {
    // A repartition, a password change or an image load that a kill, a pulled key or a power loss
    // cut off left its record in the journal: the key is named once a session, with what finishes
    // the change.
    const auto change = app::FindUnfinishedChange(key);
    if (!change || !m_unfinishedNamed.insert(key.id).second) {
        return;
    }
    const QString described = QString::fromStdString(change->Describe(app::KeyArgument(key)));
    const QString entry = QString::fromStdString(key.Entry());
    QString text;
    QString caption;
    if (change->IsPasswordChange()) {
        text = tr("The key %1 was not left as asked: %2. Changing the password again on the "
                  "security page, with the old or the new password as the old one, finishes the "
                  "change too.")
                   .arg(entry, described);
        caption = tr("Unfinished password change");
    } else if (change->IsImageLoad()) {
        text = tr("The key %1 was not left as asked: %2. Loading the image again on the partition "
                  "page finishes the load too.")
                   .arg(entry, described);
        caption = tr("Unfinished image load");
    } else {
        text = tr("The key %1 was not left as asked: %2. Repartitioning it again with the same "
                  "mode and sizes on the partition page finishes the change too.")
                   .arg(entry, described);
        caption = tr("Unfinished repartition");
    }
    m_logPane.Append(text);
    m_context.dialogs->Message(this, text, caption);
}

void CQuorvanManageToolDlg::UpdateDeviceStatus() {
    const app::KeyStatus status = g_chCurDrive != 0
                                      ? app::ReadStatus(g_chCurDrive).value_or(app::KeyStatus{})
                                      : app::KeyStatus{};
    const auto mb = [](uint32_t sectors) { return QString::number(SectorsToMb(sectors)); };
    m_editTotal.setText(mb(status.total));
    m_editCdrom.setText(mb(status.cdrom));
    m_editPublic.setText(mb(status.publicArea));
    m_editHidden.setText(mb(status.hidden));
    m_editSecurity.setText(mb(status.security));
    m_editMode.setText(QString::number(status.mode));
    g_nTotalSizeMB = static_cast<int32_t>(SectorsToMb(status.total));
    m_status = status;

    // Without administrator rights no status can be read: the security page is open for the
    // chosen key (hint, login and logout go through the USB hub), partitioning and the hidden
    // area say that they need the rights.
    m_withoutRights = app::NeedsRightsToList();
    m_rightsNote.setVisible(m_withoutRights);
    if (m_withoutRights) {
        m_partDlg->setEnabled(false);
        m_hiddDlg->setEnabled(false);
    }
    const QString needsRights = m_withoutRights ? tr("Needs administrator rights") : QString();
    m_tabBar.setTabToolTip(kPartitionTab, needsRights);
    m_tabBar.setTabToolTip(kHiddenTab, needsRights);
    // A tab that cannot open looks disabled.
    m_tabBar.setTabEnabled(kSecurityTab, TabAllowed(kSecurityTab));
    m_tabBar.setTabEnabled(kHiddenTab, TabAllowed(kHiddenTab));

    // Re-gate: through the partition page and back to the tab that was chosen.
    const int remembered = m_tabBar.currentIndex();
    SelectTab(kPartitionTab);
    m_nVisiblePage = kPartitionTab;
    SelectTab(remembered);
    if (m_withoutRights && m_nVisiblePage == kPartitionTab && TabAllowed(kSecurityTab)) {
        SelectTab(kSecurityTab);  // the one page such a user can work on
    }

    m_securityDlg->ClearFields();
    m_partDlg->OnSelchangeMode();
}

// ---------------------------------------------------------------------------------------------
// Tabs

void CQuorvanManageToolDlg::SelectTab(int index) {
    if (index < 0 || index == m_tabBar.currentIndex()) {
        return;  // no change, no notification
    }
    m_tabBar.setCurrentIndex(index);  // currentChanged runs the gate
}

bool CQuorvanManageToolDlg::TabAllowed(int index) const {
    // The gate reads the status that the last status update read: one query per update.
    switch (index) {
        case kPartitionTab:
            return true;
        case kSecurityTab:
            return ModeHasSecurity(m_status.mode) || (m_withoutRights && g_chCurDrive != 0);
        case kHiddenTab:
            return !m_withoutRights && m_status.hidden >= 1;
        default:
            return false;
    }
}

void CQuorvanManageToolDlg::OnTabSelChange() {
    const int selected = m_tabBar.currentIndex();
    if (!TabAllowed(selected)) {
        const QSignalBlocker blocker(m_tabBar);
        m_tabBar.setCurrentIndex(m_nVisiblePage);
        return;
    }
    if (selected < 0 || selected >= static_cast<int>(m_pages.size())) {
        return;
    }
    m_nVisiblePage = selected;
    m_stack->setCurrentIndex(m_nVisiblePage);
}

}  // namespace quorvan::ui
