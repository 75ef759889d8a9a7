// SPDX-License-Identifier: GPL-3.0-or-later
// QuorvanManageTool: the desktop application of the storage-area manager.
#include <QtGlobal>

#include <string_view>

#include "platform/Process.h"
#include "ui/App.h"

#include <exception>

int main(int argc, char** argv) {
    // --version and --help open no window: on a terminal without a display they still answer.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if ((arg == "--version" || arg == "-v" || arg == "--help" || arg == "-h") &&
            qEnvironmentVariableIsEmpty("DISPLAY") &&
            qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
            qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
    }
    // Passwords are typed into the window at any time: no core file may ever hold one.
    quorvan::platform::DisableCoreDumps();
    try {
        quorvan::ui::CQuorvanManageToolApp app(argc, argv);
        return app.InitInstance();
    } catch (const std::exception& e) {
        quorvan::ui::ExitOnUnexpected(e.what());
    } catch (...) {
        quorvan::ui::ExitOnUnexpected("unexpected failure");
    }
}
