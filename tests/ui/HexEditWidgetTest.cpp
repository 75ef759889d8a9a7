// SPDX-License-Identifier: GPL-3.0-or-later
// CHexEdit as a widget: Qt's key, input-method, mouse, wheel and scroll-bar events reach the
// editor's rules, and the painted rows sit on the character-cell grid.
#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "ui/HexEdit.h"

namespace quorvan::ui {
namespace {

class HexEditWidgetTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_window.resize(600, 400);
        m_edit.setGeometry(0, 0, 580, 300);
        m_other.setGeometry(0, 320, 100, 24);
        m_edit.SetBytesPerRow(16);
        m_edit.SetLongAddress(false);
        Load(512);
        m_window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_window));
        m_window.activateWindow();
        m_edit.setFocus();
    }
    void Load(int length) {
        std::vector<uint8_t> data(static_cast<size_t>(length));
        std::iota(data.begin(), data.end(), uint8_t{0});
        m_edit.SetData(data);
    }
    const HexEditCore& Core() const { return m_edit.Core(); }
    const HexLayout& Layout() const { return m_edit.Core().GetLayout(); }
    // Centre of character cell (col, row) in viewport pixels.
    QPoint Cell(int col, int row) const {
        return {col * Layout().cxChar + Layout().cxChar / 2,
                row * Layout().cyRow + Layout().cyRow / 2};
    }
    uint8_t Byte(int offset) const { return m_edit.Bytes()[static_cast<size_t>(offset)]; }
    void SendWheel(int delta) {
        const QPointF at(Cell(10, 2));
        QWheelEvent wheel(at, m_edit.viewport()->mapToGlobal(at), QPoint(), QPoint(0, delta),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(m_edit.viewport(), &wheel);
    }

    QWidget m_window;
    CHexEdit m_edit{&m_window};
    QLineEdit m_other{&m_window};
};

TEST_F(HexEditWidgetTest, FontIsFixedPitchAtTwelvePixels) {
    const QFont& font = m_edit.EditorFont();
    EXPECT_EQ(font.pixelSize(), 12);
    EXPECT_TRUE(QFontInfo(font).fixedPitch());
    if (QFontDatabase::families().contains(QStringLiteral("Courier New"))) {
        EXPECT_EQ(font.family(), QStringLiteral("Courier New"));
    }
    EXPECT_GT(Layout().cxChar, 0);
    EXPECT_EQ(Layout().XHex(), 5 * Layout().cxChar);
}

TEST_F(HexEditWidgetTest, TypedKeysEditBytes) {
    QTest::keyClicks(&m_edit, "a5z");
    EXPECT_EQ(Byte(0), 0xA5);
    EXPECT_EQ(Core().CaretOffset(), 1);
    EXPECT_EQ(Core().CaretField(), FIELD_HIGH_NIBBLE);

    // Ctrl with C, V, X or Z types nothing, although the key event carries the letter.
    for (Qt::Key key : {Qt::Key_C, Qt::Key_V, Qt::Key_X, Qt::Key_Z}) {
        QTest::keyClick(&m_edit, key, Qt::ControlModifier);
    }
    EXPECT_EQ(Byte(1), 0x01);
    EXPECT_EQ(Core().CaretOffset(), 1);

    QTest::keyClick(&m_edit, Qt::Key_Tab);
    EXPECT_EQ(Core().CaretField(), FIELD_TEXT);
    EXPECT_EQ(QApplication::focusWidget(), &m_edit);  // Tab did not leave the editor
    QTest::keyClicks(&m_edit, "Z");
    QTest::keyClick(&m_edit, Qt::Key_Backspace);
    // Enter and Escape are not bytes: they go on to the window; Delete has no character.
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape, Qt::Key_Delete}) {
        QTest::keyClick(&m_edit, key);
    }
    QTest::keyClick(&m_edit, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(Byte(1), 0x5A);
    EXPECT_EQ(Byte(2), 0x08);
    EXPECT_EQ(Byte(3), 0x03);
    EXPECT_EQ(Core().CaretOffset(), 3);
    EXPECT_EQ(QApplication::focusWidget(), &m_edit);
}

TEST_F(HexEditWidgetTest, TabLeavesFromTheTextColumnCtrlTabAlways) {
    // Hex column: Tab goes to the text column; there Tab leaves for the next control.
    QTest::keyClick(&m_edit, Qt::Key_Tab);
    EXPECT_EQ(Core().CaretField(), FIELD_TEXT);
    EXPECT_EQ(QApplication::focusWidget(), &m_edit);
    QTest::keyClick(&m_edit, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), &m_other);
    // Back in: Shift+Tab goes from the text column to the hex column, then out.
    m_edit.setFocus();
    QTest::keyClick(&m_edit, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(Core().CaretField(), FIELD_HIGH_NIBBLE);
    EXPECT_EQ(QApplication::focusWidget(), &m_edit);
    QTest::keyClick(&m_edit, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), &m_other);
    // Ctrl+Tab leaves from either column.
    for (bool text : {false, true}) {
        m_edit.setFocus();
        if (text != (Core().CaretField() == FIELD_TEXT)) {
            QTest::keyClick(&m_edit, Qt::Key_Tab);
        }
        ASSERT_EQ(Core().CaretField() == FIELD_TEXT, text);
        QTest::keyClick(&m_edit, Qt::Key_Tab, Qt::ControlModifier);
        EXPECT_EQ(QApplication::focusWidget(), &m_other) << text;
    }
    // No byte changed on the way.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(Byte(i), i);
    }
}

TEST_F(HexEditWidgetTest, NavigationKeys) {
    QTest::keyClick(&m_edit, Qt::Key_Down);
    QTest::keyClick(&m_edit, Qt::Key_Right);
    QTest::keyClick(&m_edit, Qt::Key_Right);
    EXPECT_EQ(Core().CaretOffset(), 17);
    QTest::keyClick(&m_edit, Qt::Key_End);
    EXPECT_EQ(Core().CaretOffset(), 31);
    QTest::keyClick(&m_edit, Qt::Key_PageDown);
    EXPECT_EQ(Core().TopOffset(), 0);
    QTest::keyClick(&m_edit, Qt::Key_End, Qt::ControlModifier);
    EXPECT_EQ(Core().CaretOffset(), 511);
    EXPECT_EQ(m_edit.verticalScrollBar()->value(), Core().VerticalMaximum());
    QTest::keyClick(&m_edit, Qt::Key_Home, Qt::ControlModifier);
    EXPECT_EQ(Core().CaretOffset(), 0);
    EXPECT_EQ(m_edit.verticalScrollBar()->value(), 0);
}

TEST_F(HexEditWidgetTest, ChineseTextArrivesAsCodePage936Bytes) {
    QTest::keyClick(&m_edit, Qt::Key_Tab);
    QInputMethodEvent input;
    input.setCommitString(QStringLiteral("密码"));
    QApplication::sendEvent(&m_edit, &input);
    EXPECT_EQ(Byte(0), 0xC3);
    EXPECT_EQ(Byte(1), 0xDC);
    EXPECT_EQ(Byte(2), 0xC2);
    EXPECT_EQ(Byte(3), 0xEB);
    EXPECT_EQ(Core().CaretOffset(), 4);
    // A character outside code page 936 types nothing.
    input.setCommitString(QString::fromUcs4(U"\U0001F600"));
    QApplication::sendEvent(&m_edit, &input);
    EXPECT_EQ(Core().CaretOffset(), 4);
}

TEST_F(HexEditWidgetTest, MouseClicksPlaceTheCaretAndTakeFocus) {
    m_other.setFocus();
    QTest::mouseClick(m_edit.viewport(), Qt::LeftButton, {}, Cell(7, 2));
    EXPECT_EQ(Core().CaretOffset(), 32);
    EXPECT_EQ(Core().CaretField(), FIELD_LOW_NIBBLE);
    EXPECT_EQ(QApplication::focusWidget(), &m_edit);
    QTest::mouseClick(m_edit.viewport(), Qt::LeftButton, {}, Cell(53 + 3, 1));
    EXPECT_EQ(Core().CaretOffset(), 19);
    EXPECT_EQ(Core().CaretField(), FIELD_TEXT);
    QTest::mouseClick(m_edit.viewport(), Qt::RightButton, {}, Cell(5, 0));
    EXPECT_EQ(Core().CaretOffset(), 19);
}

TEST_F(HexEditWidgetTest, WheelAndScrollBar) {
    const int rows = Core().RowsPerPage();
    ASSERT_LT(rows, 32);
    SendWheel(-120);
    EXPECT_EQ(Core().TopOffset(), 32);
    EXPECT_EQ(Core().CaretOffset(), 32);
    EXPECT_EQ(m_edit.verticalScrollBar()->value(), 2);

    QScrollBar* bar = m_edit.verticalScrollBar();
    EXPECT_EQ(bar->maximum(), 32 - rows);
    EXPECT_EQ(bar->pageStep(), rows);
    bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    EXPECT_EQ(Core().TopOffset(), 48);
    EXPECT_EQ(bar->value(), 3);
    bar->triggerAction(QAbstractSlider::SliderPageStepAdd);  // paging does nothing
    bar->triggerAction(QAbstractSlider::SliderToMinimum);
    EXPECT_EQ(Core().TopOffset(), 48);
    EXPECT_EQ(bar->value(), 3);
    bar->triggerAction(QAbstractSlider::SliderSingleStepSub);
    EXPECT_EQ(Core().TopOffset(), 32);
    bar->setSliderPosition(5);  // thumb track
    EXPECT_EQ(Core().TopOffset(), 80);

    QScrollBar* horizontal = m_edit.horizontalScrollBar();
    horizontal->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    EXPECT_EQ(horizontal->value(), 0);  // the horizontal bar has no effect
}

TEST_F(HexEditWidgetTest, ScrollBarsShowOnlyWhenThereIsSomethingToScrollTo) {
    const auto bars = [this] {
        QCoreApplication::processEvents();
        return std::pair{m_edit.horizontalScrollBar()->isVisible(),
                         m_edit.verticalScrollBar()->isVisible()};
    };
    Load(16);  // one row, in a view wide enough for it
    m_edit.resize(1000, 300);
    EXPECT_EQ(bars(), std::pair(false, false));
    Load(4096);  // more rows than the view holds
    EXPECT_EQ(bars(), std::pair(false, true));
    m_edit.resize(150, 300);  // narrower than a row
    EXPECT_EQ(bars(), std::pair(true, true));
}

TEST_F(HexEditWidgetTest, ResizeRecomputesTheRows) {
    const int before = Core().RowsPerPage();
    m_edit.resize(m_edit.width(), m_edit.height() / 2);
    EXPECT_LT(Core().RowsPerPage(), before);
    EXPECT_EQ(Core().RowsPerPage(), m_edit.viewport()->height() / Layout().cyRow);
}

// True when the cell (col, row) holds a dark pixel.
bool Inked(const QImage& image, const HexLayout& layout, int col, int row) {
    for (int y = row * layout.cyRow; y < (row + 1) * layout.cyRow && y < image.height(); ++y) {
        for (int x = col * layout.cxChar; x < (col + 1) * layout.cxChar; ++x) {
            if (qGray(image.pixel(x, y)) < 128) {
                return true;
            }
        }
    }
    return false;
}

TEST_F(HexEditWidgetTest, PaintsRowsOnTheCellGrid) {
    std::vector<uint8_t> data(20, 0x20);
    data[1] = 'A';
    data[17] = 0xFF;
    data[19] = 'W';
    m_edit.SetData(data);
    m_other.setFocus();  // no caret in the picture
    const QImage image = m_edit.viewport()->grab().toImage();
    const HexLayout& layout = Layout();
    EXPECT_TRUE(Inked(image, layout, 0, 0));           // address 0000
    EXPECT_TRUE(Inked(image, layout, 3, 1));           // address 0010
    EXPECT_FALSE(Inked(image, layout, 4, 0));          // the blank after the address
    EXPECT_FALSE(Inked(image, layout, 53, 0));         // byte 0x20 shows as a blank
    EXPECT_TRUE(Inked(image, layout, 54, 0));          // "A"
    EXPECT_TRUE(Inked(image, layout, 5 + 3 * 15, 0));  // "20" of byte 15
    EXPECT_FALSE(Inked(image, layout, 5 + 3 * 15 + 2, 0));
    EXPECT_TRUE(Inked(image, layout, 5 + 3 * 1 + 1, 1));  // "FF" of byte 17
    EXPECT_TRUE(Inked(image, layout, 53 + 3, 1));         // text of byte 19
    EXPECT_FALSE(Inked(image, layout, 53 + 4, 1));        // no byte 20
    EXPECT_FALSE(Inked(image, layout, 5 + 3 * 4, 1));     // padding of the partial row
    for (int col = 0; col < 70; ++col) {
        EXPECT_FALSE(Inked(image, layout, col, 2)) << col;  // no third row
    }
}

TEST_F(HexEditWidgetTest, CaretShowsOnlyWithFocus) {
    if (!QTest::qWaitForWindowActive(&m_window)) {
        GTEST_SKIP() << "the platform does not activate windows";
    }
    m_edit.setFocus();
    // The caret covers the first byte's high nibble: the cell turns dark around its digit.
    const QImage focused = m_edit.viewport()->grab().toImage();
    const HexLayout& layout = Layout();
    const QPoint corner(layout.XHex() + 1, 1);
    EXPECT_LT(qGray(focused.pixel(corner)), 128);
    m_other.setFocus();
    const QImage unfocused = m_edit.viewport()->grab().toImage();
    EXPECT_GT(qGray(unfocused.pixel(corner)), 128);
}

}  // namespace
}  // namespace quorvan::ui
