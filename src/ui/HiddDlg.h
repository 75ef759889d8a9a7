// SPDX-License-Identifier: GPL-3.0-or-later
// CHiddDlg: the hidden-area page (template 131). A buffer of 1 to 999 sectors of 512 bytes,
// shown and edited in a CHexEdit, is read from and written to the chosen key's hidden area,
// imported from and exported to a file, filled with a standard pattern or cleared. The bytes
// live in the editor; the page keeps only the buffer's size. User-interface thread only.
#pragma once

#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>

#include <cstdint>
#include <vector>

#include "ui/DialogPage.h"
#include "ui/HexEdit.h"
#include "ui/UiContext.h"

namespace quorvan::ui {

class CHiddDlg : public DialogPage {
    Q_OBJECT
public:
    static constexpr uint32_t kSectorSize = 512;

    CHiddDlg(UiContext& context, QWidget* parent);

    uint32_t BufferSize() const { return m_nBufferSize; }
    const CHexEdit& HexEdit() const { return m_hexEdit; }

private:
    void OnCountChanged();
    void OnRead();
    void OnWrite();
    void OnImport();
    void OnExport();
    void OnFill();
    void OnClear();

    // The editor's bytes in a zero-filled buffer of `size` bytes (cut or padded).
    std::vector<uint8_t> EditorBytes(size_t size) const;
    // Start, count and hidden size checks shared by read and write; false after a message.
    // Shows new bytes in the editor: a read from the key, an import, a fill or a clear
    // (`fromKeyOrUser`), or the zeros after a failed read (not loaded).
    void Load(std::vector<uint8_t> bytes, bool fromKeyOrUser);
    void Message(const QString& text);

    UiContext& m_context;
    uint32_t m_nBufferSize = kSectorSize;
    uint32_t m_nPrevBufferSize = kSectorSize;
    // The bytes of the largest buffer since the last load: a smaller count hides their end but
    // does not lose it.
    std::vector<uint8_t> m_kept;
    // The editor holds bytes read from the key or put there by the user; false at start and
    // after a failed read, when a write asks with a warning.
    bool m_bLoaded = false;

    QRegularExpressionValidator m_digitsOnly;
    QPushButton m_btnImport;  // 1033
    QPushButton m_btnExport;  // 1034
    QPushButton m_btnFill;    // 1035
    QPushButton m_btnClear;   // 1036
    CHexEdit m_hexEdit;       // 1025
    QLineEdit m_editStart;    // 1026
    QLineEdit m_editCount;    // 1027
    QPushButton m_btnRead;    // 1028
    QPushButton m_btnWrite;   // 1029
};

}  // namespace quorvan::ui
