// SPDX-License-Identifier: GPL-3.0-or-later
// quorvan --sim DIR sim ...: builds and drives the simulated machine used by the demo and tests.
#include <algorithm>
#include <charconv>
#include <iostream>
#include <string_view>

#include "cli/Cli.h"
#include "cli/Sizes.h"
#include "library/Modes.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "platform/sim/SimMachine.h"

namespace quorvan::cli {
namespace {

// Maps an INQUIRY form name through the simulator's name table. The option's own check already
// limits the text to those names, so the throw only guards callers that skip that check.
sim::InquiryForm ParseInquiry(const std::string& text) {
    if (const auto form = sim::FromName(sim::kInquiryFormNames, text)) {
        return *form;
    }
    throw CommandError{kExitUsage, Fill(Tr("unknown INQUIRY form \"%1\""), {text})};
}

// One line of standard input, without its line end; empty stdin is an error.
std::string ReadStdinLine() {
    // getline fails with nothing read only when standard input is already at its end. A last line
    // without a line end still counts, and a bare line end gives the empty password.
    std::string line;
    if (!std::getline(std::cin, line) && line.empty()) {
        throw CommandError{kExitFailed, Tr("nothing on standard input to read the password from")};
    }
    // Drops one carriage return left by CRLF input, so "abc\r\n" yields "abc".
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

// A failed save of the machine's files ends the command with its reason.
void CheckSaved(sim::SimMachine& machine) {
    // The machine records why its last save failed; an empty text means the save went through, so
    // this must run after each call that changes and saves the machine.
    if (const std::string error = machine.LastError(); !error.empty()) {
        throw CommandError{kExitFailed,
                           Fill(Tr("the simulated machine could not be saved: %1"), {error})};
    }
}

// "admin" or "standard": the privilege level of the machine's user in the account database.
int ParsePrivilege(const std::string& text) {
    // Any text other than "standard" gives administrator rights; the --user checks let only
    // "admin" and "standard" through.
    return text == "standard" ? platform::kUserPrivUser : platform::kUserPrivAdmin;
}

// "nt5" maps to version 5.1, and any other text that is not win98 or winme, including the default
// "nt6", maps to 6.1. The init callback treats major version 4 as a system without user accounts.
platform::OsVersion ParseOs(const std::string& text) {
    if (text == "win98") {
        return sim::kWindows98;
    }
    if (text == "winme") {
        return sim::kWindowsMe;
    }
    return text == "nt5" ? platform::OsVersion{5, 1} : platform::OsVersion{6, 1};
}

// The option's check lets only the table's names through.
sim::AspiModuleState ParseAspi(const std::string& text) {
    // The value_or fallback is never reached, since the option's check admits only names from the
    // same table.
    return sim::FromName(sim::kAspiModuleNames, text).value_or(sim::AspiModuleState::Present);
}

// Joins letters with semicolons and no trailing separator, so {'E','F'} gives "E;F" and no letters
// give an empty string.
std::string LettersText(const std::vector<char>& letters) {
    std::string text;
    for (char c : letters) {
        text += text.empty() ? "" : ";";
        text += c;
    }
    return text;
}

// Two hex digits: an opcode or a descriptor type as the controller's tables write it.
std::optional<uint8_t> HexByte(std::string_view text) {
    uint8_t value = 0;
    if (text.size() != 2) {
        return std::nullopt;
    }
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + 2, value, 16);
    if (ec != std::errc{} || ptr != text.data() + 2) {
        return std::nullopt;
    }
    return value;
}

// "OP" or "OP:SUB" in hex ("2A", "F0:2A"): the rule matches the first CDB byte, and the second.
void ParseFaultCommand(const std::string& text, sim::FaultRule& rule) {
    // Without a colon, find returns npos and substr takes the whole text as the opcode. "F0:2A"
    // splits into F0 and 2A; "F0:" or "F0:2A:1" leave a second part that HexByte refuses.
    const size_t colon = text.find(':');
    const auto op = HexByte(std::string_view(text).substr(0, colon));
    std::optional<uint8_t> sub;
    if (colon != std::string::npos) {
        sub = HexByte(std::string_view(text).substr(colon + 1));
    }
    if (!op || (colon != std::string::npos && !sub)) {
        throw CommandError{
            kExitUsage,
            Fill(Tr("--command takes OP or OP:SUB in two hex digits each (2A, F0:2A), not \"%1\""),
                 {text})};
    }
    // A 0xFF mask marks the byte as one the rule compares; with no SUB only the first CDB byte is
    // set, so the second keeps the rule's default.
    rule.pattern[0] = *op;
    rule.mask[0] = 0xFF;
    if (sub) {
        rule.pattern[1] = *sub;
        rule.mask[1] = 0xFF;
    }
}

// A simulated key's id as `list` shows it: "sim:K".
size_t ParseSimKeyId(const std::string& text) {
    // Without the "sim:" prefix, substr starts at the end and leaves no digits, so a bare "3" is
    // refused like "sim:" or "sim:3x"; "sim:3" gives 3.
    constexpr std::string_view kPrefix = "sim:";
    size_t index = 0;
    const std::string_view digits =
        std::string_view(text).substr(text.starts_with(kPrefix) ? kPrefix.size() : text.size());
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    if (digits.empty() || ec != std::errc{} || ptr != digits.data() + digits.size()) {
        throw CommandError{
            kExitUsage,
            Fill(Tr("a simulated key's id is sim:K (as list shows it), not \"%1\""), {text})};
    }
    return index;
}

// One rule as `sim fault list` shows it.
std::string FaultLine(size_t index, const sim::SimMachine::FaultStatus& status,
                      const nlohmann::json& described) {
    // Builds the line from the machine's own JSON description of the rule, for the command or
    // hub-request text and the action name, and from the rule itself for its scope, its timing and
    // any stall length.
    const sim::FaultRule& rule = status.rule;
    std::string what =
        rule.hubRequest
            ? Fill(Tr("hub request %1"), {described.value("hub_request", std::string())})
            : Fill(Tr("command %1"), {described.value("command", std::string())});
    if (rule.letter != 0) {
        what = Fill(Tr("%1 on %2:"), {what, std::string(1, rule.letter)});
    } else if (rule.key) {
        what = Fill(Tr("%1 on key sim:%2"), {what, std::to_string(*rule.key)});
    }
    // An nth of 0 is shown as 1 and treated like --every. For example, nth 2 without --every reads
    // "match 2", while nth 2 with it reads "every match from match 2 on".
    const std::string nth = std::to_string(std::max<uint32_t>(rule.nth, 1));
    const std::string when = rule.every || rule.nth == 0
                                 ? Fill(Tr("every match from match %1 on"), {nth})
                                 : Fill(Tr("match %1"), {nth});
    std::string action = described.value("action", std::string());
    // A stall's description is replaced by one that carries its length in milliseconds.
    if (rule.action == sim::FaultRule::Action::Stall) {
        action = Fill(Tr("stall %1 ms"), {std::to_string(rule.stallMs)});
    }
    return Fill(Tr("%1: %2, %3: %4 (%5 matches counted%6)"),
                {std::to_string(index), what, when, action, std::to_string(status.matches),
                 status.fired ? Tr(", fired") : std::string()});
}

}  // namespace

namespace {

// sim fault add|list|clear: fault rules kept in the machine, so that they fire on the commands
// of whichever process drives it.
void RegisterFaultCommands(CLI::App& simCmd, Context& context) {
    auto* faultCmd = simCmd.add_subcommand(
        "fault", Tr("make the simulated keys fail at chosen commands (every process sees it)"));
    // Exactly one of add, list or clear must follow "fault".
    faultCmd->require_subcommand(1);

    // Optionals tell an option left out from one given, which the callback's checks depend on:
    // command or hub request, letter or key, and --ms only with stall.
    struct AddArgs {
        std::optional<std::string> command;
        std::optional<std::string> hubRequest;
        std::optional<std::string> letter;
        std::optional<std::string> key;
        uint32_t nth = 1;
        bool every = false;
        std::string action;
        std::optional<uint32_t> ms;
    };
    // Shared ownership keeps the option targets alive after this function returns, because the
    // callback below captures the pointer and reads them when the command runs.
    auto args = std::make_shared<AddArgs>();
    auto* addCmd = faultCmd->add_subcommand(
        "add", Tr("add a rule: the matching command fails as the action says"));
    addCmd->add_option(
        "--command", args->command,
        Tr("the command to match: OP or OP:SUB, its first CDB bytes in two hex digits each "
           "(2A is WRITE(10), F0:2A a vendor command); hex, unlike every number the tool takes, "
           "because these are opcodes as the controller's tables write them"));
    addCmd
        ->add_option("--hub-request", args->hubRequest,
                     Tr("instead: a hub's descriptor request for the key, of descriptor type C0, "
                        "C1 or C2"))
        ->check(CLI::IsMember({"C0", "C1", "C2"}));
    addCmd->add_option("--letter", args->letter, Tr("match only commands sent to this letter"));
    addCmd->add_option("--key", args->key,
                       Tr("match only commands sent to this key (its id as list shows it, sim:K)"));
    // The range starts at 1, so a rule added here never has nth 0, though FaultLine still copes
    // with one.
    AddNumberOption(*addCmd, "--nth", args->nth,
                    Tr("fire on the Nth matching command the machine sees after the rule was "
                       "added, from whichever process (default 1)"),
                    1, UINT32_MAX);
    addCmd->add_flag("--every", args->every,
                     Tr("fire on every matching command from the Nth on, not once"));
    addCmd
        ->add_option(
            "--action", args->action,
            Tr("check-condition (MEDIUM ERROR), system-error (the request fails), short (half "
               "the data comes back), garble (the data comes back inverted), unplug (the key is "
               "pulled before the command), stall (the command reaches the key only after --ms "
               "milliseconds of real time)"))
        ->required()
        ->check(CLI::IsMember(sim::Names(sim::kFaultActionNames)));
    AddNumberOption(*addCmd, "--ms", args->ms, Tr("stall: milliseconds to hold the command"), 1,
                    3600000);
    AddJsonFlag(*addCmd, context);
    addCmd->callback(Run(context, [&context, args] {
        sim::FaultRule rule;
        // Equal presence means both or neither were given, and either way is refused.
        if (args->command.has_value() == args->hubRequest.has_value()) {
            throw CommandError{kExitUsage, Tr("sim fault add needs --command or --hub-request")};
        }
        if (args->letter && args->key) {
            throw CommandError{kExitUsage, Tr("give --letter or --key, not both")};
        }
        if (args->command) {
            ParseFaultCommand(*args->command, rule);
        } else {
            // A hub-request rule matches only on its descriptor type, so narrowing it by letter or
            // key is refused.
            if (args->letter || args->key) {
                throw CommandError{
                    kExitUsage,
                    Tr("a hub request is matched by its descriptor type: no --letter or --key")};
            }
            // The dereference cannot fail: the option's check admits only C0, C1 and C2, each of
            // which HexByte accepts.
            rule = sim::FaultRule::ForHubDescriptor(*HexByte(*args->hubRequest));
        }
        if (args->letter) {
            rule.letter = ParseLetter(*args->letter);
        }
        if (args->key) {
            rule.key = ParseSimKeyId(*args->key);
        }
        // The fallback is unreachable because --action is required and checked against the same
        // table.
        rule.action = sim::FromName(sim::kFaultActionNames, args->action)
                          .value_or(sim::FaultRule::Action::CheckCondition);
        const bool stall = rule.action == sim::FaultRule::Action::Stall;
        // --ms is required exactly when the action is stall: stall without --ms, or --ms with
        // garble, both end here.
        if (stall != args->ms.has_value()) {
            throw CommandError{kExitUsage, Tr("--ms goes with --action stall, and only with it")};
        }
        rule.stallMs = args->ms.value_or(0);
        rule.nth = args->nth;
        rule.every = args->every;
        // Adding the rule saves the machine's files; CheckSaved turns a failed save into the
        // command's error before anything is reported.
        context.Sim().AddFault(rule);
        CheckSaved(context.Sim());
        // The new rule is taken to be the last one in both the rule list and the description's
        // "faults" array, which share an index.
        const size_t index = context.Sim().Faults().size() - 1;
        const nlohmann::json described = context.Sim().Describe()["faults"][index];
        const auto status = context.Sim().Faults()[index];
        Report(context, Fill(Tr("added fault rule %1"), {FaultLine(index, status, described)}),
               {{"index", index}, {"fault", described}});
    }));

    auto* listCmd = faultCmd->add_subcommand("list", Tr("list the fault rules"));
    AddJsonFlag(*listCmd, context);
    listCmd->callback(Run(context, [&context] {
        const auto faults = context.Sim().Faults();
        const nlohmann::json described = context.Sim().Describe()["faults"];
        std::string message;
        // Bounded by both lengths, so a description shorter than the rule list cannot be read past
        // its end.
        for (size_t i = 0; i < faults.size() && i < described.size(); ++i) {
            message += (message.empty() ? "" : "\n") + FaultLine(i, faults[i], described[i]);
        }
        // With no rules the text says so, while the JSON still carries the described array as it
        // is.
        if (faults.empty()) {
            message = Tr("no fault rules");
        }
        Report(context, message, {{"faults", described}});
    }));

    auto* clearCmd = faultCmd->add_subcommand("clear", Tr("remove every fault rule"));
    AddJsonFlag(*clearCmd, context);
    clearCmd->callback(Run(context, [&context] {
        // The count is read before clearing, since after ClearFaults it would always be zero.
        const size_t count = context.Sim().Faults().size();
        context.Sim().ClearFaults();
        CheckSaved(context.Sim());
        Report(context,
               Fill(TrN("removed %1 fault rule", "removed %1 fault rules", count),
                    {std::to_string(count)}),
               {{"removed", count}});
    }));
}

}  // namespace

void RegisterSimCommands(CLI::App& app, Context& context) {
    auto* simCmd =
        app.add_subcommand("sim", Tr("create and drive a simulated machine (needs --sim)"));
    // Exactly one of the sim subcommands must follow.
    simCmd->require_subcommand(1);

    struct InitArgs {
        std::string os = "nt6";
        std::string user = "admin";
    };
    auto init = std::make_shared<InitArgs>();
    auto* initCmd = simCmd->add_subcommand("init", Tr("create an empty simulated machine in DIR"));
    initCmd
        ->add_option("--os", init->os,
                     Tr("Windows flavour: nt6 (default), nt5, win98 or winme (Windows 4.x: keys "
                        "reached through ASPI, no user accounts)"))
        ->check(CLI::IsMember({"nt6", "nt5", "win98", "winme"}));
    initCmd
        ->add_option("--user", init->user,
                     Tr("the current user: admin (default) or standard (no administrator rights)"))
        ->check(CLI::IsMember({"admin", "standard"}));
    AddJsonFlag(*initCmd, context);
    // The machine does not exist yet: no backend to install.
    initCmd->callback(Run(
        context,
        [&context, init] {
            if (!context.UsingSim()) {
                throw CommandError{kExitUsage, Tr("sim init needs --sim DIR")};
            }
            std::string error;
            // Create returns no machine on failure and fills `error` with the reason, which
            // becomes the command's message.
            auto machine = sim::SimMachine::Create(context.simDir, &error);
            if (!machine) {
                throw CommandError{kExitFailed, error};
            }
            const platform::OsVersion os = ParseOs(init->os);
            // Windows 4.x takes only the default user: "--os win98" alone passes, but "--os win98
            // --user standard" is refused.
            if (os.major == 4 && init->user != "admin") {
                throw CommandError{kExitUsage,
                                   Tr("Windows 4.x has no user accounts: no --user there")};
            }
            // Both settings are applied before a single save check, so one failed save reports
            // once.
            machine->SetOsVersion(os);
            machine->SetUser("user", ParsePrivilege(init->user));
            CheckSaved(*machine);
            Report(context, Fill(Tr("created a simulated machine in %1"), {context.simDir}),
                   {{"directory", context.simDir}});
        },
        false));

    struct AddKeyArgs {
        sim::KeyOptions key;
        std::string inquiry = "SMI";
        std::optional<int> mode;
        uint32_t cdrom = 0, pub = 0, security = 0;
        // Left unset, the hidden area gets what is left; the other area sizes default to 0.
        std::optional<uint32_t> hidden;
        bool passwordStdin = false;
    };
    auto add = std::make_shared<AddKeyArgs>();
    auto* addCmd = simCmd->add_subcommand("add-key", Tr("plug a new simulated key in"));
    addCmd->add_option("--model", add->key.model, Tr("controller model text, e.g. 3257EN, SM3255"))
        ->required();
    AddNumberOption(*addCmd, "--size-mb", add->key.sizeMb, Tr("capacity in MB"), 1, 1u << 21)
        ->required();
    addCmd->add_option("--inquiry", add->inquiry, Tr("INQUIRY form"))
        ->check(CLI::IsMember(sim::Names(sim::kInquiryFormNames)));
    addCmd->add_option("--serial", add->key.serial,
                       Tr("serial-number string (\"\" for an empty one; default: one made up)"));
    addCmd->add_option("--manufacturer", add->key.manufacturer, Tr("manufacturer string"));
    addCmd->add_option("--product", add->key.product, Tr("product string"));
    AddNumberOption(*addCmd, "--mode", add->mode, Tr("partition mode 0 to 5"), 0, 5);
    AddNumberOption(*addCmd, "--cdrom", add->cdrom, Tr("CD-ROM area in MB"), 0, UINT32_MAX);
    AddNumberOption(*addCmd, "--public", add->pub, Tr("public area in MB"), 0, UINT32_MAX);
    AddNumberOption(*addCmd, "--security", add->security, Tr("security area in MB"), 0, UINT32_MAX);
    AddNumberOption(*addCmd, "--hidden", add->hidden,
                    Tr("hidden area in MB (default: what is left)"), 0, UINT32_MAX);
    addCmd->add_flag("--password-stdin", add->passwordStdin,
                     Tr("modes 1, 3, 4: read the key's password from one line of standard input "
                        "(without it the key carries the interim password's record)"));
    addCmd->add_option("--hint", add->key.hint, Tr("modes 1, 3, 4: the password hint"));
    AddNumberOption(*addCmd, "--hub", add->key.hub, Tr("USB hub the key is plugged into (1 to 8)"),
                    0, UINT32_MAX);
    AddNumberOption(*addCmd, "--port", add->key.port,
                    Tr("port of that hub (1 to 8; default: the first free)"), 0, UINT32_MAX);
    AddJsonFlag(*addCmd, context);
    addCmd->callback(Run(context, [&context, add] {
        sim::KeyOptions key = add->key;
        key.inquiry = ParseInquiry(add->inquiry);
        // A layout needs a mode. Any nonzero area size, or --hidden at all (even --hidden 0, since
        // an optional counts as given), without --mode is refused.
        if (add->mode) {
            key.layout =
                sim::LayoutRequest{*add->mode, add->cdrom, add->pub, add->security, add->hidden};
        } else if (add->cdrom || add->pub || add->security || add->hidden) {
            throw CommandError{kExitUsage, Tr("area sizes need --mode")};
        }
        if (add->passwordStdin) {
            // Core dumps go off before the password is read, so no core file can hold it.
            platform::DisableCoreDumps();
            key.password = ReadStdinLine();
        }
        std::string error;
        const int index = context.Sim().AddKey(key, &error);
        // The local copy of the password is overwritten with zeros whether or not AddKey
        // succeeded, before any error is thrown.
        if (key.password) {
            std::fill(key.password->begin(), key.password->end(), '\0');
        }
        // A negative index means the machine refused the key, and `error` holds why.
        if (index < 0) {
            throw CommandError{kExitFailed, error};
        }
        const nlohmann::json described =
            context.Sim().Describe()["keys"][static_cast<size_t>(index)];
        const std::string letters = LettersText(context.Sim().LettersOf(index));
        std::string message =
            Fill(Tr("key %1 (%2, %3 MB) plugged in as %4"),
                 {std::to_string(index), key.model, std::to_string(key.sizeMb), letters});
        // The capacity the key reports, converted from sectors to MB, is compared with --size-mb;
        // when the chosen areas fill less, the message adds a line saying what the key will
        // report.
        const uint64_t capacity = SectorsToMb(described["capacity_sectors"].get<uint32_t>());
        if (capacity != key.sizeMb) {
            message += '\n' + Fill(Tr("the areas fill %1 of its %2 MB: the key reports %1 MB"),
                                   {std::to_string(capacity), std::to_string(key.sizeMb)});
        }
        Report(context, message,
               {{"key", index},
                {"letters", letters},
                {"capacity_sectors", described["capacity_sectors"]},
                {"capacity_bytes", described["capacity_bytes"]}});
    }));

    auto* replug = simCmd->add_subcommand(
        "replug", Tr("unplug and plug in every key (a new layout takes effect)"));
    AddJsonFlag(*replug, context);
    replug->callback(Run(context, [&context] {
        // A false return ends the command only when a save error was recorded; otherwise the
        // listing of keys still follows.
        if (!context.Sim().Replug()) {
            CheckSaved(context.Sim());
        }
        std::string message;
        nlohmann::json keys = nlohmann::json::array();
        // Lists every key with its letters after the replug, each letter set joined as LettersText
        // does.
        for (int i = 0; i < context.Sim().KeyCount(); ++i) {
            const std::string letters = LettersText(context.Sim().LettersOf(i));
            message += (message.empty() ? "" : "\n") +
                       Fill(Tr("key %1: %2"), {std::to_string(i), letters});
            keys.push_back({{"key", i}, {"letters", letters}});
        }
        Report(context, message, {{"keys", keys}});
    }));

    struct SetArgs {
        std::optional<std::string> user;
        std::optional<std::string> aspi;
    };
    auto setArgs = std::make_shared<SetArgs>();
    auto* setCmd = simCmd->add_subcommand("set", Tr("change the machine's settings"));
    setCmd->add_option("--user", setArgs->user, Tr("the current user: admin or standard"))
        ->check(CLI::IsMember({"admin", "standard"}));
    setCmd
        ->add_option("--aspi", setArgs->aspi,
                     Tr("Windows 4.x: the ASPI module wnaspi32.dll is present, missing, or lacks "
                        "an entry point (no-support-info, no-send-command)"))
        ->check(CLI::IsMember(sim::Names(sim::kAspiModuleNames)));
    AddJsonFlag(*setCmd, context);
    setCmd->callback(Run(context, [&context, setArgs] {
        // At least one setting must be given; both may be changed in one call.
        if (!setArgs->user && !setArgs->aspi) {
            throw CommandError{kExitUsage, Tr("sim set needs --user or --aspi")};
        }
        // The JSON object holds only the settings changed, under the names given, and the plain
        // text message stays empty.
        nlohmann::json changed = nlohmann::json::object();
        if (setArgs->user) {
            context.Sim().SetUser("user", ParsePrivilege(*setArgs->user));
            changed["user"] = *setArgs->user;
        }
        if (setArgs->aspi) {
            context.Sim().SetAspiModule(ParseAspi(*setArgs->aspi));
            changed["aspi"] = *setArgs->aspi;
        }
        CheckSaved(context.Sim());
        Report(context, "", changed);
    }));

    auto unplugLetter = std::make_shared<std::string>();
    auto* unplug = simCmd->add_subcommand("unplug", Tr("unplug the key behind LETTER"));
    unplug->add_option("LETTER", *unplugLetter)->required();
    AddJsonFlag(*unplug, context);
    unplug->callback(Run(context, [&context, unplugLetter] {
        const char letter = ParseLetter(*unplugLetter);
        // A false result is checked for a save error first; only without one does the command end
        // as "no key", with that outcome's exit code and machine code.
        if (!context.Sim().Unplug(letter)) {
            CheckSaved(context.Sim());
            throw CommandError{app::ExitCode(app::Outcome::NoKey),
                               Fill(Tr("no key at %1:"), {std::string(1, letter)}),
                               std::string(app::MachineCode(app::Outcome::NoKey))};
        }
        // A successful unplug prints nothing in plain mode; only --json reports the letter.
        if (context.json) {
            Report(context, "", {{"letter", std::string(1, letter)}});
        }
    }));

    RegisterFaultCommands(*simCmd, context);

    auto* show = simCmd->add_subcommand("show", Tr("describe the machine and its keys"));
    AddJsonFlag(*show, context);
    show->callback(Run(context, [&context] {
        nlohmann::json description = context.Sim().Describe();
        if (context.json) {
            // The result field goes in only for --json output; plain output prints the description
            // alone, indented by one space instead of two, with invalid UTF-8 replaced instead of
            // failing the dump.
            description["result"] = app::MachineCode(app::Outcome::Ok);
        }
        std::cout << description.dump(context.json ? 2 : 1, ' ', false,
                                      nlohmann::json::error_handler_t::replace)
                  << '\n';
    }));

    struct ExportArgs {
        std::string letter;
        std::string output;
    };
    auto exportArgs = std::make_shared<ExportArgs>();
    auto* exportCmd =
        simCmd->add_subcommand("export", Tr("write the bytes of the unit behind LETTER"));
    AddKeyArguments(exportCmd, exportArgs->letter);
    exportCmd->add_option("-o,--output", exportArgs->output, Tr("file to write"))
        ->required()
        ->type_name("FILE");
    AddJsonFlag(*exportCmd, context);
    exportCmd->callback(Run(context, [&context, exportArgs] {
        // A key named by id: its first unit (the CD-ROM unit where it has one), through a letter
        // lent to it when it has none.
        const app::KeyRef ref = ParseKeyRef(exportArgs->letter);
        app::Target target;
        // A plain letter is used as given; only a key id needs resolving through the key list with
        // read access.
        if (!ref.id.empty()) {
            target = ResolveTarget(exportArgs->letter, app::Access::Read);
        }
        const char letter = ref.id.empty() ? ref.letter : target.key.letters.front();
        std::string error;
        // ExportUnit fills `error` on failure, which becomes the command's message; on success
        // only --json prints anything.
        if (!context.Sim().ExportUnit(letter, exportArgs->output, &error)) {
            throw CommandError{kExitFailed, error};
        }
        if (context.json) {
            Report(context, "", {{"letter", std::string(1, letter)}, {"file", exportArgs->output}});
        }
    }));
}

}  // namespace quorvan::cli
