// SPDX-License-Identifier: GPL-3.0-or-later
// login, logout, hint and passwd: the security page of the main window for terminals and scripts,
// and the first password that the partition command sets (SecurityCommands.h).
//
// Passwords come from the terminal, read without echo, or with --password-stdin from standard
// input, one per line; never from the command line. They are turned into code page 936 bytes and
// then into their MD5 digest here, as the page does, so the library only ever sees digests. No
// password, digest or hint is printed, logged or put into an error message, and every buffer that
// held one is cleared. The hint is shown on the controlling terminal only, never on standard
// output, where it could end up in a file or a log.
#include "cli/SecurityCommands.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <string_view>

#include "app/Areas.h"
#include "app/Passwords.h"
#include "app/Security.h"
#include "library/Operations.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/Terminal.h"
#include "platform/Text.h"

namespace quorvan::cli {
namespace {

using app::Secret;
using app::SecureWipe;

// A raw line of input, UTF-8. 64 code page 936 bytes are at most 96 UTF-8 bytes (a double-byte
// character is 3 UTF-8 bytes), so a longer line is too long whatever it holds.
constexpr size_t kLineLimit = 256;

using Line = Secret<kLineLimit>;

// ---------------------------------------------------------------------------------------------
// Reading a line without echo

using platform::FileDescriptor;

constexpr int kStandardInput = 0;

// A prompt or the hint on the terminal, through the workflow layer's one write loop; a terminal
// that takes no more is left as it is.
void WriteAll(int fd, std::string_view text) {
    app::WriteFully(fd, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Where secret lines come from: the controlling terminal, or standard input.
class SecretInput {
public:
    explicit SecretInput(bool fromStdin) : m_fromStdin(fromStdin) {
        // No core file may hold a password or its digest from here on.
        platform::DisableCoreDumps();
        if (!fromStdin) {
            m_tty = std::make_unique<FileDescriptor>(platform::OpenTerminal());
            if (m_tty->Get() < 0) {
                throw CommandError{
                    kExitUsage, Tr("no terminal to read the password from; use --password-stdin")};
            }
        }
    }

    // Reads one line into `line`; returns its length in bytes (no line end). A line longer than
    // the buffer is consumed whole and refused.
    size_t ReadLine(std::string_view prompt, Line& line) {
        SecureWipe(line.Array());
        return m_fromStdin ? ReadStdinLine(line) : ReadTerminalLine(prompt, line);
    }

private:
    static CommandError TooLong() {
        return CommandError{kExitUsage, Tr("the input line is too long for a password")};
    }

    size_t ReadStdinLine(Line& line) {
        size_t length = 0;
        bool any = false;
        bool overflow = false;
        for (;;) {
            uint8_t c = 0;
            if (platform::ReadSome(kStandardInput, std::span(&c, 1)) <= 0) {
                break;
            }
            any = true;
            if (c == '\n') {
                break;
            }
            if (length < line.size()) {
                line[length++] = c;
            } else {
                overflow = true;
            }
            c = 0;
        }
        if (!any) {
            throw CommandError{kExitFailed, Tr("standard input ended before a password line")};
        }
        if (overflow) {
            throw TooLong();
        }
        if (length > 0 && line[length - 1] == '\r') {
            line[--length] = 0;
        }
        return length;
    }

    size_t ReadTerminalLine(std::string_view prompt, Line& line) {
        const int fd = m_tty->Get();
        size_t length = 0;
        bool overflow = false;
        bool cancelled = false;
        {
            // Echo goes off before the prompt shows, so that nothing typed after it is echoed
            // or flushed away. Signals stay off meanwhile, so that an interrupt key is read here
            // and the terminal restored before the command ends.
            platform::RawTerminal raw(fd);
            if (!raw.Ok()) {
                throw CommandError{kExitFailed,
                                   Tr("cannot set up the terminal to read a password")};
            }
            WriteAll(fd, prompt);
            const platform::TerminalKeys& keys = raw.Keys();
            for (;;) {
                uint8_t c = 0;
                if (raw.ReadByte(c) <= 0 || c == '\n' || c == '\r') {
                    break;
                }
                if (c == keys.interrupt || (c == keys.endOfFile && length == 0)) {
                    cancelled = true;
                    break;
                }
                if (c == keys.erase || c == 0x7F || c == 0x08) {
                    // Remove the last character: its UTF-8 continuation bytes and its lead byte.
                    while (length > 0 && (line[length - 1] & 0xC0) == 0x80) {
                        line[--length] = 0;
                    }
                    if (length > 0) {
                        line[--length] = 0;
                    }
                    continue;
                }
                if (c == keys.kill) {
                    SecureWipe(line.Array());
                    length = 0;
                    overflow = false;
                    continue;
                }
                if (length < line.size()) {
                    line[length++] = c;
                } else {
                    overflow = true;
                }
            }
        }
        WriteAll(fd, "\n");
        if (cancelled) {
            throw CommandError{kExitFailed, Tr("cancelled")};
        }
        if (overflow) {
            throw TooLong();
        }
        return length;
    }

    bool m_fromStdin;
    std::unique_ptr<FileDescriptor> m_tty;
};

// ---------------------------------------------------------------------------------------------
// Conversions: the workflow layer's one road from typed text to digest and hint bytes.

// Reads one password and makes its digest. With `keepLine`, the typed line is kept for the
// comparison with its confirmation.
// Returns the password's length in bytes (0: the empty password).
size_t ReadDigest(SecretInput& input, std::string_view prompt, Secret<17>& digest,
                  Line* keepLine = nullptr) {
    Line line;
    const size_t length = input.ReadLine(prompt, line);
    Check(app::DigestOfPassword(
        std::string_view(reinterpret_cast<const char*>(line.data()), length), digest));
    if (keepLine != nullptr) {
        std::copy_n(line.data(), line.size(), keepLine->data());
    }
    return length;
}

void HintToCp936(std::string& hint, Secret<17>& out) {
    const app::Result result = app::HintBytes(hint, out);
    SecureWipe(hint);
    Check(result);
}

// Reads a new password twice from the terminal (once from standard input) and refuses two
// different texts. Returns its length in bytes.
size_t ReadNewPassword(SecretInput& input, bool fromStdin, std::string_view prompt,
                       Secret<17>& digest) {
    if (fromStdin) {
        return ReadDigest(input, prompt, digest);
    }
    Line first;
    Line second;
    Secret<17> confirmDigest;
    const size_t length = ReadDigest(input, prompt, digest, &first);
    ReadDigest(input, Tr("Confirm new password:"), confirmDigest, &second);
    if (first.Array() != second.Array()) {
        throw CommandError{kExitUsage, Tr("The two new passwords differ!")};
    }
    return length;
}

// Without administrator rights the key was asked through its USB hub: say so after a failure.
void ExplainMissingRights(const app::Target& target) {
    if (target.withoutRights) {
        std::cerr << "quorvan: "
                  << Tr("without administrator rights the key was reached through its USB hub")
                  << '\n';
    }
}

// Ends the command on a failed security workflow, with the rights hint where it applies.
void CheckSecurity(const app::Target& target, const app::Result& result) {
    if (!result.Ok()) {
        ExplainMissingRights(target);
        Fail(result);
    }
}

// ---------------------------------------------------------------------------------------------
// The commands

void RunLogin(Context& context, const std::string& letter, bool passwordStdin) {
    const app::Target target = ResolveTarget(letter, app::Access::Security);
    Check(app::CheckHasSecurityArea(target));
    SecretInput input(passwordStdin);
    Secret<17> digest;
    ReadDigest(input, Tr("Password:"), digest);
    if (context.verbose) {
        std::cerr << Fill(Tr("opening the security area of %1:"), {std::string(1, target.letter)})
                  << '\n';
    }
    const app::Result result = app::Login(target, digest);
    CheckSecurity(target, result);
    Report(context, result.message);
    context.AdviseReplugOnNotice();
}

void RunLogout(Context& context, const std::string& letter) {
    const app::Target target = ResolveTarget(letter, app::Access::Security);
    if (context.verbose) {
        std::cerr << Fill(Tr("closing the security area of %1:"), {std::string(1, target.letter)})
                  << '\n';
    }
    const app::Result result = app::Logout(target);
    CheckSecurity(target, result);
    Report(context, result.message);
    context.AdviseReplugOnNotice();
}

void RunHint(const Context& context, const std::string& letter) {
    const app::Target target = ResolveTarget(letter, app::Access::SecurityRead);
    Check(app::CheckHasSecurityArea(target));
    // The hint goes to the terminal only; refuse before asking the key when there is none.
    FileDescriptor tty = platform::OpenTerminal();
    if (tty.Get() < 0) {
        throw CommandError{kExitUsage,
                           Tr("the hint is shown on a terminal only, and there is none")};
    }
    Secret<17> hint;
    const app::Result result = app::ReadHint(target, hint);
    CheckSecurity(target, result);
    // With --json the object says whether a hint was shown; the hint itself never goes there.
    if (hint[0] == 0) {
        Report(context, result.message, {{"hint_shown", false}});
        return;
    }
    std::string raw = app::HintText(hint);
    std::string text = EscapeControls(raw) + '\n';
    SecureWipe(raw);
    WriteAll(tty.Get(), text);
    SecureWipe(text);
    if (context.json) {
        Report(context, result.message, {{"hint_shown", true}});
    }
}

void RunPasswd(Context& context, const std::string& letter, std::string& hintText,
               bool passwordStdin) {
    const app::Target target = ResolveTarget(letter, app::Access::Write);
    Check(app::CheckHasSecurityArea(target));
    Secret<17> hint;
    HintToCp936(hintText, hint);
    SecretInput input(passwordStdin);
    Secret<17> oldDigest;
    Secret<17> newDigest;
    ReadDigest(input, Tr("Old password:"), oldDigest);
    ReadNewPassword(input, passwordStdin, Tr("New password:"), newDigest);
    if (context.verbose) {
        std::cerr << Fill(Tr("changing the password of %1:"), {std::string(1, target.letter)})
                  << '\n';
    }
    const app::Result result = app::ChangePassword(target, oldDigest, newDigest, hint);
    CheckSecurity(target, result);
    Report(context, result.message);
}

}  // namespace

void AddFirstPasswordOptions(CLI::App& command, FirstPasswordOptions& options) {
    command.add_option(
        "--hint", options.hint,
        Tr("password hint for modes 1, 3 and 4 (at most 16 bytes in code page 936)"));
    command.add_flag("--password-stdin", options.passwordStdin,
                     Tr("read the first password from standard input instead of the terminal"));
}

void CheckFirstPasswordOptions(const FirstPasswordOptions& options) {
    std::string hintText = options.hint;
    Secret<17> hint;
    HintToCp936(hintText, hint);
}

void ReadFirstPassword(const FirstPasswordOptions& options, FirstPassword& password) {
    std::string hintText = options.hint;
    HintToCp936(hintText, password.hint);
    SecretInput input(options.passwordStdin);
    password.empty =
        ReadNewPassword(input, options.passwordStdin, Tr("First password of the security area:"),
                        password.digest) == 0;
    password.ready = true;
}

void RegisterSecurityCommands(CLI::App& app, Context& context) {
    struct Args {
        std::string letter;
        std::string hint;
        bool passwordStdin = false;
    };
    const char* stdinHelp = Tr("read the password from standard input, one per line");

    auto login = std::make_shared<Args>();
    auto* loginCmd = app.add_subcommand("login", Tr("open the security area with its password"));
    AddKeyArguments(loginCmd, login->letter);
    loginCmd->add_flag("--password-stdin", login->passwordStdin, stdinHelp);
    AddJsonFlag(*loginCmd, context);
    loginCmd->callback(Run(
        context, [&context, login] { RunLogin(context, login->letter, login->passwordStdin); }));

    auto logout = std::make_shared<Args>();
    auto* logoutCmd = app.add_subcommand("logout", Tr("close the security area"));
    AddKeyArguments(logoutCmd, logout->letter);
    AddJsonFlag(*logoutCmd, context);
    logoutCmd->callback(Run(context, [&context, logout] { RunLogout(context, logout->letter); }));

    auto hint = std::make_shared<Args>();
    auto* hintCmd =
        app.add_subcommand("hint", Tr("show the password hint (on the terminal, never on stdout)"));
    AddKeyArguments(hintCmd, hint->letter);
    AddJsonFlag(*hintCmd, context);
    hintCmd->callback(Run(context, [&context, hint] { RunHint(context, hint->letter); }));

    auto passwd = std::make_shared<Args>();
    auto* passwdCmd = app.add_subcommand(
        "passwd",
        Tr("change the password and hint (asks the old password, then the new one twice)"));
    AddKeyArguments(passwdCmd, passwd->letter);
    passwdCmd->add_option(
        "--hint", passwd->hint,
        Tr("the new hint, at most 16 bytes in code page 936 (empty when not given)"));
    passwdCmd->add_flag("--password-stdin", passwd->passwordStdin,
                        Tr("read the old and the new password from standard input, one per line"));
    AddJsonFlag(*passwdCmd, context);
    passwdCmd->callback(Run(context, [&context, passwd] {
        RunPasswd(context, passwd->letter, passwd->hint, passwd->passwordStdin);
    }));
}

}  // namespace quorvan::cli
