// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/Outcome.h"

#include "platform/Interruptions.h"

namespace quorvan::app {

// Failed and Declined both leave the switch and end with the shared 1 below; every other kind
// returns its own status.
int ExitCode(Outcome outcome) {
    switch (outcome) {
        case Outcome::Ok:
            return 0;
        case Outcome::Usage:
            return 2;
        case Outcome::NoKey:
            return 3;
        case Outcome::NotInThisMode:
            return 4;
        case Outcome::WrongPassword:
            return 5;
        case Outcome::PermissionDenied:
            return 6;
        case Outcome::Busy:
            return 7;
        case Outcome::Interrupted:
            // The status comes from the signal that the interruption scope recorded, not from a
            // fixed number, so an interrupted run reports the signal that actually stopped it.
            return platform::ExitStatusOf(platform::Interrupted());
        case Outcome::Failed:
        case Outcome::Declined:
            break;
    }
    // Reached for Failed and Declined, and for any value outside the enumerators that was cast
    // into an Outcome.
    return 1;
}

// Each kind maps to its own fixed word, so a script can rely on the word rather than on the
// translated message.
std::string_view MachineCode(Outcome outcome) {
    switch (outcome) {
        case Outcome::Ok:
            return "ok";
        case Outcome::Failed:
            return "failed";
        case Outcome::Usage:
            return "usage";
        case Outcome::NoKey:
            return "no_key";
        case Outcome::NotInThisMode:
            return "not_in_this_mode";
        case Outcome::WrongPassword:
            return "wrong_password";
        case Outcome::PermissionDenied:
            return "permission_denied";
        case Outcome::Busy:
            return "busy";
        case Outcome::Declined:
            return "declined";
        case Outcome::Interrupted:
            return "interrupted";
    }
    // A value outside the enumerators is reported as "failed", matching the exit status 1 it gets
    // from ExitCode.
    return "failed";
}

}  // namespace quorvan::app
