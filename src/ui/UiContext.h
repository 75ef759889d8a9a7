// SPDX-License-Identifier: GPL-3.0-or-later
// What the main window and its pages share besides the two process-wide values: the window
// messages facility, the user dialogs, and whether an operation that lets the event queue run
// (a repartition) or works in the background (an ISO load) is under way, during which device
// notifications wait. User-interface thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QSettings>
#include <QString>

#include "ui/QtWindows.h"
#include "ui/UserDialogs.h"

namespace quorvan::ui {

struct UiContext {
    std::shared_ptr<QtWindows> windows = std::make_shared<QtWindows>();
    std::shared_ptr<UserDialogs> dialogs = std::make_shared<QtUserDialogs>();
    // Called when the last running operation ends (device changes that waited run then).
    std::function<void()> onIdle;
    // The system's last notice of a step it refused (on Linux: the re-read of a key after a
    // login or logout, which then needs a re-plug), taken once; unset where there are none.
    std::function<std::optional<std::string>()> takeSystemNotice;
    // The identity of the key chosen in the device list (app::Key::id); empty before the first
    // choice. It outlives the key's letters: a refresh finds the key again by it.
    std::string selectedKeyId;
    // Brings a key (by its id) back after a repartition where the application can: the simulated
    // machine's re-plug of that key. Unset on real keys, where the system's re-read does it.
    std::function<void(const std::string&)> bringBack;
    // Where the window keeps its size between runs; none (nothing kept) unless the application
    // sets it.
    std::shared_ptr<QSettings> settings;

    // The text of an outcome, with the system's notice below it when there is one.
    QString WithSystemNotice(const QString& text) const {
        const auto notice = takeSystemNotice ? takeSystemNotice() : std::nullopt;
        return notice ? text + QStringLiteral("\n\n") + QString::fromStdString(*notice) : text;
    }

    bool Busy() const { return m_repartitioning || m_loadingIso || m_provisioning; }
    bool Repartitioning() const { return m_repartitioning; }
    bool LoadingIso() const { return m_loadingIso; }
    // A repartition runs on the user-interface thread and drains its queue meanwhile.
    void SetRepartitioning(bool on) { Set(m_repartitioning, on); }
    // An ISO image is being written by the library's worker thread.
    void SetLoadingIso(bool on) { Set(m_loadingIso, on); }
    // The provisioning window's workers are using the keys.
    void SetProvisioning(bool on) { Set(m_provisioning, on); }

private:
    void Set(bool& flag, bool on) {
        const bool wasBusy = Busy();
        flag = on;
        if (wasBusy && !Busy() && onIdle) {
            onIdle();
        }
    }
    bool m_repartitioning = false;
    bool m_loadingIso = false;
    bool m_provisioning = false;
};

}  // namespace quorvan::ui
