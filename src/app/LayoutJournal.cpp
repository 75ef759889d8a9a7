// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/LayoutJournal.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/Repartition.h"
#include "device/KeyIdentity.h"
#include "partition/Modes.h"
#include "partition/Repartition.h"
#include "platform/Files.h"
#include "platform/System.h"
#include "platform/Text.h"
#include "security/PasswordCommands.h"

namespace quorvan::app {
namespace {

namespace fs = std::filesystem;

// What a record is of: each kind has a file of its own per key.
enum class RecordKind : uint8_t { Layout, Password, Image };

RecordKind KindOf(const UnfinishedChange& change) {
    return change.IsPasswordChange() ? RecordKind::Password
           : change.IsImageLoad()    ? RecordKind::Image
                                     : RecordKind::Layout;
}

// A record's name: the key's device and serial, hashed (FNV-1a, 64 bits) into a file name that
// holds no text from the key.
fs::path RecordPath(const std::string& device, const std::string& serial, RecordKind kind) {
    // With no state directory there is no record path, and Stage, Finish and FindRecord then skip
    // the record without an error.
    const fs::path dir = platform::CurrentSystem().StateDirectory();
    if (dir.empty()) {
        return {};
    }
    // FNV-1a starts from its 64-bit offset basis, then XORs in each byte and multiplies by its
    // prime. The device and the serial each add a 0xFF byte after their text.
    uint64_t hash = 14695981039346656037ull;
    for (const std::string* part : {&device, &serial}) {
        for (unsigned char c : *part) {
            hash = (hash ^ c) * 1099511628211ull;
        }
        hash = (hash ^ 0xFFu) * 1099511628211ull;  // keeps ("ab", "c") apart from ("a", "bc")
    }
    // Each kind gets its own prefix, so one key can hold a layout, a password and an image record
    // at the same time without one overwriting another.
    const char* prefix = kind == RecordKind::Password ? "password"
                         : kind == RecordKind::Image  ? "image"
                                                      : "layout";
    // The longest name is "password-" plus 16 hex digits plus ".json", which is 30 characters and
    // a terminator, so it fits in 48.
    char name[48];
    std::snprintf(name, sizeof name, "%s-%016llx.json", prefix,
                  static_cast<unsigned long long>(hash));
    return dir / name;
}

// Flooring to seconds leaves hh_mm_ss with no fraction. Subtracting the day's start gives the time
// since midnight UTC, written as YYYY-MM-DDThh:mm:ssZ.
std::string NowUtc() {
    using namespace std::chrono;
    const auto now = floor<seconds>(system_clock::now());
    const auto today = floor<days>(now);
    const year_month_day date(today);
    const hh_mm_ss time(now - today);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

nlohmann::json ToJson(const UnfinishedChange& c) {
    nlohmann::json j = {{"device", c.device},      {"serial", c.serial},
                        {"model", c.model},        {"total_sectors", c.totalSectors},
                        {"mode", c.mode},          {"cdrom_mb", c.cdromMb},
                        {"public_mb", c.publicMb}, {"security_mb", c.securityMb},
                        {"stage", c.stage},        {"started", c.started}};
    // The image path is stored only for image loads, and FromJson asks for it back only in that
    // case.
    if (c.IsImageLoad()) {
        j["image"] = c.image;
    }
    return j;
}

// A missing field or a field of the wrong type throws a json exception, which reads as no record.
// So does an invalid mode, or an image load with an empty image path.
std::optional<UnfinishedChange> FromJson(const nlohmann::json& j) {
    try {
        UnfinishedChange c;
        c.device = j.at("device").get<std::string>();
        c.serial = j.at("serial").get<std::string>();
        c.model = j.at("model").get<std::string>();
        c.totalSectors = j.at("total_sectors").get<uint32_t>();
        c.mode = j.at("mode").get<int32_t>();
        c.cdromMb = j.at("cdrom_mb").get<uint32_t>();
        c.publicMb = j.at("public_mb").get<uint32_t>();
        c.securityMb = j.at("security_mb").get<uint32_t>();
        c.stage = j.at("stage").get<std::string>();
        c.started = j.at("started").get<std::string>();
        if (c.IsImageLoad()) {
            c.image = j.at("image").get<std::string>();
        }
        if (!IsValidMode(c.mode) || (c.IsImageLoad() && c.image.empty())) {
            return std::nullopt;
        }
        return c;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

// Writes the record beside its place and renames it over, so that a kill leaves the old record
// or the new one; the directory is the user's alone.
std::string WriteRecord(const fs::path& path, const std::string& text) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (!ec) {
        // Replacing the permissions with owner_all sets the directory to 0700. This runs on every
        // write, so a directory that already exists is narrowed too.
        fs::permissions(path.parent_path(), fs::perms::owner_all, fs::perm_options::replace, ec);
    }
    if (ec) {
        return ec.message();
    }
    // The partial file sits in the same directory as the record, so the rename replaces the record
    // in one step.
    const fs::path partial = path.string() + ".partial";
    {
        const platform::FileDescriptor file = platform::OpenFile(
            partial, platform::FileAccess::Write, platform::FileCreation::Truncate, 0600);
        if (!file.Valid()) {
            return std::strerror(errno);
        }
        std::span<const uint8_t> rest(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        // WriteSome may write only part of the buffer, so the loop goes on with the rest. A result
        // of 0 counts as a failure, since it would otherwise loop forever.
        while (!rest.empty()) {
            const int64_t n = platform::WriteSome(file.Get(), rest);
            if (n <= 0) {
                return std::strerror(errno);
            }
            rest = rest.subspan(static_cast<size_t>(n));
        }
        // The data is synced before the rename, so the record that the rename puts in place
        // already holds its bytes on disk.
        if (!platform::SyncFile(file.Get())) {
            return std::strerror(errno);
        }
    }
    // A failed rename leaves the partial file behind. The next write truncates it.
    if (!platform::RenameReplacing(partial, path)) {
        return std::strerror(errno);
    }
    return {};
}

}  // namespace

bool UnfinishedChange::IsPasswordChange() const {
    return stage == kStagePassword;
}

bool UnfinishedChange::IsImageLoad() const {
    return stage == kStageImage;
}

// Only the areas the mode has get options. For example, a mode with CD-ROM and public areas, 100
// MB and 3000 MB, on key E gives "quorvan partition E --mode M --cdrom 100 --public 3000".
std::string UnfinishedChange::FinishCommand(const std::string& keyArgument) const {
    if (IsPasswordChange()) {
        return "quorvan passwd " + keyArgument;
    }
    if (IsImageLoad()) {
        // The image path goes through ShellWord, so a path with spaces or quotes is pasted as one
        // shell word.
        return "quorvan iso " + keyArgument + ' ' + ShellWord(image);
    }
    std::string command = "quorvan partition " + keyArgument + " --mode " + std::to_string(mode);
    if (ModeHasCdrom(mode)) {
        command += " --cdrom " + std::to_string(cdromMb);
    }
    if (ModeHasPublic(mode)) {
        command += " --public " + std::to_string(publicMb);
    }
    if (ModeHasSecurity(mode)) {
        command += " --security " + std::to_string(securityMb);
    }
    return command;
}

// The two pass names are checked first. Any other layout stage reads as "at the first password".
std::string UnfinishedChange::StageText() const {
    using partition::RepartitionStage;
    if (stage == partition::RepartitionStageName(RepartitionStage::FirstPass)) {
        return Tr("in the first pass");
    }
    if (stage == partition::RepartitionStageName(RepartitionStage::SecondPass)) {
        return Tr("in the second pass");
    }
    if (IsPasswordChange()) {
        return Tr("between its two password blocks");
    }
    if (IsImageLoad()) {
        return Tr("in the image load");
    }
    return Tr("at the first password");
}

std::string UnfinishedChange::Describe(const std::string& keyArgument) const {
    if (IsPasswordChange()) {
        return Fill(Tr("the change of this key's password was left unfinished (started %1): the "
                       "old password may open the area on one path and the new one on another; "
                       "run `%2` with either as the old password to finish it"),
                    {started, FinishCommand(keyArgument)});
    }
    if (IsImageLoad()) {
        return Fill(Tr("the load of the image %1 into this key's CD-ROM area was left unfinished "
                       "(started %2): the area holds part of the image; run `%3` to load the "
                       "whole image"),
                    {image, started, FinishCommand(keyArgument)});
    }
    return Fill(Tr("the change of this key's layout to mode %1 was left unfinished %2 (started "
                   "%3): run `%4` to finish it"),
                {std::to_string(mode), StageText(), started, FinishCommand(keyArgument)});
}

LayoutJournal::LayoutJournal(const RepartitionPlan& plan) {
    // The record keeps the mode and sizes of passes[1], converted to MB. These are the values
    // FinishCommand passes back to the partition command.
    const PlannedPass& asked = plan.passes[1];
    m_change.device = plan.target.key.id;
    m_change.serial = plan.target.key.serial;
    m_change.model = plan.model;
    m_change.totalSectors = plan.totalSectors;
    m_change.mode = asked.mode;
    m_change.cdromMb = SectorsToMb(asked.cdrom);
    m_change.publicMb = SectorsToMb(asked.publicArea);
    m_change.securityMb = SectorsToMb(asked.security);
    m_change.started = NowUtc();
}

LayoutJournal::LayoutJournal(const Target& passwordTarget) {
    const Key& key = passwordTarget.key;
    m_change.device = key.id;
    m_change.serial = key.serial;
    // The binding made when the key was resolved for a write is used first. Without one, the key's
    // identity is read afresh. If that read fails too, the model and capacity keep their defaults,
    // and FindRecord's check then compares against them.
    if (passwordTarget.bound) {
        m_change.model = passwordTarget.bound->model;
        m_change.totalSectors = passwordTarget.bound->totalSectors;
    } else if (const auto identity = device::ReadKeyIdentity(passwordTarget.letter)) {
        m_change.model = identity->modelText;
        m_change.totalSectors = passwordTarget.status.total;
    }
    m_change.mode = passwordTarget.status.mode;
    m_change.stage = kStagePassword;
    m_change.started = NowUtc();
}

LayoutJournal::LayoutJournal(const Target& imageTarget, const std::string& imagePath)
    : LayoutJournal(imageTarget) {
    std::error_code ec;
    // An absolute, normalized path lets the finish command work from any working directory. If
    // making it absolute fails, the path is kept as the user gave it.
    const fs::path absolute = fs::absolute(fs::path(imagePath), ec);
    m_change.image = ec ? imagePath : absolute.lexically_normal().string();
    m_change.cdromMb = SectorsToMb(imageTarget.status.cdrom);
    m_change.stage = kStageImage;
}

void LayoutJournal::Stage(const std::string& stage) {
    m_change.stage = stage;
    // The kind, and so the file, follows from the stage just set. A successful write returns an
    // empty text and so clears any earlier m_error.
    const fs::path path = RecordPath(m_change.device, m_change.serial, KindOf(m_change));
    if (!path.empty()) {
        m_error = WriteRecord(path, ToJson(m_change).dump(2) + '\n');
    }
}

void LayoutJournal::Finish() {
    // Finish removes the file of the current stage's kind. A file that does not exist makes remove
    // return false with no error code, so it is not reported.
    const fs::path path = RecordPath(m_change.device, m_change.serial, KindOf(m_change));
    std::error_code ec;
    if (!path.empty() && !fs::remove(path, ec) && ec) {
        m_error = ec.message();
    }
}

std::string KeyArgument(const Key& key) {
    // A key beyond the letters, or one with lent letters, is named by "--key ID". Otherwise it is
    // named by its first letter: letters {E, F} give "E".
    return key.letters.empty() || key.lent ? "--key " + key.id
                                           : std::string(1, key.letters.front());
}

std::string KeyArgument(const Target& target) {
    return target.key.lent ? KeyArgument(target.key) : std::string(1, target.letter);
}

std::string ShellWord(const std::string& text) {
    // Text made only of letters, digits and the listed punctuation is returned bare. Anything
    // else, the empty text included, is put in single quotes with each quote written as '\''. For
    // example, it's becomes 'it'\''s'.
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
               std::string_view("/._-+,:@%=").find(c) != std::string_view::npos;
    });
    if (plain) {
        return text;
    }
    std::string word = "'";
    for (char c : text) {
        word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return word + "'";
}

namespace {

std::optional<UnfinishedChange> FindRecord(const Key& key, RecordKind kind) {
    const fs::path path = RecordPath(key.id, key.serial, kind);
    std::error_code ec;
    if (path.empty() || !fs::exists(path, ec)) {
        return std::nullopt;
    }
    std::ifstream in(path);
    // Parsing without exceptions turns a malformed file into a discarded value. A record whose
    // device, serial or stage kind does not match is ignored, just like a missing one.
    const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
    std::optional<UnfinishedChange> change = j.is_discarded() ? std::nullopt : FromJson(j);
    if (!change || change->device != key.id || change->serial != key.serial ||
        KindOf(*change) != kind) {
        return std::nullopt;
    }
    // Where the key can be asked, its model and capacity must be the record's too; an image load
    // counts only while the key has the CD-ROM area the image went into (a repartition since
    // made a new one).
    if (!key.letters.empty()) {
        const auto identity = device::ReadKeyIdentity(key.letters.front());
        const auto status = ReadStatus(key.letters.front());
        // The check applies only when the identity and the status both answer with a non-zero
        // total. A key that cannot be read keeps its record.
        if (identity && status && status->total != 0 &&
            (identity->modelText != change->model || status->total != change->totalSectors ||
             (kind == RecordKind::Image &&
              (status->mode != change->mode || SectorsToMb(status->cdrom) != change->cdromMb)))) {
            return std::nullopt;
        }
    }
    return change;
}

}  // namespace

// A layout record comes first. A password record counts only while the key's password records are
// not reported to agree. A key with no letters cannot be asked, so its password record counts. An
// image record is returned only when neither of the others is.
std::optional<UnfinishedChange> FindUnfinishedChange(const Key& key) {
    if (auto layout = FindRecord(key, RecordKind::Layout)) {
        return layout;
    }
    auto password = FindRecord(key, RecordKind::Password);
    const bool passwordsAgree =
        !key.letters.empty() && security::PasswordRecordsAgree(key.letters.front()) == true;
    if (password && !passwordsAgree) {
        return password;
    }
    return FindRecord(key, RecordKind::Image);
}

}  // namespace quorvan::app
