// SPDX-License-Identifier: GPL-3.0-or-later
// The host's journal of layout changes. A repartition records itself here before its first
// layout write and takes its record away once the key reads back as asked, so that what no
// signal can hold (a kill, a pulled key, a power loss) leaves a record the next run finds: `list`,
// `status` and the desktop then name the key and the `partition` command that finishes the change.
// A password change and an image load keep records of their own the same way.
//
// One file per key, in the system's state directory (platform::System::StateDirectory(), the
// simulated machine's own directory for a simulated key), private to the user (0600 in a 0700
// directory). A key is known by its physical device, serial number, controller model and
// capacity: another key, or the same key on another port, does not match.
#pragma once

#include <optional>
#include <string>

#include "app/Keys.h"

namespace quorvan::app {

struct RepartitionPlan;

// A record names the stage a repartition reached by the names of partition/Repartition.h's
// stages ("first-pass", "second-pass", "first-password"); a password change (kept in a record of
// its own, beside a layout change's) by this one.
inline constexpr const char* kStagePassword = "password";
// An image load into the CD-ROM area (a record of its own too).
inline constexpr const char* kStageImage = "image";

struct UnfinishedChange {
    std::string device;
    std::string serial;
    std::string model;
    uint32_t totalSectors = 0;
    // The layout asked for, sizes in MB.
    int32_t mode = 0;
    uint32_t cdromMb = 0;
    uint32_t publicMb = 0;
    uint32_t securityMb = 0;
    std::string stage;    // a stage's name, or kStagePassword
    std::string started;  // UTC, ISO 8601
    // An image load: the image file, as an absolute path (mode and cdromMb are then the key's
    // layout the image went into).
    std::string image;

    // The command that finishes the change on the key named by `keyArgument` ("E", or
    // "--key ID" for a key beyond the letters):
    // "quorvan partition E --mode 3 --public 100 --security 200", "quorvan passwd E" for a
    // password change, "quorvan iso E /path/image.iso" for an image load.
    std::string FinishCommand(const std::string& keyArgument) const;
    bool IsPasswordChange() const;
    bool IsImageLoad() const;
    // What a list or a status says of the key: the asked mode, the stage reached, when it
    // started and the command that finishes it.
    std::string Describe(const std::string& keyArgument) const;
    // The stage in the locale's language ("the second pass").
    std::string StageText() const;
};

// The record of a running repartition, from its first layout write to its read-back. Stage()
// rewrites it as the run goes on; Finish() takes it away. Writing is best effort: a host that
// cannot keep the record still runs the repartition (the failure is in LastError()).
class LayoutJournal {
public:
    explicit LayoutJournal(const RepartitionPlan& plan);
    // The record of a password change of the target (stage kStagePassword).
    explicit LayoutJournal(const Target& passwordTarget);
    // The record of a load of the image at `imagePath` into the target's CD-ROM area (stage
    // kStageImage).
    LayoutJournal(const Target& imageTarget, const std::string& imagePath);
    ~LayoutJournal() = default;
    LayoutJournal(const LayoutJournal&) = delete;
    LayoutJournal& operator=(const LayoutJournal&) = delete;

    void Stage(const std::string& stage);
    void Finish();
    const UnfinishedChange& Change() const { return m_change; }
    const std::string& LastError() const { return m_error; }

private:
    UnfinishedChange m_change;
    std::string m_error;
};

// The unfinished change recorded for this key, if any: a record of its device and serial whose
// model and capacity the key confirms where it can be asked (a key that cannot be asked, as for a
// user without administrator rights, is named on device and serial alone). A layout change comes
// first; a password change counts only while the key's two password records disagree (where they
// can be read), since a stop before its first write or after its last left nothing to finish; an
// image load last, and only while the key still has the CD-ROM area the image went into.
std::optional<UnfinishedChange> FindUnfinishedChange(const Key& key);
// How a command names the key: its first letter, or "--key ID" for a key beyond the letters.
std::string KeyArgument(const Key& key);
// How a command run on the target names its key: the letter the user named, or "--key ID" for a
// key beyond the letters.
std::string KeyArgument(const Target& target);
// A path as one word of a shell command: as it is when it holds only characters a shell takes
// literally, else in single quotes (a quote inside written as '\'').
std::string ShellWord(const std::string& text);

}  // namespace quorvan::app
