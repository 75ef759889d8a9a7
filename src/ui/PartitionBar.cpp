// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/PartitionBar.h"

#include <QFontMetrics>
#include <QPainter>

#include <algorithm>

namespace quorvan::ui {

namespace {

// The page fills four segments (CD-ROM, public, security, hidden); more are drawn once only.
constexpr int kKeptSegments = 4;
// A last segment narrower than this sits against the bar's right edge, so that it shows.
constexpr double kNarrowLastSegment = 5.0;
// A segment before such a last segment narrower than this is drawn again next to it.
constexpr int kNarrowPreviousSegment = 3;

}  // namespace

std::vector<BarStep> PartitionBarGeometry(std::span<const BarSegment> segments, int clientLeft,
                                          int clientRight) {
    std::vector<BarStep> steps;
    size_t count = segments.size();
    if (count > kKeptSegments && segments[count - 1].value == 0) {
        count = kKeptSegments;  // a trailing segment of value 0 is not drawn
    }
    double sum = 0;
    for (size_t i = 0; i < count; ++i) {
        sum += segments[i].value;
    }
    if (count == 0 || sum <= 0) {
        return steps;
    }
    const int width = clientRight - clientLeft;
    auto addSegment = [&](size_t i, int left, int right) {
        steps.push_back({BarStep::Fill, static_cast<int>(i), left, right});
        if (segments[i].labelWidth < right - left) {
            steps.push_back({BarStep::Label, static_cast<int>(i), left, right});
        }
    };

    int previousLeft = clientLeft;
    int previousRight = clientLeft;
    for (size_t i = 0; i < count; ++i) {
        const int x0 = i == 0 ? clientLeft : previousRight;
        double w = segments[i].value / sum * width;
        if (w > 0 && w < 1) {
            w = 1;  // every non-empty segment is at least one pixel wide
        }
        int left = x0;
        int right = x0 + static_cast<int>(w);
        if (i + 1 == count) {
            if (w <= 0) {
                left = right = clientRight;
            } else if (w < kNarrowLastSegment) {
                right = clientRight;
                left = static_cast<int>(clientRight - w);
                if (i > 0 && previousRight - previousLeft < kNarrowPreviousSegment) {
                    const int previousWidth = previousRight - previousLeft;
                    steps.push_back(
                        {BarStep::Fill, static_cast<int>(i - 1), left - previousWidth, left});
                }
            }
        }
        addSegment(i, left, right);
        previousLeft = left;
        previousRight = right;
    }
    return steps;
}

// ---------------------------------------------------------------------------------------------

CPartitionBtn::CPartitionBtn(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::NoFocus);
}

void CPartitionBtn::AddSegment(ColorRef color, int value, const QString& text) {
    if (m_nCount >= kMaxSegments) {
        return;
    }
    const auto index = static_cast<size_t>(m_nCount);
    m_crColor[index] = color;
    m_nValue[index] = value;
    m_strText[index] = text;
    ++m_nCount;
    update();
}

void CPartitionBtn::SetValue(int index, int value) {
    if (index < 0 || index >= kMaxSegments) {
        return;
    }
    m_nValue[static_cast<size_t>(index)] = value;
    update();
}

std::vector<BarStep> CPartitionBtn::Geometry() const {
    const QFontMetrics metrics(font());
    std::vector<BarSegment> segments;
    for (int i = 0; i < m_nCount; ++i) {
        segments.push_back({m_nValue[static_cast<size_t>(i)],
                            metrics.horizontalAdvance(m_strText[static_cast<size_t>(i)])});
    }
    const QRect client = rect();
    return PartitionBarGeometry(segments, client.left(), client.left() + client.width());
}

void CPartitionBtn::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::ButtonText));
    const int height = rect().height();
    for (const BarStep& step : Geometry()) {
        const QRect span(step.left, rect().top(), step.right - step.left, height);
        const auto index = static_cast<size_t>(step.segment);
        if (step.kind == BarStep::Fill) {
            painter.fillRect(span, ToQColor(m_crColor[index]));
        } else {
            painter.drawText(span, Qt::AlignCenter | Qt::TextSingleLine, m_strText[index]);
        }
    }
    // Segments beyond the fourth are drawn once; the page sets at most four afterwards.
    m_nCount = std::min(m_nCount, kKeptSegments);
}

// ---------------------------------------------------------------------------------------------

CColorBtn::CColorBtn(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::NoFocus);
}

void CColorBtn::SetColor(ColorRef color) {
    m_crColor = color;
    update();
}

void CColorBtn::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.fillRect(rect(), ToQColor(m_crColor));  // no frame, focus or pressed state
}

}  // namespace quorvan::ui
