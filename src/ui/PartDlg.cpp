// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/PartDlg.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QGroupBox>
#include <QLabel>
#include <QRegularExpressionValidator>

#include <array>
#include <cerrno>
#include <iostream>
#include <memory>

#include "app/IsoLoad.h"
#include "app/Passwords.h"
#include "app/Repartition.h"
#include "library/Operations.h"
#include "platform/Interruptions.h"
#include "ui/ChosenKey.h"
#include "ui/Cp936Validator.h"
#include "ui/Globals.h"
#include "ui/QtWindows.h"

namespace quorvan::ui {

namespace {

// The mode list; an item's index is the mode number. "COROM" in item 2 is spelt so.
const std::array<const char*, 6> kModeItems = {
    QT_TRANSLATE_NOOP("quorvan::ui::CPartDlg", "Mode 0  Public area only (1 partition)"),
    QT_TRANSLATE_NOOP("quorvan::ui::CPartDlg", "Mode 1  Public or security area (1 partition)"),
    QT_TRANSLATE_NOOP("quorvan::ui::CPartDlg", "Mode 2  CD-ROM + public area (2 partitions)"),
    QT_TRANSLATE_NOOP("quorvan::ui::CPartDlg", "Mode 3  Public + security area (2 partitions)"),
    QT_TRANSLATE_NOOP("quorvan::ui::CPartDlg",
                      "Mode 4  CD-ROM + public or security area (2 partitions)"),
    QT_TRANSLATE_NOOP("quorvan::ui::CPartDlg", "Mode 5  CD-ROM only (1 partition)"),
};

constexpr ColorRef kCdromColor = Rgb(147, 208, 78);
constexpr ColorRef kPublicColor = Rgb(241, 130, 38);
constexpr ColorRef kSecurityColor = Rgb(186, 85, 211);
constexpr ColorRef kHiddenColor = Rgb(78, 241, 241);
constexpr ColorRef kUnknownColor = Rgb(255, 0, 0);

int32_t SizeOf(const QLineEdit& edit) {
    return edit.text().toInt();  // digits only; empty is 0
}

}  // namespace

CPartDlg::CPartDlg(UiContext& context, QWidget* parent)
    : DialogPage(parent),
      m_context(context),
      m_digitsOnly(QRegularExpression(QStringLiteral("[0-9]*"))),
      m_passwordLimit(kPasswordLimit),
      m_hintLimit(kHintLimit) {
    m_hWnd = m_context.windows->Register(this);

    // The parameters group: the mode, the four sizes with their colour markers, the layout bar,
    // the first password and hint, and the partition button.
    QVBoxLayout& page = PageLayout();
    QGroupBox& params = Group(tr("Partition settings"));
    page.addWidget(&params);
    auto paramsLayout = std::make_unique<QVBoxLayout>();
    QHBoxLayout& modeRow = AddLayout<QHBoxLayout>(*paramsLayout);
    modeRow.addWidget(&Label(tr("Partition &mode:"), &m_comboMode));
    modeRow.addWidget(&m_comboMode, 1);
    m_comboMode.setMaxVisibleItems(6);
    MinWidth(m_comboMode, 200);

    QHBoxLayout& sizeRow = AddLayout<QHBoxLayout>(*paramsLayout);
    const auto addSize = [&](CColorBtn& marker, QLineEdit& edit, const QString& name) {
        marker.setFixedSize(m_units.Size(11, 11));
        sizeRow.addWidget(&marker);
        sizeRow.addWidget(&Label(name, &edit));
        MinWidth(edit, 26);
        sizeRow.addWidget(&edit, 1);
        sizeRow.addWidget(&Label(tr("MB")));
        sizeRow.addSpacing(m_units.X(8));
    };
    addSize(m_btnCdromColor, m_editCdrom, tr("CD-ROM"));
    addSize(m_btnPublicColor, m_editPublic, tr("Public"));
    addSize(m_btnSecurityColor, m_editSecurity, tr("Security"));
    addSize(m_btnHiddenColor, m_editHidden, tr("Hidden"));
    // A size that does not fit is said here, beside the fields, while the user types: a message
    // box would take the next keys typed.
    paramsLayout->addWidget(&m_sizeNote);
    m_sizeNote.setStyleSheet(QStringLiteral("color: #c00000"));
    m_sizeNote.setVisible(false);
    m_wndPartitionBar.setMinimumSize(m_units.Size(200, 24));
    m_wndPartitionBar.setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_wndPartitionBar.setFixedHeight(m_units.Y(24));
    paramsLayout->addWidget(&m_wndPartitionBar);

    QGridLayout& textGrid = AddLayout<QGridLayout>(*paramsLayout);
    textGrid.addWidget(&Label(tr("First &password:"), &m_editPassword), 0, 0);
    textGrid.addWidget(&m_editPassword, 0, 1);
    textGrid.addWidget(&Label(tr("Password hint &question:"), &m_editHint), 1, 0);
    textGrid.addWidget(&m_editHint, 1, 1);
    textGrid.setColumnStretch(1, 1);
    QHBoxLayout& partitionRow = AddLayout<QHBoxLayout>(*paramsLayout);
    partitionRow.addStretch(1);
    partitionRow.addWidget(&m_btnPartition);
    m_btnPartition.setText(tr("Partition and &format"));
    params.setLayout(paramsLayout.release());

    // The image group: the file, its browse button and the load button.
    QGroupBox& iso = Group(tr("Load ISO"));
    page.addWidget(&iso);
    auto isoLayout = std::make_unique<QGridLayout>();
    isoLayout->addWidget(&Label(tr("&ISO image file:"), &m_editIsoPath), 0, 0);
    isoLayout->addWidget(&m_editIsoPath, 0, 1);
    isoLayout->addWidget(&m_btnBrowse, 0, 2);
    isoLayout->addWidget(&m_btnLoadIso, 1, 2);
    isoLayout->setColumnStretch(1, 1);
    m_btnBrowse.setText(tr("&Browse..."));
    m_btnLoadIso.setText(tr("&Load"));
    iso.setLayout(isoLayout.release());

    // Extra height goes between the groups and the status line, which stays at the bottom.
    page.addStretch(1);
    QHBoxLayout& statusRow = AddLayout<QHBoxLayout>(page);
    statusRow.addWidget(&m_status, 1);
    statusRow.addWidget(&m_progress, 1);
    MinWidth(m_status, 120);
    MinWidth(m_progress, 120);
    m_progress.setRange(0, 100);
    m_progress.setValue(0);

    for (QPushButton* button : {&m_btnPartition, &m_btnBrowse, &m_btnLoadIso}) {
        MinWidth(*button, 50);
    }
    Describe(m_comboMode, 1010, tr("Partition mode"), tr("One of the six partition modes"));
    Describe(m_btnCdromColor, 1012, tr("CD-ROM colour"),
             tr("Colour of the CD-ROM area in the partition bar"));
    Describe(m_editCdrom, 1013, tr("CD-ROM area size"), tr("Size of the CD-ROM area in MB"));
    Describe(m_btnPublicColor, 1020, tr("Public area colour"),
             tr("Colour of the public area in the partition bar"));
    Describe(m_editPublic, 1021, tr("Public area size"), tr("Size of the public area in MB"));
    Describe(m_btnSecurityColor, 1022, tr("Security area colour"),
             tr("Colour of the security area in the partition bar"));
    Describe(m_editSecurity, 1023, tr("Security area size"), tr("Size of the security area in MB"));
    Describe(m_btnHiddenColor, 1024, tr("Hidden area colour"),
             tr("Colour of the hidden area in the partition bar"));
    Describe(m_editHidden, 1025, tr("Hidden area size"),
             tr("Size of the hidden area in MB, what the other areas leave"));
    Describe(m_wndPartitionBar, 1011, tr("Partition bar"), tr("The areas' sizes in proportion"));
    Describe(m_editPassword, 1014, tr("First password"),
             tr("The first password of the new security area"));
    Describe(m_editHint, 1026, tr("Password hint question"),
             tr("The hint shown when the password is forgotten"));
    Describe(m_btnPartition, 1015, tr("Partition"),
             tr("Repartitions the key in the chosen mode and sizes; the data on the key is lost"));
    Describe(m_sizeNote, kSizeNoteId, tr("Size check"),
             tr("Says why the sizes cannot be partitioned as they are"));
    Describe(m_editIsoPath, 1018, tr("ISO image file"),
             tr("The image file to load into the CD-ROM area"));
    Describe(m_btnBrowse, 1019, tr("Browse"), tr("Chooses the ISO image file"));
    Describe(m_btnLoadIso, 1027, tr("Load"), tr("Writes the image file into the CD-ROM area"));
    Describe(m_status, 1017, tr("Status"), tr("The current operation"));
    Describe(m_progress, 1016, tr("Progress"),
             tr("Progress and time left of the current operation"));
    // The markers and the bar only show; Tab passes them.
    for (QWidget* shown :
         std::initializer_list<QWidget*>{&m_btnCdromColor, &m_btnPublicColor, &m_btnSecurityColor,
                                         &m_btnHiddenColor, &m_wndPartitionBar}) {
        shown->setFocusPolicy(Qt::NoFocus);
    }
    ChainTabOrder({&m_comboMode, &m_editCdrom, &m_editPublic, &m_editSecurity, &m_editPassword,
                   &m_editHint, &m_btnPartition, &m_editIsoPath, &m_btnBrowse, &m_btnLoadIso});

    // Sizes: digits only. Seven digits hold every capacity up to 2^21 MB.
    for (QLineEdit* edit : {&m_editCdrom, &m_editPublic, &m_editSecurity, &m_editHidden}) {
        edit->setValidator(&m_digitsOnly);
        edit->setMaxLength(7);
    }
    m_editHidden.setReadOnly(true);
    m_editHidden.setEnabled(false);  // always computed, never typed
    m_editPassword.setEchoMode(QLineEdit::Password);
    m_editPassword.setMaxLength(kPasswordLimit);
    m_editPassword.setValidator(&m_passwordLimit);
    m_editHint.setMaxLength(kHintLimit);
    m_editHint.setValidator(&m_hintLimit);
    m_editPassword.setEnabled(false);
    m_editHint.setEnabled(false);
    for (QPushButton* button : {&m_btnPartition, &m_btnBrowse, &m_btnLoadIso}) {
        button->setAutoDefault(false);
    }

    // Initialisation: the six modes with mode 0 chosen, the bar's five segments (the fifth,
    // "未知", of value 0 is never drawn), the markers' colours, the status and the sizes.
    for (const char* item : kModeItems) {
        m_comboMode.addItem(tr(item));
    }
    m_comboMode.setCurrentIndex(0);
    m_wndPartitionBar.AddSegment(kCdromColor, 50, tr("CD-ROM"));
    m_wndPartitionBar.AddSegment(kPublicColor, 50, tr("Public"));
    m_wndPartitionBar.AddSegment(kSecurityColor, 50, tr("Security"));
    m_wndPartitionBar.AddSegment(kHiddenColor, 50, tr("Hidden"));
    m_wndPartitionBar.AddSegment(kUnknownColor, 0, tr("Unknown"));
    m_btnCdromColor.SetColor(kCdromColor);
    m_btnPublicColor.SetColor(kPublicColor);
    m_btnSecurityColor.SetColor(kSecurityColor);
    m_btnHiddenColor.SetColor(kHiddenColor);
    m_status.setText(tr("Ready"));
    WriteSizes();
    ApplyModeEnables(0);

    connect(&m_comboMode, &QComboBox::currentIndexChanged, this, [this] { OnSelchangeMode(); });
    for (QLineEdit* edit : {&m_editCdrom, &m_editPublic, &m_editSecurity}) {
        connect(edit, &QLineEdit::textEdited, this, [this, edit] { OnSizeChanged(*edit); });
    }
    connect(&m_btnPartition, &QPushButton::clicked, this, [this] { OnPartition(); });
    connect(&m_btnBrowse, &QPushButton::clicked, this, [this] { OnBrowse(); });
    connect(&m_btnLoadIso, &QPushButton::clicked, this, [this] { OnLoadIso(); });
}

CPartDlg::~CPartDlg() {
    m_context.windows->Unregister(m_hWnd);
}

void CPartDlg::Message(const QString& text) {
    m_context.dialogs->Show(this, text);
}

// ---------------------------------------------------------------------------------------------
// Sizes

void CPartDlg::ReadSizes() {
    m_nCdromMB = SizeOf(m_editCdrom);
    m_nPublicMB = SizeOf(m_editPublic);
    m_nSecurityMB = SizeOf(m_editSecurity);
    m_nHiddenMB = SizeOf(m_editHidden);
}

void CPartDlg::WriteSizes() {
    m_editCdrom.setText(QString::number(m_nCdromMB));
    m_editPublic.setText(QString::number(m_nPublicMB));
    m_editSecurity.setText(QString::number(m_nSecurityMB));
    m_editHidden.setText(QString::number(m_nHiddenMB));
}

void CPartDlg::ShowSizesInBar(bool equalPartsWhenEmpty) {
    const bool empty =
        m_nCdromMB == 0 && m_nPublicMB == 0 && m_nSecurityMB == 0 && m_nHiddenMB == 0;
    const std::array<int32_t, 4> values =
        equalPartsWhenEmpty && empty
            ? std::array<int32_t, 4>{10, 10, 10, 10}
            : std::array<int32_t, 4>{m_nCdromMB, m_nPublicMB, m_nSecurityMB, m_nHiddenMB};
    for (int i = 0; i < 4; ++i) {
        m_wndPartitionBar.SetValue(i, values[static_cast<size_t>(i)]);
    }
}

void CPartDlg::ApplyModeEnables(int mode) {
    m_editCdrom.setEnabled(ModeHasCdrom(mode));
    m_editPublic.setEnabled(ModeHasPublic(mode));
    m_editSecurity.setEnabled(ModeHasSecurity(mode));
    // The first password and its hint: the modes with a security area.
    m_editPassword.setEnabled(ModeHasSecurity(mode));
    m_editHint.setEnabled(ModeHasSecurity(mode));
}

void CPartDlg::OnSelchangeMode() {
    ReadSizes();
    if (g_nTotalSizeMB < m_nCdromMB + m_nPublicMB + m_nSecurityMB + m_nHiddenMB) {
        m_nCdromMB = m_nPublicMB = m_nSecurityMB = m_nHiddenMB = 0;
    }
    const int mode = m_comboMode.currentIndex();
    if (IsValidMode(mode)) {
        ApplyModeEnables(mode);
        const bool allZero =
            m_nCdromMB == 0 && m_nPublicMB == 0 && m_nSecurityMB == 0 && m_nHiddenMB == 0;
        const bool fill = allZero && g_nTotalSizeMB != 0;
        switch (mode) {
            case 0:
                if (fill) {
                    m_nPublicMB = g_nTotalSizeMB;
                }
                m_nPublicMB += m_nCdromMB + m_nSecurityMB;
                m_nCdromMB = m_nSecurityMB = 0;
                break;
            case 1:
            case 3:
                if (fill) {
                    m_nPublicMB = g_nTotalSizeMB;
                }
                m_nPublicMB += m_nCdromMB;
                m_nCdromMB = 0;
                break;
            case 2:
                if (fill) {
                    m_nPublicMB = g_nTotalSizeMB;
                }
                m_nPublicMB += m_nSecurityMB;
                m_nSecurityMB = 0;
                break;
            case 5:
                if (fill) {
                    m_nCdromMB = g_nTotalSizeMB;
                }
                m_nCdromMB += m_nPublicMB + m_nSecurityMB;
                m_nPublicMB = m_nSecurityMB = 0;
                break;
            default:  // mode 4 keeps every size
                break;
        }
    }
    WriteSizes();
    ShowSizeCheck(false);
    ShowSizesInBar(true);
}

void CPartDlg::OnSizeChanged(QLineEdit& edit) {
    if (edit.text().isEmpty()) {
        edit.setText(QStringLiteral("0"));  // and the steps below run for "0"
    }
    ReadSizes();
    // What the user types stays as typed: sizes that do not fit are said beside the fields and
    // keep the partition button disabled until they do, never in a box that takes the next keys.
    const int32_t left = g_nTotalSizeMB - m_nSecurityMB - m_nPublicMB - m_nCdromMB;
    m_nHiddenMB = std::max(0, left);
    m_editHidden.setText(QString::number(m_nHiddenMB));
    ShowSizeCheck(left < 0);
    ShowSizesInBar(false);
}

void CPartDlg::ShowSizeCheck(bool tooLarge) {
    m_bSizesTooLarge = tooLarge;
    m_sizeNote.setText(tooLarge ? tr("The areas are too large!") : QString());
    m_sizeNote.setVisible(tooLarge);
    m_btnPartition.setEnabled(!tooLarge);
}

// ---------------------------------------------------------------------------------------------
// Re-partitioning

void CPartDlg::SetControlsEnabled(bool enabled) {
    for (QWidget* control : std::initializer_list<QWidget*>{
             &m_comboMode, &m_btnPartition, &m_editIsoPath, &m_btnBrowse, &m_btnLoadIso}) {
        control->setEnabled(enabled);
    }
    if (enabled) {
        m_btnPartition.setEnabled(!m_bSizesTooLarge);
        ApplyModeEnables(std::max(0, m_comboMode.currentIndex()));
    } else {
        for (QLineEdit* edit :
             {&m_editCdrom, &m_editPublic, &m_editSecurity, &m_editPassword, &m_editHint}) {
            edit->setEnabled(false);
        }
    }
}

void CPartDlg::OnPartition() {
    if (m_context.Busy()) {
        return;  // one write on a key at a time
    }
    const int mode = m_comboMode.currentIndex();
    if (!IsValidMode(mode)) {
        Message(tr("Invalid partition mode!"));
        return;
    }
    ReadSizes();
    if (m_bSizesTooLarge) {
        return;  // the note beside the sizes says why; the button is disabled meanwhile
    }
    app::Target target;
    if (!ResolveChosenKey(m_context, this, app::Access::Write, target)) {
        return;
    }
    // The plan of the sizes on the page: the hidden area is what the others leave.
    app::PlanRequest request;
    request.mode = mode;
    const auto size = [](int32_t mb) {
        return std::optional<uint32_t>(static_cast<uint32_t>(std::max(mb, 0)));
    };
    request.cdromMb = ModeHasCdrom(mode) ? size(m_nCdromMB) : std::nullopt;
    request.publicMb = ModeHasPublic(mode) ? size(m_nPublicMB) : std::nullopt;
    request.securityMb = ModeHasSecurity(mode) ? size(m_nSecurityMB) : std::nullopt;
    request.hiddenMb = size(m_nHiddenMB);
    request.sizesAsGiven = true;
    app::RepartitionPlan plan;
    const auto makePlan = [&] { return app::PlanRepartition(target, request, plan); };
    if (const app::Result planned = OfferUnmount(m_context, this, target, makePlan(), makePlan);
        !planned.Ok()) {
        Message(QString::fromStdString(planned.message));
        return;
    }
    // The first password and hint, through the workflow layer's one road; the validators keep
    // both encodable and short.
    app::DigestSecret password;
    app::HintSecret hint;
    const bool noPassword = plan.needsPassword && m_editPassword.text().isEmpty();
    if (plan.needsPassword) {
        QByteArray passwordText = m_editPassword.text().toUtf8();
        QByteArray hintText = m_editHint.text().toUtf8();
        app::Result typed = app::DigestOfPassword(
            std::string_view(passwordText.constData(), passwordText.size()), password);
        if (typed.Ok()) {
            typed = app::HintBytes(std::string_view(hintText.constData(), hintText.size()), hint);
        }
        app::SecureWipe(passwordText.data(), static_cast<size_t>(passwordText.size()));
        if (!typed.Ok()) {
            Message(QString::fromStdString(typed.message));
            return;
        }
    }
    // Nothing is overwritten before the user has seen the key and the plan and said yes.
    if (m_context.dialogs->Ask(this, QString::fromStdString(app::RepartitionQuestion(
                                         plan, noPassword))) != Answer::Yes) {
        return;
    }
    m_status.setText(tr("Partition"));

    // Both passes run on this thread, as the library expects of a window that it drains. Their
    // pauses come in slices: after each one the bar moves, shows the time left and the window's
    // events other than the user's input run (QtWindows::DrainQueue), so the window repaints,
    // resizes and answers the desktop all through the run. The page's controls stay disabled
    // and input waits, so no click can start a second operation inside the call.
    m_context.SetRepartitioning(true);
    SetControlsEnabled(false);
    m_nProgressPhase = kPhaseRepartition;
    const app::RepartitionRun run = app::RunRepartition(
        plan, m_hWnd, &password, &hint,
        [this](const app::RepartitionProgress& progress) { ShowRepartitionProgress(progress); });
    QCoreApplication::sendPostedEvents(this, LibraryMessageEvent::Type());
    m_nProgressPhase = kPhaseIdle;
    m_status.setText(tr("Ready"));
    m_progress.setValue(0);
    m_progress.resetFormat();
    SetControlsEnabled(true);
    m_context.SetRepartitioning(false);
    // A close of the window or a signal that came during the run was held until its end: now it
    // takes effect, the window's close after the outcome was seen, a signal at once.
    const int stop = platform::Interrupted();
    if (stop != 0 && stop != platform::kWindowClose) {
        QCoreApplication::exit(platform::ExitStatusOf(stop));
        return;
    }
    ShowResult(m_context, this, run.result);
    if (stop == platform::kWindowClose) {
        platform::ClearInterrupted();
        window()->close();
    }
}

// ---------------------------------------------------------------------------------------------
// ISO image

void CPartDlg::OnBrowse() {
    if (const auto path =
            m_context.dialogs->OpenFile(this, QStringLiteral("ISO Files (*.ISO *.iso)"))) {
        m_editIsoPath.setText(*path);
    }
}

void CPartDlg::OnLoadIso() {
    if (m_context.Busy()) {
        return;  // one write on a key at a time
    }
    const QByteArray path = m_editIsoPath.text().toUtf8();
    const std::string_view pathText(path.constData(), path.size());
    app::Target target;
    if (!ResolveChosenKey(m_context, this, app::Access::Write, target)) {
        return;
    }
    // The checks are the workflow layer's, shared with `quorvan iso`: mode, CD-ROM area, the
    // image file, its exact size in 2048-byte blocks and the key's CD-ROM unit.
    app::IsoPlan plan;
    const auto makePlan = [&] { return app::PlanIsoLoad(target, pathText, plan); };
    if (const app::Result planned = OfferUnmount(m_context, this, target, makePlan(), makePlan);
        !planned.Ok()) {
        Message(QString::fromStdString(planned.message));
        return;
    }
    if (m_context.dialogs->Ask(this, QString::fromStdString(app::IsoLoadQuestion(
                                         target, pathText, plan))) != Answer::Yes) {
        return;
    }
    m_status.setText(tr("Loading ISO..."));
    m_nProgressPhase = kPhaseIso;
    m_context.SetLoadingIso(true);
    // The load starts only on the key the user confirmed. Every block is read back; a close of
    // the window or a signal stops it between two blocks (a safe point), saying how far it got.
    m_isoLoad =
        std::make_unique<app::BackgroundIsoLoad>(target, std::move(plan), std::string(pathText));
    if (const app::Result started = m_isoLoad->Start(m_hWnd); !started.Ok()) {
        m_isoLoad.reset();
        FinishIso(QString::fromStdString(started.message));
    }
}

void CPartDlg::EndIso(bool loaded) {
    // The worker left its outcome before it posted this message. Ending the load ends its safe
    // points too: a signal from here on acts as it always does.
    const std::unique_ptr<app::BackgroundIsoLoad> load = std::move(m_isoLoad);
    const app::Result result =
        load ? load->Ended()
             : (loaded ? app::Result::Success()
                       : app::Result::Failure(app::Outcome::Failed, std::string()));
    // The workflow layer words every outcome (and asked the system to show the new image); a
    // stray outcome message with no load behind it is a failure in the page's own words.
    QString text = tr("Loading the ISO image failed!");
    if (result.Ok()) {
        text = m_context.WithSystemNotice(QString::fromStdString(result.message));
    } else if (!result.message.empty()) {
        text = QString::fromStdString(result.message);
    }
    const int stop = platform::Interrupted();
    if (stop != 0 && stop != platform::kWindowClose) {
        // A signal ends the program once the load stopped, with what it did on standard error.
        std::cerr << "quorvan: " << text.toStdString() << '\n';
        m_nProgressPhase = kPhaseIdle;
        m_context.SetLoadingIso(false);
        QCoreApplication::exit(platform::ExitStatusOf(stop));
        return;
    }
    FinishIso(text);
    if (stop == platform::kWindowClose) {
        // The window's close waited for this end; the user has seen how far the load got.
        platform::ClearInterrupted();
        window()->close();
    }
}

void CPartDlg::FinishIso(const QString& text) {
    // Progress that the writer posts after its result is stale: the bar ends at 0.
    m_nProgressPhase = kPhaseIdle;
    m_context.SetLoadingIso(false);
    Message(text);
    m_progress.setValue(0);
    m_status.setText(tr("Ready"));
}

// ---------------------------------------------------------------------------------------------
// Library messages

bool CPartDlg::event(QEvent* event) {
    if (event->type() == LibraryMessageEvent::Type()) {
        const auto& message = static_cast<const LibraryMessageEvent&>(*event);
        OnLibraryMessage(message.Message(), message.WParam());
        return true;
    }
    return DialogPage::event(event);
}

void CPartDlg::ShowRepartitionProgress(const app::RepartitionProgress& progress) {
    // Whole seconds, rounded up: 0 only at the end.
    const uint32_t seconds = (progress.millisecondsLeft + 999) / 1000;
    m_progress.setFormat(tr("%p%  %1 s left").arg(seconds));
    m_progress.setValue(progress.percent);
    // The stage under way, named by the workflow layer.
    if (!progress.stage.empty()) {
        m_status.setText(QString::fromStdString(progress.stage));
    }
    m_context.windows->DrainQueue();
}

void CPartDlg::OnLibraryMessage(uint32_t message, uintptr_t wParam) {
    switch (message) {
        case WM_DISK_PROGRESS:
            // A repartition's own steps (0, 5, 7, 10 of each pass) are not shown: its bar
            // follows the pauses, which are most of its time.
            if (m_nProgressPhase == kPhaseIso) {
                m_progress.setValue(std::clamp(static_cast<int>(wParam), 0, 100));
            }
            break;
        case WM_ISO_LOAD_OK:
            EndIso(true);
            break;
        case WM_ISO_LOAD_FAIL:
            EndIso(false);
            break;
        case WM_ISO_OPEN_FAIL:
            // The writer could not reach the key: a failure like any other, rather than a
            // status that says "载入ISO..." for ever.
            EndIso(false);
            break;
        default:
            break;
    }
}

}  // namespace quorvan::ui
