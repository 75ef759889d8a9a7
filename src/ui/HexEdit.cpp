// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/HexEdit.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGlyphRun>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>

#include "ui/Cp936.h"

namespace quorvan::ui {

namespace {

// The editor's font: "Courier New" with a character height of 12 pixels, default weight; where
// that family is not installed, the system's fixed-pitch font of the same size.
QFont MakeEditorFont() {
    constexpr int kCharacterHeight = 12;
    QFont font;
    if (QFontDatabase::families().contains(QStringLiteral("Courier New"))) {
        font = QFont(QStringLiteral("Courier New"));
    } else {
        font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        // Under a Chinese locale the system's monospace face can be a CJK one whose Latin
        // glyphs are not of one width (fontconfig's "monospace" for zh-cn): take the first
        // family that is.
        if (!QFontInfo(font).fixedPitch()) {
            const QStringList families = QFontDatabase::families(QFontDatabase::Latin);
            const auto fixed = std::find_if(families.begin(), families.end(), [](const QString& f) {
                return QFontDatabase::isFixedPitch(f);
            });
            if (fixed != families.end()) {
                font = QFont(*fixed);
            }
        }
    }
    font.setStyleHint(QFont::Monospace);
    font.setFixedPitch(true);
    font.setPixelSize(kCharacterHeight);
    font.setWeight(QFont::Normal);
    font.setItalic(false);
    return font;
}

HexKey KeyOf(int key) {
    switch (key) {
        case Qt::Key_Left:
            return HexKey::Left;
        case Qt::Key_Right:
            return HexKey::Right;
        case Qt::Key_Up:
            return HexKey::Up;
        case Qt::Key_Down:
            return HexKey::Down;
        case Qt::Key_Home:
            return HexKey::Home;
        case Qt::Key_End:
            return HexKey::End;
        case Qt::Key_PageUp:
            return HexKey::PageUp;
        case Qt::Key_PageDown:
            return HexKey::PageDown;
        default:
            return HexKey::Other;
    }
}

}  // namespace

CHexEdit::CHexEdit(QWidget* parent) : QAbstractScrollArea(parent), m_font(MakeEditorFont()) {
    // Scroll bars only where there is something to scroll to.
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    setFont(m_font);
    viewport()->setAutoFillBackground(false);
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);  // rows paint their own background
    viewport()->setCursor(Qt::IBeamCursor);
    m_rawFont = QRawFont::fromFont(m_font);
    m_ascent = QFontMetrics(m_font).ascent();

    connect(verticalScrollBar(), &QScrollBar::actionTriggered, this, &CHexEdit::OnVerticalAction);
    // The horizontal bar, where a narrow window shows it, has no effect: it snaps back to 0.
    connect(horizontalScrollBar(), &QScrollBar::actionTriggered, this,
            [this](int) { horizontalScrollBar()->setSliderPosition(0); });

    const int flash = QApplication::cursorFlashTime();
    if (flash > 0) {
        m_blink.setInterval(flash / 2);
    }
    connect(&m_blink, &QTimer::timeout, this, [this] {
        m_bBlinkOn = !m_bBlinkOn;
        viewport()->update();
    });
    Sync();
}

void CHexEdit::SetData(std::span<const uint8_t> bytes) {
    m_core.SetData(bytes);
    EnsureLayout();
    Sync();
    updateGeometry();  // a longer buffer may need a wider address column
}

void CHexEdit::EnsureLayout() {
    if (!m_core.LayoutDirty()) {
        return;
    }
    const QFontMetrics metrics(m_font);
    m_core.Layout(metrics.horizontalAdvance(QLatin1Char('0')), metrics.height(),
                  viewport()->width(), viewport()->height());
    Sync();
}

void CHexEdit::Sync() {
    if (m_bSyncing) {
        return;
    }
    m_bSyncing = true;
    QScrollBar* vertical = verticalScrollBar();
    vertical->setRange(0, m_core.VerticalMaximum());
    vertical->setPageStep(std::max(1, m_core.RowsPerPage()));
    vertical->setSingleStep(1);
    vertical->setValue(m_core.VerticalPosition());
    QScrollBar* horizontal = horizontalScrollBar();
    // A range only where the rows are wider than the view: the bar shows when it is needed.
    horizontal->setRange(0, std::max(0, m_core.HorizontalMaximum() - viewport()->width()));
    horizontal->setPageStep(1);
    horizontal->setValue(0);
    m_bBlinkOn = true;
    if (hasFocus() && m_blink.interval() > 0) {
        m_blink.start();
    }
    viewport()->update();
    m_bSyncing = false;
}

// ---------------------------------------------------------------------------------------------
// Painting

void CHexEdit::paintEvent(QPaintEvent* event) {
    QPainter painter(viewport());
    const QRect dirty = event->rect();
    painter.fillRect(dirty, Qt::white);
    if (!m_core.HasData()) {
        return;
    }
    EnsureLayout();
    PaintRows(painter, dirty);

    if (hasFocus() && m_core.CaretShown() && m_bBlinkOn) {
        // A solid block that inverts what is under it, as a system caret does.
        const HexPoint at = m_core.CaretPosition();
        painter.setCompositionMode(QPainter::CompositionMode_Difference);
        painter.fillRect(QRect(at.x, at.y, m_core.CaretWidth(), m_core.CaretHeight()), Qt::white);
    }
}

void CHexEdit::PaintRows(QPainter& painter, const QRect& dirty) {
    const HexLayout& layout = m_core.GetLayout();
    const std::span<const uint8_t> bytes = m_core.Bytes();
    const int length = m_core.ByteCount();
    const int bytesPerRow = layout.bytesPerRow;
    const int cyRow = layout.cyRow;
    const int cxChar = layout.cxChar;
    // Only whole rows are drawn, and only those that meet the dirty rectangle.
    const int rowLimit = cyRow * m_core.VisibleRows();
    const int firstRow = std::max(0, dirty.top() / cyRow);

    painter.setFont(m_font);
    painter.setPen(Qt::black);

    QString line;
    QList<QPointF> positions;
    for (int row = firstRow; row * cyRow < rowLimit && row * cyRow <= dirty.bottom(); ++row) {
        const int rowOffset = m_core.TopOffset() + row * bytesPerRow;
        if (rowOffset >= length) {
            break;
        }
        const auto rowBytes =
            bytes.subspan(static_cast<size_t>(rowOffset),
                          static_cast<size_t>(std::min(bytesPerRow, length - rowOffset)));
        const qreal baseline = row * cyRow + m_ascent;
        line.clear();
        positions.clear();
        // Every character sits in its own cell, so that columns stay on the cell grid whatever
        // the font's fractional advances.
        auto addColumn = [&](const std::string& text, int left) {
            for (size_t i = 0; i < text.size(); ++i) {
                if (text[i] != ' ') {
                    line.append(QLatin1Char(text[i]));
                    positions.append(QPointF(left + static_cast<int>(i) * cxChar, baseline));
                }
            }
        };
        if (layout.addressColumn) {
            addColumn(layout.AddressText(rowOffset), 0);
        }
        if (layout.hexColumn) {
            addColumn(layout.HexText(rowBytes), layout.XHex());
        }
        if (layout.textColumn) {
            addColumn(layout.CharText(rowBytes), layout.XText());
        }
        if (m_rawFont.isValid()) {
            QGlyphRun run;
            run.setRawFont(m_rawFont);
            run.setGlyphIndexes(m_rawFont.glyphIndexesForString(line));
            run.setPositions(positions);
            painter.drawGlyphRun(QPointF(0, 0), run);
        } else {
            for (qsizetype i = 0; i < line.size(); ++i) {
                painter.drawText(positions[i], QString(line[i]));
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Events

bool CHexEdit::event(QEvent* event) {
    if (event->type() == QEvent::ShortcutOverride) {
        // The control wants the keys it types with, Ctrl's control codes included, but not the
        // window's mnemonics (Alt) nor Enter and Escape, which it does not use.
        const auto* key = static_cast<QKeyEvent*>(event);
        const bool windowKey = key->modifiers().testFlag(Qt::AltModifier) ||
                               key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter ||
                               key->key() == Qt::Key_Escape;
        if (!windowKey) {
            event->accept();
            return true;
        }
    }
    return QAbstractScrollArea::event(event);
}

bool CHexEdit::focusNextPrevChild(bool /*next*/) {
    return false;  // Tab arrives at keyPressEvent, which decides between a column and leaving
}

bool CHexEdit::TabKey(bool forward, bool ctrl) {
    // Tab goes from the address or hex column to the text column and from there to the next
    // control; Shift+Tab from the text column back to the hex column and from there to the
    // previous control. Ctrl+Tab and Ctrl+Shift+Tab always leave. So the editor is never a
    // trap, and the columns stay reachable from the keyboard.
    const bool inText = m_core.CaretField() == FIELD_TEXT;
    const bool leave = ctrl || (forward ? inText : !inText);
    if (leave) {
        QAbstractScrollArea::focusNextPrevChild(forward);
        return true;
    }
    if (m_core.HasData()) {
        m_core.KeyDown(HexKey::Tab, false);
        Sync();
    }
    return true;
}

QSize CHexEdit::SizeForRows(int rows) const {
    const QFontMetrics metrics(m_font);
    const int cells = m_core.GetLayout().ContentCells() + 1;
    const int frame = 2 * frameWidth();
    return {cells * metrics.horizontalAdvance(QLatin1Char('0')) +
                verticalScrollBar()->sizeHint().width() + frame,
            rows * metrics.height() + horizontalScrollBar()->sizeHint().height() + frame};
}

QSize CHexEdit::minimumSizeHint() const {
    return SizeForRows(4);
}

QSize CHexEdit::sizeHint() const {
    return SizeForRows(16);
}

void CHexEdit::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    m_core.MarkLayoutDirty();
    EnsureLayout();
}

void CHexEdit::keyPressEvent(QKeyEvent* event) {
    event->accept();
    EnsureLayout();
    const bool ctrl = event->modifiers().testFlag(Qt::ControlModifier);
    const int key = event->key();
    if (key == Qt::Key_Tab || key == Qt::Key_Backtab) {
        const bool backwards =
            key == Qt::Key_Backtab || event->modifiers().testFlag(Qt::ShiftModifier);
        TabKey(!backwards, ctrl);
        return;
    }
    if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape) {
        // Not bytes: a byte 0D or 1B is typed as its digits. The keys go on to the window.
        event->ignore();
        return;
    }
    const HexKey hexKey = KeyOf(key);
    if (hexKey != HexKey::Other) {
        m_core.KeyDown(hexKey, ctrl);
    } else if (ctrl) {
        // Ctrl with a letter types its control code (Ctrl+A is 1), as the system's character
        // messages do; Ctrl+C, Ctrl+V, Ctrl+X and Ctrl+Z are among them and are ignored.
        if (key >= Qt::Key_A && key <= Qt::Key_Z) {
            m_core.Char(static_cast<unsigned>(key - Qt::Key_A + 1), true);
        }
    } else if (key == Qt::Key_Delete) {
        return;  // no character: the buffer's length never changes
    } else if (!event->text().isEmpty()) {
        TypeText(event->text(), false);
    } else if (key == Qt::Key_Backspace) {
        m_core.Char(0x08, false);
    } else {
        return;
    }
    Sync();
}

void CHexEdit::TypeText(const QString& text, bool ctrl) {
    for (char32_t codePoint : text.toUcs4()) {
        if (codePoint < 0x80) {
            m_core.Char(codePoint, ctrl);
            continue;
        }
        // Beyond ASCII a character arrives as its code page 936 bytes, one by one; a character
        // that code page 936 cannot hold types nothing.
        const QByteArray utf8 = QString::fromUcs4(&codePoint, 1).toUtf8();
        if (const auto bytes = Utf8ToCp936(std::string_view(utf8.constData(), utf8.size()))) {
            for (char byte : *bytes) {
                m_core.Char(static_cast<uint8_t>(byte), ctrl);
            }
        }
    }
}

void CHexEdit::inputMethodEvent(QInputMethodEvent* event) {
    EnsureLayout();
    if (!event->commitString().isEmpty()) {
        TypeText(event->commitString(), false);
        Sync();
    }
    event->accept();
}

QVariant CHexEdit::inputMethodQuery(Qt::InputMethodQuery query) const {
    switch (query) {
        case Qt::ImEnabled:
            return true;
        case Qt::ImCursorRectangle: {
            const HexPoint at = m_core.CaretPosition();
            return QRect(viewport()->mapTo(this, QPoint(at.x, at.y)),
                         QSize(m_core.CaretWidth(), m_core.CaretHeight()));
        }
        default:
            return QAbstractScrollArea::inputMethodQuery(query);
    }
}

void CHexEdit::mousePressEvent(QMouseEvent* event) {
    event->accept();
    if (event->button() != Qt::LeftButton) {
        return;
    }
    setFocus(Qt::MouseFocusReason);
    EnsureLayout();
    const QPoint at = event->position().toPoint();
    m_core.Click(at.x(), at.y());
    Sync();
}

void CHexEdit::mouseMoveEvent(QMouseEvent* event) {
    event->accept();  // no selection
}

void CHexEdit::mouseDoubleClickEvent(QMouseEvent* event) {
    event->accept();
}

void CHexEdit::contextMenuEvent(QContextMenuEvent* event) {
    event->accept();  // there is no context menu
}

void CHexEdit::wheelEvent(QWheelEvent* event) {
    event->accept();
    EnsureLayout();
    m_core.Wheel(event->angleDelta().y());
    Sync();
}

void CHexEdit::OnVerticalAction(int action) {
    EnsureLayout();
    QScrollBar* vertical = verticalScrollBar();
    switch (action) {
        case QAbstractSlider::SliderSingleStepSub:
            m_core.Scroll(HexScroll::LineUp, 0);
            break;
        case QAbstractSlider::SliderSingleStepAdd:
            m_core.Scroll(HexScroll::LineDown, 0);
            break;
        case QAbstractSlider::SliderMove:
            m_core.Scroll(HexScroll::ThumbTrack, vertical->sliderPosition());
            break;
        default:
            break;  // page steps, top and bottom do nothing
    }
    // Overrides where the bar would have gone by itself.
    vertical->setSliderPosition(m_core.VerticalPosition());
    viewport()->update();
}

void CHexEdit::scrollContentsBy(int /*dx*/, int /*dy*/) {
    viewport()->update();  // the view follows the core's top offset, not the bar's value
}

void CHexEdit::focusInEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusInEvent(event);
    m_bBlinkOn = true;
    if (m_blink.interval() > 0) {
        m_blink.start();
    }
    viewport()->update();
}

void CHexEdit::focusOutEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusOutEvent(event);
    m_blink.stop();  // the caret shows only while the control has the focus
    viewport()->update();
}

}  // namespace quorvan::ui
