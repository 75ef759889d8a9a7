// SPDX-License-Identifier: GPL-3.0-or-later
// Provisioning: many keys brought to one recipe (layout, first password and hint, CD-ROM image,
// hidden payload), each checked before anything is written, run in parallel and reported per key.
// The steps are the single-key workflows (PlanRepartition and RunRepartition, the image load
// with its read-back, the streamed hidden write with read-back, the status query), not copies.
//
// Parallel runs: each key runs on a worker thread of its own, and the keys' steps run at the same
// time. Every bracket of the device library carries its own controller model and every key has
// its own library lock, so brackets on different keys do not meet; a running key is found again
// by its id alone (ResolveKnownKey), never through an enumeration of every key, which would
// rewrite the library's enumeration table under the other workers. The key list is enumerated
// once, by PlanProvisioning, before the workers start.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/Keys.h"
#include "app/Outcome.h"
#include "app/Passwords.h"
#include "app/Repartition.h"

namespace quorvan::app {

struct Recipe {
    std::filesystem::path file;
    // The layout; an absent size as PlanRepartition takes it ("rest" in the recipe).
    PlanRequest layout;
    std::string image;  // absolute or relative to the working directory; empty: no image
    std::string hint;   // UTF-8
    std::string payload;
    uint32_t payloadStart = 0;        // first hidden sector
    std::vector<std::string> models;  // empty: every model
    uint32_t minCapacityMb = 0;
};

// Reads a TOML recipe. Paths in it are relative to the recipe's folder. Usage, naming the field,
// for a missing [layout] or mode, a size that is not a size or "rest" where "rest" means
// nothing, a missing image or payload file, and a field of the wrong type.
Result ParseRecipe(const std::filesystem::path& file, Recipe& recipe);

enum class KeyResult : uint8_t { Pending, Ok, Skipped, Failed };
std::string_view KeyResultName(KeyResult result);
// The result and a step's name ("repartition", ..., and "ok"/"failed" at the end) as a user reads
// them, in the locale's language.
const char* KeyResultText(KeyResult result);
const char* StepText(std::string_view step);  // "pending", "ok", "skipped", "failed"

struct StepRecord {
    std::string step;  // "repartition", "replug", "iso", "hidden", "status"
    bool ok = false;
    uint64_t milliseconds = 0;
    std::string message;
};

struct ProvisionKey {
    Key key;
    std::string model;
    uint32_t capacityMb = 0;
    // The plan shown before the run; the run makes it again on the key and refuses a difference.
    std::optional<RepartitionPlan> plan;
    KeyResult result = KeyResult::Pending;
    std::string reason;  // why skipped or failed
    // Skipped because the recipe's [match] does not select the key (another model, too small):
    // reported, but no failure of the run. A matching key skipped for another reason (its
    // layout does not fit, it cannot be reached) is one.
    bool leftOut = false;
    std::vector<StepRecord> steps;
    uint64_t milliseconds = 0;
};

struct Provisioning {
    Recipe recipe;
    std::string imageSha256;
    std::string payloadSha256;
    uint32_t payloadSectors = 0;
    std::vector<ProvisionKey> keys;
};

// Checks every selected key against the recipe before anything is written: model, capacity, the
// repartition plan (sizes fit, nothing mounted), the image in the planned CD-ROM area and the
// payload in the planned hidden area. A key that does not fit is Skipped with the reason; the
// others stay Pending with their plan. `ids` empty: every key. Failures: NoKey for an id that
// is not listed, Failed when an input file cannot be read.
Result PlanProvisioning(const Recipe& recipe, const KeyList& keys,
                        const std::vector<std::string>& ids, Provisioning& provisioning);
// The plan of every pending key and the reason of every skipped one, as text for the question.
std::string DescribeProvisioning(const Provisioning& provisioning);

struct ProvisionOptions {
    unsigned jobs = 4;
    // Set (from a window): no further key is started; running keys finish their current step and
    // end failed with the reason "stopped". A signal recorded by platform::SafePoints stops the
    // run the same way.
    const std::atomic<bool>* stop = nullptr;
    // After its repartition a key shows its new layout once it has come back: where the front end
    // can bring it back itself (the simulated machine's re-plug), it does so here. The run then
    // waits, up to `comeBackMs`, for the key to answer with its new mode.
    std::function<void(const Key&)> bringBack;
    uint32_t comeBackMs = 60000;
    // Called from the worker threads (never two at once): key index, step, percent.
    std::function<void(size_t, const std::string&, int)> progress;
};

// Runs every Pending key: repartition with first password and hint, the key's return, the image
// load with read-back, the hidden payload with read-back, the final status compared with the
// plan. One key's failure never stops another. Ok when every selected key succeeded.
Result RunProvisioning(Provisioning& provisioning, const DigestSecret& password,
                       const HintSecret& hint, const ProvisionOptions& options);

// The report: {"recipe", "image_sha256", "payload_sha256", "keys": [{"id", "serial", "port",
// "model", "capacity_mb", "result", "reason", "milliseconds", "steps": [...]}]}.
nlohmann::json ProvisionReport(const Provisioning& provisioning);

}  // namespace quorvan::app
