// quorvan --sim DIR sim ...: builds and drives the simulated machine used by the demo and tests.
#include <iostream>

#include "cli/Cli.h"
#include "cli/Sizes.h"
#include "library/Modes.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "platform/sim/SimMachine.h"

namespace quorvan::cli {
namespace {

sim::InquiryForm ParseInquiry(const std::string& text) {
    if (text == "SMI")
        return sim::InquiryForm::Smi;
    if (text == "smi")
        return sim::InquiryForm::SmiLower;
    if (text == "memorybar")
        return sim::InquiryForm::MemoryBar;
    if (text == "generic")
        return sim::InquiryForm::Generic;
    throw CommandError{kExitUsage, Fill(Tr("unknown INQUIRY form \"%1\""), {text})};
}

// One line of standard input, without its line end; empty stdin is an error.
std::string ReadStdinLine() {
    std::string line;
    if (!std::getline(std::cin, line) && line.empty()) {
        throw CommandError{kExitFailed, Tr("nothing on standard input to read the password from")};
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

// A failed save of the machine's files ends the command with its reason.
void CheckSaved(sim::SimMachine& machine) {
    if (const std::string error = machine.LastError(); !error.empty()) {
        throw CommandError{kExitFailed,
                           Fill(Tr("the simulated machine could not be saved: %1"), {error})};
    }
}

// "admin" or "standard": the privilege level of the machine's user in the account database.
int ParsePrivilege(const std::string& text) {
    return text == "standard" ? platform::kUserPrivUser : platform::kUserPrivAdmin;
}

platform::OsVersion ParseOs(const std::string& text) {
    if (text == "win98") {
        return sim::kWindows98;
    }
    if (text == "winme") {
        return sim::kWindowsMe;
    }
    return text == "nt5" ? platform::OsVersion{5, 1} : platform::OsVersion{6, 1};
}

sim::AspiModuleState ParseAspi(const std::string& text) {
    if (text == "missing") {
        return sim::AspiModuleState::Missing;
    }
    if (text == "no-support-info") {
        return sim::AspiModuleState::NoSupportInfo;
    }
    if (text == "no-send-command") {
        return sim::AspiModuleState::NoSendCommand;
    }
    return sim::AspiModuleState::Present;
}

std::string LettersText(const std::vector<char>& letters) {
    std::string text;
    for (char c : letters) {
        text += text.empty() ? "" : ";";
        text += c;
    }
    return text;
}

}  // namespace

void RegisterSimCommands(CLI::App& app, Context& context) {
    auto* simCmd =
        app.add_subcommand("sim", Tr("create and drive a simulated machine (needs --sim)"));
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
            auto machine = sim::SimMachine::Create(context.simDir, &error);
            if (!machine) {
                throw CommandError{kExitFailed, error};
            }
            const platform::OsVersion os = ParseOs(init->os);
            if (os.major == 4 && init->user != "admin") {
                throw CommandError{kExitUsage,
                                   Tr("Windows 4.x has no user accounts: no --user there")};
            }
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
        ->check(CLI::IsMember({"SMI", "smi", "memorybar", "generic"}));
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
        if (add->mode) {
            key.layout =
                sim::LayoutRequest{*add->mode, add->cdrom, add->pub, add->security, add->hidden};
        } else if (add->cdrom || add->pub || add->security || add->hidden) {
            throw CommandError{kExitUsage, Tr("area sizes need --mode")};
        }
        if (add->passwordStdin) {
            platform::DisableCoreDumps();
            key.password = ReadStdinLine();
        }
        std::string error;
        const int index = context.Sim().AddKey(key, &error);
        if (key.password) {
            std::fill(key.password->begin(), key.password->end(), '\0');
        }
        if (index < 0) {
            throw CommandError{kExitFailed, error};
        }
        const nlohmann::json described =
            context.Sim().Describe()["keys"][static_cast<size_t>(index)];
        const std::string letters = LettersText(context.Sim().LettersOf(index));
        std::string message =
            Fill(Tr("key %1 (%2, %3 MB) plugged in as %4"),
                 {std::to_string(index), key.model, std::to_string(key.sizeMb), letters});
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
        if (!context.Sim().Replug()) {
            CheckSaved(context.Sim());
        }
        std::string message;
        nlohmann::json keys = nlohmann::json::array();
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
        ->check(CLI::IsMember({"present", "missing", "no-support-info", "no-send-command"}));
    AddJsonFlag(*setCmd, context);
    setCmd->callback(Run(context, [&context, setArgs] {
        if (!setArgs->user && !setArgs->aspi) {
            throw CommandError{kExitUsage, Tr("sim set needs --user or --aspi")};
        }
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
        if (!context.Sim().Unplug(letter)) {
            CheckSaved(context.Sim());
            throw CommandError{app::ExitCode(app::Outcome::NoKey),
                               Fill(Tr("no key at %1:"), {std::string(1, letter)}),
                               std::string(app::MachineCode(app::Outcome::NoKey))};
        }
        if (context.json) {
            Report(context, "", {{"letter", std::string(1, letter)}});
        }
    }));

    auto* show = simCmd->add_subcommand("show", Tr("describe the machine and its keys"));
    AddJsonFlag(*show, context);
    show->callback(Run(context, [&context] {
        nlohmann::json description = context.Sim().Describe();
        if (context.json) {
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
    exportCmd->add_option("-o,--output", exportArgs->output, Tr("file to write"))->required();
    AddJsonFlag(*exportCmd, context);
    exportCmd->callback(Run(context, [&context, exportArgs] {
        // A key named by id: its first unit (the CD-ROM unit where it has one), through a letter
        // lent to it when it has none.
        const app::KeyRef ref = ParseKeyRef(exportArgs->letter);
        app::Target target;
        if (!ref.id.empty()) {
            target = ResolveTarget(exportArgs->letter, app::Access::Read);
        }
        const char letter = ref.id.empty() ? ref.letter : target.key.letters.front();
        std::string error;
        if (!context.Sim().ExportUnit(letter, exportArgs->output, &error)) {
            throw CommandError{kExitFailed, error};
        }
        if (context.json) {
            Report(context, "", {{"letter", std::string(1, letter)}, {"file", exportArgs->output}});
        }
    }));
}

}  // namespace quorvan::cli
