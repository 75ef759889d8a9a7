// SPDX-License-Identifier: GPL-3.0-or-later
// CQuorvanManageToolApp: starts the application, installs the system it works on (the simulated
// machine of --sim DIR, or the real keys), runs the main window modally and ends when it closes.
//
//   QuorvanManageTool [--sim DIR] [--screenshot FILE [--tab N]]
//
// --screenshot renders the main window after a refresh (on tab N, 0 to 2) into FILE and exits.
#pragma once

#include <QApplication>

#include <memory>

#include "ui/Translations.h"

namespace quorvan::sim {
class SimMachine;
}

namespace quorvan::ui {

// The application object. An exception that escapes an event handler ends the program with one
// line on standard error and exit status 1, never with an abort.
class GuardedApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override;
};

// Writes "QuorvanManageTool: what" as one line and ends the process with status 1.
[[noreturn]] void ExitOnUnexpected(const char* what);

class CQuorvanManageToolApp {
public:
    CQuorvanManageToolApp(int& argc, char** argv);
    ~CQuorvanManageToolApp();
    // Runs the application; the process's exit status.
    int InitInstance();

private:
    GuardedApplication m_app;
    Translations m_translations;
};

}  // namespace quorvan::ui
