// SPDX-License-Identifier: GPL-3.0-or-later
// The hidden area's and the CD-ROM area's workflows: the checks before a transfer, the question
// before anything is overwritten (naming the key and what goes where), a backup of the hidden
// sectors a write will overwrite, and the write's read-back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/Keys.h"
#include "app/Outcome.h"
#include "areas/HiddenSectors.h"
#include "areas/IsoChecks.h"
#include "areas/IsoLoader.h"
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

// An ISO load as checked before it starts.
struct IsoPlan {
    areas::IsoCheckResult check;
    // The image carries an ISO 9660 or UDF volume recognition signature.
    bool recognised = false;
};
// The partition page's checks (mode, CD-ROM area, the image file and its exact size, the key's
// CD-ROM unit), and whether the file looks like an image at all.
Result PlanIsoLoad(const Target& target, std::string_view path, IsoPlan& plan);
// The question before a load: the key, the image and its size, and a warning when the file has
// no ISO 9660 or UDF signature.
std::string IsoLoadQuestion(const Target& target, std::string_view path, const IsoPlan& plan);
// Starts the library's loader, whose worker posts its progress and outcome to `window`, once the
// key at the plan's CD-ROM unit is still the one confirmed (else nothing is written).
Result StartIsoLoad(const Target& target, const IsoPlan& plan, const std::string& path,
                    platform::WindowHandle window);
// Loads the image with every block read back and compared, once the key at the plan's CD-ROM unit
// is still the one confirmed; `progress` hears percentages on the calling thread. Failures name
// what failed: the write, the read-back (with the first differing byte), the image file.
Result LoadIsoWithReadBack(const Target& target, const IsoPlan& plan, const std::string& path,
                           const std::function<void(int)>& progress = {});
// A load on the library's worker with every block read back, as the desktop runs it. While the
// object lives, SIGINT, SIGTERM, SIGHUP and the window's close (platform::RequestInterruption)
// are recorded instead of ending the process, and the worker stops at its next safe point:
// between two blocks of 1 MiB, each one before it written and read back.
class BackgroundIsoLoad {
public:
    BackgroundIsoLoad(Target target, std::string path);
    BackgroundIsoLoad(const BackgroundIsoLoad&) = delete;
    BackgroundIsoLoad& operator=(const BackgroundIsoLoad&) = delete;

    // Starts the worker, which posts its progress and outcome messages to `window`, once the key
    // at the plan's CD-ROM unit is still the one confirmed (else nothing is written and nothing
    // is posted). A load the worker refuses ends with its outcome messages too.
    Result Start(const IsoPlan& plan, platform::WindowHandle window);
    // Once the worker's outcome message came: what the load did, worded as LoadIsoWithReadBack
    // words it (a stop names the bytes loaded and the command that loads the whole image).
    Result Ended() const;

private:
    Target m_target;
    std::string m_path;
    platform::SafePoints m_safePoints;
    std::shared_ptr<areas::IsoLoadControl> m_control;
};
// Whether the file at `path` has an ISO 9660 ("CD001") or UDF ("BEA01", "NSR02", "NSR03")
// volume descriptor in its volume recognition area (from byte 32768, 2048-byte descriptors).
bool HasImageSignature(const std::string& path);

}  // namespace quorvan::app
