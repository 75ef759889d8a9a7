// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/Cli.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <nlohmann/json.hpp>

#include "platform/DebugSwitch.h"
#include "platform/Files.h"
#include "platform/Interruptions.h"
#include "platform/Text.h"
#include "platform/sim/SimMachine.h"

namespace quorvan::cli {

// Installs the backend at most once per run. A simulated machine is loaded from simDir when one is
// in use, and the real backend is installed otherwise. A failed load throws before `installed` is
// set, so a later call tries the load again.
void Context::InstallBackend() {
    if (installed) {
        return;
    }
    if (UsingSim()) {
        std::string error;
        sim = sim::SimMachine::Load(simDir, &error);
        if (!sim) {
            throw CommandError{kExitFailed, Fill(Tr("cannot load the simulated machine in %1: %2"),
                                                 {simDir, error})};
        }
        // QUORVAN_DEBUG shows the library's diagnostics on the simulated machine too, on
        // standard error as the real backend writes them.
        if (const char* debug = std::getenv("QUORVAN_DEBUG");
            debug != nullptr && platform::DebugSwitchValue(debug) != 0) {
            // Each piece of diagnostic text is written and flushed at once, so it appears on
            // standard error in the order it was produced, next to the tool's own messages.
            sim->EchoDebugOutput([](std::string_view text) {
                std::fwrite(text.data(), 1, text.size(), stderr);
                std::fflush(stderr);
            });
        }
        platform::Install(sim);
    } else {
        InstallRealBackend();
    }
    // This is set only after an install succeeds; a throw above leaves it false.
    installed = true;
}

// Refuses with a usage error when no --sim directory was given. Otherwise it installs the backend
// first, so the machine returned is always one that loaded successfully.
sim::SimMachine& Context::Sim() {
    if (!UsingSim()) {
        throw CommandError{kExitUsage, Tr("this command needs --sim DIR")};
    }
    InstallBackend();
    return *sim;
}

// Accepts one letter, optionally followed by a colon, and returns it in upper case. For example,
// "e" and "E:" both give 'E', while "ab", "1" or ":" are refused with a usage error.
char ParseLetter(const std::string& text) {
    std::string t = text;
    if (t.size() == 2 && t[1] == ':') {
        t.pop_back();
    }
    if (t.size() != 1 || !std::isalpha(static_cast<unsigned char>(t[0]))) {
        throw CommandError{kExitUsage, Fill(Tr("not a drive letter: \"%1\""), {text})};
    }
    return static_cast<char>(std::toupper(static_cast<unsigned char>(t[0])));
}

// Counts terminal columns by decoding each UTF-8 sequence from its lead byte. Code points from
// U+1100 up count as two columns and all others as one. For example, "é" (C3 A9) has length 2,
// code 0xC3 & 0x1F = 3, then (3 << 6) | 0x29 = 0xE9, which gives width 1.
size_t DisplayWidth(std::string_view utf8) {
    size_t width = 0;
    for (size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        // Lead bytes below 0x80 take one byte, from 0xF0 four, from 0xE0 three, and every other
        // byte is taken as the lead of a two-byte sequence.
        const size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        uint32_t code = length == 1 ? lead : lead & (0x3Fu >> (length - 1));
        // The `i + k` bound stops a sequence cut short at the end of the text from reading past
        // it.
        for (size_t k = 1; k < length && i + k < utf8.size(); ++k) {
            code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3Fu);
        }
        width += code >= 0x1100 ? 2 : 1;
        i += length;
    }
    return width;
}

// Pads the text to `columns` display columns. Text that is already as wide or wider still gets one
// space, so neighbouring columns never touch. For example, "ab" at 5 columns becomes "ab   ".
std::string Column(std::string_view utf8, size_t columns) {
    const size_t width = DisplayWidth(utf8);
    return std::string(utf8) + std::string(width < columns ? columns - width : 1, ' ');
}

// The exit status and the machine code both come from the result's outcome. The figures, when
// there are any, follow the message after one space.
void Fail(const app::Result& result) {
    // A refusal about sizes says them too.
    throw CommandError{
        app::ExitCode(result.outcome),
        result.figures.empty() ? result.message : result.message + ' ' + result.figures,
        std::string(app::MachineCode(result.outcome))};
}

namespace {

// The machine code of an exit status, for failures that did not come from a workflow.
std::string_view CodeOfExit(int exitCode) {
    // Only usage and success have codes of their own; every other exit status maps to the failure
    // code.
    switch (exitCode) {
        case kExitUsage:
            return app::MachineCode(app::Outcome::Usage);
        case kExitOk:
            return app::MachineCode(app::Outcome::Ok);
        default:
            return app::MachineCode(app::Outcome::Failed);
    }
}

}  // namespace

void Check(const app::Result& result) {
    if (!result.Ok()) {
        Fail(result);
    }
}

// Text that contains a colon and is longer than two characters is an id. "E:" is only two
// characters, so it is still parsed as a letter, while "sim:3" is an id.
app::KeyRef ParseKeyRef(const std::string& text) {
    if (text.empty()) {
        throw CommandError{kExitUsage, Tr("name the key by a drive letter or by --key ID")};
    }
    // Ids name a device ("sim:3", "usb:devices/...", "serial:TEXT"); letters are one character.
    if (text.find(':') != std::string::npos && text.size() > 2) {
        return app::KeyRef{0, text};
    }
    return app::KeyRef{ParseLetter(text), {}};
}

// Both arguments fill the same string. The exclusion makes the command-line parser refuse a letter
// given together with --key, so neither can overwrite the other.
void AddKeyArguments(CLI::App* command, std::string& key) {
    auto* letter = command->add_option("LETTER", key, Tr("drive letter of the key"));
    auto* id = command->add_option("--key", key,
                                   Tr("the key's id as list --json shows it (for a key beyond "
                                      "the drive letters)"));
    id->type_name("ID");
    letter->excludes(id);
}

app::Target ResolveTarget(const std::string& keyText, app::Access access) {
    app::Target target;
    Check(app::ResolveTarget(ParseKeyRef(keyText), access, target));
    return target;
}

// The question goes to standard error, which keeps standard output for data and JSON. Only "y",
// "Y" or "yes" count as yes, so an empty line or end of input means no.
bool AskYesNo(const std::string& question) {
    std::cerr << question << " [y/N] ";
    std::string answer;
    std::getline(std::cin, answer);
    return answer == "y" || answer == "Y" || answer == "yes";
}

app::Result OfferUnmount(const app::Target& target, const app::Result& result,
                         const std::function<app::Result()>& retry) {
    // Only a user at a terminal is asked: --yes answers for what the command does, not for
    // unmounting volumes someone may be using.
    return app::OfferUnmount(
        target, result,
        [](const std::string& question) { return StdinIsTerminal() && AskYesNo(question); }, retry);
}

// --yes skips the question entirely. Without a terminal the command is refused as a usage error,
// and an answer of no ends it as failed.
void Confirm(const std::string& question, bool yes, const std::string& what) {
    if (yes) {
        return;
    }
    if (!StdinIsTerminal()) {
        throw CommandError{kExitUsage,
                           Fill(Tr("refusing to %1 without confirmation: no terminal to ask (pass "
                                   "--yes to go ahead)"),
                                {what})};
    }
    if (!AskYesNo(question + "\n" + Tr("Continue?"))) {
        throw CommandError{kExitFailed, Tr("nothing was written")};
    }
}

bool StdoutIsTerminal() {
    return platform::IsTerminal(1);
}
bool StdinIsTerminal() {
    return platform::IsTerminal(0);
}

// The bar only draws when standard error is a terminal. The start time feeds the rate and
// time-left estimate in Line.
ProgressBar::ProgressBar(std::string label, uint64_t totalBytes)
    : m_label(std::move(label)),
      m_totalBytes(totalBytes),
      m_enabled(platform::IsTerminal(2)),
      m_start(std::chrono::steady_clock::now()) {}

ProgressBar::~ProgressBar() {
    Finish();
}

void ProgressBar::Update(int percent) {
    Draw(percent, std::nullopt);
}

// For example, 1001 ms shows as 2 s and 0 ms shows as 0 s.
void ProgressBar::Update(int percent, uint32_t millisecondsLeft) {
    // Whole seconds, rounded up: "0s left" only at the end.
    Draw(percent, (millisecondsLeft + 999) / 1000);
}

// The fill is computed from the clamped percentage, for example 50% gives 15 of 30 marks, while
// the figure shows the percentage as given. Without a supplied time left, the rate comes from
// elapsed time. For example, 100 MiB at 25% after 10 s gives 2.5 MiB/s and (100 − 25) / 2.5 = 30 s
// left.
std::string ProgressBar::Line(int percent, std::optional<uint32_t> secondsLeft) const {
    constexpr int kWidth = 30;
    const int filled = std::clamp(percent, 0, 100) * kWidth / 100;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.resize(kWidth, '.');
    char figure[8];
    std::snprintf(figure, sizeof figure, "%3d%%", percent);
    std::string line = m_label + " [" + bar + "] " + figure;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    if (secondsLeft) {
        line += "  " + std::to_string(*secondsLeft) + "s left ";
    } else if (m_totalBytes > 0 && percent > 0 && seconds > 0) {
        const double done = static_cast<double>(m_totalBytes) * percent / 100.0;
        const double rate = done / seconds;
        const double left = (static_cast<double>(m_totalBytes) - done) / rate;
        char speed[32];
        std::snprintf(speed, sizeof speed, "  %.1f MiB/s  ", rate / (1024.0 * 1024.0));
        line += speed + Fill(Tr("%1 s left"), {std::to_string(static_cast<int>(left))}) + ' ';
    }
    return line;
}

// Nothing is drawn when the bar is disabled, finished, or both the percentage and the time left
// are unchanged, so repeated callbacks do not rewrite the line. The width is kept so that Note can
// blank the bar's line.
void ProgressBar::Draw(int percent, std::optional<uint32_t> secondsLeft) {
    if (!m_enabled || m_finished || (percent == m_last && secondsLeft == m_lastSecondsLeft)) {
        return;
    }
    m_last = percent;
    m_lastSecondsLeft = secondsLeft;
    const std::string line = Line(percent, secondsLeft);
    m_lastWidth = DisplayWidth(line);
    // The carriage return without a newline redraws the bar in place on the same line.
    std::fprintf(stderr, "\r%s", line.c_str());
    std::fflush(stderr);
}

void ProgressBar::Note(std::string_view line) {
    if (!m_enabled || m_finished) {
        return;
    }
    // Over the bar's line, blanking what the note leaves of it, then the bar below.
    const std::string shown = EscapeControls(line);
    const size_t width = DisplayWidth(shown);
    std::fprintf(stderr, "\r%s%s\n", shown.c_str(),
                 std::string(m_lastWidth > width ? m_lastWidth - width : 0, ' ').c_str());
    // The bar is redrawn under the note only once a percentage has been drawn; otherwise the line
    // is left empty and its width becomes zero.
    if (m_last >= 0) {
        const std::string bar = Line(m_last, m_lastSecondsLeft);
        m_lastWidth = DisplayWidth(bar);
        std::fprintf(stderr, "%s", bar.c_str());
    } else {
        m_lastWidth = 0;
    }
    std::fflush(stderr);
}

// Ends the bar's line only if something was drawn. Because `m_finished` is set here, the
// destructor's call after an explicit Finish prints nothing more.
void ProgressBar::Finish() {
    if (m_enabled && !m_finished && m_last >= 0) {
        std::fputc('\n', stderr);
    }
    m_finished = true;
}

void AddJsonFlag(CLI::App& command, Context& context) {
    command.add_flag("--json", context.json,
                     Tr("print the outcome as one JSON object with a stable \"result\" code"));
}

// In JSON mode the result code and message overwrite any fields of the same names. In text mode an
// empty message prints nothing.
void Report(const Context& context, const std::string& message, nlohmann::json fields) {
    if (context.json) {
        fields["result"] = app::MachineCode(app::Outcome::Ok);
        fields["message"] = message;
        std::cout << fields.dump(2) << '\n';
    } else if (!message.empty()) {
        std::cout << message << '\n';
    }
}

void ReportUsageError(const Context& context, const std::string& message) {
    if (context.json) {
        std::cout << nlohmann::json{{"result", CodeOfExit(kExitUsage)}, {"message", message}}.dump(
                         2)
                  << '\n';
    }
}

// Wraps a command body. A CommandError becomes a message on standard error, the run's exit code,
// and in JSON mode an object on standard output; other exceptions are not caught here. The
// interruption check runs after either path.
std::function<void()> Run(Context& context, std::function<void()> body, bool installBackend) {
    return [&context, body = std::move(body), installBackend] {
        try {
            if (installBackend) {
                context.InstallBackend();
            }
            body();
        } catch (const CommandError& error) {
            if (!error.message.empty()) {
                std::cerr << "quorvan: " << error.message << '\n';
            }
            // Say why, where the system refused something on the way (a mounted key, rights).
            if (auto notice = context.TakeNotice()) {
                std::cerr << "quorvan: " << *notice << '\n';
            }
            context.exitCode = error.exitCode;
            if (context.json) {
                const std::string code =
                    error.code.empty() ? std::string(CodeOfExit(error.exitCode)) : error.code;
                std::cout << nlohmann::json{{"result", code}, {"message", error.message}}.dump(2)
                          << '\n';
            }
        }
        // A signal held while a part had to finish ends the run now, as the signal asks.
        if (const int what = platform::Interrupted(); what != 0) {
            // The stop is only announced when the exit code is not already the signal's own
            // status.
            if (context.exitCode != platform::ExitStatusOf(what)) {
                std::cerr << "quorvan: "
                          << Fill(Tr("stopped by %1 once the part under way had ended"),
                                  {platform::NameOf(what)})
                          << '\n';
            }
            context.exitCode = platform::ExitStatusOf(what);
        }
    };
}

}  // namespace quorvan::cli
