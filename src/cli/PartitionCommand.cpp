// quorvan partition: the partition page's re-partitioning from the command line. Two passes as
// the page makes them (first the whole key as CD-ROM area in mode 5, then the user's layout),
// the hidden area taking what the other areas leave of the capacity, the page's texts for the
// results, the first password in modes 1, 3 and 4, and a progress bar on a terminal. Nothing is
// written before the user confirms (or passes --yes); --dry-run prints the plan only.
#include <algorithm>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/Cli.h"
#include "cli/SecurityCommands.h"
#include "cli/Sizes.h"
#include "device/DiskInfo.h"
#include "device/KeyIdentity.h"
#include "device/Operations.h"
#include "partition/FatGeometry.h"
#include "partition/Repartition.h"
#include "platform/RecordingWindows.h"

namespace quorvan::cli {
namespace {

using partition::AreaKind;
using partition::AreaSizes;
using partition::Generation;

constexpr uint32_t kSectorsPerMb = 2048;
// The progress window the command hands to the library (any non-zero value names one).
constexpr platform::WindowHandle kProgressWindow = 1;

struct PartitionArgs {
    std::string letter;
    int32_t mode = -1;
    std::optional<uint32_t> cdromMb, publicMb, securityMb, hiddenMb;
    bool yes = false;
    bool dryRun = false;
    bool json = false;
    FirstPasswordOptions password;
};

// The page's result texts.
std::string ResultText(int32_t result) {
    switch (result) {
        case kSetModeOk:
            return "分区成功，请重新拔插设备!";
        case kSetModeFailed:
            return "Partition fail";
        case kSetModeUnsupported:
            return " 当前模式不支持!";
        case kSetModeCannotOpen:
            return "不能打开当前设备!";
        case kSetModeHiddenTooLarge:
            return "隐藏区容量过大!";
        case kSetModeWriteProtected:
            return "磁盘处于写保护状态!";
        default:
            return "Partition fail (" + std::to_string(result) + ")";
    }
}

bool HasCdrom(int32_t mode) {
    return mode == 2 || mode == 4 || mode == 5;
}
bool HasPublic(int32_t mode) {
    return mode != 5;
}
bool HasSecurity(int32_t mode) {
    return mode == 1 || mode == 3 || mode == 4;
}

struct SizesMb {
    uint32_t cdrom = 0, publicArea = 0, security = 0, hidden = 0;
};

// The sizes as the page takes them: the areas of the mode, the hidden area what they leave.
SizesMb ResolveSizes(const PartitionArgs& args, uint32_t totalMb) {
    const int32_t mode = args.mode;
    if (args.cdromMb && !HasCdrom(mode)) {
        throw CommandError{kExitUsage, "mode " + std::to_string(mode) + " has no CD-ROM area"};
    }
    if (args.publicMb && !HasPublic(mode)) {
        throw CommandError{kExitUsage, "mode 5 has no public area"};
    }
    if (args.securityMb && !HasSecurity(mode)) {
        throw CommandError{kExitUsage, "mode " + std::to_string(mode) + " has no security area"};
    }
    SizesMb sizes;
    sizes.cdrom = args.cdromMb.value_or(0);
    sizes.publicArea = args.publicMb.value_or(0);
    sizes.security = args.securityMb.value_or(0);
    // The area that takes the capacity when it is not given: the CD-ROM area in mode 5, the
    // public area otherwise (as the page fills an empty layout).
    const bool primaryGiven = mode == 5 ? args.cdromMb.has_value() : args.publicMb.has_value();
    uint32_t& primary = mode == 5 ? sizes.cdrom : sizes.publicArea;
    const uint64_t others = uint64_t{sizes.cdrom} + sizes.publicArea + sizes.security - primary;
    const uint64_t hiddenGiven = args.hiddenMb.value_or(0);
    if (!primaryGiven) {
        if (others + hiddenGiven > totalMb) {
            throw CommandError{kExitUsage, "分区容量过大!"};
        }
        primary = static_cast<uint32_t>(totalMb - others - hiddenGiven);
    }
    const uint64_t used = uint64_t{sizes.cdrom} + sizes.publicArea + sizes.security;
    if (used > totalMb) {
        throw CommandError{kExitUsage, "分区容量过大!"};
    }
    sizes.hidden = static_cast<uint32_t>(totalMb - used);
    if (args.hiddenMb && *args.hiddenMb != sizes.hidden) {
        throw CommandError{kExitUsage, "the sizes do not add up to the key's " +
                                           std::to_string(totalMb) + " MB: the hidden area " +
                                           "takes what the other areas leave"};
    }
    return sizes;
}

// Where each area of a layout lies on the key: the library's area order, then the hidden area.
struct Place {
    std::string area;
    uint32_t first;
    uint32_t sectors;
};

std::vector<Place> Places(Generation generation, int32_t mode, const AreaSizes& s) {
    std::vector<Place> places;
    for (const partition::FormatStep& area : partition::AreaPlaces(generation, mode, s)) {
        places.push_back({std::string(partition::AreaKindName(area.kind)), area.first, area.size});
    }
    places.push_back({"hidden", s.avail, s.hidden});
    std::erase_if(places, [](const Place& p) { return p.sectors == 0; });
    return places;
}

struct Pass {
    int32_t mode;
    uint32_t publicArea, security, cdrom, hidden;  // sectors, as passed to the library
    AreaSizes sizes;
    std::vector<partition::FormatStep> volumes;
};

Pass MakePass(Generation generation, int32_t mode, uint32_t total, uint32_t publicArea,
              uint32_t security, uint32_t cdrom, uint32_t hidden) {
    Pass pass{mode, publicArea, security, cdrom, hidden, {}, {}};
    const auto sizes =
        partition::ComputeAreaSizes(generation, mode, total, publicArea, security, cdrom, hidden);
    if (!sizes) {
        throw CommandError{kExitUsage, "隐藏区容量过大!"};
    }
    pass.sizes = *sizes;
    pass.volumes = partition::FormattingPlan(generation, mode, *sizes);
    return pass;
}

std::string VolumeType(uint32_t sectors) {
    const auto layout = partition::ComputeFatGeometry(sectors, partition::kRepartitionSpt);
    return layout.geometry ? std::string(partition::FatTypeName(layout.geometry->type))
                           : std::string("none");
}

nlohmann::json PassJson(Generation generation, const Pass& pass) {
    nlohmann::json areas = nlohmann::json::array();
    for (const Place& p : Places(generation, pass.mode, pass.sizes)) {
        areas.push_back({{"area", p.area}, {"first_sector", p.first}, {"sectors", p.sectors}});
    }
    nlohmann::json volumes = nlohmann::json::array();
    for (const auto& v : pass.volumes) {
        volumes.push_back({{"area", std::string(partition::AreaKindName(v.kind))},
                           {"first_sector", v.first},
                           {"sectors", v.size},
                           {"file_system", VolumeType(v.size)}});
    }
    return {{"mode", pass.mode}, {"areas", areas}, {"volumes", volumes}};
}

void PrintPass(Generation generation, const Pass& pass, const char* title) {
    std::cout << title << ": mode " << pass.mode << '\n';
    for (const Place& p : Places(generation, pass.mode, pass.sizes)) {
        std::cout << "  " << p.area << std::string(10 - std::min<size_t>(p.area.size(), 9), ' ')
                  << p.sectors / kSectorsPerMb << " MB (" << p.sectors << " sectors) at sector "
                  << p.first << '\n';
    }
    for (const auto& v : pass.volumes) {
        const std::string type = VolumeType(v.size);
        std::cout << "  formats the " << partition::AreaKindName(v.kind) << " area "
                  << (type == "none" ? std::string("- too small, left unformatted") : "as " + type)
                  << '\n';
    }
}

// The letter the library is called with: the key's first unit (its CD-ROM unit where it has
// one), which the temporary layout's plain disk keeps while the other unit goes away.
char FirstUnit(const std::vector<char>& letters) {
    auto& volumes = platform::CurrentSystem().GetVolumes();
    for (char c : letters) {
        if (volumes.GetDriveType(c) == platform::DriveType::CdRom) {
            return c;
        }
    }
    return letters.front();
}

void Confirm(const std::string& what, bool yes) {
    if (yes) {
        return;
    }
    if (!StdinIsTerminal()) {
        throw CommandError{kExitUsage,
                           "refusing to repartition without confirmation: no terminal to ask "
                           "(pass --yes to go ahead)"};
    }
    std::cerr << what
              << "\nThe data of every area (CD-ROM, public, security and hidden) will be "
                 "lost. Continue? [y/N] ";
    std::string answer;
    std::getline(std::cin, answer);
    if (answer != "y" && answer != "Y" && answer != "yes") {
        throw CommandError{kExitFailed, "not repartitioned"};
    }
}

void RunPartition(Context& context, const PartitionArgs& args) {
    const char given = ParseLetter(args.letter);
    if (args.mode < 0 || args.mode > partition::kMaxPartitionMode) {
        throw CommandError{kExitUsage, "错误的分区模式!"};
    }
    const auto identity = device::ReadKeyIdentity(given);
    uint32_t total = 0, pub = 0, security = 0, cdrom = 0, hidden = 0;
    uint8_t writeProtect = 0;
    GetPartitionInfo(&total, &pub, &security, &cdrom, &hidden, &writeProtect, given);
    if (!identity || total == 0) {
        throw CommandError{kExitFailed, "不能打开当前设备!"};
    }
    std::vector<char> letters{given};
    const char partner = GetPartnerDriveLetter(given);
    if (partner != 0 && partner != given) {
        letters.push_back(partner);
    }
    std::sort(letters.begin(), letters.end());
    const char letter = FirstUnit(letters);
    std::string letterText;  // as the device list shows the key: "E;F"
    nlohmann::json letterList = nlohmann::json::array();
    for (char c : letters) {
        letterText += (letterText.empty() ? "" : ";") + std::string(1, c);
        letterList.push_back(std::string(1, c));
    }

    const Generation generation =
        device::IsFirstGeneration(identity->chipType) ? Generation::First : Generation::Second;
    const uint32_t totalMb = total / kSectorsPerMb;
    const SizesMb mb = ResolveSizes(args, totalMb);
    // The page's two passes, in sectors.
    const Pass first = MakePass(generation, 5, total, 0, 0, totalMb * kSectorsPerMb, 0);
    const Pass second =
        MakePass(generation, args.mode, total, mb.publicArea * kSectorsPerMb,
                 mb.security * kSectorsPerMb, mb.cdrom * kSectorsPerMb, mb.hidden * kSectorsPerMb);
    nlohmann::json plan = {{"letters", letterList},
                           {"model", identity->modelText},
                           {"chip_type", identity->chipType},
                           {"total_sectors", total},
                           {"total_mb", totalMb},
                           {"passes", {PassJson(generation, first), PassJson(generation, second)}}};
    const std::string keyText = "Drive " + letterText + " (" + identity->modelText + ", " +
                                std::to_string(totalMb) + " MB)";
    if (args.dryRun) {
        if (args.json) {
            plan["dry_run"] = true;
            std::cout << plan.dump(2) << '\n';
        } else {
            std::cout << keyText << " would be laid out in two passes; nothing is written.\n";
            PrintPass(generation, first, "First pass (the whole key as CD-ROM area)");
            PrintPass(generation, second, "Second pass");
        }
        return;
    }
    Confirm("Repartition " + keyText + " into mode " + std::to_string(args.mode) + "?", args.yes);
    FirstPassword password;
    if (HasSecurity(args.mode)) {
        ReadFirstPassword(args.password, password);
    }

    // Progress: the first pass fills the bar to the half, the second from there to the end.
    ProgressBar bar("Partitioning");
    int phase = 0;
    auto* windows =
        dynamic_cast<platform::RecordingWindows*>(&platform::CurrentSystem().GetWindows());
    if (windows != nullptr && !args.json) {
        windows->SetListener([&](const platform::PostedMessage& m) {
            if (m.message == WM_DISK_PROGRESS) {
                bar.Update(static_cast<int>(m.wParam) * 5 + phase);
            }
        });
    }
    const int32_t firstResult =
        SetDiskCurrentMode(first.publicArea, first.security, first.cdrom, first.hidden, first.mode,
                           letter, kProgressWindow);
    phase = 50;
    const int32_t result = SetDiskCurrentMode(second.publicArea, second.security, second.cdrom,
                                              second.hidden, second.mode, letter, kProgressWindow);
    if (windows != nullptr) {
        windows->SetListener(nullptr);
    }
    bar.Finish();
    std::string message = ResultText(result);
    bool passwordSet = false;
    if (result == kSetModeOk && HasSecurity(args.mode)) {
        passwordSet = SetFirstPassword(password, letter);
        if (!passwordSet) {
            message = "设置密码失败!";
        }
    }
    const bool ok = result == kSetModeOk && (passwordSet || !HasSecurity(args.mode));
    if (result == kSetModeOk) {
        context.RefreshKey(letter);
    }
    if (args.json) {
        plan["first_pass_result"] = firstResult;
        plan["result"] = result;
        plan["message"] = message;
        if (HasSecurity(args.mode)) {
            plan["password_set"] = passwordSet;
        }
        std::cout << plan.dump(2) << '\n';
        if (!ok) {
            throw CommandError{kExitFailed, ""};
        }
        return;
    }
    if (!ok) {
        throw CommandError{kExitFailed, message};
    }
    std::cout << message << '\n';
}

}  // namespace

void RegisterPartitionCommand(CLI::App& app, Context& context) {
    auto args = std::make_shared<PartitionArgs>();
    auto* command = app.add_subcommand(
        "partition", "re-partition a key into one of six modes and format its new volumes");
    command->add_option("LETTER", args->letter, "a drive letter of the key")->required();
    command->add_option("--mode", args->mode, "partition mode 0 to 5")->required();
    AddSizeOption(*command, "--cdrom", args->cdromMb, "CD-ROM area size (300, 300M, 1G, 204800s)");
    AddSizeOption(*command, "--public", args->publicMb, "public area size");
    AddSizeOption(*command, "--security", args->securityMb, "security area size");
    AddSizeOption(*command, "--hidden", args->hiddenMb,
                  "hidden area size (default: what the other areas leave)");
    command->footer(kSizesHelp);
    command->add_flag("-y,--yes", args->yes, "do not ask for confirmation");
    command->add_flag("--dry-run", args->dryRun,
                      "print the layout that would result, write nothing");
    command->add_flag("--json", args->json, "machine-readable plan or outcome");
    AddFirstPasswordOptions(*command, args->password);
    command->callback(Run(context, [&context, args] { RunPartition(context, *args); }));
}

}  // namespace quorvan::cli
