// SPDX-License-Identifier: GPL-3.0-or-later
// The partition page's owner-drawn layout bar (CPartitionBtn) and colour markers (CColorBtn).
// The bar shows the key's areas as one row of coloured segments whose widths follow the areas'
// sizes, each labelled with the area's name where the name fits; a marker is a plain coloured
// square in front of an area's label. Neither reacts to clicks, focus or keys: both only paint.
// The bar's geometry is the pure function PartitionBarGeometry, so it is testable without
// painting. User-interface thread only.
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvan::ui {

// A colour as 0x00BBGGRR, and RGB() to make one.
using ColorRef = uint32_t;
constexpr ColorRef Rgb(uint8_t red, uint8_t green, uint8_t blue) {
    return static_cast<ColorRef>(red) | (static_cast<ColorRef>(green) << 8) |
           (static_cast<ColorRef>(blue) << 16);
}
inline QColor ToQColor(ColorRef color) {
    return QColor(color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF);
}

// One step of painting the bar, in the order it is done: fill a segment's span with its colour,
// or draw its label centred on the span. Spans are [left, right) in client pixels over the full
// client height.
struct BarStep {
    enum Kind { Fill, Label } kind = Fill;
    int segment = 0;
    int left = 0;
    int right = 0;
    bool operator==(const BarStep&) const = default;
};

struct BarSegment {
    int value = 0;       // relative size, any unit
    int labelWidth = 0;  // the label's width in pixels in the bar's font
};

// The bar's painting for `segments` (the segments in use) across [clientLeft, clientRight).
// Widths are proportional to the values; a non-empty segment is at least one pixel wide; a last
// segment under 5 pixels sits against the right edge, and a previous segment under 3 pixels is
// drawn again just left of it; a label shows only where it is narrower than its segment. A
// trailing segment of value 0 beyond the fourth is dropped; a sum of 0 draws nothing.
std::vector<BarStep> PartitionBarGeometry(std::span<const BarSegment> segments, int clientLeft,
                                          int clientRight);

class CPartitionBtn : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxSegments = 10;

    explicit CPartitionBtn(QWidget* parent = nullptr);

    // Adds a segment after the ones in use and repaints; ignored when all ten are in use.
    void AddSegment(ColorRef color, int value, const QString& text);
    // Changes one segment's value (index 0 to 9) and repaints.
    void SetValue(int index, int value);
    int Count() const { return m_nCount; }
    int Value(int index) const { return m_nValue.at(static_cast<size_t>(index)); }
    ColorRef Color(int index) const { return m_crColor.at(static_cast<size_t>(index)); }
    const QString& Text(int index) const { return m_strText.at(static_cast<size_t>(index)); }

    // The steps of the next paint, for the current size and font.
    std::vector<BarStep> Geometry() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_nCount = 0;
    std::array<int, kMaxSegments> m_nValue{};
    std::array<ColorRef, kMaxSegments> m_crColor{};
    std::array<QString, kMaxSegments> m_strText{};
};

class CColorBtn : public QWidget {
    Q_OBJECT
public:
    explicit CColorBtn(QWidget* parent = nullptr);
    void SetColor(ColorRef color);
    ColorRef Color() const { return m_crColor; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ColorRef m_crColor = 0;
};

}  // namespace quorvan::ui
