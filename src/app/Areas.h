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
#include "platform/FileDescriptor.h"
#include "platform/Interruptions.h"

namespace quorvan::app {

// Hidden-area sectors are 512 bytes.
inline constexpr uint32_t kSectorBytes = areas::kHiddenSectorSize;
// Whether a range is checked for a read or a write (the page's texts differ).
using HiddenAccess = areas::HiddenAccess;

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

// The input of a hidden write, open at its first byte, and its length.
struct HiddenInput {
    platform::FileDescriptor file;
    uint64_t bytes = 0;
};
// Opens the file at `path` as the input of a hidden write, after looking at it: a directory, a
// FIFO or a device is refused before an open that could block, and so is a file of more than
// `maxBytes`, each in one line naming the file.
Result OpenHiddenInput(const std::string& path, uint64_t maxBytes, HiddenInput& input);
// The hidden-area page's import of the file at `path` into `count` sectors, as both front ends
// make it (the desktop's import button, `hidden write --count`): a file that cannot be opened is
// "Cannot open the file to import!" and one longer than the sectors take "The imported data is
// too long. Please change the number of sectors!", the particulars in `figures`; a shorter one is
// padded with zeros when it is read (ReadImport, or WriteHiddenFromFile as it streams).
Result ImportHidden(const std::string& path, uint32_t count, HiddenInput& input);
// The same length check for an input opened otherwise (standard input, copied).
Result ImportHidden(const HiddenInput& input, uint32_t count);
// Reads an import whole into `buffer` (its count sectors), zeros after the file's end. A file
// that grew past the buffer since it was checked is refused as too long; nothing is read past it.
Result ReadImport(const HiddenInput& input, std::span<uint8_t> buffer);

}  // namespace quorvan::app
