// The command-line tool's shared pieces: the context every command runs in, exit codes, argument
// checks and the registration functions of the command groups (one source file per group).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

namespace quorvan::sim {
class SimMachine;
}

namespace quorvan::cli {

// Exit status: 0 success, 1 the operation failed, 2 usage error.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// Thrown by a command to end with a one-line message on standard error and an exit status.
struct CommandError {
    int exitCode;
    std::string message;
};

struct Context {
    std::string simDir;  // --sim DIR; empty: the real backend
    bool verbose = false;
    int exitCode = kExitOk;

    // Installs the backend for this run (once): the simulated machine in simDir, or the real one.
    // Throws CommandError when it cannot.
    void InstallBackend();
    // The simulated machine; throws CommandError (usage) when --sim was not given.
    sim::SimMachine& Sim();
    // The real backend of this system (Linux); throws CommandError when there is none.
    void InstallRealBackend();
    bool UsingSim() const { return !simDir.empty(); }
    // After a repartition or an image load: asks the system to show the key's new units (a
    // re-read on Linux). Prints a line telling the user to re-plug the key when it cannot.
    void RefreshKey(char letter);
    // After a login or logout, which ask the system for the re-read themselves: tells the user to
    // re-plug the key when the system left a notice that it could not.
    void AdviseReplugOnNotice();
    // The backend's last notice about a refused access (a mounted key, missing rights), if any.
    std::optional<std::string> TakeNotice();

    std::shared_ptr<sim::SimMachine> sim;
    bool installed = false;
    // Set by the real backend.
    std::function<bool(char)> rereadKey;
    std::function<std::optional<std::string>()> takeNotice;
};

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
    void Finish();

private:
    std::string m_label;
    uint64_t m_totalBytes;
    bool m_enabled;
    bool m_finished = false;
    int m_last = -1;
    std::chrono::steady_clock::time_point m_start;
};

// Wraps a command body: runs it with the backend installed, turns CommandError into the message
// and exit status. Every command's callback goes through it.
std::function<void()> Run(Context& context, std::function<void()> body);

// Command groups.
void RegisterStatusCommands(CLI::App& app, Context& context);    // list, status, info
void RegisterSimCommands(CLI::App& app, Context& context);       // sim ...
void RegisterAreaCommands(CLI::App& app, Context& context);      // hidden read|write, iso
void RegisterSecurityCommands(CLI::App& app, Context& context);  // login, logout, hint, passwd
void RegisterPartitionCommand(CLI::App& app, Context& context);  // partition

}  // namespace quorvan::cli
