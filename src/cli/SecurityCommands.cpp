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

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <string_view>

#include "device/AdminCheck.h"
#include "device/Operations.h"
#include "platform/FileDescriptor.h"
#include "security/Cp936.h"
#include "security/PasswordDigest.h"
#include "security/PasswordRecord.h"

namespace quorvan::cli {
namespace {

using security::Secret;
using security::SecureWipe;

// The security page's texts.
constexpr std::string_view kPromptPassword = "密码:";
constexpr std::string_view kPromptOld = "旧密码:";
constexpr std::string_view kPromptNew = "新密码:";
constexpr std::string_view kPromptConfirm = "确认新密码:";
constexpr std::string_view kPromptFirst = "密码区初始密码：";
constexpr std::string_view kLoginOk = "登录成功!";
constexpr std::string_view kLoginFailed = "登录失败!";
constexpr std::string_view kLogoutOk = "注销成功!";
constexpr std::string_view kLogoutFailed = "注销失败!";
constexpr std::string_view kNoHint = "没有设定密码提示";
constexpr std::string_view kChangeOk = "修改密码和密码提示成功!";
constexpr std::string_view kChangeFailed = "修改密码和密码提示失败!";
constexpr std::string_view kNewPasswordsDiffer = "两次输入的新密码不一致!";

// The page's edits take 64 bytes of password and 16 of hint (code page 936, no terminator).
constexpr size_t kPasswordBytes = security::kMaxPasswordLength;
constexpr size_t kHintBytes = security::kHintSize;
// A raw line of input, UTF-8. 64 code page 936 bytes are at most 96 UTF-8 bytes (a double-byte
// character is 3 UTF-8 bytes), so a longer line is too long whatever it holds.
constexpr size_t kLineLimit = 256;

using Line = Secret<kLineLimit>;
using PasswordBytes = Secret<kPasswordBytes + 1>;

// ---------------------------------------------------------------------------------------------
// Reading a line without echo

using platform::FileDescriptor;

void WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}

// Puts the terminal into a raw, echo-free mode for the length of one line and restores it on every
// way out. Signals stay off meanwhile, so that an interrupt key is read here and can restore the
// terminal before the command ends, instead of killing the process with echo still off.
class RawTerminal {
public:
    explicit RawTerminal(int fd) : m_fd(fd) {
        if (::tcgetattr(fd, &m_saved) != 0) {
            throw CommandError{kExitFailed, "cannot set up the terminal to read a password"};
        }
        termios raw = m_saved;
        raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        if (::tcsetattr(fd, TCSAFLUSH, &raw) != 0) {
            throw CommandError{kExitFailed, "cannot set up the terminal to read a password"};
        }
    }
    ~RawTerminal() { ::tcsetattr(m_fd, TCSAFLUSH, &m_saved); }
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;
    const termios& Saved() const { return m_saved; }

private:
    int m_fd;
    termios m_saved{};
};

// Where secret lines come from: the controlling terminal, or standard input.
class SecretInput {
public:
    explicit SecretInput(bool fromStdin) : m_fromStdin(fromStdin) {
        if (!fromStdin) {
            m_tty =
                std::make_unique<FileDescriptor>(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
            if (m_tty->Get() < 0) {
                throw CommandError{kExitUsage,
                                   "no terminal to read the password from; use --password-stdin"};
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
        return CommandError{kExitFailed, "the input line is too long for a password"};
    }

    size_t ReadStdinLine(Line& line) {
        size_t length = 0;
        bool any = false;
        bool overflow = false;
        for (;;) {
            char c = 0;
            const ssize_t n = ::read(STDIN_FILENO, &c, 1);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            any = true;
            if (c == '\n') {
                break;
            }
            if (length < line.size()) {
                line[length++] = static_cast<uint8_t>(c);
            } else {
                overflow = true;
            }
            c = 0;
        }
        if (!any) {
            throw CommandError{kExitFailed, "standard input ended before a password line"};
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
            // or flushed away.
            RawTerminal raw(fd);
            WriteAll(fd, prompt);
            const termios& keys = raw.Saved();
            for (;;) {
                uint8_t c = 0;
                const ssize_t n = ::read(fd, &c, 1);
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n <= 0 || c == '\n' || c == '\r') {
                    break;
                }
                if (c == keys.c_cc[VINTR] || (c == keys.c_cc[VEOF] && length == 0)) {
                    cancelled = true;
                    break;
                }
                if (c == keys.c_cc[VERASE] || c == 0x7F || c == 0x08) {
                    // Remove the last character: its UTF-8 continuation bytes and its lead byte.
                    while (length > 0 && (line[length - 1] & 0xC0) == 0x80) {
                        line[--length] = 0;
                    }
                    if (length > 0) {
                        line[--length] = 0;
                    }
                    continue;
                }
                if (c == keys.c_cc[VKILL]) {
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
            throw CommandError{kExitFailed, "cancelled"};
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
// Conversions

// Converts the line to code page 936 bytes in `out` (zero-filled, at most `limit` bytes).
size_t ToCp936(std::string_view what, const uint8_t* text, size_t length, std::span<uint8_t> out,
               size_t limit) {
    const auto result = security::Utf8ToCp936(
        std::string_view(reinterpret_cast<const char*>(text), length), out.first(limit));
    switch (result.error) {
        case security::Cp936Error::None:
            return result.length;
        case security::Cp936Error::TooLong:
            throw CommandError{kExitFailed, std::string(what) + " is longer than " +
                                                std::to_string(limit) + " bytes in code page 936"};
        case security::Cp936Error::NotEncodable:
            throw CommandError{
                kExitFailed, std::string(what) + " holds a character outside code page 936 (GBK)"};
        case security::Cp936Error::InvalidUtf8:
            throw CommandError{kExitFailed, std::string(what) + " is not valid UTF-8 text"};
        case security::Cp936Error::Unavailable:
            break;
    }
    throw CommandError{kExitFailed, "this system cannot convert text to code page 936"};
}

// Reads one password and makes its digest, as the page does with the text of its edit.
void ReadDigest(SecretInput& input, std::string_view prompt, Secret<17>& digest,
                PasswordBytes* keepBytes = nullptr) {
    Line line;
    const size_t lineLength = input.ReadLine(prompt, line);
    PasswordBytes bytes;
    const size_t length = ToCp936("the password", line.data(), lineLength,
                                  std::span(bytes.data(), bytes.size()), kPasswordBytes);
    PasswordDigest made =
        security::MakePasswordDigest(std::span<const uint8_t>(bytes.data(), length));
    std::copy(made.begin(), made.end(), digest.data());
    SecureWipe(made);
    if (keepBytes != nullptr) {
        std::copy_n(bytes.data(), bytes.size(), keepBytes->data());
    }
}

void HintToCp936(std::string& hint, Secret<17>& out) {
    ToCp936("the hint", reinterpret_cast<const uint8_t*>(hint.data()), hint.size(),
            std::span(out.data(), out.size()), kHintBytes);
    SecureWipe(hint);
}

const PasswordDigest& AsDigest(const Secret<17>& secret) {
    return secret.Array();
}

std::string_view AsHint(const Secret<17>& secret) {
    const auto* text = reinterpret_cast<const char*>(secret.data());
    return std::string_view(text, ::strnlen(text, kHintBytes));
}

// The non-administrator path of the security area is not built: say so after a failure.
void ExplainMissingRights() {
    if (device::IsNonAdminUser() != 0) {
        std::cerr << "quorvan: the security area needs administrator rights on this system\n";
    }
}

// ---------------------------------------------------------------------------------------------
// The commands

void RunLogin(Context& context, char letter, bool passwordStdin) {
    SecretInput input(passwordStdin);
    Secret<17> digest;
    ReadDigest(input, kPromptPassword, digest);
    if (context.verbose) {
        std::cerr << "opening the security area of " << letter << ":\n";
    }
    if (SecurityAreaLogin(AsDigest(digest), letter) == 0) {
        ExplainMissingRights();
        throw CommandError{kExitFailed, std::string(kLoginFailed)};
    }
    std::cout << kLoginOk << '\n';
    context.AdviseReplugOnNotice();
}

void RunLogout(Context& context, char letter) {
    if (context.verbose) {
        std::cerr << "closing the security area of " << letter << ":\n";
    }
    // SecurityAreaLogin gives the state after the call: 0 is a closed area.
    if (SecurityAreaLogin(security::LogoutValue(), letter) != 0) {
        ExplainMissingRights();
        throw CommandError{kExitFailed, std::string(kLogoutFailed)};
    }
    std::cout << kLogoutOk << '\n';
    context.AdviseReplugOnNotice();
}

void RunHint(char letter) {
    // The hint goes to the terminal only; refuse before asking the key when there is none.
    FileDescriptor tty(::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC));
    if (tty.Get() < 0) {
        throw CommandError{kExitUsage, "the hint is shown on a terminal only, and there is none"};
    }
    Secret<17> hint;
    const int32_t result =
        GetPasswordHint(std::span(reinterpret_cast<char*>(hint.data()), 17), letter);
    if (result == 0) {
        ExplainMissingRights();
        throw CommandError{kExitFailed, std::string(kNoHint)};
    }
    if (hint[0] == 0) {
        std::cout << kNoHint << '\n';
        return;
    }
    std::string text = security::Cp936ToUtf8(std::span<const uint8_t>(hint.data(), kHintBytes));
    text += '\n';
    WriteAll(tty.Get(), text);
    SecureWipe(text);
}

void RunPasswd(Context& context, char letter, std::string& hintText, bool passwordStdin) {
    Secret<17> hint;
    HintToCp936(hintText, hint);
    SecretInput input(passwordStdin);
    Secret<17> oldDigest;
    Secret<17> newDigest;
    ReadDigest(input, kPromptOld, oldDigest);
    if (passwordStdin) {
        ReadDigest(input, kPromptNew, newDigest);
    } else {
        // The page compares the new password and its confirmation over their whole buffers.
        PasswordBytes first;
        PasswordBytes second;
        Secret<17> confirmDigest;
        ReadDigest(input, kPromptNew, newDigest, &first);
        ReadDigest(input, kPromptConfirm, confirmDigest, &second);
        if (first.Array() != second.Array()) {
            throw CommandError{kExitFailed, std::string(kNewPasswordsDiffer)};
        }
    }
    if (context.verbose) {
        std::cerr << "changing the password of " << letter << ":\n";
    }
    if (ChangeSecurityPassword(AsDigest(oldDigest), AsDigest(newDigest), AsHint(hint), letter) ==
        0) {
        throw CommandError{kExitFailed, std::string(kChangeFailed)};
    }
    std::cout << kChangeOk << '\n';
}

}  // namespace

void AddFirstPasswordOptions(CLI::App& command, FirstPasswordOptions& options) {
    command.add_option("--hint", options.hint,
                       "password hint for modes 1, 3 and 4 (at most 16 bytes in code page 936)");
    command.add_flag("--password-stdin", options.passwordStdin,
                     "read the first password from standard input instead of the terminal");
}

void ReadFirstPassword(const FirstPasswordOptions& options, FirstPassword& password) {
    std::string hintText = options.hint;
    HintToCp936(hintText, password.hint);
    SecretInput input(options.passwordStdin);
    if (options.passwordStdin) {
        ReadDigest(input, kPromptFirst, password.digest);
    } else {
        PasswordBytes first;
        PasswordBytes second;
        Secret<17> confirmDigest;
        ReadDigest(input, kPromptFirst, password.digest, &first);
        ReadDigest(input, kPromptConfirm, confirmDigest, &second);
        if (first.Array() != second.Array()) {
            throw CommandError{kExitFailed, std::string(kNewPasswordsDiffer)};
        }
    }
    password.ready = true;
}

bool SetFirstPassword(const FirstPassword& password, char letter) {
    if (!password.ready) {
        return false;
    }
    return SetSecurityPassword(AsDigest(password.digest), AsHint(password.hint), letter) != 0;
}

void RegisterSecurityCommands(CLI::App& app, Context& context) {
    struct Args {
        std::string letter;
        std::string hint;
        bool passwordStdin = false;
    };
    const char* stdinHelp = "read the password from standard input, one per line";

    auto login = std::make_shared<Args>();
    auto* loginCmd = app.add_subcommand("login", "open the security area with its password");
    loginCmd->add_option("LETTER", login->letter, "drive letter of the key")->required();
    loginCmd->add_flag("--password-stdin", login->passwordStdin, stdinHelp);
    loginCmd->callback(Run(context, [&context, login] {
        RunLogin(context, ParseLetter(login->letter), login->passwordStdin);
    }));

    auto logout = std::make_shared<Args>();
    auto* logoutCmd = app.add_subcommand("logout", "close the security area");
    logoutCmd->add_option("LETTER", logout->letter, "drive letter of the key")->required();
    logoutCmd->callback(
        Run(context, [&context, logout] { RunLogout(context, ParseLetter(logout->letter)); }));

    auto hint = std::make_shared<Args>();
    auto* hintCmd =
        app.add_subcommand("hint", "show the password hint (on the terminal, never on stdout)");
    hintCmd->add_option("LETTER", hint->letter, "drive letter of the key")->required();
    hintCmd->callback(Run(context, [hint] { RunHint(ParseLetter(hint->letter)); }));

    auto passwd = std::make_shared<Args>();
    auto* passwdCmd = app.add_subcommand(
        "passwd", "change the password and hint (asks the old password, then the new one twice)");
    passwdCmd->add_option("LETTER", passwd->letter, "drive letter of the key")->required();
    passwdCmd->add_option("--hint", passwd->hint,
                          "the new hint, at most 16 bytes in code page 936 (empty when not given)");
    passwdCmd->add_flag("--password-stdin", passwd->passwordStdin,
                        "read the old and the new password from standard input, one per line");
    passwdCmd->callback(Run(context, [&context, passwd] {
        RunPasswd(context, ParseLetter(passwd->letter), passwd->hint, passwd->passwordStdin);
    }));
}

}  // namespace quorvan::cli
