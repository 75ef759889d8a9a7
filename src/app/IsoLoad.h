// SPDX-License-Identifier: GPL-3.0-or-later
// Loading an ISO image into a key's CD-ROM area, decided once for every front end (`quorvan iso`,
// provisioning, the desktop's partition page): the checks before the question, the question, and
// the load itself: the image file and the key checked again once the user has answered, a record
// in the host's journal before the first block, the write in blocks of 1 MiB with a safe point
// between two of them (and, unless asked not to, each block read back and compared), the re-read
// of the key's units, and one text for each way the load can end.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/Keys.h"
#include "app/Outcome.h"
#include "areas/IsoChecks.h"
#include "platform/Interruptions.h"
#include "platform/System.h"

namespace quorvan::areas {
class IsoLoadControl;
}

namespace quorvan::app {

// An ISO load as checked before it starts.
struct IsoPlan {
    areas::IsoCheckResult check;
    // The image carries an ISO 9660 or UDF volume recognition signature.
    bool recognised = false;
};
// The partition page's checks (mode, CD-ROM area, the image file and its exact size, the key's
// CD-ROM unit), that the key is not in use, and whether the file looks like an image at all. A
// path that names no regular file is refused with the page's text, what it names in `figures`.
Result PlanIsoLoad(const Target& target, std::string_view path, IsoPlan& plan);
// The question before a load: the key, the image and its size, and a warning when the file has
// no ISO 9660 or UDF signature.
std::string IsoLoadQuestion(const Target& target, std::string_view path, const IsoPlan& plan);
// Whether the file at `path` has an ISO 9660 ("CD001") or UDF ("BEA01", "NSR02", "NSR03")
// volume descriptor in its volume recognition area (from byte 32768, 2048-byte descriptors).
bool HasImageSignature(const std::string& path);

struct IsoLoadOptions {
    // Each block is read back and compared once written (`iso` without --no-verify, provisioning,
    // the desktop).
    bool verify = true;
    // Percentages 0 to 100, on the thread that runs the load (RunIsoLoad only: the background
    // load posts WM_DISK_PROGRESS to its window).
    std::function<void(int)> progress;
};

// Loads the image of `plan` on the calling thread, once the image is still the file that was
// checked and the key at the plan's CD-ROM unit is still the one confirmed (else nothing is
// written). While it runs, SIGINT, SIGTERM, SIGHUP and the window's close are recorded instead of
// ending the process, and the load stops at the next safe point (Interrupted, naming the bytes
// loaded and the command that loads the whole image). A failure names what failed (the key, the
// write, the read-back with the first differing byte, the image file) and, after part of the
// image was written, how much and the same command. From the first block until the load is done
// (or failed having written nothing) the host's journal holds a record of it, so that a kill or a
// pulled key is named by the next `list`, `status` and the desktop.
Result RunIsoLoad(const Target& target, const IsoPlan& plan, const std::string& path,
                  const IsoLoadOptions& options = {});

class IsoLoadRun;

// Blocks until every image load on the library's worker has ended, its key unlocked and closed: a
// front end calls this before it exits.
void WaitForImageLoads();

// The same load on the library's worker, for a front end whose thread must stay free (the
// desktop): the worker posts its progress and outcome messages to the window, and the window's
// thread asks Ended() for the outcome, worded as RunIsoLoad words it. Signals and the window's
// close are recorded from construction to destruction, as RunIsoLoad records them.
class BackgroundIsoLoad {
public:
    BackgroundIsoLoad(Target target, IsoPlan plan, std::string path, bool verify = true);
    ~BackgroundIsoLoad();
    BackgroundIsoLoad(const BackgroundIsoLoad&) = delete;
    BackgroundIsoLoad& operator=(const BackgroundIsoLoad&) = delete;

    // Checks as RunIsoLoad does and starts the worker, which posts to `window`; a refusal here
    // posts nothing. A load the worker refuses ends with its outcome messages too.
    Result Start(platform::WindowHandle window);
    // Once the worker's outcome message came (on the thread that called Start): what the load did.
    Result Ended();

private:
    platform::SafePoints m_safePoints;
    std::unique_ptr<IsoLoadRun> m_run;
    std::shared_ptr<areas::IsoLoadControl> m_control;
};

}  // namespace quorvan::app
