// SPDX-License-Identifier: GPL-3.0-or-later
// The command-line tool's shared pieces: the context every command runs in, exit codes, argument
// checks and the registration functions of the command groups (one source file per group).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "app/Keys.h"
#include "app/Outcome.h"
#include "platform/SizeFields.h"

namespace quorvan::sim {
class SimMachine;
}

namespace quorvan::cli {

// Exit status: 0 success, 1 the operation failed, 2 usage error; the workflows' outcomes add
// 3 no key at that letter, 4 not possible in this key's mode, 5 wrong password, 6 permission
// denied, 7 the key is busy (app::ExitCode).
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// Thrown by a command to end with a one-line message on standard error and an exit status.
struct CommandError {
    int exitCode;
    std::string message;
    // The outcome's machine code for --json ("no_key", "wrong_password", ...); empty: the one
    // of the exit status.
    std::string code = {};
};

struct Context {
    std::string simDir;  // --sim DIR; empty: the real backend
    bool verbose = false;
    // --key ID given before the command; handed on to the command's own --key.
    std::string globalKey;
    // The running command was asked for --json: its outcome, success or failure, is one JSON
    // object on standard output with its machine code ("result") and message.
    bool json = false;
    int exitCode = kExitOk;

    // Installs the backend for this run (once): the simulated machine in simDir, or the real one.
    // Throws CommandError when it cannot.
    void InstallBackend();
    // The simulated machine; throws CommandError (usage) when --sim was not given.
    sim::SimMachine& Sim();
    // The real backend of this system (Linux); throws CommandError when there is none.
    void InstallRealBackend();
    bool UsingSim() const { return !simDir.empty(); }
    // After a change that asked the system to show the key's new units (a login, a logout, a
    // repartition, an image load): tells the user to re-plug the key when the system left a
    // notice that it could not.
    void AdviseReplugOnNotice();
    // The backend's last notice about a refused access (a mounted key, missing rights), if any.
    std::optional<std::string> TakeNotice();

    std::shared_ptr<sim::SimMachine> sim;
    bool installed = false;
    // Set by the real backend.
    std::function<std::optional<std::string>()> takeNotice;
};

// Every command's --json flag (sets context.json).
void AddJsonFlag(CLI::App& command, Context& context);
// Reports a success: with --json the object `fields` with "result": "ok" and the message (sizes
// in it as PutSize writes them); else the message as one line on standard output, if any.
void Report(const Context& context, const std::string& message, nlohmann::json fields = {});
// A usage error as --json reports it: {"result": "usage", "message": ...} on standard output.
void ReportUsageError(const Context& context, const std::string& message);
// A size in a --json object: NAME_sectors (512-byte sectors) and NAME_bytes.
using platform::PutSize;

// Ends the command with the result's message and the exit status of its outcome.
[[noreturn]] void Fail(const app::Result& result);
// Ends the command unless the result is a success.
void Check(const app::Result& result);
// The key behind a letter or key id typed by the user, with its status; ends the command when
// there is none (exit 3), when it does not answer, or when a write could reach another key.
app::Target ResolveTarget(const std::string& keyText, app::Access access);
// A drive letter ("E", "e:") or a key's id as `list --json` shows it ("sim:3", "usb:...").
app::KeyRef ParseKeyRef(const std::string& text);
// The LETTER positional and the --key ID option of a command that works on one key: either one
// fills `key` (ParseKeyRef takes both forms); giving neither or both is a usage error.
void AddKeyArguments(CLI::App* command, std::string& key);
// Asks the question on the terminal and ends the command (exit 1) unless the user says yes.
// With `yes` (--yes) it asks nothing. Without a terminal to ask it refuses (exit 2), naming
// --yes; `what` says what was not done ("repartition", "write the hidden sectors").
void Confirm(const std::string& question, bool yes, const std::string& what);

// Asks a yes/no question on the terminal (standard error and input); true for yes.
bool AskYesNo(const std::string& question);
// A plan or check that found the key in use: on a terminal, where the system can unmount the
// key's volumes for this user, offers to (app::OfferUnmount) and on yes runs `retry` again.
app::Result OfferUnmount(const app::Target& target, const app::Result& result,
                         const std::function<app::Result()>& retry);
// The columns a UTF-8 text takes on a terminal: two for each East Asian wide character (from
// U+1100 on, which covers the Chinese texts), one for any other.
size_t DisplayWidth(std::string_view utf8);
// The text padded with spaces to `columns` terminal columns (at least one space follows it).
std::string Column(std::string_view utf8, size_t columns);

// "E", "e", "E:" → 'E'. Throws CommandError (usage) for anything that is not a drive letter.
char ParseLetter(const std::string& text);
// Whether standard output / input are terminals.
bool StdoutIsTerminal();
bool StdinIsTerminal();
// A one-line progress bar on a terminal (percent, MiB/s, time left when bytes are known).
class ProgressBar {
public:
    explicit ProgressBar(std::string label, uint64_t totalBytes = 0);
    ~ProgressBar();
    void Update(int percent);
    // Where the work knows its own time left (a repartition's fixed pauses), that instead of an
    // estimate from the bytes.
    void Update(int percent, uint32_t millisecondsLeft);
    // A line above the bar (a step of the work as it begins); the bar is drawn again below it.
    void Note(std::string_view line);
    void Finish();

private:
    void Draw(int percent, std::optional<uint32_t> secondsLeft);
    std::string Line(int percent, std::optional<uint32_t> secondsLeft) const;

    std::string m_label;
    uint64_t m_totalBytes;
    bool m_enabled;
    bool m_finished = false;
    int m_last = -1;
    std::optional<uint32_t> m_lastSecondsLeft;
    size_t m_lastWidth = 0;  // of the bar's line as drawn last, in columns
    std::chrono::steady_clock::time_point m_start;
};

// Wraps a command body: runs it with the backend installed (unless `installBackend` is false),
// turns CommandError into the message and exit status. Every command's callback goes through it.
std::function<void()> Run(Context& context, std::function<void()> body, bool installBackend = true);

// quorvan __complete WORD...: prints the completions of the last word after the others, one per
// line (":file" and ":dir" ask the shell for a file or directory name). Returns the exit status.
int RunCompletion(const CLI::App& root, Context& context, std::vector<std::string> words);

// Command groups.
void RegisterStatusCommands(CLI::App& app, Context& context);    // list, status, info
void RegisterSimCommands(CLI::App& app, Context& context);       // sim ...
void RegisterAreaCommands(CLI::App& app, Context& context);      // hidden read|write, iso
void RegisterSecurityCommands(CLI::App& app, Context& context);  // login, logout, hint, passwd
void RegisterPartitionCommand(CLI::App& app, Context& context);  // partition
void RegisterProvisionCommand(CLI::App& app, Context& context);  // provision

}  // namespace quorvan::cli
