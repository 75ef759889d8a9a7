// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/DeviceWatch.h"

#include <QDir>
#include <QSocketNotifier>

#ifdef QUORVAN_HAVE_LINUX_BACKEND
#include "platform/linux/DeviceMonitor.h"
#endif

namespace quorvan::ui {

namespace {

// A plug or a repartition raises several events within a few tens of milliseconds.
constexpr int kSettleMs = 200;

}  // namespace

// The notifier is declared after the monitor, so it is destroyed first, before the monitor whose
// descriptor it watches.
struct DeviceWatch::System {
#ifdef QUORVAN_HAVE_LINUX_BACKEND
    platform::linux_backend::DeviceMonitor monitor;
#endif
    std::unique_ptr<QSocketNotifier> notifier;
};

// One single-shot timer debounces changes: each Touch restarts it. For changes at 0, 50 and 120
// ms, one Changed is emitted at 320 ms.
DeviceWatch::DeviceWatch() {
    m_settle.setSingleShot(true);
    m_settle.setInterval(kSettleMs);
    connect(&m_settle, &QTimer::timeout, this, &DeviceWatch::Changed);
}

DeviceWatch::~DeviceWatch() = default;

void DeviceWatch::Touch() {
    m_settle.start();
}

std::unique_ptr<DeviceWatch> DeviceWatch::ForSimulatedMachine(const QString& directory) {
    auto watch = std::make_unique<DeviceWatch>();
    // The directory is watched as well as the file, so a save that replaces machine.json by a
    // rename is still seen.
    watch->m_file = QDir(directory).filePath(QStringLiteral("machine.json"));
    watch->m_files = std::make_unique<QFileSystemWatcher>();
    watch->m_files->addPath(directory);
    watch->m_files->addPath(watch->m_file);
    DeviceWatch* self = watch.get();
    // The file is replaced by a rename on every save, which ends the watch on the old file.
    auto rewatch = [self] {
        // The file is added again only when the watcher has dropped it, so the same path is never
        // added twice.
        if (!self->m_files->files().contains(self->m_file)) {
            self->m_files->addPath(self->m_file);
        }
    };
    connect(watch->m_files.get(), &QFileSystemWatcher::fileChanged, self, [self, rewatch] {
        rewatch();
        self->Touch();
    });
    connect(watch->m_files.get(), &QFileSystemWatcher::directoryChanged, self, [self, rewatch] {
        rewatch();
        self->Touch();
    });
    return watch;
}

std::unique_ptr<DeviceWatch> DeviceWatch::ForSystem() {
    auto watch = std::make_unique<DeviceWatch>();
    watch->m_system = std::make_unique<System>();
#ifdef QUORVAN_HAVE_LINUX_BACKEND
    System& system = *watch->m_system;
    // Without a valid monitor no notifier is made, and this watch never emits Changed.
    if (system.monitor.Valid()) {
        system.notifier =
            std::make_unique<QSocketNotifier>(system.monitor.Fd(), QSocketNotifier::Read);
        DeviceWatch* self = watch.get();
        connect(system.notifier.get(), &QSocketNotifier::activated, self, [self] {
            // Reading the pending events lets the read notifier go quiet until new ones arrive;
            // only events the monitor reports as relevant restart the timer.
            if (self->m_system->monitor.DrainEvents()) {
                self->Touch();
            }
        });
    }
#endif
    return watch;
}

}  // namespace quorvan::ui
