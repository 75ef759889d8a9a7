// SPDX-License-Identifier: GPL-3.0-or-later
// CHexEdit: a hex editor control. It shows a byte buffer as rows of an address column, a column
// of hexadecimal pairs and a column of characters, and lets the user overwrite bytes in place by
// hexadecimal digits or by characters. No insertion, deletion, selection, clipboard or undo; it
// sends nothing to its owner, which reads Bytes() when it needs the buffer.
//
// The rules (caret fields, keys, characters, clicks, wheel, scroll bar) live in HexEditCore; this
// widget measures the font, paints the rows in view and the caret, and maps Qt's events. It lives
// on the user-interface thread.
#pragma once

#include <QAbstractScrollArea>
#include <QFont>
#include <QRawFont>
#include <QTimer>

#include <cstdint>
#include <span>

#include "ui/HexEditCore.h"

namespace quorvan::ui {

class CHexEdit : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit CHexEdit(QWidget* parent = nullptr);

    // Keeps a copy of the bytes; the caret goes to the first byte's high nibble, the view to the
    // top. Options set before take effect here.
    void SetData(std::span<const uint8_t> bytes);
    // The buffer as edited so far (its length is that of the last SetData).
    std::span<const uint8_t> Bytes() const { return m_core.Bytes(); }
    std::span<uint8_t> Bytes() { return m_core.Bytes(); }
    int ByteCount() const { return m_core.ByteCount(); }

    // Options: set them before SetData; they take effect with the next layout.
    void SetBytesPerRow(int bytesPerRow) { m_core.SetBytesPerRow(bytesPerRow); }
    void SetAddressColumn(bool on) { m_core.SetAddressColumn(on); }
    void SetHexColumn(bool on) { m_core.SetHexColumn(on); }
    void SetTextColumn(bool on) { m_core.SetTextColumn(on); }
    void SetLongAddress(bool on) { m_core.SetLongAddress(on); }

    // The state behind the control, for owners and tests; current as of the last event.
    const HexEditCore& Core() const { return m_core; }
    // "Courier New" at 12 pixels where present, else the system's fixed-pitch font at 12 pixels.
    const QFont& EditorFont() const { return m_font; }
    // Brings the layout up to date (as the next paint would).
    void EnsureLayout();

    // Room for every column of the widest row (plus one cell) beside the vertical scroll bar, and
    // a few rows; the hint asks for sixteen rows.
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    bool focusNextPrevChild(bool next) override;

private:
    void TypeText(const QString& text, bool ctrl);
    // Tab and Shift+Tab: between the two columns, then out of the editor; true when handled.
    bool TabKey(bool forward, bool ctrl);
    QSize SizeForRows(int rows) const;
    void OnVerticalAction(int action);
    // Scroll bars, caret blink and repaint after every change of the state.
    void Sync();
    void PaintRows(class QPainter& painter, const QRect& dirty);

    HexEditCore m_core;
    QFont m_font;
    QRawFont m_rawFont;
    int m_ascent = 0;
    QTimer m_blink;
    bool m_bBlinkOn = true;
    bool m_bSyncing = false;
};

}  // namespace quorvan::ui
