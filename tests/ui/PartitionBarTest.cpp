// SPDX-License-Identifier: GPL-3.0-or-later
// The layout bar's geometry as a table of cases, and the two owner-drawn widgets' painting.
#include <QTest>

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "ui/PartitionBar.h"

namespace quorvan::ui {
namespace {

using Steps = std::vector<BarStep>;

}  // namespace

void PrintTo(const BarStep& step, std::ostream* out) {
    *out << (step.kind == BarStep::Fill ? "Fill" : "Label") << "(" << step.segment << ": "
         << step.left << ".." << step.right << ")";
}

namespace {

constexpr auto F = BarStep::Fill;
constexpr auto L = BarStep::Label;

struct GeometryCase {
    const char* name;
    std::vector<BarSegment> segments;
    int width;
    Steps steps;
};

class PartitionBarGeometryTest : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(PartitionBarGeometryTest, Steps) {
    const GeometryCase& c = GetParam();
    EXPECT_EQ(PartitionBarGeometry(c.segments, 0, c.width), c.steps);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PartitionBarGeometryTest,
    ::testing::Values(
        // Only the public area: it fills the bar; the empty ones are zero-wide and unlabelled.
        GeometryCase{
            "PublicOnly",
            {{0, 30}, {1000, 30}, {0, 30}, {0, 30}},
            650,
            {{F, 0, 0, 0}, {F, 1, 0, 650}, {L, 1, 0, 650}, {F, 2, 650, 650}, {F, 3, 650, 650}}},
        // Four equal parts; a label shows only where it is narrower than its part.
        GeometryCase{"FourEqual",
                     {{10, 30}, {10, 99}, {10, 100}, {10, 120}},
                     400,
                     {{F, 0, 0, 100},
                      {L, 0, 0, 100},
                      {F, 1, 100, 200},
                      {L, 1, 100, 200},
                      {F, 2, 200, 300},
                      {F, 3, 300, 400}}},
        // A last segment under one pixel is drawn one pixel wide against the right edge.
        GeometryCase{"TinyLast",
                     {{1000000, 0}, {1, 1}},  // a label as wide as its segment is not drawn
                     400,
                     {{F, 0, 0, 399}, {L, 0, 0, 399}, {F, 1, 399, 400}}},
        // A last segment of 3 pixels after one of 2: the 2-pixel one is drawn again next to it.
        GeometryCase{
            "NarrowPair",
            {{945, 50}, {25, 50}, {30, 50}},
            100,
            {{F, 0, 0, 94}, {L, 0, 0, 94}, {F, 1, 94, 96}, {F, 1, 95, 97}, {F, 2, 97, 100}}},
        // A narrow last segment after a wide one leaves the wide one alone.
        GeometryCase{
            "NarrowLastOnly", {{96, 200}, {4, 200}}, 100, {{F, 0, 0, 96}, {F, 1, 96, 100}}},
        // Truncation leaves the right end uncovered when the last segment is 5 pixels or more.
        GeometryCase{"Truncation",
                     {{1, 0}, {1, 0}, {1, 0}},
                     100,
                     {{F, 0, 0, 33},
                      {L, 0, 0, 33},
                      {F, 1, 33, 66},
                      {L, 1, 33, 66},
                      {F, 2, 66, 99},
                      {L, 2, 66, 99}}},
        // A fifth segment of value 0 is not drawn.
        GeometryCase{"FifthZero",
                     {{50, 0}, {50, 0}, {50, 0}, {50, 0}, {0, 0}},
                     200,
                     {{F, 0, 0, 50},
                      {L, 0, 0, 50},
                      {F, 1, 50, 100},
                      {L, 1, 50, 100},
                      {F, 2, 100, 150},
                      {L, 2, 100, 150},
                      {F, 3, 150, 200},
                      {L, 3, 150, 200}}},
        // Nothing to share out: nothing is drawn.
        GeometryCase{"SumZero", {{0, 0}, {0, 0}, {0, 0}, {0, 0}}, 200, {}}),
    [](const ::testing::TestParamInfo<GeometryCase>& info) { return info.param.name; });

TEST(PartitionBarWidgetTest, PaintsThePagesFiveSegmentsAsFour) {
    CPartitionBtn bar;
    bar.resize(400, 24);
    const ColorRef colors[] = {Rgb(147, 208, 78), Rgb(241, 130, 38), Rgb(186, 85, 211),
                               Rgb(78, 241, 241), Rgb(255, 0, 0)};
    const char* texts[] = {"CDROM", "U盘区", "密码区", "隐藏区", "未知"};
    for (int i = 0; i < 5; ++i) {
        bar.AddSegment(colors[i], i < 4 ? 50 : 0, QString::fromUtf8(texts[i]));
    }
    EXPECT_EQ(bar.Count(), 5);
    const QImage image = bar.grab().toImage();
    EXPECT_EQ(bar.Count(), 4);
    for (int i = 0; i < 4; ++i) {
        // Away from the centred label: two pixels in from each quarter's left edge.
        EXPECT_EQ(image.pixelColor(i * 100 + 2, 2), ToQColor(colors[i])) << i;
        EXPECT_EQ(image.pixelColor(i * 100 + 97, 21), ToQColor(colors[i])) << i;
    }
    // Later values replace the first four; the fifth stays out.
    bar.SetValue(0, 0);
    bar.SetValue(1, 1000);
    bar.SetValue(2, 0);
    bar.SetValue(3, 0);
    const QImage publicOnly = bar.grab().toImage();
    EXPECT_EQ(publicOnly.pixelColor(2, 2), ToQColor(colors[1]));
    EXPECT_EQ(publicOnly.pixelColor(397, 21), ToQColor(colors[1]));
}

TEST(PartitionBarWidgetTest, ColorMarkerFillsItsSquare) {
    CColorBtn marker;
    marker.resize(16, 16);
    marker.SetColor(Rgb(186, 85, 211));
    const QImage image = marker.grab().toImage();
    for (QPoint at : {QPoint(0, 0), QPoint(8, 8), QPoint(15, 15)}) {
        EXPECT_EQ(image.pixelColor(at), QColor(186, 85, 211));
    }
}

}  // namespace
}  // namespace quorvan::ui
