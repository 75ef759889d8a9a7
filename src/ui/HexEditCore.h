// SPDX-License-Identifier: GPL-3.0-or-later
// The hex editor's model, layout arithmetic and input rules, without painting and without Qt.
// CHexEdit (HexEdit.h) owns one HexEditCore, feeds it the font metrics, the client size and the
// user's keys, characters, clicks, wheel turns and scroll-bar actions, and paints what it says.
// Everything here runs on the user-interface thread.
//
// A buffer of L bytes shows as rows of B bytes (`m_nBytesPerRow`) in up to three columns: the
// row's offset in hexadecimal, the bytes as hexadecimal pairs, the bytes as characters. The
// buffer's length never changes; bytes are overwritten in place.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quorvan::ui {

// The caret's field: which part of a byte (or which column) typing goes to.
enum HexField : int {
    FIELD_ADDRESS = 0,
    FIELD_TEXT = 1,
    FIELD_HIGH_NIBBLE = 2,
    FIELD_LOW_NIBBLE = 3,
};

// Keys with an action of their own; every other key either types a character or does nothing.
enum class HexKey { Tab, Left, Right, Up, Down, Home, End, PageUp, PageDown, Other };

// Vertical scroll-bar actions; Other stands for page up/down, top, bottom and end of scroll.
enum class HexScroll { LineUp, LineDown, ThumbTrack, Other };

struct HexPoint {
    int x = 0;
    int y = 0;
    bool operator==(const HexPoint&) const = default;
};

// Offset <-> row/column/pixel arithmetic of one layout. Pure: no state beyond its inputs.
struct HexLayout {
    int bytesPerRow = 8;    // B
    int addressDigits = 8;  // D: the digits the address column shows (widened for long buffers)
    bool addressColumn = true;
    bool hexColumn = true;
    bool textColumn = true;
    int cxChar = 0;  // width of one character cell in pixels
    int cyRow = 0;   // height of one row in pixels

    // Left edges of the columns in pixels. The address column starts at 0.
    int XHex() const { return addressColumn ? (addressDigits + 1) * cxChar : 0; }
    int XText() const { return hexColumn ? XHex() + 3 * bytesPerRow * cxChar : XHex(); }
    // Character cells of all shown columns: D, 3 x B and B (the horizontal bar's range).
    int ContentCells() const;

    // Where the caret of a field stands for a byte, with `top` the offset of the top row. The
    // point may lie outside the client area (a byte above or below the view).
    HexPoint CaretPoint(int field, int offset, int top) const;
    // Caret width in character cells: D in the address field, else one.
    int CaretCells(int field) const { return field == FIELD_ADDRESS ? addressDigits : 1; }

    // One row's texts, for an offset and the bytes of that row (at most B of them).
    std::string AddressText(int rowOffset) const;
    std::string HexText(std::span<const uint8_t> rowBytes) const;
    std::string CharText(std::span<const uint8_t> rowBytes) const;
};

// Digits the address column needs: 8 or 4 (long or short addresses), more when the offset of the
// last row does not fit, so that every address shows whole (a 4-digit column reaches 0xFFFF only).
int AddressDigitsFor(int byteCount, int bytesPerRow, bool longAddress);

class HexEditCore {
public:
    // ---- the buffer
    // Keeps a copy of the bytes; caret to the first byte's high nibble, view to the top.
    void SetData(std::span<const uint8_t> bytes);
    bool HasData() const { return !m_bytes.empty(); }
    // The edited buffer, read and written in place by the owner; its length never changes.
    std::span<uint8_t> Bytes() { return m_bytes; }
    std::span<const uint8_t> Bytes() const { return m_bytes; }
    int ByteCount() const { return static_cast<int>(m_bytes.size()); }

    // ---- options, effective at the next layout
    void SetBytesPerRow(int bytesPerRow);
    void SetAddressColumn(bool on) { m_bAddressColumn = on, m_bLayoutDirty = true; }
    void SetHexColumn(bool on) { m_bHexColumn = on, m_bLayoutDirty = true; }
    void SetTextColumn(bool on) { m_bTextColumn = on, m_bLayoutDirty = true; }
    void SetLongAddress(bool on) { m_bLongAddress = on, m_bLayoutDirty = true; }

    // ---- layout
    bool LayoutDirty() const { return m_bLayoutDirty; }
    void MarkLayoutDirty() { m_bLayoutDirty = true; }
    // Computes the columns and the rows per page for a font's cell size and the client area, keeps
    // the view inside the data and places the caret where its offset and field are.
    void Layout(int cxChar, int cyRow, int clientWidth, int clientHeight);
    const HexLayout& GetLayout() const { return m_layout; }

    // ---- input; each is ignored while there is no data
    void KeyDown(HexKey key, bool ctrl);
    // One character code (for text typed in code page 936, one call per byte).
    void Char(unsigned code, bool ctrl);
    void Click(int x, int y);
    void Wheel(int delta);
    void Scroll(HexScroll action, int thumbPosition);
    void MoveCaret(int dx, int dy);

    // ---- state
    int TopOffset() const { return m_nTopOffset; }
    int CaretOffset() const { return m_nCaretOffset; }
    int CaretField() const { return m_nCaretField; }
    int RowsPerPage() const { return m_nRowsPerPage; }
    int BytesPerRow() const { return m_nBytesPerRow; }
    bool PartialLastRow() const { return m_bPartialLastRow; }
    // Rows that hold data (L / B rounded up).
    int DataRows() const;
    // Full rows of the client area: rows below them are not painted.
    int VisibleRows() const { return m_cyRow > 0 ? m_clientHeight / m_cyRow : 0; }

    // The caret: position and width in pixels, and whether it shows.
    HexPoint CaretPosition() const { return m_ptCaret; }
    int CaretWidth() const { return m_nCaretCells * m_cxChar; }
    int CaretHeight() const { return m_cyRow; }
    bool CaretShown() const { return m_bCaretShown; }

    // Vertical bar: positions 0 to VerticalMaximum(), a page of RowsPerPage(), at
    // VerticalPosition(), in rows.
    int VerticalMaximum() const;
    int VerticalPosition() const { return m_nTopOffset / m_nBytesPerRow; }
    // Horizontal bar range in pixels; the bar has no effect.
    int HorizontalMaximum() const { return m_layout.ContentCells() * m_cxChar; }

private:
    void PlaceCaret(int offset);
    void RefreshCaret();
    void ShiftCaretWithView(int oldTop);
    int LastTopOffset() const;
    int LastOffset() const { return ByteCount() - 1; }

    std::vector<uint8_t> m_bytes;
    int m_nTopOffset = 0;
    int m_nCaretOffset = 0;
    int m_nCaretField = FIELD_ADDRESS;
    int m_nBytesPerRow = 8;
    int m_nRowsPerPage = 1;
    bool m_bAddressColumn = true;
    bool m_bHexColumn = true;
    bool m_bTextColumn = true;
    bool m_bLongAddress = true;
    bool m_bKeepCaretOffset = false;
    bool m_bPartialLastRow = false;
    bool m_bLayoutDirty = true;
    int m_cxChar = 0;
    int m_cyRow = 0;
    int m_clientWidth = 0;
    int m_clientHeight = 0;
    HexLayout m_layout;
    HexPoint m_ptCaret;
    int m_nCaretCells = 1;
    bool m_bCaretShown = false;
};

}  // namespace quorvan::ui
