// SPDX-License-Identifier: GPL-3.0-or-later
// CPartDlg: the partition page (template 129). The user picks one of six partition modes and
// the sizes of the CD-ROM, public and security areas in MB (the hidden area takes the rest),
// enters the security area's first password and hint, and re-partitions the chosen key; the
// lower group loads an ISO image into the CD-ROM area. The progress bar and status text serve
// both. Works on g_chCurDrive and g_nTotalSizeMB (Globals.h). User-interface thread only.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpressionValidator>

#include <cstdint>
#include <memory>

#include "app/IsoLoad.h"
#include "app/Repartition.h"
#include "platform/System.h"
#include "ui/Cp936Validator.h"
#include "ui/DialogPage.h"
#include "ui/PartitionBar.h"
#include "ui/UiContext.h"

namespace quorvan::ui {

class CPartDlg : public DialogPage {
    Q_OBJECT
public:
    // Which operation drives the progress bar (m_nProgressPhase); none after an ISO load ended.
    // A repartition moves it through the workflow layer's progress (its pauses), an image load
    // by the percentages its writer posts.
    static constexpr int kPhaseIdle = 0;
    static constexpr int kPhaseRepartition = 1;
    static constexpr int kPhaseIso = 2;
    // The control id of the note beside the sizes.
    static constexpr int kSizeNoteId = 1029;

    CPartDlg(UiContext& context, QWidget* parent);
    ~CPartDlg() override;

    // The mode change: adapts the fields to the chosen mode and to g_nTotalSizeMB. The main
    // window calls it after every status update.
    void OnSelchangeMode();

    int ProgressPhase() const { return m_nProgressPhase; }
    const CPartitionBtn& PartitionBar() const { return m_wndPartitionBar; }
    platform::WindowHandle WindowHandle() const { return m_hWnd; }

protected:
    bool event(QEvent* event) override;

private:
    void OnSizeChanged(QLineEdit& edit);
    void OnPartition();
    void OnBrowse();
    void OnLoadIso();
    void OnLibraryMessage(uint32_t message, uintptr_t wParam);
    void ShowRepartitionProgress(const app::RepartitionProgress& progress);
    void FinishIso(const QString& text);
    // The worker's outcome message: what the load did, and a close or signal held meanwhile.
    void EndIso(bool loaded);

    void ReadSizes();
    void WriteSizes();
    void ShowSizesInBar(bool equalPartsWhenEmpty);
    void SetControlsEnabled(bool enabled);
    void ApplyModeEnables(int mode);
    void Message(const QString& text);
    // Says beside the sizes whether they are too large for the key, and enables the partition
    // button only when they fit.
    void ShowSizeCheck(bool tooLarge);

    std::unique_ptr<app::BackgroundIsoLoad> m_isoLoad;  // the running image load
    UiContext& m_context;
    platform::WindowHandle m_hWnd = platform::kNoWindow;

    int32_t m_nCdromMB = 0;
    int32_t m_nPublicMB = 0;
    int32_t m_nSecurityMB = 0;
    int32_t m_nHiddenMB = 0;
    int32_t m_nProgressPhase = 0;
    bool m_bSizesTooLarge = false;  // the sizes typed do not fit the key

    // Shared by the edits below, which keep plain pointers to them.
    QRegularExpressionValidator m_digitsOnly;
    Cp936Validator m_passwordLimit;
    Cp936Validator m_hintLimit;

    QComboBox m_comboMode;
    CColorBtn m_btnCdromColor;
    QLineEdit m_editCdrom;
    CColorBtn m_btnPublicColor;
    QLineEdit m_editPublic;
    CColorBtn m_btnSecurityColor;
    QLineEdit m_editSecurity;
    CColorBtn m_btnHiddenColor;
    QLineEdit m_editHidden;
    CPartitionBtn m_wndPartitionBar;
    QLabel m_sizeNote;  // why the sizes cannot be partitioned, while they cannot
    QLineEdit m_editPassword;
    QLineEdit m_editHint;
    QPushButton m_btnPartition;
    QLineEdit m_editIsoPath;
    QPushButton m_btnBrowse;
    QPushButton m_btnLoadIso;
    QLabel m_status;
    QProgressBar m_progress;
};

}  // namespace quorvan::ui
