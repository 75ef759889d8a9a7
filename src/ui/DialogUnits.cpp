// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/DialogUnits.h"

#include <QFontMetrics>
#include <QStringList>

namespace quorvan::ui {

namespace {

// MulDiv: value * numerator / denominator, rounded half away from zero.
int MulDiv(int value, int numerator, int denominator) {
    // The product is taken in 64 bits so that value * numerator cannot overflow an int; adding or
    // subtracting half the denominator before the truncating division rounds half away from zero,
    // so MulDiv(5, 7, 4) gives (35 + 2) / 4 = 9 and MulDiv(-5, 7, 4) gives (-35 - 2) / 4 = -9.
    const long long product = static_cast<long long>(value) * numerator;
    const long long half = denominator / 2;
    return static_cast<int>(product >= 0 ? (product + half) / denominator
                                         : (product - half) / denominator);
}

// Fonts that draw the Chinese texts where the Windows fonts are missing.
const QStringList kCjkFallbacks = {QStringLiteral("WenQuanYi Micro Hei"),
                                   QStringLiteral("Noto Sans CJK SC"),
                                   QStringLiteral("Droid Sans Fallback")};

}  // namespace

DialogUnits::DialogUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    // The system's dialog base unit: the average width of the 52 Latin letters, rounded.
    static const QString kLetters =
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    // Adding 26 before dividing by 52 rounds the average to the nearest pixel; the floor of 1
    // keeps every conversion from collapsing to zero pixels with a degenerate font.
    m_baseX = std::max(1, (metrics.horizontalAdvance(kLetters) + 26) / 52);
    m_baseY = std::max(1, metrics.height());
}

int DialogUnits::X(int units) const {
    // Four horizontal units per base width: with a base of 6, 10 units give 60 / 4 = 15 pixels.
    return MulDiv(units, m_baseX, 4);
}

int DialogUnits::Y(int units) const {
    // Eight vertical units per base height: with a base of 13, 213 units give 2769 / 8 = 346
    // pixels.
    return MulDiv(units, m_baseY, 8);
}

QRect DialogUnits::Rect(int x, int y, int width, int height) const {
    const int left = X(x);
    const int top = Y(y);
    // Width and height come from converting the far edge and subtracting, so rectangles that meet
    // in units also meet in pixels: with a base of 7, x = 3 and width 3 give left 5 and right 11,
    // a width of 6.
    return {left, top, X(x + width) - left, Y(y + height) - top};
}

QFont MainDialogFont() {
    QFont font;
    QStringList families = {QStringLiteral("SimSun"), QStringLiteral("宋体"),
                            QStringLiteral("NSimSun")};
    families.append(kCjkFallbacks);
    // The families are listed in order of preference, with the CJK fallbacks after the Windows
    // faces.
    font.setFamilies(families);
    font.setPointSize(9);
    return font;
}

QFont PageDialogFont() {
    QFont font;
    QStringList families = {QStringLiteral("MS Shell Dlg 2"), QStringLiteral("MS Shell Dlg"),
                            QStringLiteral("Tahoma"), QStringLiteral("Microsoft Sans Serif")};
    families.append(kCjkFallbacks);
    font.setFamilies(families);
    font.setPointSize(8);
    return font;
}

}  // namespace quorvan::ui
