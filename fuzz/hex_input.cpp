// SPDX-License-Identifier: GPL-3.0-or-later
// The hex editor's input rules on any sequence of keys, characters, clicks, wheel and scroll-bar
// actions and layout changes: the caret and the view stay inside the data, the buffer keeps its
// length, and a byte changes only where the caret was when a character was typed.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "FuzzInput.h"
#include "ui/HexEditCore.h"

namespace {

using quorvan::ui::HexEditCore;

// Aborts, after printing the state, when any of these fails: the length changed; the caret is
// outside 0..count (count itself, one past the last byte, is allowed); the top is outside the data
// or not at a row start; the row width is not positive; or the caret field is outside 0..3. With
// no data, only a top of 0 passes.
void CheckInvariants(const HexEditCore& core, size_t length) {
    const int count = core.ByteCount();
    const bool ok = static_cast<size_t>(count) == length && core.CaretOffset() >= 0 &&
                    core.CaretOffset() <= count && core.TopOffset() >= 0 &&
                    (count == 0 || core.TopOffset() < count) && core.BytesPerRow() > 0 &&
                    core.TopOffset() % core.BytesPerRow() == 0 && core.CaretField() >= 0 &&
                    core.CaretField() <= 3;
    if (!ok) {
        std::fprintf(stderr, "length %d caret %d field %d top %d bytes per row %d\n", count,
                     core.CaretOffset(), core.CaretField(), core.TopOffset(), core.BytesPerRow());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quorvan::fuzz::FuzzInput input(data, size);
    // Two input bytes give a length below 4096. Filling with i × 7 (mod 256) makes neighbouring
    // bytes differ, so an edit is visible.
    const size_t length = input.Take<uint16_t>() % 4096;
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7);
    }
    HexEditCore core;
    core.SetData(bytes);
    // The same fixed layout is put back after any step that leaves the layout dirty. Every check
    // therefore runs on a laid-out core.
    core.Layout(8, 16, 640, 400);
    while (!input.Empty()) {
        // Each step takes five bytes. Past the end they read as 0, and every step uses up at least
        // one byte, so the loop always ends.
        const auto op = input.Take<uint8_t>();
        const auto a = input.Take<int16_t>();
        const auto b = input.Take<int16_t>();
        // The bytes and the caret are captured before the step so its effect can be compared.
        const std::vector<uint8_t> before(core.Bytes().begin(), core.Bytes().end());
        const int caret = core.CaretOffset();
        bool typed = false;
        switch (op % 12) {
            case 0:
                // Masking keeps a non-negative, and % 10 limits it to the first ten HexKey values.
                // The low bit of b becomes the flag.
                core.KeyDown(static_cast<quorvan::ui::HexKey>((a & 0x7FFF) % 10), (b & 1) != 0);
                break;
            case 1:
                core.Char(static_cast<unsigned>(a) & 0xFFFF, (b & 1) != 0);
                typed = true;
                break;
            case 2:
                core.Click(a, b);
                break;
            case 3:
                core.Wheel(a);
                break;
            case 4:
                core.Scroll(static_cast<quorvan::ui::HexScroll>((a & 0x7FFF) % 4), b);
                break;
            case 5:
                core.MoveCaret(a % 64, b % 64);
                break;
            case 6:
                core.SetBytesPerRow(a);
                break;
            case 7:
                core.SetAddressColumn((a & 1) != 0);
                break;
            case 8:
                core.SetHexColumn((a & 1) != 0);
                break;
            case 9:
                core.SetTextColumn((a & 1) != 0);
                break;
            case 10:
                core.SetLongAddress((a & 1) != 0);
                break;
            default:
                // The first two arguments fall in 1..32 and 1..64, so they are never zero. The
                // last two fall in 0..2047 and 0..1023, so a zero size is tried too. Masking after
                // the shift keeps a negative a or b in range.
                core.Layout(1 + (a & 31), 1 + (b & 63), (a >> 5) & 0x7FF, (b >> 6) & 0x3FF);
                break;
        }
        if (core.LayoutDirty()) {
            core.Layout(8, 16, 640, 400);
        }
        CheckInvariants(core, length);
        // Only the byte under the caret as it stood before a Char step may differ; any other
        // change aborts.
        for (size_t i = 0; i < length; ++i) {
            if (core.Bytes()[i] != before[i] && !(typed && static_cast<int>(i) == caret)) {
                std::fprintf(stderr, "byte %zu changed; caret was %d, typed %d\n", i, caret, typed);
                std::abort();  // a byte changed that the caret was not on, or without typing
            }
        }
    }
    return 0;
}
