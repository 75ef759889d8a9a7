// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/App.h"

#include <QCommandLineParser>
#include <QMessageBox>

#include <cstdlib>
#include <exception>
#include <iostream>

#include "app/IsoLoad.h"
#include "platform/Interruptions.h"
#include "platform/System.h"
#include "platform/sim/SimMachine.h"
#include "ui/DeviceWatch.h"
#include "ui/MainDlg.h"
#include "ui/UiContext.h"
#include "ui/UserDialogs.h"

#ifdef QUORVAN_HAVE_LINUX_BACKEND
#include "platform/linux/LinuxSystem.h"
#endif

namespace quorvan::ui {

// std::endl flushes the line before the process ends. quick_exit runs only at_quick_exit handlers,
// not atexit handlers or static destructors.
void ExitOnUnexpected(const char* what) {
    std::cerr << "QuorvanManageTool: " << what << std::endl;
    // No destructors: the failure may have left any object half-changed.
    std::quick_exit(1);
}

// Every event delivery passes through here, so any exception escaping a handler ends the process
// with status 1 instead of unwinding into Qt's event loop.
bool GuardedApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        ExitOnUnexpected(e.what());
    } catch (...) {
        ExitOnUnexpected("unexpected failure");
    }
}

// m_app is declared before m_translations, so the QApplication exists by the time the translations
// are built from the system locale.
CQuorvanManageToolApp::CQuorvanManageToolApp(int& argc, char** argv)
    : m_app(argc, argv), m_translations(QLocale::system()) {
    QApplication::setApplicationName(ApplicationName());
    QApplication::setApplicationVersion(QStringLiteral(QUORVAN_VERSION));
}

CQuorvanManageToolApp::~CQuorvanManageToolApp() = default;

int CQuorvanManageToolApp::InitInstance() {
    QCommandLineParser parser;
    parser.setApplicationDescription(QCoreApplication::translate(
        "quorvan::ui::CQuorvanManageToolApp", "Quorvan Storage Area Manager"));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption simOption(
        QStringLiteral("sim"),
        QCoreApplication::translate("quorvan::ui::CQuorvanManageToolApp",
                                    "use the simulated machine in DIR"),
        QStringLiteral("DIR"));
    const QCommandLineOption shotOption(
        QStringLiteral("screenshot"),
        QCoreApplication::translate("quorvan::ui::CQuorvanManageToolApp",
                                    "save a picture of the main window to FILE and exit"),
        QStringLiteral("FILE"));
    const QCommandLineOption tabOption(
        QStringLiteral("tab"),
        QCoreApplication::translate("quorvan::ui::CQuorvanManageToolApp",
                                    "the tab for --screenshot (0 to 2)"),
        QStringLiteral("N"), QStringLiteral("0"));
    parser.addOptions({simOption, shotOption, tabOption});
    // QCommandLineParser::process handles --help, --version and unknown options itself, ending the
    // process there.
    parser.process(m_app);

    // These outlive the dialog declared below, which the lambdas capture by reference. The dialog
    // is destroyed first, and its connections go with it.
    UiContext context;
    std::shared_ptr<sim::SimMachine> machine;
    std::unique_ptr<DeviceWatch> watch;
    const QString simDir = parser.value(simOption);
    // On a failed load, the loader's error text is printed and the status is 1; no window is
    // shown.
    if (parser.isSet(simOption)) {
        std::string error;
        machine = sim::SimMachine::Load(simDir.toStdString(), &error);
        if (!machine) {
            std::cerr << "QuorvanManageTool: " << error << '\n';
            return 1;
        }
        platform::Install(machine);
        watch = DeviceWatch::ForSimulatedMachine(simDir);
    } else {
#ifdef QUORVAN_HAVE_LINUX_BACKEND
        auto system = platform::linux_backend::CreateLinuxSystem();
        // The lambda holds its own copy of the system handle, so the notice can still be taken
        // after this block ends.
        context.takeSystemNotice = [system] { return system->TakeNotice(); };
        platform::Install(system);
        watch = DeviceWatch::ForSystem();
#else
        std::cerr << "QuorvanManageTool: no backend for real keys is built in; use --sim DIR\n";
        return 1;
#endif
    }
    // The installed system receives the context's windows. This is repeated after each reload,
    // because a freshly loaded machine has not been given them yet.
    platform::CurrentSystem().SetWindows(context.windows);

    CQuorvanManageToolDlg dialog(context);
    if (machine) {
        // Another program (quorvan sim ...) may change the machine: take its state afresh,
        // unless an operation of ours is using it, then list the keys again.
        QObject::connect(watch.get(), &DeviceWatch::Changed, &dialog, [&] {
            // While an operation holds the machine, it is not replaced; OnDeviceChange is still
            // called.
            if (context.Busy()) {
                dialog.OnDeviceChange();  // waits for the operation, then refreshes
                return;
            }
            std::string error;
            // If the reload fails, the previous machine stays installed, and the key list is still
            // refreshed.
            if (auto reloaded = sim::SimMachine::Load(simDir.toStdString(), &error)) {
                machine = reloaded;
                platform::Install(machine);
                platform::CurrentSystem().SetWindows(context.windows);
            }
            dialog.OnDeviceChange();
        });
        // Captures `machine` by reference, so after a reload it re-plugs keys on the current
        // machine, not the one loaded at start.
        context.bringBack = [&machine](const std::string& keyId) { machine->ReplugDevice(keyId); };
        dialog.AddMenuCommand(QCoreApplication::translate("quorvan::ui::CQuorvanManageToolApp",
                                                          "&Replug the simulated keys"),
                              [&] {
                                  // While an operation is running, the menu command does nothing.
                                  if (!context.Busy()) {
                                      machine->Replug();
                                      dialog.OnDeviceChange();
                                  }
                              });
    } else {
        QObject::connect(watch.get(), &DeviceWatch::Changed, &dialog,
                         [&] { dialog.OnDeviceChange(); });
    }

    // Screenshot mode runs no modal loop. A tab value that is 0, negative or not a number (toInt
    // gives 0) leaves the first tab shown. processEvents lets pending layout and paint events run
    // before the grab.
    if (parser.isSet(shotOption)) {
        dialog.show();
        dialog.OnRefresh();
        const int tab = parser.value(tabOption).toInt();
        if (tab > 0) {
            dialog.findChild<QTabBar*>()->setCurrentIndex(tab);
        }
        QApplication::processEvents();
        // Status 0 only when the picture was written.
        return dialog.grab().save(parser.value(shotOption)) ? 0 : 1;
    }
    dialog.exec();
    // An ISO worker still writing must finish before the machine it writes to goes away.
    app::WaitForImageLoads();
    // A signal that was held until a safe point ends the program with its own status.
    if (const int stop = platform::Interrupted(); stop > 0) {
        // A held signal turns into its own exit status through platform::ExitStatusOf.
        return platform::ExitStatusOf(stop);
    }
    return 0;
}

}  // namespace quorvan::ui
