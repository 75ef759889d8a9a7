// SPDX-License-Identifier: GPL-3.0-or-later
// The library's window messages as Qt events. A page registers itself and passes the handle it
// gets to the library operations that report progress (SetDiskCurrentMode, LoadIsoImage); a
// message posted to that handle, from any thread, arrives on the page's thread as a
// LibraryMessageEvent. The application installs one QtWindows with
// platform::CurrentSystem().SetWindows().
#pragma once

#include <QEvent>

#include <cstdint>
#include <map>
#include <mutex>

#include "platform/System.h"

class QObject;

namespace quorvan::ui {

class LibraryMessageEvent : public QEvent {
public:
    LibraryMessageEvent(uint32_t message, uintptr_t wParam, intptr_t lParam)
        : QEvent(Type()), m_message(message), m_wParam(wParam), m_lParam(lParam) {}
    static QEvent::Type Type();

    uint32_t Message() const { return m_message; }
    uintptr_t WParam() const { return m_wParam; }
    intptr_t LParam() const { return m_lParam; }

private:
    uint32_t m_message;
    uintptr_t m_wParam;
    intptr_t m_lParam;
};

class QtWindows : public platform::Windows {
public:
    // A handle for the receiver, never 0. The receiver must call Unregister before it dies.
    platform::WindowHandle Register(QObject* receiver);
    void Unregister(platform::WindowHandle window);

    // Any thread. false for a handle that is not (or no longer) registered.
    bool Post(platform::WindowHandle window, uint32_t message, uintptr_t wParam,
              intptr_t lParam) override;
    // Delivers the posted events of the user-interface thread, and repaints; the user's input
    // and device notifications wait until the running operation returns. A no-op on any other
    // thread.
    void DrainQueue() override;

private:
    std::mutex m_mutex;
    std::map<platform::WindowHandle, QObject*> m_receivers;
    platform::WindowHandle m_next = 1;
};

}  // namespace quorvan::ui
