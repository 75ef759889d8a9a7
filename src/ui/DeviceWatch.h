// SPDX-License-Identifier: GPL-3.0-or-later
// Tells the main window when keys may have come or gone, as the system's device-change message
// does: for the simulated machine, a change of its description file (another program plugged,
// unplugged or re-plugged a key); for real keys on Linux, a udev event on a USB device, an sg
// node or a disk. Changes that come in a burst are reported once. User-interface thread only.
#pragma once

#include <QFileSystemWatcher>
#include <QObject>
#include <QTimer>

#include <memory>

class QSocketNotifier;

namespace quorvan::ui {

class DeviceWatch : public QObject {
    Q_OBJECT
public:
    // Watches the simulated machine in `directory` (its machine.json).
    static std::unique_ptr<DeviceWatch> ForSimulatedMachine(const QString& directory);
    // Watches the system's devices; a watch that never reports where there is no way to watch.
    static std::unique_ptr<DeviceWatch> ForSystem();
    DeviceWatch();
    ~DeviceWatch() override;

signals:
    void Changed();

private:
    void Touch();  // a change: reported once the burst is over

    QTimer m_settle;
    QString m_file;
    std::unique_ptr<QFileSystemWatcher> m_files;
    struct System;
    std::unique_ptr<System> m_system;
};

}  // namespace quorvan::ui
