// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/HexEditCore.h"

#include <algorithm>

namespace quorvan::ui {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
// One wheel notch is 120 units (WHEEL_DELTA); a notch scrolls two rows.
constexpr int kWheelDelta = 120;
constexpr int kRowsPerNotch = 2;

// Next multiple of `multiple` at or above `value` (value >= 0).
int RoundUp(int value, int multiple) {
    // Integer rounding up: RoundUp(17, 16) is 32 and RoundUp(16, 16) stays 16.
    return (value + multiple - 1) / multiple * multiple;
}

// Accepts either case and returns 0 to 15, or -1 for any other code, which makes Char ignore
// non-hex keys in the hex column.
int HexDigitValue(unsigned code) {
    if (code >= '0' && code <= '9') {
        return static_cast<int>(code - '0');
    }
    if (code >= 'a' && code <= 'f') {
        return static_cast<int>(code - 'a' + 10);
    }
    if (code >= 'A' && code <= 'F') {
        return static_cast<int>(code - 'A' + 10);
    }
    return -1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// HexLayout

int HexLayout::ContentCells() const {
    // Each byte takes three cells in the hex column (two digits and a blank) and one in the text
    // column: 16 bytes per row with 4 address digits and all columns shown give 4 + 48 + 16 = 68
    // cells.
    return (addressColumn ? addressDigits : 0) + (hexColumn ? 3 * bytesPerRow : 0) +
           (textColumn ? bytesPerRow : 0);
}

HexPoint HexLayout::CaretPoint(int field, int offset, int top) const {
    // The offset is taken relative to the view's top row, so an offset above the view gives a
    // negative y, which PlaceCaret reports as not shown.
    const int relative = offset - top;
    const int row = relative / bytesPerRow;
    const int col = relative % bytesPerRow;
    const int y = row * cyRow;
    switch (field) {
        case FIELD_TEXT:
            return {XText() + col * cxChar, y};
        case FIELD_HIGH_NIBBLE:
            // A byte's high nibble sits at cell 3 * col of the hex column and its low nibble one
            // cell further: column 2 gives cells 6 and 7.
            return {XHex() + 3 * col * cxChar, y};
        case FIELD_LOW_NIBBLE:
            return {XHex() + (3 * col + 1) * cxChar, y};
        default:
            return {0, y};
    }
}

std::string HexLayout::AddressText(int rowOffset) const {
    // Digits are filled from the right over a run of zeros, so 0x1A0 with four digits reads
    // "01A0"; digits beyond addressDigits are dropped, so the width must come from
    // AddressDigitsFor.
    std::string text(static_cast<size_t>(addressDigits), '0');
    auto value = static_cast<uint32_t>(rowOffset);
    for (int i = addressDigits - 1; i >= 0 && value != 0; --i) {
        text[static_cast<size_t>(i)] = kHexDigits[value & 0x0F];
        value >>= 4;
    }
    return text;
}

std::string HexLayout::HexText(std::span<const uint8_t> rowBytes) const {
    // Always three cells per byte of a full row, so a short last row is padded with blanks that
    // PaintRows skips.
    std::string text(static_cast<size_t>(3 * bytesPerRow), ' ');
    for (size_t i = 0; i < rowBytes.size() && i < static_cast<size_t>(bytesPerRow); ++i) {
        text[3 * i] = kHexDigits[rowBytes[i] >> 4];
        text[3 * i + 1] = kHexDigits[rowBytes[i] & 0x0F];
    }
    return text;
}

std::string HexLayout::CharText(std::span<const uint8_t> rowBytes) const {
    std::string text;
    text.reserve(rowBytes.size());
    // Not padded: a short row gives a shorter string, and at most bytesPerRow characters.
    for (uint8_t byte : rowBytes.first(std::min(rowBytes.size(), size_t(bytesPerRow)))) {
        // Printable ASCII only; control codes and bytes from 0x7F show as ".".
        text.push_back(byte >= 0x20 && byte <= 0x7E ? static_cast<char>(byte) : '.');
    }
    return text;
}

int AddressDigitsFor(int byteCount, int bytesPerRow, bool longAddress) {
    int digits = longAddress ? 8 : 4;
    if (byteCount <= 0 || bytesPerRow <= 0) {
        return digits;
    }
    // The widest address shown is that of the last row's first byte; its hex digit count, capped
    // at 8, can widen the minimum of 4 or 8: 0x12345 bytes at 16 per row give 0x12340, five
    // digits.
    auto lastRow = static_cast<uint32_t>((byteCount - 1) / bytesPerRow * bytesPerRow);
    int needed = 1;
    while (needed < 8 && (lastRow >> (4 * needed)) != 0) {
        ++needed;
    }
    return std::max(digits, needed);
}

// ---------------------------------------------------------------------------------------------
// HexEditCore: buffer and layout

void HexEditCore::SetData(std::span<const uint8_t> bytes) {
    // The buffer is copied, and caret and view go back to the first byte.
    m_bytes.assign(bytes.begin(), bytes.end());
    m_nCaretOffset = 0;
    m_nCaretField = FIELD_HIGH_NIBBLE;
    m_ptCaret = {0, 0};
    m_nTopOffset = 0;
    m_bLayoutDirty = true;
    // Computed here as well as in Layout so that RefreshCaret below already sees the new address
    // width.
    m_layout.addressDigits = AddressDigitsFor(ByteCount(), m_nBytesPerRow, m_bLongAddress);
    RefreshCaret();
    // The caret is placed on the first byte's high nibble by the layout that follows, so that it
    // shows where typing goes from the start.
}

void HexEditCore::SetBytesPerRow(int bytesPerRow) {
    // At least one byte per row keeps the divisions by m_nBytesPerRow defined; the top offset is
    // moved back to a row start of the new width, so 40 at 16 per row becomes 32.
    m_nBytesPerRow = std::max(1, bytesPerRow);
    m_nTopOffset = m_nTopOffset / m_nBytesPerRow * m_nBytesPerRow;
    m_bLayoutDirty = true;
}

int HexEditCore::DataRows() const {
    // Rows rounded up: 100 bytes at 16 per row take 7 rows.
    return (ByteCount() + m_nBytesPerRow - 1) / m_nBytesPerRow;
}

int HexEditCore::VerticalMaximum() const {
    // The largest top row index; 0 when the data fits in one page.
    return std::max(0, DataRows() - m_nRowsPerPage);
}

int HexEditCore::LastTopOffset() const {
    return VerticalMaximum() * m_nBytesPerRow;
}

void HexEditCore::Layout(int cxChar, int cyRow, int clientWidth, int clientHeight) {
    m_cxChar = std::max(1, cxChar);
    m_cyRow = std::max(1, cyRow);
    m_clientWidth = clientWidth;
    m_clientHeight = clientHeight;

    m_layout.bytesPerRow = m_nBytesPerRow;
    m_layout.addressDigits = AddressDigitsFor(ByteCount(), m_nBytesPerRow, m_bLongAddress);
    m_layout.addressColumn = m_bAddressColumn;
    m_layout.hexColumn = m_bHexColumn;
    m_layout.textColumn = m_bTextColumn;
    m_layout.cxChar = m_cxChar;
    m_layout.cyRow = m_cyRow;

    const int length = ByteCount();
    // When the data is shorter than the window, the page is the data's own rows: a 200-pixel
    // client with 12-pixel rows holds 16 rows, but 100 bytes at 16 per row give 7 rows with a
    // partial last row, as 100 % 16 is 4.
    int rows = clientHeight / m_cyRow;
    m_bPartialLastRow = false;
    if (length < rows * m_nBytesPerRow) {
        // All data fits: the page is the rows the data occupies.
        rows = DataRows();
        m_bPartialLastRow = length % m_nBytesPerRow != 0;
    }
    // A window lower than one row still pages by one row.
    m_nRowsPerPage = std::max(1, rows);
    m_bLayoutDirty = false;

    // After a change of the window's size the view may reach past the data.
    m_nTopOffset = std::clamp(m_nTopOffset, 0, LastTopOffset());
    if (HasData()) {
        PlaceCaret(m_nCaretOffset);
    }
}

// ---------------------------------------------------------------------------------------------
// Caret

void HexEditCore::PlaceCaret(int offset) {
    // The caret counts as shown only while its top-left corner lies inside the client area.
    m_nCaretCells = m_layout.CaretCells(m_nCaretField);
    m_ptCaret = m_layout.CaretPoint(m_nCaretField, offset, m_nTopOffset);
    m_bCaretShown = m_ptCaret.x >= 0 && m_ptCaret.y >= 0 && m_ptCaret.x < m_clientWidth &&
                    m_ptCaret.y < m_clientHeight;
}

void HexEditCore::RefreshCaret() {
    // The caret is as wide as the address when it sits at x 0 with the address column on,
    // otherwise one cell; it counts as shown until the next PlaceCaret measures it.
    m_nCaretCells = (m_ptCaret.x == 0 && m_bAddressColumn) ? m_layout.addressDigits : 1;
    m_bCaretShown = true;
}

void HexEditCore::ShiftCaretWithView(int oldTop) {
    if (!m_bKeepCaretOffset) {
        // Unless a keyboard move is in progress, the caret moves by as many bytes as the view did
        // and stays in the buffer: scrolling down two rows at 16 per row takes a caret at 5 to 37.
        m_nCaretOffset = std::clamp(m_nCaretOffset + (m_nTopOffset - oldTop), 0, LastOffset());
    }
}

void HexEditCore::MoveCaret(int dx, int dy) {
    // The address column has no caret movement, and an empty buffer has nothing to move over.
    if (m_nCaretField == FIELD_ADDRESS || !HasData()) {
        return;
    }
    const int bytesPerRow = m_nBytesPerRow;
    const int length = ByteCount();
    int offset = m_nCaretOffset;
    switch (m_nCaretField) {
        case FIELD_TEXT:
            offset += dx + dy * bytesPerRow;
            break;
        // From a high nibble, Right goes to the low nibble of the same byte and Left to the low
        // nibble of the previous byte; from a low nibble, Right goes to the next byte's high
        // nibble and Left to the same byte's high nibble.
        case FIELD_HIGH_NIBBLE:
            if (dx != 0) {
                m_nCaretField = FIELD_LOW_NIBBLE;
                if (dx < 0) {
                    offset -= 1;
                }
            }
            offset += dy * bytesPerRow;
            break;
        case FIELD_LOW_NIBBLE:
            if (dx != 0) {
                m_nCaretField = FIELD_HIGH_NIBBLE;
                if (dx > 0) {
                    offset += 1;
                }
            }
            offset += dy * bytesPerRow;
            break;
        default:
            break;
    }
    // A move past the end is undone while its field change stays: with 100 bytes at 16 per row,
    // Down from 98 gives 114 and falls back to 98.
    if (offset < 0) {
        offset = 0;
    } else if (offset >= length) {
        offset -= dy * bytesPerRow + dx;  // the field change stays
    }
    offset = std::clamp(offset, 0, length - 1);

    m_bKeepCaretOffset = true;
    // The view follows the caret by at most one row per move.
    if (offset < m_nTopOffset && m_nTopOffset > 0) {
        m_nTopOffset -= bytesPerRow;
    }
    const int pageBytes = m_nRowsPerPage * bytesPerRow;
    if (RoundUp(offset, bytesPerRow) >= m_nTopOffset + pageBytes &&
        m_nTopOffset < length - pageBytes) {
        m_nTopOffset += bytesPerRow;
    }
    m_bKeepCaretOffset = false;
    m_nCaretOffset = offset;
    PlaceCaret(offset);
}

// ---------------------------------------------------------------------------------------------
// Input

void HexEditCore::KeyDown(HexKey key, bool ctrl) {
    if (!HasData() || key == HexKey::Other) {
        return;
    }
    // Saved and restored so that a call nested inside another keyboard action leaves the flag as
    // it found it.
    const bool keep = m_bKeepCaretOffset;
    m_bKeepCaretOffset = true;
    const int bytesPerRow = m_nBytesPerRow;
    switch (key) {
        case HexKey::Tab:
            // Tab alternates between the hex and text columns; from the address column it goes to
            // the high nibble.
            m_nCaretField = (m_nCaretField == FIELD_ADDRESS || m_nCaretField == FIELD_TEXT)
                                ? FIELD_HIGH_NIBBLE
                                : FIELD_TEXT;
            MoveCaret(0, 0);
            break;
        case HexKey::Left:
            RefreshCaret();
            MoveCaret(-1, 0);
            break;
        case HexKey::Right:
            RefreshCaret();
            MoveCaret(+1, 0);
            break;
        case HexKey::Up:
            RefreshCaret();
            MoveCaret(0, -1);
            break;
        case HexKey::Down:
            RefreshCaret();
            MoveCaret(0, +1);
            break;
        case HexKey::Home:
            RefreshCaret();
            // Ctrl+Home goes to the first byte and the top of the view; Home goes to the start of
            // the caret's row, so 37 at 16 per row becomes 32.
            if (ctrl) {
                m_nTopOffset = 0;
                m_nCaretOffset = 0;
            } else {
                m_nCaretOffset = m_nCaretOffset / bytesPerRow * bytesPerRow;
            }
            PlaceCaret(m_nCaretOffset);
            MoveCaret(0, 0);
            break;
        case HexKey::End:
            RefreshCaret();
            if (ctrl) {
                // Ctrl+End goes to the last byte with the last data row at the bottom of the view.
                m_nCaretOffset = LastOffset();
                m_nTopOffset = LastTopOffset();  // the last data row at the bottom
            } else {
                // End goes to the last byte of the caret's row, or the buffer's last byte on a
                // short row: 37 at 16 per row becomes 47, or 39 in a 40-byte buffer.
                m_nCaretOffset = std::min(
                    m_nCaretOffset / bytesPerRow * bytesPerRow + bytesPerRow - 1, LastOffset());
            }
            PlaceCaret(m_nCaretOffset);
            MoveCaret(0, 0);
            break;
        case HexKey::PageUp:
        case HexKey::PageDown:
            // Paging does not scroll: the caret is only placed again.
            RefreshCaret();
            PlaceCaret(m_nCaretOffset);
            MoveCaret(0, 0);
            break;
        case HexKey::Other:
            break;
    }
    m_bKeepCaretOffset = keep;
}

void HexEditCore::Char(unsigned code, bool ctrl) {
    constexpr unsigned kTab = 9;
    // Ctrl+C, Ctrl+V, Ctrl+X and Ctrl+Z: there is no clipboard and no undo.
    constexpr unsigned kCtrlC = 3, kCtrlV = 22, kCtrlX = 24, kCtrlZ = 26;
    // Tab is handled as a key by KeyDown and never typed as a byte.
    if (!HasData() || code == kTab) {
        return;
    }
    if (ctrl && (code == kCtrlC || code == kCtrlV || code == kCtrlX || code == kCtrlZ)) {
        return;
    }
    RefreshCaret();
    // A reference into the buffer, which HasData guarantees is not empty; the caret offset is
    // clamped to the buffer by the moves that set it.
    uint8_t& byte = m_bytes[static_cast<size_t>(m_nCaretOffset)];
    switch (m_nCaretField) {
        case FIELD_TEXT:
            // Only the low eight bits are stored, so a character reaches the buffer one byte per
            // call.
            byte = static_cast<uint8_t>(code & 0xFF);
            MoveCaret(+1, 0);
            break;
        case FIELD_HIGH_NIBBLE:
        case FIELD_LOW_NIBBLE: {
            const int value = HexDigitValue(code);
            if (value < 0) {
                break;
            }
            // The typed digit replaces one nibble and keeps the other: 0x3C with 'a' typed gives
            // 0xAC in the high nibble and 0x3A in the low one, and MoveCaret then steps to the
            // next nibble.
            byte = m_nCaretField == FIELD_HIGH_NIBBLE
                       ? static_cast<uint8_t>((value << 4) | (byte & 0x0F))
                       : static_cast<uint8_t>((byte & 0xF0) | value);
            MoveCaret(+1, 0);
            break;
        }
        default:
            break;
    }
}

void HexEditCore::Click(int x, int y) {
    // A point left of or above the client area (a drag that left the window) names no byte:
    // the division below would round it onto column or row 0, or give a negative offset.
    if (!HasData() || m_bLayoutDirty || x < 0 || y < 0) {
        return;
    }
    const HexLayout& layout = m_layout;
    const int bytesPerRow = m_nBytesPerRow;
    // Cell edges sit one pixel left of and above the cell; the window's first pixel row and
    // column still belong to the first cell (with one-pixel cells the subtraction would give -1).
    const int row = std::max(0, (y - 1) / m_cyRow);
    const int col = std::max(0, (x - 1) / m_cxChar);
    // Rows below the page, such as the blank space under short data, name no byte.
    if (row < 0 || row >= m_nRowsPerPage) {
        return;
    }
    const int rowStart = m_nTopOffset + row * bytesPerRow;
    if (rowStart >= ByteCount()) {
        return;
    }
    // Cell indices where the hex and text columns start.
    const int hexCell = layout.XHex() / m_cxChar;
    const int textCell = layout.XText() / m_cxChar;
    int field = -1;
    int offset = rowStart;
    // The cell right after the address digits still counts as the address column.
    if (m_bAddressColumn && col <= layout.addressDigits) {
        field = FIELD_ADDRESS;
    } else if (m_bHexColumn && col < hexCell + 3 * bytesPerRow) {
        // Each byte takes three cells: with the hex column at cell 5, cell 12 gives byte 2 of the
        // row and position 1, its low nibble.
        const int k = (col - hexCell) / 3;
        const int p = (col - hexCell) % 3;
        offset = rowStart + k;
        // The blank after a byte's two digits belongs to its low nibble.
        field = p == 0 ? FIELD_HIGH_NIBBLE : FIELD_LOW_NIBBLE;
    } else if (m_bTextColumn && col <= textCell + bytesPerRow) {
        // The cell just right of the row's text still belongs to this row's last byte.
        offset = rowStart + std::min(col - textCell, bytesPerRow - 1);
        field = FIELD_TEXT;
    }
    if (field < 0) {
        return;
    }
    m_nCaretField = field;
    // A click past the data on a short last row lands on the buffer's last byte.
    m_nCaretOffset = std::min(offset, LastOffset());
    PlaceCaret(m_nCaretOffset);
}

void HexEditCore::Wheel(int delta) {
    if (!HasData()) {
        return;
    }
    // 240 gives two notches and four rows upward; 60 gives none and leaves the view as it is.
    const int notches = delta / kWheelDelta;  // rounded towards zero
    const int oldTop = m_nTopOffset;
    // The largest top offset, reached when the last row, rounded up to a whole row, is at the
    // bottom of the page.
    const int limit =
        std::max(0, RoundUp(ByteCount(), m_nBytesPerRow) - m_nRowsPerPage * m_nBytesPerRow);
    // A positive delta (away from the user) scrolls up.
    m_nTopOffset = std::clamp(oldTop - kRowsPerNotch * notches * m_nBytesPerRow, 0, limit);
    ShiftCaretWithView(oldTop);
    PlaceCaret(m_nCaretOffset);
}

void HexEditCore::Scroll(HexScroll action, int thumbPosition) {
    if (!HasData()) {
        return;
    }
    const int oldTop = m_nTopOffset;
    switch (action) {
        case HexScroll::LineUp:
            if (m_nTopOffset > 0) {
                m_nTopOffset -= m_nBytesPerRow;
            }
            break;
        case HexScroll::LineDown:
            // One row down only while data reaches below the page.
            if (m_nTopOffset < ByteCount() - m_nRowsPerPage * m_nBytesPerRow) {
                m_nTopOffset += m_nBytesPerRow;
            }
            break;
        case HexScroll::ThumbTrack:
            // The thumb position counts rows, so it is turned into a byte offset of a row start.
            m_nTopOffset = std::clamp(thumbPosition, 0, VerticalMaximum()) * m_nBytesPerRow;
            break;
        case HexScroll::Other:
            break;
    }
    // After scrolling, the caret moves with the view by the same number of bytes and is placed
    // again.
    ShiftCaretWithView(oldTop);
    PlaceCaret(m_nCaretOffset);
}

}  // namespace quorvan::ui
