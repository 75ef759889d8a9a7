// SPDX-License-Identifier: GPL-3.0-or-later
// The hex editor's rules without painting: layout arithmetic, keys, characters, clicks, wheel
// and scroll bar, on a core laid out with 8 x 16 pixel cells.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "ui/HexEditCore.h"

namespace quorvan::ui {
namespace {

constexpr int kCx = 8;
constexpr int kCy = 16;

class HexCoreTest : public ::testing::Test {
protected:
    // A buffer of `length` bytes 0, 1, 2, ... in rows of 16 with 4-digit addresses, in a window
    // `rows` rows high.
    void Load(int length, int rows = 10, int bytesPerRow = 16) {
        m_data.resize(static_cast<size_t>(length));
        std::iota(m_data.begin(), m_data.end(), uint8_t{0});
        m_core.SetBytesPerRow(bytesPerRow);
        m_core.SetLongAddress(false);
        m_core.SetData(m_data);
        m_core.Layout(kCx, kCy, 80 * kCx, rows * kCy);
    }
    void Type(std::string_view text) {
        for (char c : text) {
            m_core.Char(static_cast<uint8_t>(c), false);
        }
    }
    void Press(HexKey key, int times = 1, bool ctrl = false) {
        for (int i = 0; i < times; ++i) {
            m_core.KeyDown(key, ctrl);
        }
    }
    // The caret's byte and field as one value, for compact comparisons.
    std::pair<int, int> Caret() const { return {m_core.CaretOffset(), m_core.CaretField()}; }
    // Centre of character cell (col, row) in client pixels.
    void ClickCell(int col, int row) { m_core.Click(col * kCx + kCx / 2, row * kCy + kCy / 2); }
    uint8_t Byte(int offset) const { return m_core.Bytes()[static_cast<size_t>(offset)]; }

    HexEditCore m_core;
    std::vector<uint8_t> m_data;
};

TEST_F(HexCoreTest, SectorLayoutWithShortAddresses) {
    Load(512);
    const HexLayout& layout = m_core.GetLayout();
    EXPECT_EQ(layout.addressDigits, 4);
    EXPECT_EQ(layout.XHex(), 5 * kCx);
    EXPECT_EQ(layout.XText(), 53 * kCx);
    EXPECT_EQ(layout.AddressText(0x000), "0000");
    EXPECT_EQ(layout.AddressText(0x010), "0010");
    EXPECT_EQ(layout.AddressText(0x1F0), "01F0");
    EXPECT_EQ(m_core.DataRows(), 32);
    EXPECT_EQ(m_core.RowsPerPage(), 10);
    EXPECT_EQ(m_core.VerticalMaximum(), 22);
    EXPECT_EQ(m_core.HorizontalMaximum(), (4 + 48 + 16) * kCx);
}

TEST_F(HexCoreTest, HiddenColumnsMoveTheOthersLeft) {
    m_core.SetAddressColumn(false);
    Load(64);
    EXPECT_EQ(m_core.GetLayout().XHex(), 0);
    EXPECT_EQ(m_core.GetLayout().XText(), 48 * kCx);
    m_core.SetHexColumn(false);
    Load(64);
    EXPECT_EQ(m_core.GetLayout().XText(), 0);
}

TEST(HexLayoutTest, AddressColumnWidensSoEveryAddressShowsWhole) {
    struct Case {
        int length;
        bool longAddress;
        int digits;
    };
    const Case cases[] = {
        {0, false, 4},
        {512, false, 4},
        {128 * 512, false, 4},  // last 0xFFF0
        {128 * 512 + 1, false, 5},
        {999 * 512, false, 5},
        {512, true, 8},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AddressDigitsFor(c.length, 16, c.longAddress), c.digits) << c.length;
    }
    HexLayout layout;
    layout.addressDigits = AddressDigitsFor(999 * 512, 16, false);
    layout.cxChar = kCx;
    EXPECT_EQ(layout.AddressText(999 * 512 - 16), "7CDF0");
    EXPECT_EQ(layout.XHex(), 6 * kCx);
}

TEST(HexLayoutTest, RowTexts) {
    HexLayout layout;
    layout.bytesPerRow = 8;
    const std::vector<uint8_t> bytes = {0x00, 0x7F, 0x80, 0x20, 'A', '~', 0x1F, 0xFF};
    EXPECT_EQ(layout.CharText(bytes), "... A~..");
    EXPECT_EQ(layout.HexText(bytes), "00 7F 80 20 41 7E 1F FF ");
    // A row that ends early is padded with three blanks per missing byte.
    const std::vector<uint8_t> partial = {0xAB, 0x01};
    EXPECT_EQ(layout.HexText(partial), "AB 01 " + std::string(18, ' '));
    EXPECT_EQ(layout.CharText(partial), "..");
}

TEST_F(HexCoreTest, SetDataPutsTheCaretOnTheFirstHighNibble) {
    Load(512);
    m_core.MoveCaret(0, 0);
    Type("A");
    Press(HexKey::Down, 3);
    Load(512);  // a new buffer starts over
    EXPECT_EQ(Caret(), std::make_pair(0, int(FIELD_HIGH_NIBBLE)));
    EXPECT_EQ(m_core.TopOffset(), 0);
    EXPECT_EQ(m_core.CaretPosition(), (HexPoint{5 * kCx, 0}));
    EXPECT_EQ(m_core.CaretWidth(), kCx);
    EXPECT_TRUE(m_core.CaretShown());
    EXPECT_EQ(Byte(0), 0x00);
}

TEST_F(HexCoreTest, HexDigitsOverwriteNibbles) {
    Load(512);
    Type("A5");
    EXPECT_EQ(Byte(0), 0xA5);
    EXPECT_EQ(Caret(), std::make_pair(1, int(FIELD_HIGH_NIBBLE)));
    Type("c");  // lower case counts; the low nibble of byte 1 (0x01) is kept
    EXPECT_EQ(Byte(1), 0xC1);
    EXPECT_EQ(Caret(), std::make_pair(1, int(FIELD_LOW_NIBBLE)));
    Type("zZg -");
    EXPECT_EQ(Byte(1), 0xC1);
    EXPECT_EQ(Caret(), std::make_pair(1, int(FIELD_LOW_NIBBLE)));
}

TEST_F(HexCoreTest, TextFieldStoresEveryCharacterCode) {
    Load(512);
    Press(HexKey::Tab);
    ASSERT_EQ(Caret(), std::make_pair(0, int(FIELD_TEXT)));
    Type("Z");
    EXPECT_EQ(Byte(0), 0x5A);
    EXPECT_EQ(Caret(), std::make_pair(1, int(FIELD_TEXT)));
    m_core.Char(0x08, false);   // Backspace
    m_core.Char(0x0D, false);   // Enter
    m_core.Char(0x1C3, false);  // only the low 8 bits
    EXPECT_EQ(Byte(1), 0x08);
    EXPECT_EQ(Byte(2), 0x0D);
    EXPECT_EQ(Byte(3), 0xC3);
    m_core.Char(9, false);  // Tab types nothing
    EXPECT_EQ(Byte(4), 0x04);
    EXPECT_EQ(m_core.CaretOffset(), 4);
}

TEST_F(HexCoreTest, ClipboardAndUndoKeysChangeNothing) {
    for (bool textField : {false, true}) {
        Load(512);
        if (textField) {
            Press(HexKey::Tab);
        }
        const auto before = Caret();
        for (unsigned code : {3u, 22u, 24u, 26u}) {
            m_core.Char(code, true);
        }
        EXPECT_EQ(Byte(0), 0x00);
        EXPECT_EQ(Caret(), before);
    }
}

TEST_F(HexCoreTest, ArrowKeysWalkNibblesAndRows) {
    Load(40);  // rows 0..15, 16..31, 32..39
    struct Step {
        HexKey key;
        int offset;
        int field;
    };
    const Step steps[] = {
        {HexKey::Left, 0, FIELD_LOW_NIBBLE},    // first byte's high nibble: to its low nibble
        {HexKey::Right, 1, FIELD_HIGH_NIBBLE},  // low nibble: next byte's high nibble
        {HexKey::Right, 1, FIELD_LOW_NIBBLE},  {HexKey::Left, 1, FIELD_HIGH_NIBBLE},
        {HexKey::Left, 0, FIELD_LOW_NIBBLE},   {HexKey::Down, 16, FIELD_LOW_NIBBLE},
        {HexKey::Down, 32, FIELD_LOW_NIBBLE},  {HexKey::Down, 32, FIELD_LOW_NIBBLE},
        {HexKey::Up, 16, FIELD_LOW_NIBBLE},    {HexKey::Up, 0, FIELD_LOW_NIBBLE},
        {HexKey::Up, 0, FIELD_LOW_NIBBLE},
    };
    for (const Step& step : steps) {
        Press(step.key);
        EXPECT_EQ(Caret(), std::make_pair(step.offset, step.field));
    }
    // Down into the partial last row where no byte lies below stays put.
    Press(HexKey::End);
    ASSERT_EQ(m_core.CaretOffset(), 15);
    Press(HexKey::Down, 2);
    EXPECT_EQ(m_core.CaretOffset(), 31);
}

TEST_F(HexCoreTest, RightOnTheLastByteEndsOnItsHighNibble) {
    Load(40);
    Press(HexKey::End, 1, true);
    Press(HexKey::Right);
    ASSERT_EQ(Caret(), std::make_pair(39, int(FIELD_LOW_NIBBLE)));
    Press(HexKey::Right);
    EXPECT_EQ(Caret(), std::make_pair(39, int(FIELD_HIGH_NIBBLE)));
    Press(HexKey::Tab);
    Press(HexKey::Right);
    EXPECT_EQ(Caret(), std::make_pair(39, int(FIELD_TEXT)));
}

TEST_F(HexCoreTest, TabSwitchesBetweenHexAndText) {
    Load(64);
    Press(HexKey::Right);  // low nibble of byte 0
    Press(HexKey::Tab);
    EXPECT_EQ(Caret(), std::make_pair(0, int(FIELD_TEXT)));
    EXPECT_EQ(m_core.CaretPosition().x, 53 * kCx);
    Press(HexKey::Tab);
    EXPECT_EQ(Caret(), std::make_pair(0, int(FIELD_HIGH_NIBBLE)));
}

TEST_F(HexCoreTest, HomeAndEnd) {
    Load(500, 10);  // the last row holds 496..499
    Press(HexKey::Down, 2);
    Press(HexKey::Right, 10);  // byte 37, high nibble
    ASSERT_EQ(m_core.CaretOffset(), 37);
    Press(HexKey::Home);
    EXPECT_EQ(Caret(), std::make_pair(32, int(FIELD_HIGH_NIBBLE)));
    Press(HexKey::End);
    EXPECT_EQ(Caret(), std::make_pair(47, int(FIELD_HIGH_NIBBLE)));

    Press(HexKey::End, 1, true);
    EXPECT_EQ(m_core.CaretOffset(), 499);
    EXPECT_EQ(m_core.TopOffset(), (32 - 10) * 16);  // the last data row at the bottom
    EXPECT_EQ(m_core.CaretPosition().y, 9 * kCy);
    Press(HexKey::Home);
    EXPECT_EQ(m_core.CaretOffset(), 496);
    Press(HexKey::End);
    EXPECT_EQ(m_core.CaretOffset(), 499);  // the last row is not full

    Press(HexKey::Home, 1, true);
    EXPECT_EQ(m_core.CaretOffset(), 0);
    EXPECT_EQ(m_core.TopOffset(), 0);
    EXPECT_EQ(m_core.CaretPosition(), (HexPoint{5 * kCx, 0}));
}

TEST_F(HexCoreTest, CtrlEndWithAllDataInTheWindowKeepsTheTopRow) {
    Load(40, 10);
    Press(HexKey::End, 1, true);
    EXPECT_EQ(m_core.CaretOffset(), 39);
    EXPECT_EQ(m_core.TopOffset(), 0);
}

TEST_F(HexCoreTest, PageKeysDoNotScroll) {
    Load(512, 10);
    Press(HexKey::PageDown);
    EXPECT_EQ(m_core.TopOffset(), 0);
    EXPECT_EQ(Caret(), std::make_pair(0, int(FIELD_HIGH_NIBBLE)));
    m_core.Scroll(HexScroll::ThumbTrack, 5);
    const auto before = Caret();
    Press(HexKey::PageUp);
    Press(HexKey::PageDown);
    EXPECT_EQ(m_core.TopOffset(), 80);
    EXPECT_EQ(Caret(), before);
}

TEST_F(HexCoreTest, CaretLeavingTheViewScrollsOneRow) {
    Load(512, 10);
    Press(HexKey::Down, 9);
    EXPECT_EQ(m_core.CaretOffset(), 144);
    EXPECT_EQ(m_core.TopOffset(), 0);
    Press(HexKey::Down);
    EXPECT_EQ(m_core.CaretOffset(), 160);
    EXPECT_EQ(m_core.TopOffset(), 16);
    EXPECT_EQ(m_core.CaretPosition().y, 9 * kCy);
    Press(HexKey::Up, 9);
    EXPECT_EQ(m_core.TopOffset(), 16);
    EXPECT_EQ(m_core.CaretPosition().y, 0);
    Press(HexKey::Up);
    EXPECT_EQ(m_core.CaretOffset(), 0);
    EXPECT_EQ(m_core.TopOffset(), 0);
    // A caret past the first byte of the last visible row scrolls on while data lies below.
    Press(HexKey::Down, 9);
    Press(HexKey::Tab);
    Press(HexKey::Right);
    EXPECT_EQ(m_core.CaretOffset(), 145);
    EXPECT_EQ(m_core.TopOffset(), 16);
}

TEST_F(HexCoreTest, WheelScrollsTwoRowsPerNotchAndTheCaretKeepsItsPlace) {
    Load(512, 10);
    Press(HexKey::Down);
    Press(HexKey::Right, 8);  // byte 20, high nibble, row 1
    ASSERT_EQ(m_core.CaretOffset(), 20);
    const HexPoint place = m_core.CaretPosition();

    m_core.Wheel(-120);  // one notch towards the user
    EXPECT_EQ(m_core.TopOffset(), 32);
    EXPECT_EQ(m_core.CaretOffset(), 52);
    EXPECT_EQ(m_core.CaretPosition(), place);

    m_core.Wheel(-60);  // less than a notch
    EXPECT_EQ(m_core.TopOffset(), 32);
    m_core.Wheel(-240);
    EXPECT_EQ(m_core.TopOffset(), 96);
    m_core.Wheel(-120 * 100);  // down to the last page
    EXPECT_EQ(m_core.TopOffset(), 512 - 10 * 16);
    EXPECT_EQ(m_core.CaretPosition(), place);
    m_core.Wheel(120 * 100);
    EXPECT_EQ(m_core.TopOffset(), 0);
    EXPECT_EQ(m_core.CaretOffset(), 20);
    EXPECT_EQ(m_core.CaretPosition(), place);
}

TEST_F(HexCoreTest, WheelStoppedAtTheTopStillKeepsTheCaretInPlace) {
    Load(512, 10);
    m_core.Scroll(HexScroll::LineDown, 0);
    Press(HexKey::Down);  // byte 32, second row of the window
    ASSERT_EQ(m_core.TopOffset(), 16);
    ASSERT_EQ(m_core.CaretPosition().y, kCy);
    m_core.Wheel(120);  // two rows asked, one possible
    EXPECT_EQ(m_core.TopOffset(), 0);
    EXPECT_EQ(m_core.CaretOffset(), 16);
    EXPECT_EQ(m_core.CaretPosition().y, kCy);
}

TEST_F(HexCoreTest, ScrollBarActions) {
    Load(512, 10);
    m_core.Scroll(HexScroll::LineDown, 0);
    EXPECT_EQ(m_core.TopOffset(), 16);
    EXPECT_EQ(m_core.CaretOffset(), 16);  // the caret moves with the view
    EXPECT_EQ(m_core.VerticalPosition(), 1);
    m_core.Scroll(HexScroll::LineUp, 0);
    m_core.Scroll(HexScroll::LineUp, 0);
    EXPECT_EQ(m_core.TopOffset(), 0);
    EXPECT_EQ(m_core.CaretOffset(), 0);
    m_core.Scroll(HexScroll::ThumbTrack, 22);
    EXPECT_EQ(m_core.TopOffset(), 352);
    m_core.Scroll(HexScroll::LineDown, 0);  // already the last page
    EXPECT_EQ(m_core.TopOffset(), 352);
    m_core.Scroll(HexScroll::Other, 0);  // page, top and bottom actions do nothing
    EXPECT_EQ(m_core.TopOffset(), 352);
    EXPECT_EQ(m_core.CaretOffset(), 352);
}

TEST_F(HexCoreTest, ClicksPickFieldAndByte) {
    Load(512, 10);
    struct Case {
        int col;
        int row;
        int offset;
        int field;
        int caretCol;  // where the caret then stands, in cells
    };
    const Case cases[] = {
        {0, 2, 32, FIELD_ADDRESS, 0},
        {4, 1, 16, FIELD_ADDRESS, 0},  // the blank after the digits
        {5, 0, 0, FIELD_HIGH_NIBBLE, 5},
        {6, 0, 0, FIELD_LOW_NIBBLE, 6},
        {7, 0, 0, FIELD_LOW_NIBBLE, 6},  // the blank after a byte's digits: its low nibble
        {8, 3, 49, FIELD_HIGH_NIBBLE, 8},
        {52, 0, 15, FIELD_LOW_NIBBLE, 51},
        {53, 4, 64, FIELD_TEXT, 53},
        {68, 0, 15, FIELD_TEXT, 68},
        {69, 0, 15, FIELD_TEXT, 68},  // just right of the text: still this row's last byte
    };
    for (const Case& c : cases) {
        Load(512, 10);
        ClickCell(c.col, c.row);
        EXPECT_EQ(Caret(), std::make_pair(c.offset, c.field)) << c.col << "," << c.row;
        EXPECT_EQ(m_core.CaretPosition(), (HexPoint{c.caretCol * kCx, c.row * kCy})) << c.col;
    }
    Load(512, 10);
    ClickCell(70, 1);   // beyond every column
    ClickCell(10, 10);  // below the window's rows
    EXPECT_EQ(Caret(), std::make_pair(0, int(FIELD_HIGH_NIBBLE)));

    // Left of or above the window (a drag that left it): no byte, with or without the address
    // column in front, and typing afterwards stays inside the buffer.
    for (const bool addressColumn : {true, false}) {
        Load(512, 10);
        m_core.SetAddressColumn(addressColumn);
        m_core.Layout(kCx, kCy, 80 * kCx, 10 * kCy);
        m_core.Click(-40 * kCx, kCy / 2);
        m_core.Click(kCx / 2, -3 * kCy);
        EXPECT_EQ(Caret(), std::make_pair(0, int(FIELD_HIGH_NIBBLE))) << addressColumn;
        Type("A");
        EXPECT_EQ(Byte(0), 0xA0) << addressColumn;
    }

    // The window's first pixel, with one-pixel cells and the text column alone: the first byte.
    Load(512, 10);
    m_core.SetAddressColumn(false);
    m_core.SetHexColumn(false);
    m_core.Layout(1, 1, 80, 10);
    m_core.Click(0, 0);
    EXPECT_EQ(Caret(), std::make_pair(0, int(FIELD_TEXT)));
    Type("z");
    EXPECT_EQ(Byte(0), 'z');
}

TEST_F(HexCoreTest, ClicksBeyondTheDataStopAtTheLastByte) {
    Load(40, 10);
    ClickCell(53 + 15, 2);
    EXPECT_EQ(Caret(), std::make_pair(39, int(FIELD_TEXT)));
    ClickCell(5, 3);  // a row without data
    EXPECT_EQ(Caret(), std::make_pair(39, int(FIELD_TEXT)));
}

TEST_F(HexCoreTest, AddressFieldIgnoresArrowsUntilTab) {
    Load(512, 10);
    ClickCell(1, 1);
    ASSERT_EQ(Caret(), std::make_pair(16, int(FIELD_ADDRESS)));
    EXPECT_EQ(m_core.CaretWidth(), 4 * kCx);
    for (HexKey key : {HexKey::Right, HexKey::Down, HexKey::Left, HexKey::Up}) {
        Press(key);
    }
    Type("A7x");
    EXPECT_EQ(Caret(), std::make_pair(16, int(FIELD_ADDRESS)));
    EXPECT_EQ(Byte(16), 16);
    Press(HexKey::Tab);
    EXPECT_EQ(Caret(), std::make_pair(16, int(FIELD_HIGH_NIBBLE)));
}

TEST_F(HexCoreTest, WithoutDataEveryInputIsIgnored) {
    for (int length : {-1, 0}) {  // never loaded, and an empty buffer
        HexEditCore core;
        if (length == 0) {
            core.SetData({});
        }
        core.Layout(kCx, kCy, 400, 160);
        core.KeyDown(HexKey::End, true);
        core.KeyDown(HexKey::Right, false);
        core.Char('A', false);
        core.Click(50, 5);
        core.Wheel(-120);
        core.Scroll(HexScroll::LineDown, 0);
        EXPECT_EQ(core.CaretOffset(), 0);
        EXPECT_EQ(core.TopOffset(), 0);
        EXPECT_EQ(core.ByteCount(), 0);
    }
}

TEST_F(HexCoreTest, RelayoutAfterResizeKeepsTheViewInTheData) {
    Load(512, 10);
    m_core.Scroll(HexScroll::ThumbTrack, 22);
    m_core.Layout(kCx, kCy, 80 * kCx, 20 * kCy);  // the window grew
    EXPECT_EQ(m_core.RowsPerPage(), 20);
    EXPECT_EQ(m_core.TopOffset(), 12 * 16);
    m_core.Layout(kCx, kCy, 80 * kCx, 40 * kCy);  // now all data fits
    EXPECT_EQ(m_core.RowsPerPage(), 32);
    EXPECT_EQ(m_core.TopOffset(), 0);
    EXPECT_FALSE(m_core.PartialLastRow());
    Load(500, 40);
    EXPECT_EQ(m_core.RowsPerPage(), 32);
    EXPECT_TRUE(m_core.PartialLastRow());
}

}  // namespace
}  // namespace quorvan::ui
