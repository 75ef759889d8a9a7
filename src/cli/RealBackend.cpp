// SPDX-License-Identifier: GPL-3.0-or-later
// The real backend of this build (the Linux one or the Windows one, where each was built), and
// what the commands ask of it beyond the platform layer: re-reading a key and the notices of
// refused accesses.
#include <iostream>

#include "cli/Cli.h"
#include "platform/Text.h"

#ifdef QUORVAN_HAVE_LINUX_BACKEND
#include "platform/linux/LinuxSystem.h"
#elif defined(QUORVAN_HAVE_WINDOWS_BACKEND)
#include "platform/windows/WindowsBackend.h"
#endif

namespace quorvan::cli {

void Context::InstallRealBackend() {
#ifdef QUORVAN_HAVE_LINUX_BACKEND
    auto system = platform::linux_backend::CreateLinuxSystem();
    takeNotice = [system] { return system->TakeNotice(); };
    platform::Install(system);
#elif defined(QUORVAN_HAVE_WINDOWS_BACKEND)
    auto backend = platform::windows_backend::CreateWindowsBackend();
    takeNotice = std::move(backend.takeNotice);
    platform::Install(std::move(backend.system));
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
