// SPDX-License-Identifier: GPL-3.0-or-later
// The real backend of this build (the Linux one where it was built), and what the commands ask
// of it beyond the platform layer: re-reading a key and the notices of refused accesses.
#include <iostream>

#include "cli/Cli.h"

#ifdef QUORVAN_HAVE_LINUX_BACKEND
#include "platform/Text.h"
#include "platform/linux/LinuxSystem.h"
#endif

namespace quorvan::cli {

void Context::InstallRealBackend() {
#ifdef QUORVAN_HAVE_LINUX_BACKEND
    auto system = platform::linux_backend::CreateLinuxSystem();
    takeNotice = [system] { return system->TakeNotice(); };
    platform::Install(system);
#else
    throw CommandError{kExitFailed,
                       Tr("no backend for real keys is built into this program; use --sim DIR")};
#endif
}

namespace {

void PrintReplugAdvice(const std::optional<std::string>& reason) {
    std::cerr << "quorvan: "
              << (reason ? Fill(Tr("the system could not re-read the key (%1); unplug it and plug "
                                   "it in again"),
                                {*reason})
                         : std::string(Tr("the system could not re-read the key; unplug it and "
                                          "plug it in again")))
              << '\n';
}

}  // namespace

void Context::AdviseReplugOnNotice() {
    if (auto notice = TakeNotice()) {
        PrintReplugAdvice(notice);
    }
}

std::optional<std::string> Context::TakeNotice() {
    return takeNotice ? takeNotice() : std::nullopt;
}

}  // namespace quorvan::cli
