// SPDX-License-Identifier: GPL-3.0-or-later
// The hidden area's workflows: the checks before a transfer, the question before anything is
// overwritten (naming the key and what goes where), a backup of the hidden sectors a write will
// overwrite, and the write's read-back. The CD-ROM area's image load is in app/IsoLoad.h.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/Keys.h"
#include "app/Outcome.h"
#include "areas/HiddenSectors.h"
#include "platform/Interruptions.h"

namespace quorvan::app {

// The hidden-area page's range checks against the target's hidden area, with its texts.
Result CheckHiddenRange(const Target& target, uint32_t start, uint32_t count,
                        areas::HiddenAccess access);
// Reads `count` sectors from `start` into `out` (count * 512 bytes).
Result ReadHidden(const Target& target, uint32_t start, uint32_t count, std::span<uint8_t> out);
// Writes whole sectors from `start`; with `verify`, reads them back and compares.
Result WriteHidden(const Target& target, uint32_t start, std::span<const uint8_t> data,
                   bool verify);

// Streamed transfers between the hidden area and a file move this many sectors (8 MiB) per call
// of the library's operations, each call sending its 128-sector commands: the memory a transfer
// takes stays the same whatever its range.
inline constexpr uint32_t kStreamSectors = 16384;
// A streamed transfer's progress: sectors done so far out of the whole count.
using SectorProgress = std::function<void(uint64_t done, uint64_t total)>;

// Reads `count` sectors from `start` and writes their bytes to the open file `fd`, block by block.
// On a failure the file holds the blocks read before it.
Result ReadHiddenToFile(const Target& target, uint32_t start, uint32_t count, int fd,
                        const SectorProgress& progress = {});
// The same into the file at `path`. A regular file (or a new one) is written beside its place and
// renamed over it only once every sector was read, so that a failed read leaves it as it was;
// anything else (a device, a pipe) is written as it goes.
Result ReadHiddenToPath(const Target& target, uint32_t start, uint32_t count,
                        const std::string& path, const SectorProgress& progress = {});
// Writes `count` sectors from `start` with the bytes read from the open file `fd`: at most count
// sectors' worth are read, and an input that ends before that is padded with zeros. With `verify`
// each block is read back and compared once written. The caller checks beforehand that the input
// is not longer than the range; the blocks before a failure stay written.
Result WriteHiddenFromFile(const Target& target, uint32_t start, uint32_t count, int fd,
                           bool verify, const SectorProgress& progress = {});
// Reads from `fd` until `out` is full or the input ends: the bytes read, or -1 on an error (errno).
int64_t ReadFully(int fd, std::span<uint8_t> out);
// Writes all of `data` to `fd`; false on an error (errno).
bool WriteFully(int fd, std::span<const uint8_t> data);
// Saves the `count` sectors from `start` into the file at `path` (created or replaced), so that
// a write over them can be undone. Nothing is written to the key.
Result BackupHidden(const Target& target, uint32_t start, uint32_t count, const std::string& path,
                    const SectorProgress& progress = {});
// The question before a hidden write.
std::string HiddenWriteQuestion(const Target& target, uint32_t start, uint32_t count);

}  // namespace quorvan::app
