#include "ui/MainDlg.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QFrame>
#include <QGroupBox>
#include <QKeyEvent>
#include <QMenu>
#include <QPixmap>

#include <algorithm>
#include <optional>
#include <string_view>

#include "app/Keys.h"
#include "library/Modes.h"
#include "ui/Globals.h"
#include "ui/Text.h"

namespace quorvan::ui {

namespace {

// The pages sit 20 pixels below the top of the tab control's client area, under the tab row.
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
    setWindowTitle(Text("关于 Quorvan产品存储区管理工具"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(units.Size(303, 55));
    m_icon.setParent(this);
    m_icon.setPixmap(ApplicationIcon().pixmap(32, 32));
    m_icon.setGeometry(QRect(units.Rect(11, 17, 0, 0).topLeft(), QSize(32, 32)));
    m_icon.setObjectName(QStringLiteral("128"));
    m_title.setParent(this);
    m_title.setText(Text("Quorvan产品存储区管理工具 1.0 版"));
    m_title.setGeometry(units.Rect(40, 10, 138, 8));
    m_note.setParent(this);
    m_note.setText(Text("管理 SM325x 系列 U 盘的存储区"));
    m_note.setGeometry(units.Rect(40, 25, 214, 8));
    m_ok.setParent(this);
    m_ok.setText(Text("确定"));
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
    : QDialog(parent), m_context(context), m_units(MainDialogFont()) {
    setFont(MainDialogFont());
    setWindowTitle(Text("Quorvan产品存储区管理工具"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setWindowIcon(ApplicationIcon());
    setFixedSize(m_units.Size(391, 309));

    auto place = [this](QWidget& control, int id, int x, int y, int width, int height) {
        control.setParent(this);
        control.setObjectName(QString::number(id));
        control.setGeometry(m_units.Rect(x, y, width, height));
    };
    place(m_comboDevices, 1000, 7, 8, 59, 14);  // the list drops down below
    m_comboDevices.setMaxVisibleItems(8);
    place(m_btnRefresh, 1001, 76, 7, 50, 14);
    m_btnRefresh.setText(Text("刷新"));
    m_btnRefresh.setAutoDefault(false);
    AddLabel(Text("总容量:"), 167, 10, 29, 8);
    place(m_editTotal, 1002, 197, 7, 40, 14);
    AddLabel(Text("MB"), 241, 10, 9, 8);
    AddLabel(Text("当前分区模式:"), 289, 10, 52, 8);
    place(m_editMode, 1007, 344, 7, 40, 14);

    auto group = std::make_unique<QGroupBox>(Text("设备各个分区状态"), this);
    group->setGeometry(m_units.Rect(7, 26, 377, 31));
    group->lower();
    m_statics.push_back(std::move(group));
    AddLabel(Text("CDROM:"), 15, 41, 25, 8);
    place(m_editCdrom, 1006, 45, 38, 40, 14);
    AddLabel(Text("U盘区:"), 109, 41, 26, 8);
    place(m_editPublic, 1003, 135, 38, 40, 14);
    AddLabel(Text("密码区:"), 197, 41, 29, 8);
    place(m_editSecurity, 1004, 227, 38, 40, 14);
    AddLabel(Text("隐藏区:"), 293, 41, 29, 8);
    place(m_editHidden, 1005, 323, 37, 40, 14);
    for (int x : {89, 179, 271, 367}) {
        AddLabel(Text("MB"), x, 41, 12, 8);
    }
    for (QLineEdit* edit :
         {&m_editTotal, &m_editMode, &m_editCdrom, &m_editPublic, &m_editSecurity, &m_editHidden}) {
        edit->setReadOnly(true);
    }

    // The tab control: its tab row, and the pages below it.
    place(m_tabControl, 1008, 7, 61, 377, 248);
    m_tabBar.setParent(&m_tabControl);
    m_tabBar.setDrawBase(false);
    m_tabBar.addTab(Text("分区操作"));
    m_tabBar.addTab(Text("密码区操作"));
    m_tabBar.addTab(Text("隐藏区读写"));
    const int tabHeight = std::max(kTabRowHeight, m_tabBar.sizeHint().height());
    m_tabBar.setGeometry(0, 0, m_tabControl.width(), tabHeight);
    auto frame = std::make_unique<QFrame>(&m_tabControl);
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setGeometry(0, tabHeight - 1, m_tabControl.width(),
                       m_tabControl.height() - tabHeight + 1);
    frame->lower();
    m_statics.push_back(std::move(frame));

    m_partDlg = std::make_unique<CPartDlg>(m_context, &m_tabControl);
    m_securityDlg = std::make_unique<CSecurityDlg>(m_context, &m_tabControl);
    m_hiddDlg = std::make_unique<CHiddDlg>(m_context, &m_tabControl);
    m_partDlg->setObjectName(QStringLiteral("129"));
    m_securityDlg->setObjectName(QStringLiteral("130"));
    m_hiddDlg->setObjectName(QStringLiteral("131"));
    m_pages = {m_partDlg.get(), m_securityDlg.get(), m_hiddDlg.get()};
    const QRect pageArea(1, tabHeight, m_tabControl.width() - 2,
                         m_tabControl.height() - tabHeight - 1);
    for (QWidget* page : m_pages) {
        page->setGeometry(pageArea);
        page->hide();
    }
    m_partDlg->show();
    m_nVisiblePage = kPartitionTab;
    m_tabBar.setCurrentIndex(kPartitionTab);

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

QLabel& CQuorvanManageToolDlg::AddLabel(const QString& text, int x, int y, int width, int height) {
    auto label = std::make_unique<QLabel>(text, this);
    label->setGeometry(m_units.Rect(x, y, width, height));
    QLabel& result = *label;
    m_statics.push_back(std::move(label));
    return result;
}

void CQuorvanManageToolDlg::AddMenuCommand(const QString& text, std::function<void()> action) {
    m_menuCommands.emplace_back(text, std::move(action));
}

bool CQuorvanManageToolDlg::eventFilter(QObject* watched, QEvent* event) {
    if (IsEnterOrEscape(event) && watched->isWidgetType() &&
        (watched == this || isAncestorOf(static_cast<QWidget*>(watched)))) {
        event->accept();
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
    // The window menu's own commands: About, and what the application adds.
    QMenu menu(this);
    menu.addAction(Text("关于 Quorvan产品存储区管理工具(&A)..."), this, [this] { ShowAbout(); });
    for (const auto& [text, action] : m_menuCommands) {
        menu.addAction(text, this, action);
    }
    menu.exec(event->globalPos());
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

    // Re-gate: through the partition page and back to the tab that was chosen.
    const int remembered = m_tabBar.currentIndex();
    SelectTab(kPartitionTab);
    m_nVisiblePage = kPartitionTab;
    SelectTab(remembered);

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

void CQuorvanManageToolDlg::OnTabSelChange() {
    const int selected = m_tabBar.currentIndex();
    // The gate reads the status that the last status update read: one query per update.
    bool allowed = selected == kPartitionTab;
    if (selected == kSecurityTab) {
        allowed = ModeHasSecurity(m_status.mode);
    } else if (selected == kHiddenTab) {
        allowed = m_status.hidden >= 1;
    }
    if (!allowed) {
        const QSignalBlocker blocker(m_tabBar);
        m_tabBar.setCurrentIndex(m_nVisiblePage);
        return;
    }
    if (selected < 0 || selected >= static_cast<int>(m_pages.size())) {
        return;
    }
    m_pages[static_cast<size_t>(m_nVisiblePage)]->hide();
    m_nVisiblePage = selected;
    m_pages[static_cast<size_t>(m_nVisiblePage)]->show();
}

}  // namespace quorvan::ui
