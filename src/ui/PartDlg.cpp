#include "ui/PartDlg.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QRegularExpressionValidator>

#include <array>
#include <cerrno>

#include "areas/IsoChecks.h"
#include "device/Operations.h"
#include "security/Cp936.h"
#include "security/PasswordDigest.h"
#include "security/SecureWipe.h"
#include "ui/Cp936Validator.h"
#include "ui/Globals.h"
#include "ui/QtWindows.h"
#include "ui/Text.h"

namespace quorvan::ui {

namespace {

// The mode list; an item's index is the mode number. "COROM" in item 2 is spelt so.
const std::array<const char*, 6> kModeItems = {
    "模式0  只有U盘区              (1个分区)", "模式1  U盘区或密码区          (1个分区)",
    "模式2  COROM + U盘区          (2个分区)", "模式3  U盘区 + 密码区  (2个分区)",
    "模式4  CDROM + U盘区或密码区 (2个分区)",  "模式5  只有CDROM              (1个分区)",
};

// Which of CD-ROM, public, security and the password fields each mode lets the user edit.
struct ModeFields {
    bool cdrom;
    bool publicArea;
    bool security;
    bool password;  // 1014 and 1026: the modes with a security area
};
constexpr std::array<ModeFields, 6> kModeFields = {{
    {false, true, false, false},
    {false, true, true, true},
    {true, true, false, false},
    {false, true, true, true},
    {true, true, true, true},
    {true, false, false, false},
}};

constexpr ColorRef kCdromColor = Rgb(147, 208, 78);
constexpr ColorRef kPublicColor = Rgb(241, 130, 38);
constexpr ColorRef kSecurityColor = Rgb(186, 85, 211);
constexpr ColorRef kHiddenColor = Rgb(78, 241, 241);
constexpr ColorRef kUnknownColor = Rgb(255, 0, 0);

// One MB is 2048 sectors of 512 bytes.
constexpr int kSectorsPerMbShift = 11;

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

    AddGroup(Text("分区参数设置"), 0, 7, 376, 133);
    AddLabel(Text("分区模式选择:"), 7, 20, 52, 8);
    Place(m_comboMode, 1010, 70, 18, 295, 14);  // the drop-down part opens below
    m_comboMode.setMaxVisibleItems(6);

    Place(m_btnCdromColor, 1012, 13, 34, 11, 11);
    AddLabel(Text("CDROM"), 27, 36, 26, 8);
    Place(m_editCdrom, 1013, 53, 33, 26, 14);
    AddLabel(Text("MB"), 81, 36, 12, 8);
    Place(m_btnPublicColor, 1020, 103, 34, 11, 11);
    AddLabel(Text("U盘区"), 117, 36, 22, 8);
    Place(m_editPublic, 1021, 143, 33, 26, 14);
    AddLabel(Text("MB"), 171, 36, 12, 8);
    Place(m_btnSecurityColor, 1022, 193, 34, 11, 11);
    AddLabel(Text("密码区"), 207, 36, 25, 8);
    Place(m_editSecurity, 1023, 233, 33, 26, 14);
    AddLabel(Text("MB"), 261, 36, 12, 8);
    Place(m_btnHiddenColor, 1024, 281, 34, 11, 11);
    AddLabel(Text("隐藏区"), 295, 36, 25, 8);
    Place(m_editHidden, 1025, 321, 33, 26, 14);
    AddLabel(Text("MB"), 349, 36, 12, 8);
    Place(m_wndPartitionBar, 1011, 25, 51, 325, 24);

    AddLabel(Text("密码区初始密码："), 13, 81, 64, 8);
    Place(m_editPassword, 1014, 78, 79, 276, 14);
    AddLabel(Text("密码提示问题："), 13, 100, 64, 8);
    Place(m_editHint, 1026, 78, 98, 276, 14);
    Place(m_btnPartition, 1015, 319, 119, 50, 14);
    m_btnPartition.setText(Text("分区"));

    AddGroup(Text("载入ISO"), 0, 147, 376, 48);
    AddLabel(Text("ISO镜像文件路径:"), 13, 162, 64, 8);
    Place(m_editIsoPath, 1018, 78, 159, 235, 14);
    Place(m_btnBrowse, 1019, 319, 159, 50, 14);
    m_btnBrowse.setText(Text("浏览"));
    Place(m_btnLoadIso, 1027, 319, 179, 50, 14);
    m_btnLoadIso.setText(Text("载入"));
    Place(m_status, 1017, 0, 200, 173, 12);
    Place(m_progress, 1016, 173, 199, 203, 14);
    m_progress.setRange(0, 100);
    m_progress.setTextVisible(false);
    m_progress.setValue(0);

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
        m_comboMode.addItem(Text(item));
    }
    m_comboMode.setCurrentIndex(0);
    m_wndPartitionBar.AddSegment(kCdromColor, 50, Text("CDROM"));
    m_wndPartitionBar.AddSegment(kPublicColor, 50, Text("U盘区"));
    m_wndPartitionBar.AddSegment(kSecurityColor, 50, Text("密码区"));
    m_wndPartitionBar.AddSegment(kHiddenColor, 50, Text("隐藏区"));
    m_wndPartitionBar.AddSegment(kUnknownColor, 0, Text("未知"));
    m_btnCdromColor.SetColor(kCdromColor);
    m_btnPublicColor.SetColor(kPublicColor);
    m_btnSecurityColor.SetColor(kSecurityColor);
    m_btnHiddenColor.SetColor(kHiddenColor);
    m_status.setText(Text("就绪"));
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
    const ModeFields& fields = kModeFields[static_cast<size_t>(mode)];
    m_editCdrom.setEnabled(fields.cdrom);
    m_editPublic.setEnabled(fields.publicArea);
    m_editSecurity.setEnabled(fields.security);
    m_editPassword.setEnabled(fields.password);
    m_editHint.setEnabled(fields.password);
}

void CPartDlg::OnSelchangeMode() {
    ReadSizes();
    if (g_nTotalSizeMB < m_nCdromMB + m_nPublicMB + m_nSecurityMB + m_nHiddenMB) {
        m_nCdromMB = m_nPublicMB = m_nSecurityMB = m_nHiddenMB = 0;
    }
    const int mode = m_comboMode.currentIndex();
    if (mode >= 0 && mode < static_cast<int>(kModeFields.size())) {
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
    ShowSizesInBar(true);
}

void CPartDlg::OnSizeChanged(QLineEdit& edit) {
    if (edit.text().isEmpty()) {
        edit.setText(QStringLiteral("0"));  // and the steps below run for "0"
    }
    ReadSizes();
    m_nHiddenMB = g_nTotalSizeMB - m_nSecurityMB - m_nPublicMB - m_nCdromMB;
    if (m_nHiddenMB < 0) {
        Message(Text("分区容量过大!"));
        m_nHiddenMB = 0;
        int32_t& changed = &edit == &m_editCdrom    ? m_nCdromMB
                           : &edit == &m_editPublic ? m_nPublicMB
                                                    : m_nSecurityMB;
        const int32_t others = m_nCdromMB + m_nPublicMB + m_nSecurityMB - changed;
        changed = std::max(0, g_nTotalSizeMB - others);
    }
    WriteSizes();
    ShowSizesInBar(false);
}

// ---------------------------------------------------------------------------------------------
// Re-partitioning

void CPartDlg::SetControlsEnabled(bool enabled) {
    for (QWidget* control : std::initializer_list<QWidget*>{
             &m_comboMode, &m_btnPartition, &m_editIsoPath, &m_btnBrowse, &m_btnLoadIso}) {
        control->setEnabled(enabled);
    }
    if (enabled) {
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
    m_nProgressPhase = kPhaseSecondPass;
    const int mode = m_comboMode.currentIndex();
    if (mode < 0 || mode > 5) {
        Message(Text("错误的分区模式!"));
        return;
    }
    ReadSizes();
    const auto sectors = [](int32_t mb) { return static_cast<uint32_t>(mb) << kSectorsPerMbShift; };
    m_status.setText(Text("分区"));

    // While both passes run the queue is drained for their progress only (QtWindows), and the
    // page's controls stay disabled, so no click can start a second operation.
    m_context.SetRepartitioning(true);
    SetControlsEnabled(false);
    m_nProgressPhase = kPhaseFirstPass;
    // First pass: the whole key as CD-ROM area (mode 5). Its result is not examined.
    SetDiskCurrentMode(0, 0, sectors(g_nTotalSizeMB), 0, 5, g_chCurDrive, m_hWnd);
    m_nProgressPhase = kPhaseSecondPass;
    const int32_t result =
        SetDiskCurrentMode(sectors(m_nPublicMB), sectors(m_nSecurityMB), sectors(m_nCdromMB),
                           sectors(m_nHiddenMB), mode, g_chCurDrive, m_hWnd);
    QCoreApplication::sendPostedEvents(this, LibraryMessageEvent::Type());

    QString text;
    switch (result) {
        case kSetModeOk:
            text = Text("分区成功，请重新拔插设备!");
            break;
        case kSetModeUnsupported:
            text = Text(" 当前模式不支持!");
            break;
        case kSetModeCannotOpen:
            text = Text("不能打开当前设备!");
            break;
        case kSetModeHiddenTooLarge:
            text = Text("隐藏区容量过大!");
            break;
        case kSetModeWriteProtected:
            text = Text("磁盘处于写保护状态!");
            break;
        default:  // 0, and any result the library does not name
            text = QStringLiteral("Partition fail");
            break;
    }
    if (result == kSetModeOk && kModeFields[static_cast<size_t>(mode)].password) {
        // The first password: the digest of its code page 936 bytes (an empty password is the
        // empty message), and the hint's bytes. The validators keep both encodable and short.
        QByteArray password = m_editPassword.text().toUtf8();
        QByteArray hint = m_editHint.text().toUtf8();
        security::Secret<kPasswordLimit> passwordBytes;
        security::Secret<kHintLimit> hintBytes;
        const auto passwordLength =
            security::Utf8ToCp936(std::string_view(password.constData(), password.size()),
                                  std::span(passwordBytes.data(), passwordBytes.size()));
        const auto hintLength =
            security::Utf8ToCp936(std::string_view(hint.constData(), hint.size()),
                                  std::span(hintBytes.data(), hintBytes.size()));
        security::SecureWipe(password.data(), static_cast<size_t>(password.size()));
        int32_t set = 0;
        if (passwordLength.error == security::Cp936Error::None &&
            hintLength.error == security::Cp936Error::None) {
            PasswordDigest digest = security::MakePasswordDigest(
                std::span<const uint8_t>(passwordBytes.data(), passwordLength.length));
            set = SetSecurityPassword(
                digest,
                std::string_view(reinterpret_cast<const char*>(hintBytes.data()),
                                 hintLength.length),
                g_chCurDrive);
            security::SecureWipe(digest);
        }
        if (set == 0) {
            text = Text("设置密码失败!");
        }
    }
    m_status.setText(Text("就绪"));
    m_progress.setValue(0);
    SetControlsEnabled(true);
    m_context.SetRepartitioning(false);
    Message(text);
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
    // The checks are the library's, shared with `quorvan iso`: mode, CD-ROM area, the image file,
    // its exact size in 2048-byte blocks and the key's CD-ROM unit.
    const areas::IsoCheckResult check =
        areas::CheckIsoLoad(g_chCurDrive, std::string_view(path.constData(), path.size()));
    if (check.check != areas::IsoCheck::Ok) {
        Message(QString::fromStdString(check.message));
        return;
    }
    m_status.setText(Text("载入ISO..."));
    m_nProgressPhase = kPhaseIso;
    m_context.SetLoadingIso(true);
    LoadIsoImage(std::string_view(path.constData(), path.size()), 0, g_chCurDrive, m_hWnd);
}

void CPartDlg::FinishIso(const QString& text) {
    // Progress that the writer posts after its result is stale: the bar ends at 0.
    m_nProgressPhase = kPhaseIdle;
    m_context.SetLoadingIso(false);
    Message(text);
    m_progress.setValue(0);
    m_status.setText(Text("就绪"));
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

void CPartDlg::OnLibraryMessage(uint32_t message, uintptr_t wParam) {
    switch (message) {
        case WM_DISK_PROGRESS: {
            if (m_nProgressPhase == kPhaseIdle) {
                break;
            }
            const auto step = static_cast<int>(wParam);
            int position = step;
            if (m_nProgressPhase == kPhaseFirstPass) {
                position = step * 5;
            } else if (m_nProgressPhase == kPhaseSecondPass) {
                position = step * 5 + 50;
            }
            m_progress.setValue(std::clamp(position, 0, 100));
            break;
        }
        case WM_ISO_LOAD_OK:
            FinishIso(Text("载入ISO成功,请重新拔插设备!"));
            break;
        case WM_ISO_LOAD_FAIL:
            FinishIso(Text("载入ISO失败!"));
            break;
        case WM_ISO_OPEN_FAIL:
            // The writer could not reach the key: a failure like any other, rather than a
            // status that says "载入ISO..." for ever.
            FinishIso(Text("载入ISO失败!"));
            break;
        default:
            break;
    }
}

}  // namespace quorvan::ui
