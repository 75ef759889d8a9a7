// SPDX-License-Identifier: GPL-3.0-or-later
// A repartition as a plan first and a run second. The plan is everything both front ends show
// before they ask: the key, its capacity, and the two passes (the whole key as CD-ROM area, then
// the chosen layout) with every area's place and size in sectors, the volumes to be formatted,
// what the hidden area keeps, and whether a first password is needed. The run carries out the
// plan that was shown, on the key it names, and nothing else.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/Keys.h"
#include "app/Outcome.h"
#include "app/Passwords.h"
#include "platform/System.h"

namespace quorvan::app {

// Sizes in MB (2048 sectors). An absent size: the CD-ROM area of mode 5 or the public area of any
// other mode takes what the others leave, the hidden area what all of them leave; other absent
// sizes are 0.
struct PlanRequest {
    int32_t mode = -1;
    std::optional<uint32_t> cdromMb;
    std::optional<uint32_t> publicMb;
    std::optional<uint32_t> securityMb;
    std::optional<uint32_t> hiddenMb;
    // The command line refuses a mode with a security area but no security size, rather than
    // make a security area of 0 MB.
    bool requireSecuritySize = false;
    // The partition page computes every size itself, the hidden rest included: they are taken
    // as given, and the library's own checks decide (a hidden area larger than the key).
    bool sizesAsGiven = false;
};

struct PlannedArea {
    std::string area;  // "cdrom", "front", "public", "security", "hidden"
    uint32_t first = 0;
    uint32_t sectors = 0;
};

struct PlannedVolume {
    std::string area;
    uint32_t first = 0;
    uint32_t sectors = 0;
    std::string fileSystem;  // "FAT12", "FAT16", "FAT32", or "none" when too small to format
};

struct PlannedPass {
    int32_t mode = 0;
    // As passed to the library, in sectors.
    uint32_t publicArea = 0;
    uint32_t security = 0;
    uint32_t cdrom = 0;
    uint32_t hidden = 0;
    std::vector<PlannedArea> areas;  // the hidden area always last, also when it is empty
    std::vector<PlannedVolume> volumes;
};

struct RepartitionPlan {
    Target target;
    char letter = 0;  // the unit the library is called with: the key's CD-ROM unit where it has one
    std::string model;
    int chipType = 0;
    uint32_t totalSectors = 0;
    std::array<PlannedPass, 2> passes;
    bool needsPassword = false;  // the mode has a security area: a first password follows

    uint32_t TotalMb() const;
};

// Validates the request against the key and makes the plan. Failures: Usage for a wrong mode or
// sizes (with the page's texts where it has one), Failed when the key cannot be identified.
Result PlanRepartition(const Target& target, const PlanRequest& request, RepartitionPlan& plan);

// The key as a question or a report names it: "drives E: and F: (3257EN, 4096 MB, serial 1234)".
std::string KeyText(const Key& key, const std::string& model, uint32_t totalMb);
// The plan as lines of text: the key, then each pass with its areas and volumes.
std::string DescribePlan(const RepartitionPlan& plan);
// The question asked before a repartition: the plan, and what will be lost. `noPassword`: the
// first password given is empty, which the question says (anyone could open the security area).
std::string RepartitionQuestion(const RepartitionPlan& plan, bool noPassword = false);

struct RepartitionRun {
    Result result;
    int32_t firstPassResult = 0;
    int32_t secondPassResult = 0;
    bool passwordSet = false;
    // After a failed pass: the mode the key reads in afterwards (nullopt when it did not answer).
    // The same repartition run again finishes the change.
    std::optional<int32_t> modeAfterFailure;
    // Where a failed run stopped, by the stage names of partition/Repartition.h: a pass and the
    // stage of its call ("second-pass/read-back"), or "first-password". Empty otherwise.
    std::string failedStage;
};

// How far a running repartition is. The library's fixed pauses (seconds per pass) are nearly all
// of its time, so the share done is the share of both passes' pauses that has passed, and the
// time left is what is left of them.
struct RepartitionProgress {
    int percent = 0;  // 0 to 100
    uint32_t millisecondsLeft = 0;
    // The stage under way as a user reads it: "second pass (the asked layout): formatting the
    // public area"; and its two parts: the part of the run (a pass, or the first password) and
    // the stage within it (empty as the part begins).
    std::string stage;
    std::string part;
    std::string step;
};
using RepartitionProgressFn = std::function<void(const RepartitionProgress&)>;

// The fixed pauses of both passes of the plan, in milliseconds.
uint32_t PlannedPausesMs(const RepartitionPlan& plan);

// Runs both passes on the plan's key, then sets the first password and hint where the mode has a
// security area (`password` and `hint` are required then). The library posts its progress steps
// to `window`; `progress` hears the run's progress at the start of each pass and after each slice
// of a pause and at each stage the library enters, on the calling thread inside the library call,
// so that a front end can move its progress display (and keep its window painted) through the
// pauses and name the stage under way. Where the system has a
// session disk service, the key is held against the desktop's automounting from the first pass
// to the last, and released before the system is asked to show its new units.
RepartitionRun RunRepartition(const RepartitionPlan& plan, platform::WindowHandle window,
                              const DigestSecret* password, const HintSecret* hint,
                              const RepartitionProgressFn& progress = {});

// The text of a SetDiskCurrentMode result.
std::string RepartitionResultText(int32_t result);

}  // namespace quorvan::app
