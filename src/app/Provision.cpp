// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/Provision.h"
#include "platform/Text.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <toml++/toml.h>

#include "app/Areas.h"
#include "app/FileDigest.h"
#include "app/IsoLoad.h"
#include "app/Sizes.h"
#include "library/Modes.h"
#include "library/Operations.h"
#include "platform/Files.h"
#include "platform/Interruptions.h"

namespace quorvan::app {
namespace {

// The front end's stop (a window's button) or a signal that a safe-point scope recorded.
bool StopAsked(const ProvisionOptions& options) {
    // A null `stop` means only signals count. Callers check this between steps and between polls,
    // so a stop takes effect at those points and not inside a running write.
    return (options.stop != nullptr && options.stop->load()) || platform::Interrupted() != 0;
}

// Image sizes are rounded up to whole 2048-byte blocks before they are compared with the planned
// CD-ROM area.
constexpr uint32_t kCdBlockBytes = 2048;
// ComeBack asks for the key again at this interval until its deadline passes.
constexpr uint32_t kComeBackPollMs = 250;

// Errors in a recipe count as wrong input (Usage), not as a failed operation.
Result Bad(const std::string& text) {
    return Result::Failure(Outcome::Usage, text);
}

// Where a recipe's value stands, for its errors: "FILE, line N: ".
std::string At(const std::filesystem::path& file, const toml::node& node) {
    return Fill(Tr("%1, line %2: "), {file.string(), std::to_string(node.source().begin.line)});
}

// One size field ("100M", 100 or "rest"): absent or "rest" leave it to the plan where that means
// something. `field` names it as the recipe does ("[layout] public").
Result ReadSize(const std::filesystem::path& file, const toml::table& table, const char* name,
                const std::string& field, bool restAllowed, std::optional<uint32_t>& size) {
    // An absent field, or "rest", returns success without touching `size`. The plan then sees an
    // empty optional, meaning the size was not given.
    const toml::node* node = table.get(name);
    if (node == nullptr) {
        return Result::Success();
    }
    std::string text;
    if (const auto* s = node->as_string()) {
        text = s->get();
    } else if (const auto* n = node->as_integer()) {
        // An integer is turned into its decimal text, so 100 and "100" go through the same parser.
        text = std::to_string(n->get());
    } else {
        return Bad(At(file, *node) +
                   Fill(Tr("%1 must be a size such as \"100M\" or \"rest\""), {field}));
    }
    if (text == "rest") {
        // Where the mode gives the remainder to another area, "rest" is refused instead of being
        // silently dropped.
        if (!restAllowed) {
            return Bad(At(file, *node) +
                       Fill(Tr("%1 cannot be \"rest\": in this mode the rest goes to another "
                               "area"),
                            {field}));
        }
        return Result::Success();
    }
    try {
        size = ParseSizeMiB(text);
    } catch (const std::invalid_argument& e) {
        return Bad(At(file, *node) + field + ": " + e.what());
    }
    return Result::Success();
}

// The names a recipe may hold, table by table; anything else is refused, so that a misspelt
// name never silently widens what the recipe does (a misspelt [match] would match every key).
struct RecipeTable {
    // The name of a top-level table in the recipe.
    std::string_view name;
    // The names allowed inside that table.
    std::vector<std::string_view> keys;
};
const std::vector<RecipeTable>& RecipeTables() {
    // Built once, on the first call, and shared by every check after that.
    static const std::vector<RecipeTable> tables{
        {"layout", {"mode", "cdrom", "public", "security", "hidden"}},
        {"iso", {"image"}},
        {"security", {"hint"}},
        {"hidden", {"payload", "start"}},
        {"match", {"models", "min_capacity"}},
    };
    return tables;
}

// Refuses a name the recipe does not know, and a table written as a plain value.
Result CheckRecipeNames(const std::filesystem::path& file, const toml::table& root) {
    // The first unknown name ends the check with that name's line, so only one error is reported
    // per parse.
    for (const auto& [name, node] : root) {
        const auto known = std::find_if(RecipeTables().begin(), RecipeTables().end(),
                                        [&](const RecipeTable& t) { return t.name == name.str(); });
        if (known == RecipeTables().end()) {
            return Bad(At(file, node) +
                       Fill(node.is_table() ? Tr("unknown table [%1]") : Tr("unknown name %1"),
                            {name.str()}));
        }
        const toml::table* table = node.as_table();
        if (table == nullptr) {
            // A known name given a plain value (for example `iso = 1`) is refused here, so the
            // readers below can rely on finding a table.
            return Bad(At(file, node) + Fill(Tr("%1 must be a table: [%1]"), {name.str()}));
        }
        // Each name inside a known table must be on that table's list. For example, `[match]
        // model` (singular) is refused instead of being ignored.
        for (const auto& [key, value] : *table) {
            if (std::find(known->keys.begin(), known->keys.end(), key.str()) == known->keys.end()) {
                return Bad(At(file, value) +
                           Fill(Tr("unknown name %1 in [%2]"), {key.str(), name.str()}));
            }
        }
    }
    return Result::Success();
}

// A text value: absent leaves `out` alone; any other type is refused naming the field.
Result ReadText(const std::filesystem::path& file, const toml::table& root, const char* table,
                const char* key, std::optional<std::string>& out) {
    // Looks up "table.key". The name check has already ensured that the table, if present, really
    // is a table.
    const toml::node* node = root.at_path(std::string(table) + "." + key).node();
    if (node == nullptr) {
        return Result::Success();
    }
    if (!node->is_string()) {
        return Bad(At(file, *node) + Fill(Tr("[%1] %2 must be a text in quotes"), {table, key}));
    }
    // The value must be a string at this point, so the fallback "" is never used.
    out = node->value_or<std::string>("");
    return Result::Success();
}

// The unsigned char cast keeps toupper defined for bytes above 127. A leading "SM" is dropped
// after upper-casing, so "sm3255ab" becomes "3255AB".
std::string UpperModel(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text.starts_with("SM") ? text.substr(2) : text;
}

// "3257EN" matches a key whose PAR block says "3257EN" or "3257ENLT"; "SM3255" one that says
// "SM3255" or "3255...".
bool ModelMatches(const std::vector<std::string>& models, const std::string& model) {
    // A recipe without [match] models accepts any model.
    if (models.empty()) {
        return true;
    }
    const std::string have = UpperModel(model);
    return std::any_of(models.begin(), models.end(), [&](const std::string& wanted) {
        const std::string want = UpperModel(wanted);
        // Compares prefixes after both sides are normalised. A wanted entry that normalises to
        // empty (just "SM") matches nothing instead of everything.
        return !want.empty() && have.starts_with(want);
    });
}

uint64_t FileBytes(const std::string& path) {
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(path, ec);
    // Any filesystem error reads as a size of 0 bytes.
    return ec ? 0 : bytes;
}

// Compares only the layout fields (mode and the four area sizes) of two planned passes.
bool SamePass(const PlannedPass& a, const PlannedPass& b) {
    return a.mode == b.mode && a.publicArea == b.publicArea && a.security == b.security &&
           a.cdrom == b.cdrom && a.hidden == b.hidden;
}

using Clock = std::chrono::steady_clock;

// Uses a steady clock, so a change of the wall clock during a run does not distort the recorded
// times.
uint64_t MillisecondsSince(Clock::time_point start) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Runs one key's steps on a worker thread. It holds references into the Provisioning, the options
// and the shared mutex, so it must not outlive RunProvisioning. Each step looks the key up again
// rather than reusing an earlier target.
class KeyRun {
public:
    KeyRun(const Provisioning& provisioning, ProvisionKey& key, size_t index,
           const DigestSecret& password, const HintSecret& hint, const ProvisionOptions& options,
           std::mutex& progressMutex)
        : m_p(provisioning),
          m_key(key),
          m_index(index),
          m_password(password),
          m_hint(hint),
          m_options(options),
          m_progressMutex(progressMutex) {}

    void Run() {
        const auto start = Clock::now();
        // The && chain stops at the first step that fails or is stopped. The image and payload
        // steps are left out entirely, with no record, when the recipe names no file for them.
        const bool ok =
            Step("repartition", [this] { return Repartition(); }) &&
            Step("replug", [this] { return ComeBack(); }) &&
            (m_p.recipe.image.empty() || Step("iso", [this] { return LoadImage(); })) &&
            (m_p.recipe.payload.empty() || Step("hidden", [this] { return WritePayload(); })) &&
            Step("status", [this] { return CompareStatus(); });
        // The key's time covers every step that ran, including one that failed.
        m_key.milliseconds = MillisecondsSince(start);
        m_key.result = ok ? KeyResult::Ok : KeyResult::Failed;
        // The final report uses step "ok" or "failed", which StepText turns into the result's own
        // word.
        Progress(ok ? "ok" : "failed", 100);
    }

private:
    bool Stopped() const { return StopAsked(m_options); }

    void Progress(const std::string& step, int percent) {
        if (m_options.progress) {
            // The callback runs on the worker's thread. The mutex shared by all workers ensures
            // only one of them calls it at a time.
            std::lock_guard lock(m_progressMutex);
            m_options.progress(m_index, step, percent);
        }
    }

    template <typename Body>
    bool Step(const std::string& name, Body body) {
        // A stop seen before a step pushes no record for that step. The reason names the step that
        // was not started.
        if (Stopped()) {
            m_key.reason = Fill(Tr("stopped before %1"), {StepText(name)});
            return false;
        }
        Progress(name, 0);
        const auto start = Clock::now();
        const Result result = body();
        // Every step that started is recorded with its own time and message, whether it succeeded
        // or not.
        m_key.steps.push_back({name, result.Ok(), MillisecondsSince(start), result.message});
        if (!result.Ok()) {
            m_key.reason = std::string(StepText(name)) + ": " + result.message;
        }
        return result.Ok();
    }

    // A fresh target on this thread: the key is found again by its id, so that a key that came
    // back on other letters (or none) is still this key. Only this key is asked. Where ids name
    // ports (Linux), another key may stand at the id: it is refused unless it is the key checked
    // and confirmed, whose binding the target then carries into the step's writes.
    Result Resolve(Target& target) {
        if (Result r = ResolveKnownKey(m_key.key, Access::Write, target); !r.Ok()) {
            return r;
        }
        return KeepConfirmedKey(target, Confirmed());
    }
    // Relies on the plan that CheckKey stored for a pending key carrying the key's binding. KeyRun
    // only runs keys whose result CheckKey left Pending, and those are exactly the keys that
    // received a plan.
    const KeyBinding& Confirmed() const { return *m_key.plan->target.bound; }

    Result Repartition() {
        Target target;
        if (Result r = Resolve(target); !r.Ok()) {
            return r;
        }
        RepartitionPlan plan;
        if (Result r = PlanRepartition(target, m_p.recipe.layout, plan); !r.Ok()) {
            return r;
        }
        // Plans again against the key as it is now and compares with the plan made at check time.
        // A key that changed in between is refused before the first write.
        if (!SamePass(plan.passes[0], m_key.plan->passes[0]) ||
            !SamePass(plan.passes[1], m_key.plan->passes[1])) {
            return Result::Failure(Outcome::Failed,
                                   Tr("the key changed since it was checked; nothing was written"));
        }
        const RepartitionRun run =
            RunRepartition(plan, platform::kNoWindow, plan.needsPassword ? &m_password : nullptr,
                           plan.needsPassword ? &m_hint : nullptr);
        return run.result;
    }

    // The new layout shows once the key came back (a re-plug, or the kernel's re-read that the
    // repartition asked for): waits for it to answer with the planned mode.
    Result ComeBack() {
        if (m_options.bringBack) {
            m_options.bringBack(m_key.key);
        }
        auto& clock = platform::CurrentSystem().GetClock();
        // For example, a comeBackMs of 30000 with 250 ms polls allows about 120 lookups.
        const uint64_t deadline = clock.NowMilliseconds() + m_options.comeBackMs;
        const int32_t mode = m_key.plan->passes[1].mode;
        while (true) {
            Target target;
            // A key that cannot be found yet is not an error: the loop keeps waiting for it.
            if (ResolveKnownKey(m_key.key, Access::Write, target).Ok()) {
                if (Result same = KeepConfirmedKey(target, Confirmed()); !same.Ok()) {
                    return same;  // another key came at its place: waiting will not help
                }
                // Only the final pass's mode is awaited here. Whether the area sizes are right is
                // decided by CompareStatus.
                if (target.status.mode == mode) {
                    return Result::Success();
                }
            }
            // Stopping during the wait fails the step with the same message as a timeout.
            if (clock.NowMilliseconds() >= deadline || Stopped()) {
                return Result::Failure(
                    Outcome::Failed, Fill(Tr("the key did not come back with mode %1; re-plug it"),
                                          {std::to_string(mode)}));
            }
            clock.Sleep(kComeBackPollMs);
        }
    }

    Result LoadImage() {
        Target target;
        if (Result r = Resolve(target); !r.Ok()) {
            return r;
        }
        // Named by its CD-ROM unit, the checks find that unit without asking every key for the
        // partner of another letter.
        auto& volumes = platform::CurrentSystem().GetVolumes();
        // Takes the first of the key's letters that the system reports as a CD-ROM drive. If none
        // is, the resolved letter is kept.
        for (const char letter : target.key.letters) {
            if (volumes.GetDriveType(letter) == platform::DriveType::CdRom) {
                target.letter = letter;
                break;
            }
        }
        IsoPlan plan;
        if (Result r = PlanIsoLoad(target, m_p.recipe.image, plan); !r.Ok()) {
            return r;
        }
        IsoLoadOptions options;
        // The load's progress is reported under the "iso" step.
        options.progress = [this](int percent) { Progress("iso", percent); };
        return RunIsoLoad(target, plan, m_p.recipe.image, options);
    }

    Result WritePayload() {
        Target target;
        if (Result r = Resolve(target); !r.Ok()) {
            return r;
        }
        const platform::FileDescriptor fd =
            platform::OpenFile(m_p.recipe.payload, platform::FileAccess::Read);
        if (!fd.Valid()) {
            return Result::Failure(Outcome::Failed,
                                   Fill(Tr("cannot read %1"), {m_p.recipe.payload}));
        }
        return WriteHiddenFromFile(target, m_p.recipe.payloadStart, m_p.payloadSectors, fd.Get(),
                                   true, [this](uint64_t done, uint64_t total) {
                                       // Reports percent as done×100/total. A total of 0 reports
                                       // 100, which also avoids dividing by zero.
                                       Progress("hidden", total ? int(done * 100 / total) : 100);
                                   });
    }

    Result CompareStatus() {
        Target target;
        if (Result r = Resolve(target); !r.Ok()) {
            return r;
        }
        // Checks mode, CD-ROM, security and hidden against the final pass. The public area is not
        // compared.
        const PlannedPass& want = m_key.plan->passes[1];
        const KeyStatus& have = target.status;
        if (have.mode != want.mode || have.cdrom != want.cdrom || have.security != want.security ||
            have.hidden != want.hidden) {
            return Result::Failure(
                Outcome::Failed,
                Fill(
                    Tr("the key reads back mode %1, CD-ROM %2, security %3, hidden %4 sectors; the "
                       "recipe asked for mode %5, %6, %7, %8"),
                    {std::to_string(have.mode), std::to_string(have.cdrom),
                     std::to_string(have.security), std::to_string(have.hidden),
                     std::to_string(want.mode), std::to_string(want.cdrom),
                     std::to_string(want.security), std::to_string(want.hidden)}));
        }
        return Result::Success();
    }

    const Provisioning& m_p;
    // Only this run writes to this entry, because each pending index is handed to exactly one
    // worker.
    ProvisionKey& m_key;
    // The key's position in provisioning.keys, passed to the progress callback so the front end
    // knows which key the report is about.
    size_t m_index;
    const DigestSecret& m_password;
    const HintSecret& m_hint;
    const ProvisionOptions& m_options;
    std::mutex& m_progressMutex;
};

// Checks one key against the recipe; Skipped with the reason when it does not fit.
void CheckKey(const Provisioning& p, const KeyList& keys, ProvisionKey& pk) {
    // `return skip(...)` ends the check with pk.plan left empty, so RunProvisioning never runs the
    // key.
    auto skip = [&pk](std::string reason) {
        pk.result = KeyResult::Skipped;
        pk.reason = std::move(reason);
    };
    Target target;
    // The key is looked up by id alone, without a letter.
    if (Result r = ResolveTarget(keys, KeyRef{0, pk.key.id}, Access::Write, target); !r.Ok()) {
        return skip(r.message);
    }
    pk.model = target.bound->model;
    // Converts sectors to MB by dividing by 2048 (2048 sectors of 512 bytes make 1 MB). For
    // example, 7864320 sectors give 3840 MB.
    pk.capacityMb = target.status.total / 2048;
    if (!ModelMatches(p.recipe.models, pk.model)) {
        // leftOut marks only keys excluded by [match]. They are counted apart from keys skipped
        // for other reasons.
        pk.leftOut = true;
        return skip(Fill(Tr("model %1 is not one the recipe names"), {EscapeControls(pk.model)}));
    }
    if (pk.capacityMb < p.recipe.minCapacityMb) {
        pk.leftOut = true;
        return skip(Fill(Tr("capacity %1 MB is below the recipe's %2 MB"),
                         {std::to_string(pk.capacityMb), std::to_string(p.recipe.minCapacityMb)}));
    }
    RepartitionPlan plan;
    if (Result r = PlanRepartition(target, p.recipe.layout, plan); !r.Ok()) {
        return skip(r.message);
    }
    const PlannedPass& pass = plan.passes[1];
    if (!p.recipe.image.empty()) {
        // Rounds the image up to whole CD blocks. For example, a 5000-byte image needs 3 blocks,
        // or 6144 bytes, of the CD-ROM area.
        const uint64_t blocks = (FileBytes(p.recipe.image) + kCdBlockBytes - 1) / kCdBlockBytes;
        if (blocks * kCdBlockBytes > uint64_t{pass.cdrom} * kSectorBytes) {
            return skip(Fill(Tr("the image of %1 bytes does not fit the planned CD-ROM area of "
                                "%2 bytes (%3 MB)"),
                             {std::to_string(FileBytes(p.recipe.image)),
                              std::to_string(uint64_t{pass.cdrom} * kSectorBytes),
                              std::to_string(pass.cdrom / 2048)}));
        }
    }
    if (!p.recipe.payload.empty() &&
        uint64_t{p.recipe.payloadStart} + p.payloadSectors > pass.hidden) {
        return skip(Fill(Tr("the payload needs hidden sectors %1 to %2, and the planned hidden "
                            "area has %3 sectors of 512 bytes"),
                         {std::to_string(p.recipe.payloadStart),
                          std::to_string(uint64_t{p.recipe.payloadStart} + p.payloadSectors - 1),
                          std::to_string(pass.hidden)}));
    }
    plan.target.aliases.reset();  // the letters lent for the check mean nothing to the run
    pk.plan = std::move(plan);
}

}  // namespace

// Returns translated words for people to read. KeyResultName gives the fixed words used in the
// report.
const char* KeyResultText(KeyResult result) {
    switch (result) {
        case KeyResult::Pending:
            return Tr("pending");
        case KeyResult::Ok:
            return Tr("ok");
        case KeyResult::Skipped:
            return Tr("skipped");
        case KeyResult::Failed:
            return Tr("failed");
    }
    return Tr("failed");
}

// Translates a step's internal name. "ok" becomes the ok word, and any other unlisted name becomes
// the failed word, which covers the final "failed" report.
const char* StepText(std::string_view step) {
    if (step == "repartition") {
        return Tr("repartition");
    }
    if (step == "replug") {
        return Tr("replug");
    }
    if (step == "iso") {
        return Tr("ISO image");
    }
    if (step == "hidden") {
        return Tr("hidden payload");
    }
    if (step == "status") {
        return Tr("status");
    }
    return KeyResultText(step == "ok" ? KeyResult::Ok : KeyResult::Failed);
}

// Fixed, untranslated words for the JSON report.
std::string_view KeyResultName(KeyResult result) {
    switch (result) {
        case KeyResult::Pending:
            return "pending";
        case KeyResult::Ok:
            return "ok";
        case KeyResult::Skipped:
            return "skipped";
        case KeyResult::Failed:
            return "failed";
    }
    return "failed";
}

Result ParseRecipe(const std::filesystem::path& file, Recipe& recipe) {
    // Starts from a default recipe so nothing from an earlier call survives. A failed parse may
    // leave `recipe` holding the fields read so far.
    recipe = Recipe{};
    recipe.file = file;
    toml::table root;
    try {
        // A syntax error arrives as a toml::parse_error carrying its line, which becomes the
        // message prefix.
        root = toml::parse_file(file.string());
    } catch (const toml::parse_error& e) {
        return Bad(
            Fill(Tr("%1, line %2: "), {file.string(), std::to_string(e.source().begin.line)}) +
            std::string(e.description()));
    }
    // Names are checked before any value is read, so a misspelt name is the error reported even
    // when values are also wrong.
    if (Result r = CheckRecipeNames(file, root); !r.Ok()) {
        return r;
    }
    const std::filesystem::path base = file.parent_path();
    // Relative paths are resolved against the recipe's directory, not the working directory. For
    // example, "img/a.iso" in /r/x.toml becomes /r/img/a.iso.
    auto path = [&base](std::string_view text) {
        return (base / text).lexically_normal().string();
    };

    const toml::table* layout = root["layout"].as_table();
    if (layout == nullptr || layout->get("mode") == nullptr) {
        return Bad(Fill(Tr("%1: the recipe needs [layout] with mode = 0 to 5"), {file.string()}));
    }
    const toml::node& modeNode = *layout->get("mode");
    const int64_t mode = modeNode.value_or<int64_t>(-1);
    // is_integer refuses a float or a string even when value_or could have turned it into a
    // number.
    if (!modeNode.is_integer() || mode < 0 || mode > 5) {
        return Bad(At(file, modeNode) + Tr("[layout] mode must be a number from 0 to 5"));
    }
    recipe.layout.mode = static_cast<int32_t>(mode);
    recipe.layout.requireSecuritySize = true;
    // "rest" is allowed for cdrom only in mode 5, for public in every other mode, for hidden
    // always, and for security never.
    for (auto [name, size, rest] : {std::tuple{"cdrom", &recipe.layout.cdromMb, mode == 5},
                                    std::tuple{"public", &recipe.layout.publicMb, mode != 5},
                                    std::tuple{"security", &recipe.layout.securityMb, false},
                                    std::tuple{"hidden", &recipe.layout.hiddenMb, true}}) {
        if (Result r = ReadSize(file, *layout, name, std::string("[layout] ") + name, rest, *size);
            !r.Ok()) {
            return r;
        }
    }
    std::optional<std::string> image, hint, payload;
    for (auto [table, key, out] :
         {std::tuple{"iso", "image", &image}, std::tuple{"security", "hint", &hint},
          std::tuple{"hidden", "payload", &payload}}) {
        if (Result r = ReadText(file, root, table, key, *out); !r.Ok()) {
            return r;
        }
    }
    // Without an [iso] table there is no image. An [iso] table without an image is an error.
    if (image) {
        recipe.image = path(*image);
    } else if (root["iso"]) {
        return Bad(At(file, *root.get("iso")) + Tr("[iso] image must name the image file"));
    }
    recipe.hint = hint.value_or("");
    if (const toml::node* start = root.at_path("hidden.start").node()) {
        const int64_t sector = start->value_or<int64_t>(-1);
        // A sector number must fit the 32-bit payloadStart, so the accepted range is 0 to
        // UINT32_MAX.
        if (!start->is_integer() || sector < 0 || sector > UINT32_MAX) {
            return Bad(At(file, *start) +
                       Tr("[hidden] start must be a sector number (a whole number, no quotes)"));
        }
        recipe.payloadStart = static_cast<uint32_t>(sector);
    }
    if (payload) {
        recipe.payload = path(*payload);
    } else if (root["hidden"]) {
        return Bad(At(file, *root.get("hidden")) +
                   Tr("[hidden] payload must name the payload file"));
    }
    if (const toml::node* models = root.at_path("match.models").node()) {
        const toml::array* list = models->as_array();
        // An empty array passes this test because it is refused just below with its own message.
        if (list == nullptr || (!list->empty() && !list->is_homogeneous(toml::node_type::string))) {
            return Bad(At(file, *models) + Tr("[match] models must be a list of strings"));
        }
        // An empty list would match every key, as a missing one does: say which is meant.
        if (list->empty()) {
            return Bad(At(file, *models) +
                       Tr("[match] models must name at least one model (leave it out to match "
                          "every key)"));
        }
        for (const auto& model : *list) {
            // Every element is a string at this point, so the fallback "" is never used.
            recipe.models.push_back(model.value_or<std::string>(""));
        }
    }
    // min_capacity uses the same size syntax as the layout, with "rest" refused. When it is
    // absent, the minimum stays 0, so no key is too small.
    if (const toml::table* match = root["match"].as_table()) {
        std::optional<uint32_t> mb;
        if (Result r = ReadSize(file, *match, "min_capacity", "[match] min_capacity", false, mb);
            !r.Ok()) {
            return r;
        }
        recipe.minCapacityMb = mb.value_or(0);
    }
    for (const std::string* input : {&recipe.image, &recipe.payload}) {
        // Both input files must exist as regular files when the recipe is read, not only when a
        // key gets to them.
        if (!input->empty() && !std::filesystem::is_regular_file(*input)) {
            return Bad(file.string() + ": " +
                       Fill(Tr("the recipe names %1, which is no readable file"), {*input}));
        }
    }
    // securityMb is an optional here, so this refuses a mode with a security area whose recipe
    // gave no security size.
    if (ModeHasSecurity(recipe.layout.mode) && !recipe.layout.securityMb) {
        return Bad(Fill(Tr("%1: [layout] security is needed for mode %2"),
                        {file.string(), std::to_string(mode)}));
    }
    return Result::Success();
}

Result PlanProvisioning(const Recipe& recipe, const KeyList& keys,
                        const std::vector<std::string>& ids, Provisioning& provisioning) {
    // Starts from an empty Provisioning so no key or digest from an earlier plan survives.
    provisioning = Provisioning{};
    provisioning.recipe = recipe;
    if (!recipe.image.empty()) {
        // The digests are taken once, up front. An unreadable file fails the whole plan before any
        // key is checked.
        auto digest = Sha256OfFile(recipe.image);
        if (!digest) {
            return Result::Failure(Outcome::Failed, Fill(Tr("cannot read %1"), {recipe.image}));
        }
        provisioning.imageSha256 = *digest;
    }
    if (!recipe.payload.empty()) {
        auto digest = Sha256OfFile(recipe.payload);
        if (!digest) {
            return Result::Failure(Outcome::Failed, Fill(Tr("cannot read %1"), {recipe.payload}));
        }
        provisioning.payloadSha256 = *digest;
        // Rounds up to whole sectors. For example, a 1000-byte payload needs 2 sectors of 512
        // bytes.
        provisioning.payloadSectors =
            static_cast<uint32_t>((FileBytes(recipe.payload) + kSectorBytes - 1) / kSectorBytes);
    }
    std::vector<const Key*> selected;
    // With no ids given, every listed key is selected. With ids, only those keys are selected, in
    // the order given.
    if (ids.empty()) {
        for (const Key& key : keys.keys) {
            selected.push_back(&key);
        }
    }
    for (const std::string& id : ids) {
        const Key* key = keys.FindById(id);
        if (key == nullptr) {
            // One unknown id fails the whole plan with NoKey before any key is checked.
            return Result::Failure(Outcome::NoKey, Fill(Tr("no key with id %1"), {id}));
        }
        selected.push_back(key);
    }
    for (const Key* key : selected) {
        ProvisionKey pk;
        pk.key = *key;
        // A key that does not fit is marked in its own entry and never fails the plan.
        CheckKey(provisioning, keys, pk);
        provisioning.keys.push_back(std::move(pk));
    }
    return Result::Success();
}

std::string DescribeProvisioning(const Provisioning& provisioning) {
    std::string out;
    for (const ProvisionKey& pk : provisioning.keys) {
        // Tested first because a left-out key is also marked Skipped.
        if (pk.leftOut) {
            out += Fill(Tr("Left out by [match]: key %1 (serial %2): %3"),
                        {EscapeControls(pk.key.id), EscapeControls(pk.key.serial), pk.reason}) +
                   '\n';
        } else if (pk.result == KeyResult::Skipped) {
            out += Fill(Tr("Skipped: key %1 (serial %2): %3"),
                        {EscapeControls(pk.key.id), EscapeControls(pk.key.serial), pk.reason}) +
                   '\n';
        } else if (pk.plan) {
            out += DescribePlan(*pk.plan);
        }
    }
    return out;
}

Result RunProvisioning(Provisioning& provisioning, const DigestSecret& password,
                       const HintSecret& hint, const ProvisionOptions& options) {
    // Only keys that CheckKey left Pending are run. Skipped keys keep their reason from the check.
    std::vector<size_t> pending;
    for (size_t i = 0; i < provisioning.keys.size(); ++i) {
        if (provisioning.keys[i].result == KeyResult::Pending) {
            pending.push_back(i);
        }
    }
    // A shared counter: each worker takes the next index, so each pending key is run by exactly
    // one worker.
    std::atomic<size_t> next{0};
    std::mutex progressMutex;
    auto worker = [&] {
        for (size_t n = next++; n < pending.size(); n = next++) {
            ProvisionKey& pk = provisioning.keys[pending[n]];
            // Once a stop is seen, the keys not yet started are marked failed without being
            // touched.
            if (StopAsked(options)) {
                pk.result = KeyResult::Failed;
                pk.reason = Tr("stopped before it started");
                continue;
            }
            KeyRun(provisioning, pk, pending[n], password, hint, options, progressMutex).Run();
        }
    };
    {
        std::vector<std::jthread> workers;
        // Starts at least one worker and at most one per pending key. For example, jobs 8 with 3
        // pending keys starts 3 workers, and jobs 0 starts 1.
        const size_t jobs =
            std::clamp<size_t>(options.jobs, 1, std::max<size_t>(pending.size(), 1));
        for (size_t i = 0; i < jobs; ++i) {
            // The jthreads join when the block ends, so the counting below sees every key's final
            // result.
            workers.emplace_back(worker);
        }
    }
    // The run succeeds when every key the recipe selects ends ok; the keys its [match] leaves
    // out are only reported. A run that selects no key at all provisioned nothing and says so.
    size_t ok = 0;
    size_t failed = 0;
    size_t skipped = 0;
    size_t leftOut = 0;
    for (const ProvisionKey& pk : provisioning.keys) {
        ok += pk.result == KeyResult::Ok ? 1 : 0;
        failed += pk.result == KeyResult::Failed ? 1 : 0;
        // Left-out keys are counted only as left out, never as skipped.
        skipped += pk.result == KeyResult::Skipped && !pk.leftOut ? 1 : 0;
        leftOut += pk.leftOut ? 1 : 0;
    }
    const std::string counts = Fill(
        Tr("%1 provisioned, %2 failed, %3 skipped of %4 matching keys; %5 left out by [match]"),
        {std::to_string(ok), std::to_string(failed), std::to_string(skipped),
         std::to_string(provisioning.keys.size() - leftOut), std::to_string(leftOut)});
    // Any failed key, or any key skipped for a reason other than [match], fails the run.
    if (failed + skipped > 0) {
        return Result::Failure(Outcome::Failed, counts);
    }
    // No key ran: every key was left out by [match], or there was no key to select.
    if (ok == 0) {
        return Result::Failure(Outcome::Failed,
                               Fill(Tr("no key matches the recipe: %1"), {counts}));
    }
    // Left-out keys are worth reporting, so the full counts go into the success message.
    if (leftOut > 0) {
        return Result::Success(counts);
    }
    // Picks the singular or plural form according to the count, for example "1 key provisioned" or
    // "3 keys provisioned".
    return Result::Success(
        Fill(TrN("%1 key provisioned", "%1 keys provisioned", ok), {std::to_string(ok)}));
}

nlohmann::json ProvisionReport(const Provisioning& provisioning) {
    nlohmann::json keys = nlohmann::json::array();
    for (const ProvisionKey& pk : provisioning.keys) {
        nlohmann::json steps = nlohmann::json::array();
        for (const StepRecord& step : pk.steps) {
            steps.push_back({{"step", step.step},
                             {"result", step.ok ? "ok" : "failed"},
                             {"milliseconds", step.milliseconds},
                             {"message", step.message}});
        }
        nlohmann::json units = nlohmann::json::array();
        for (const std::string& unit : pk.key.units) {
            units.push_back(unit);
        }
        // Each key's entry carries its own result, reason, time and step records, so a script can
        // tell which keys failed.
        keys.push_back({{"id", pk.key.id},
                        {"serial", pk.key.serial},
                        {"port", pk.key.id},
                        {"units", units},
                        {"model", pk.model},
                        {"capacity_mb", pk.capacityMb},
                        {"result", KeyResultName(pk.result)},
                        {"left_out", pk.leftOut},
                        {"reason", pk.reason},
                        {"milliseconds", pk.milliseconds},
                        {"steps", steps}});
    }
    // The report names the recipe file and the digests taken when the run was planned.
    return {{"recipe", provisioning.recipe.file.string()},
            {"image_sha256", provisioning.imageSha256},
            {"payload_sha256", provisioning.payloadSha256},
            {"keys", keys}};
}

}  // namespace quorvan::app
