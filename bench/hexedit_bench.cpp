// SPDX-License-Identifier: GPL-3.0-or-later
// Paint time of the hex editor for the hidden-area page's smallest and largest loads: 1 sector
// and 999 sectors (512 bytes each) in rows of 16 with 4-digit addresses, in a window the size
// of the page's editor. Only the rows in view are painted, so both should take about as long.
// Needs QtWidgets; runs on the offscreen platform unless QT_QPA_PLATFORM says otherwise.
#include <QApplication>
#include <QImage>
#include <QScrollBar>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "ui/HexEdit.h"

namespace {

constexpr int kSectorBytes = 512;

void BM_HexEditPaint(benchmark::State& state) {
    const auto sectors = static_cast<int>(state.range(0));
    const bool scrolledToEnd = state.range(1) != 0;
    std::vector<uint8_t> data(static_cast<size_t>(sectors * kSectorBytes));
    std::iota(data.begin(), data.end(), uint8_t{0});

    quorvan::ui::CHexEdit edit;
    edit.resize(545, 280);  // 363 x 171 dialog units at the page's dialog font
    edit.SetBytesPerRow(16);
    edit.SetLongAddress(false);
    edit.SetData(data);
    edit.EnsureLayout();
    if (scrolledToEnd) {
        edit.verticalScrollBar()->setSliderPosition(edit.Core().VerticalMaximum());
    }
    QImage target(edit.viewport()->size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        edit.viewport()->render(&target);
        benchmark::DoNotOptimize(target.constBits());
    }
    state.SetLabel(std::to_string(sectors) + (sectors == 1 ? " sector" : " sectors") +
                   (scrolledToEnd ? ", view at the end" : ""));
}

BENCHMARK(BM_HexEditPaint)
    ->Args({1, 0})
    ->Args({999, 0})
    ->Args({999, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
