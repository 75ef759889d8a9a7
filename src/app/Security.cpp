// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/Security.h"

#include "app/LayoutJournal.h"

#include "library/Modes.h"
#include "platform/Interruptions.h"
#include "platform/Text.h"
#include "security/PasswordCommands.h"
#include "security/PasswordRecord.h"

namespace quorvan::app {

namespace {

// A password change is a handful of commands; on a slow key they take well under this.
constexpr uint32_t kPasswordChangeMs = 5000;
// A login or logout: a handful of commands, the switch's settling pause and the shell's refresh.
constexpr uint32_t kSwitchMs = 5000;

// The volume lock needs the rights; the hub path opens no volume and so has none to take.
Result CheckNotInUseWithRights(const Target& target) {
    return target.withoutRights ? Result::Success() : CheckNotInUse(target);
}

// A login or password change the library refused: WrongPassword only when the key, asked
// afresh, refuses the password; otherwise the failure to ask (the key gone, held, a command or
// hub request refused) with its cause.
Result PasswordFailure(const Target& target, const DigestSecret& password, std::string text) {
    const std::optional<bool> matches =
        security::PasswordMatches(target.letter, AsDigest(password));
    if (matches == false) {
        return Result::Failure(Outcome::WrongPassword, std::move(text));
    }
    Result failure = ExplainFailure(
        target,
        Result::Failure(Outcome::Failed,
                        text + '\n' +
                            (matches ? Tr("The key accepts the password, but did not carry out "
                                          "the change: a command to the key failed.")
                                     : Tr("The password could not be checked: the key did not "
                                          "answer."))));
    return failure;
}

}  // namespace

Result CheckHasSecurityArea(const Target& target) {
    // Without rights the mode cannot be read: the key's answer to the hub request tells.
    if (target.withoutRights || ModeHasSecurity(target.status.mode)) {
        return Result::Success();
    }
    return Result::Failure(Outcome::NotInThisMode,
                           Fill(Tr("the key at %1 is in mode %2, which has no security area"),
                                {DrivesText(target.key), std::to_string(target.status.mode)}));
}

Result Login(const Target& target, const DigestSecret& password) {
    if (Result gate = CheckHasSecurityArea(target); !gate.Ok()) {
        return gate;
    }
    if (Result busy = CheckNotInUseWithRights(target); !busy.Ok()) {
        return busy;
    }
    // The switch and its read-back do not stop half-way: a signal meanwhile ends the run after.
    const platform::HeldPart held(Fill(Tr("the login of %1"), {DrivesText(target.key)}), kSwitchMs);
    // The call gives the login state afterwards: 1 when the area is open.
    if (SecurityAreaLogin(AsDigest(password), target.letter) == 0) {
        return PasswordFailure(target, password, Tr("Login failed!"));
    }
    return Result::Success(Tr("Logged in."));
}

Result Logout(const Target& target) {
    if (Result gate = CheckHasSecurityArea(target); !gate.Ok()) {
        return gate;
    }
    if (Result busy = CheckNotInUseWithRights(target); !busy.Ok()) {
        return busy;
    }
    const auto notClosed = [&target] {
        return ExplainFailure(
            target, Result::Failure(Outcome::Failed,
                                    std::string(Tr("Logout failed!")) + '\n' +
                                        Tr("The security area may still be open: log out again, "
                                           "or unplug the key to close it.")));
    };
    const platform::HeldPart held(Fill(Tr("the logout of %1"), {DrivesText(target.key)}),
                                  kSwitchMs);
    // A closed area reads 0 afterwards; a logout whose closing command failed reads as open.
    if (SecurityAreaLogin(security::LogoutValue(), target.letter) != 0) {
        return notClosed();
    }
    // "Logged out" is said only once the key itself reports the area closed: a logout that never
    // reached the key (its open failed) must not read as done. Through the hub the key's answer
    // to the closing request is all there is to read.
    if (!target.withoutRights && security::SecurityAreaOpen(target.letter) != false) {
        return notClosed();
    }
    return Result::Success(Tr("Logged out."));
}

Result ReadHint(const Target& target, HintSecret& hint) {
    if (Result gate = CheckHasSecurityArea(target); !gate.Ok()) {
        return gate;
    }
    security::SecureWipe(hint.Array());
    // The read changes nothing: a request to stop during it ends the run right after, with
    // nothing shown.
    const platform::SafePoints safePoints;
    const int32_t read = GetPasswordHint(
        std::span(reinterpret_cast<char*>(hint.data()), hint.size()), target.letter);
    hint[kHintLimit] = 0;
    if (const int what = platform::Interrupted(); what != 0) {
        security::SecureWipe(hint.Array());
        return Result::Failure(
            Outcome::Interrupted,
            Fill(Tr("Stopped by %1 before the hint was shown."), {platform::NameOf(what)}));
    }
    if (read == 0) {
        // Not an empty hint: the key gave none (no password set, or it did not answer, as an
        // ordinary stick refuses the request).
        return ExplainFailure(
            target, Result::Failure(Outcome::Failed,
                                    std::string(Tr("No password hint is set")) + '\n' +
                                        Tr("The key gave no hint: it has no password set, or it "
                                           "did not answer the request.")));
    }
    return Result::Success(hint[0] == 0 ? Tr("No password hint is set") : "");
}

Result ChangePassword(const Target& target, const DigestSecret& oldPassword,
                      const DigestSecret& newPassword, const HintSecret& newHint) {
    if (Result gate = CheckHasSecurityArea(target); !gate.Ok()) {
        return gate;
    }
    if (Result busy = CheckNotInUse(target); !busy.Ok()) {
        return busy;
    }
    // The passwords were typed after the key was found: it must still be that key.
    if (Result same = CheckSameKey(target, target.letter); !same.Ok()) {
        return same;
    }
    const platform::HeldPart held(Fill(Tr("the password change of %1"), {DrivesText(target.key)}),
                                  kPasswordChangeMs);
    // Some models keep the record in two blocks: what a kill or a pulled key between their writes
    // leaves, the journal names with the command that finishes it.
    LayoutJournal journal(target);
    journal.Stage(kStagePassword);
    if (ChangeSecurityPassword(AsDigest(oldPassword), AsDigest(newPassword), AsHint(newHint),
                               target.letter) == 0) {
        Result failure =
            PasswordFailure(target, oldPassword, Tr("Changing the password and hint failed!"));
        if (security::PasswordRecordsAgree(target.letter) == true) {
            journal.Finish();
            return failure;
        }
        failure.message += '\n';
        failure.message += Fill(
            Tr("The key's two password records may now differ, so that the old password opens the "
               "area on one path and the new one on another: run `%1` to finish the change."),
            {journal.Change().FinishCommand(KeyArgument(target))});
        return failure;
    }
    journal.Finish();
    return Result::Success(Tr("Password and hint changed."));
}

Result SetFirstPassword(char letter, const DigestSecret& password, const HintSecret& hint) {
    if (SetSecurityPassword(AsDigest(password), AsHint(hint), letter) == 0) {
        return Result::Failure(Outcome::Failed, Tr("Setting the password failed!"));
    }
    return Result::Success();
}

}  // namespace quorvan::app
