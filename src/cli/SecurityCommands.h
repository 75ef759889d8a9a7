// SPDX-License-Identifier: GPL-3.0-or-later
// The first password of a freshly partitioned key, for the partition command: the partition page
// sets the user's password and hint right after a successful layout in modes 1, 3 and 4, and the
// command does the same through these three calls.
//
//   FirstPasswordOptions options;              // lives as long as the command's callback
//   AddFirstPasswordOptions(*command, options);
//   ...in the callback, before anything is written, for modes 1, 3 and 4:
//   FirstPassword password;
//   ReadFirstPassword(options, password);      // throws CommandError (usage, or exit 1)
//   ...app::RunRepartition(plan, window, &password.digest, &password.hint);
//
// The password is read from the terminal without echo (asked twice) or, with --password-stdin,
// as one line of standard input; never from the command line. It and the hint go to the key as
// code page 936 bytes. Nothing here prints either of them.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

#include "app/Passwords.h"
#include "cli/Cli.h"

namespace quorvan::cli {

struct FirstPasswordOptions {
    std::string hint;            // --hint TEXT, UTF-8; at most 16 bytes in code page 936
    bool passwordStdin = false;  // --password-stdin
};

// Adds --hint TEXT and --password-stdin to the command.
void AddFirstPasswordOptions(CLI::App& command, FirstPasswordOptions& options);

// The password's digest and the hint's code page 936 bytes, cleared when it goes out of scope.
struct FirstPassword {
    app::DigestSecret digest;  // a PasswordDigest: MD5 in bytes 0..15, byte 16 zero
    app::HintSecret hint;      // at most 16 bytes, zero-terminated
    bool ready = false;
    bool empty = false;  // the password typed is empty: anyone may open the area
};

// Reads and converts the password (prompt "密码区初始密码：") and the hint. Throws CommandError:
// usage (2) when no terminal is there to ask and --password-stdin was not given, or when the
// text cannot be used (too long, a character outside code page 936, two passwords that differ),
// 1 when standard input ends before a password.
void ReadFirstPassword(const FirstPasswordOptions& options, FirstPassword& password);
// Checks the options as ReadFirstPassword would, asking for no password: what a dry run refuses.
void CheckFirstPasswordOptions(const FirstPasswordOptions& options);

}  // namespace quorvan::cli
