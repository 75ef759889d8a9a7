// SPDX-License-Identifier: GPL-3.0-or-later
// The outcome of a workflow, as both front ends report it: a kind that decides the command line's
// exit status and the machine code of its --json output, and the text a user reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvan::app {

enum class Outcome : uint8_t {
    Ok,
    Failed,            // the operation ran and failed, or the key could not be reached
    Usage,             // the request itself is wrong (a size, a mode, a missing option)
    NoKey,             // no key stands behind the letter or id
    NotInThisMode,     // the key's partition mode has no such area
    WrongPassword,     // the key refused the password
    PermissionDenied,  // the system refused access to the key
    Busy,              // the key is mounted or in use
    Declined,          // the user answered no, or could not be asked
    Interrupted,       // a signal (or the window's close) stopped the run at a safe point
};

// Exit status of the command line: 0 success, 1 failed, 2 usage, 3 no key, 4 not possible in this
// mode, 5 wrong password, 6 permission denied, 7 busy. A declined question ends with 1. An
// interrupted run ends as the signal asks: 130 for SIGINT, 143 for SIGTERM, 129 for SIGHUP.
int ExitCode(Outcome outcome);
// A stable word for scripts: "ok", "failed", "usage", "no_key", "not_in_this_mode",
// "wrong_password", "permission_denied", "busy", "declined", "interrupted".
std::string_view MachineCode(Outcome outcome);

struct Result {
    Outcome outcome = Outcome::Ok;
    std::string message;
    // Beside a refusal, its particulars: the sizes asked and available with their unit ("Asked:
    // 5000 MB; available: 4096 MB."), or what is wrong with a file ("x.iso is a FIFO, not a
    // file"), for a front end that shows them after the message (the command line); the message
    // itself stays the product's sentence.
    std::string figures = {};

    bool Ok() const { return outcome == Outcome::Ok; }
    static Result Success(std::string text = {}) { return {Outcome::Ok, std::move(text)}; }
    static Result Failure(Outcome kind, std::string text) { return {kind, std::move(text)}; }
};

}  // namespace quorvan::app
