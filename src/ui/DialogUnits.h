// SPDX-License-Identifier: GPL-3.0-or-later
// Dialog templates place controls in dialog units: a quarter of the dialog font's average
// character width across and an eighth of its height down. DialogUnits turns template rectangles
// into pixels for one font, the way the system maps a dialog template (each edge converted on
// its own, rounded), and names the fonts of the application's two kinds of dialogs.
#pragma once

#include <QFont>
#include <QRect>

namespace quorvan::ui {

class DialogUnits {
public:
    explicit DialogUnits(const QFont& font);

    int X(int units) const;
    int Y(int units) const;
    // A template rectangle (x, y, width, height in dialog units) in pixels.
    QRect Rect(int x, int y, int width, int height) const;
    QSize Size(int width, int height) const { return {X(width), Y(height)}; }

    // Pixels per 4 horizontal and per 8 vertical dialog units.
    int BaseX() const { return m_baseX; }
    int BaseY() const { return m_baseY; }

private:
    int m_baseX = 6;
    int m_baseY = 12;
};

// 9 pt "宋体" (SimSun) of the main window and the About box, with a CJK fallback where SimSun is
// not installed.
QFont MainDialogFont();
// 8 pt "MS Shell Dlg" of the three pages, with the same fallbacks.
QFont PageDialogFont();

}  // namespace quorvan::ui
