// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/HiddDlg.h"

#include <QFile>
#include <QLabel>

#include <algorithm>

#include "app/Areas.h"
#include "library/Operations.h"
#include "platform/Files.h"
#include "ui/ChosenKey.h"
#include "ui/Globals.h"

namespace quorvan::ui {

namespace {

// Start sector: at most 9 digits; sector count: at most 3 (1 to 999 sectors).
constexpr int kStartDigits = 9;
// Both limits are applied through setMaxLength below, so the start field holds at most nine
// digits. Its largest value, 999,999,999, fits a uint32_t, so NumberOf cannot overflow.
constexpr int kCountDigits = 3;

// The validator admits digits only, and the length limits keep the value inside uint32_t. So an
// empty field is the only text other than "0" that reads as 0.
uint32_t NumberOf(const QLineEdit& edit) {
    return edit.text().toUInt();  // digits only; empty is 0
}

}  // namespace

CHiddDlg::CHiddDlg(UiContext& context, QWidget* parent)
    : DialogPage(parent),
      m_context(context),
      m_digitsOnly(QRegularExpression(QStringLiteral("[0-9]*"))) {
    QVBoxLayout& page = PageLayout();
    // The buffer's buttons above the editor, the sector range and the key's buttons below it;
    // the editor takes every extra pixel.
    QHBoxLayout& bufferRow = AddLayout<QHBoxLayout>(page);
    bufferRow.addStretch(1);
    // The stretch added first pushes the four buffer buttons to the right edge of the row.
    for (QPushButton* button : {&m_btnImport, &m_btnExport, &m_btnFill, &m_btnClear}) {
        bufferRow.addWidget(button);
    }
    m_btnImport.setText(tr("&Import..."));
    m_btnExport.setText(tr("&Export..."));
    m_btnFill.setText(tr("&Fill with a pattern"));
    m_btnClear.setText(tr("&Clear the buffer"));
    page.addWidget(&m_hexEdit, 1);
    QHBoxLayout& rangeRow = AddLayout<QHBoxLayout>(page);
    rangeRow.addWidget(&Label(tr("&Start sector:"), &m_editStart));
    rangeRow.addWidget(&m_editStart);
    rangeRow.addSpacing(m_units.X(8));
    rangeRow.addWidget(&Label(tr("&Number of sectors:"), &m_editCount));
    rangeRow.addWidget(&m_editCount);
    rangeRow.addSpacing(m_units.X(8));
    rangeRow.addWidget(&m_btnRead);
    rangeRow.addWidget(&m_btnWrite);
    rangeRow.addStretch(1);
    m_btnRead.setText(tr("Rea&d hidden area"));
    m_btnWrite.setText(tr("&Write hidden area"));
    MinWidth(m_editStart, 50);
    MinWidth(m_editCount, 30);
    for (QPushButton* button :
         {&m_btnImport, &m_btnExport, &m_btnFill, &m_btnClear, &m_btnRead, &m_btnWrite}) {
        MinWidth(*button, 50);
    }
    Describe(m_btnImport, 1033, tr("Import"), tr("Reads a file into the buffer"));
    Describe(m_btnExport, 1034, tr("Export"), tr("Saves the buffer to a file"));
    Describe(m_btnFill, 1035, tr("Fill with a pattern"),
             tr("Fills the buffer with the bytes 0 to 255 over and over"));
    Describe(m_btnClear, 1036, tr("Clear the buffer"), tr("Sets every byte of the buffer to 0"));
    Describe(m_hexEdit, 1025, tr("Hidden area data"),
             tr("Hex editor: the arrow keys move, Tab goes from the hex column to the text column "
                "and then leaves, Ctrl+Tab leaves"));
    Describe(m_editStart, 1026, tr("Start sector"),
             tr("Number of the first sector in the hidden area"));
    Describe(m_editCount, 1027, tr("Number of sectors"), tr("1 to 999 sectors of 512 bytes each"));
    Describe(m_btnRead, 1028, tr("Read hidden area"),
             tr("Reads the sectors from the key into the buffer"));
    Describe(m_btnWrite, 1029, tr("Write hidden area"),
             tr("Writes the buffer into the key's sectors"));
    // The tab order follows the screen: the buffer buttons, the editor, the sector range, then
    // read and write.
    ChainTabOrder({&m_btnImport, &m_btnExport, &m_btnFill, &m_btnClear, &m_hexEdit, &m_editStart,
                   &m_editCount, &m_btnRead, &m_btnWrite});
    // With autoDefault off, none of the six buttons becomes the default button when it takes
    // focus.
    for (QPushButton* button :
         {&m_btnImport, &m_btnExport, &m_btnFill, &m_btnClear, &m_btnRead, &m_btnWrite}) {
        button->setAutoDefault(false);
    }

    // The editor: all three columns, 4-digit addresses (wider past 0xFFFF), 16 bytes a row.
    m_hexEdit.SetAddressColumn(true);
    m_hexEdit.SetHexColumn(true);
    m_hexEdit.SetTextColumn(true);
    m_hexEdit.SetLongAddress(false);
    m_hexEdit.SetBytesPerRow(16);

    // The count handler is connected before the count gets its first text. The setText("1") below
    // therefore already sizes the buffer through OnCountChanged.
    connect(&m_editCount, &QLineEdit::textChanged, this, [this] { OnCountChanged(); });
    m_editStart.setValidator(&m_digitsOnly);
    m_editCount.setValidator(&m_digitsOnly);
    m_editStart.setText(QStringLiteral("0"));
    m_editCount.setText(QStringLiteral("1"));  // runs the count change once
    m_editStart.setMaxLength(kStartDigits);
    m_editCount.setMaxLength(kCountDigits);
    // The editor gets m_nBufferSize zeros, which is 512 after the count of 1. m_bLoaded stays
    // false, so a write before any read, import, fill or clear carries the warning.
    m_hexEdit.SetData(std::vector<uint8_t>(m_nBufferSize, 0));

    connect(&m_btnRead, &QPushButton::clicked, this, [this] { OnRead(); });
    connect(&m_btnWrite, &QPushButton::clicked, this, [this] { OnWrite(); });
    connect(&m_btnImport, &QPushButton::clicked, this, [this] { OnImport(); });
    connect(&m_btnExport, &QPushButton::clicked, this, [this] { OnExport(); });
    connect(&m_btnFill, &QPushButton::clicked, this, [this] { OnFill(); });
    connect(&m_btnClear, &QPushButton::clicked, this, [this] { OnClear(); });
}

void CHiddDlg::Message(const QString& text) {
    m_context.dialogs->Show(this, text);
}

// Example: if the editor holds 1024 bytes, size 512 returns the first 512. Size 1536 returns all
// 1024 followed by 512 zeros.
std::vector<uint8_t> CHiddDlg::EditorBytes(size_t size) const {
    std::vector<uint8_t> buffer(size, 0);
    const auto bytes = m_hexEdit.Bytes();
    std::copy_n(bytes.begin(), std::min(size, bytes.size()), buffer.begin());
    return buffer;
}

void CHiddDlg::Load(std::vector<uint8_t> bytes, bool fromKeyOrUser) {
    // The copy is taken before the bytes move into the editor. The kept bytes restart from this
    // load, so bytes hidden by an earlier, smaller count are dropped here.
    m_kept = bytes;
    m_bLoaded = fromKeyOrUser;
    m_hexEdit.SetData(std::move(bytes));
}

void CHiddDlg::OnCountChanged() {
    // The validator lets the field become empty, which reads as 0. Setting "1" re-enters this
    // handler through textChanged, and that inner call does the resizing, so this one stops.
    if (NumberOf(m_editCount) == 0) {
        m_editCount.setText(QStringLiteral("1"));  // notifies again, with 1
        return;
    }
    const uint32_t count = NumberOf(m_editCount);
    m_nPrevBufferSize = m_nBufferSize;
    // Example: a count of 3 gives 3 x 512 = 1536 bytes; the largest count, 999, gives 511,488.
    m_nBufferSize = count * kSectorSize;
    // The editor's bytes go into the kept bytes; what lies beyond them (cut off by an earlier,
    // smaller count) stays, so that typing "200" over "2" and "20" loses nothing. Growing shows
    // the kept bytes again and zeros past them; shrinking hides the end without losing it.
    const auto shown = m_hexEdit.Bytes();
    // m_kept only ever grows here, so the editor's bytes always fit into it for the copy below.
    if (m_kept.size() < shown.size()) {
        m_kept.resize(shown.size(), 0);
    }
    // Trace of typing "200": count 2 shows 1024 bytes and m_kept holds at least 1024. Count 20
    // shows those bytes plus zeros, 10240 in all. Going back to 2 hides bytes 1024 and up but
    // m_kept keeps all 10240, and a count of 20 or more shows them again.
    std::copy(shown.begin(), shown.end(), m_kept.begin());
    std::vector<uint8_t> buffer(m_nBufferSize, 0);
    std::copy_n(m_kept.begin(), std::min(buffer.size(), m_kept.size()), buffer.begin());
    m_hexEdit.SetData(std::move(buffer));
}

void CHiddDlg::OnRead() {
    // Both numbers are read before the key is chosen. Whether the range fits the key is left to
    // CheckHiddenRange.
    const uint32_t start = NumberOf(m_editStart);
    const uint32_t count = NumberOf(m_editCount);
    app::Target target;
    if (!ResolveChosenKey(m_context, this, app::Access::Read, target)) {
        return;
    }
    if (const app::Result range =
            app::CheckHiddenRange(target, start, count, app::HiddenAccess::Read);
        !range.Ok()) {
        Message(QString::fromStdString(range.message));
        return;
    }
    // The product is computed in size_t; 999 sectors give a buffer of 511,488 bytes.
    std::vector<uint8_t> buffer(size_t{count} * kSectorSize, 0);
    const app::Result read = app::ReadHidden(target, start, count, buffer);
    if (read.Ok()) {
        // Only a successful read loads the bytes and marks them as loaded.
        Load(std::move(buffer), true);
    } else {
        // Zeros from here on, marked as not read: a write of them asks first.
        Load(std::vector<uint8_t>(buffer.size(), 0), false);
        Message(QString::fromStdString(read.message));
    }
}

void CHiddDlg::OnWrite() {
    const uint32_t start = NumberOf(m_editStart);
    const uint32_t count = NumberOf(m_editCount);
    app::Target target;
    if (!ResolveChosenKey(m_context, this, app::Access::Write, target)) {
        return;
    }
    if (const app::Result range =
            app::CheckHiddenRange(target, start, count, app::HiddenAccess::Write);
        !range.Ok()) {
        Message(QString::fromStdString(range.message));
        return;
    }
    // The editor's bytes are cut or zero-padded to exactly the count x 512 bytes being written.
    const std::vector<uint8_t> buffer = EditorBytes(size_t{count} * kSectorSize);
    QString question = QString::fromStdString(app::HiddenWriteQuestion(target, start, count));
    if (!m_bLoaded) {
        question += QStringLiteral("\n\n") + tr("The data in the buffer was not read from the key "
                                                "(the read failed or has not been done).");
    }
    // A No answer stops here. BackUpFirst saves the sectors to a file before the write. Any other
    // answer writes straight away.
    const Answer answer = m_context.dialogs->Ask(this, question, true);
    if (answer == Answer::No) {
        return;
    }
    if (answer == Answer::BackUpFirst) {
        const auto path = m_context.dialogs->SaveFile(
            this, QStringLiteral("Binary File (*.bin);;All Files (*)"), QStringLiteral("bin"));
        // Cancelling the backup's file dialog cancels the write as well.
        if (!path) {
            return;
        }
        const app::Result saved =
            app::BackupHidden(target, start, count, path->toLocal8Bit().toStdString());
        // A failed backup shows its message and stops, so nothing is written.
        if (!saved.Ok()) {
            Message(QString::fromStdString(saved.message));
            return;
        }
    }
    // The write's result message is shown whether it succeeded or failed.
    Message(QString::fromStdString(app::WriteHidden(target, start, buffer, false).message));
}

void CHiddDlg::OnImport() {
    const auto path =
        m_context.dialogs->OpenFile(this, QStringLiteral("Binary Files (*.bin);;All Files (*)"));
    if (!path) {
        return;
    }
    // The workflow layer's import, shared with `quorvan hidden write --count`: the file looked at
    // before it is opened, refused when longer than the buffer, padded with zeros when shorter.
    app::HiddenInput input;
    // The buffer has the current size, and ImportHidden gets the matching sector count,
    // m_nBufferSize / 512.
    std::vector<uint8_t> buffer(m_nBufferSize, 0);
    app::Result imported =
        app::ImportHidden(QFile::encodeName(*path).toStdString(),
                          static_cast<uint32_t>(m_nBufferSize / kSectorSize), input);
    if (imported.Ok()) {
        imported = app::ReadImport(input, buffer);
    }
    if (!imported.Ok()) {
        Message(QString::fromStdString(imported.message));  // the editor keeps its content
        return;
    }
    // An imported file counts as user data, so a later write asks without the warning.
    Load(std::move(buffer), true);
}

void CHiddDlg::OnExport() {
    // The editor's bytes are taken before the file dialog opens, sized to the current buffer.
    const std::vector<uint8_t> buffer = EditorBytes(m_nBufferSize);
    const auto path = m_context.dialogs->SaveFile(
        this, QStringLiteral("Binary File (*.bin);;All Files (*)"), QStringLiteral("bin"));
    if (!path) {
        return;
    }
    bool created = false;
    // The file is opened first, so that a failure to create it gets its own message before any
    // bytes are written.
    if (!platform::OpenPrivateOutput(path->toLocal8Bit().toStdString(), created).Valid()) {
        Message(tr("Cannot create the file to export to!"));
        return;
    }
    if (!platform::WritePrivateOutput(
            path->toLocal8Bit().toStdString(),
            std::string_view(reinterpret_cast<const char*>(buffer.data()), buffer.size()))) {
        Message(tr("Writing the exported file failed!"));
    }
}

void CHiddDlg::OnFill() {
    // Example: byte 255 holds 255 and byte 256 holds 0 again, so a 512-byte buffer holds the 0 to
    // 255 run twice.
    std::vector<uint8_t> buffer(m_nBufferSize);
    for (size_t i = 0; i < buffer.size(); ++i) {
        buffer[i] = static_cast<uint8_t>(i % 256);
    }
    Load(std::move(buffer), true);
}

void CHiddDlg::OnClear() {
    // A cleared buffer is marked as loaded, so writing its zeros asks without the warning.
    Load(std::vector<uint8_t>(m_nBufferSize, 0), true);
}

}  // namespace quorvan::ui
