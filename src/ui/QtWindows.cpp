// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/QtWindows.h"

#include <QCoreApplication>
#include <QThread>

#include <memory>

namespace quorvan::ui {

QEvent::Type LibraryMessageEvent::Type() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

platform::WindowHandle QtWindows::Register(QObject* receiver) {
    std::lock_guard lock(m_mutex);
    const platform::WindowHandle handle = m_next++;
    m_receivers.emplace(handle, receiver);
    return handle;
}

void QtWindows::Unregister(platform::WindowHandle window) {
    std::lock_guard lock(m_mutex);
    m_receivers.erase(window);
}

bool QtWindows::Post(platform::WindowHandle window, uint32_t message, uintptr_t wParam,
                     intptr_t lParam) {
    std::lock_guard lock(m_mutex);
    const auto found = m_receivers.find(window);
    if (found == m_receivers.end()) {
        return false;
    }
    // Qt's event queue takes ownership of the event. The lock keeps the receiver alive until
    // the event is queued; a receiver that dies later drops its pending events.
    QCoreApplication::postEvent(
        found->second, std::make_unique<LibraryMessageEvent>(message, wParam, lParam).release());
    return true;
}

void QtWindows::DrainQueue() {
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr || QThread::currentThread() != application->thread()) {
        return;
    }
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents |
                                    QEventLoop::ExcludeSocketNotifiers);
}

}  // namespace quorvan::ui
