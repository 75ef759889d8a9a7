// SPDX-License-Identifier: GPL-3.0-or-later
// The key chosen in the main window as the target of a page's action. It is resolved afresh
// through its letter when the user acts, and taken only when the key behind that letter is still
// the one that was chosen: a key that went away, or another key on its letter, is never acted on.
#pragma once

#include <QWidget>

#include <functional>

#include "app/Keys.h"
#include "ui/UiContext.h"

namespace quorvan::ui {

// True with `target` filled; otherwise the reason was shown to the user ("请选择要操作的设备!"
// when no key, or not the chosen one, is there) and nothing may be sent.
bool ResolveChosenKey(UiContext& context, QWidget* owner, app::Access access, app::Target& target);

// A plan or check that found the key in use: where the system can unmount the key's volumes
// for this user, the user is asked whether to (app::OfferUnmount) and on yes `retry` runs again.
// Returns the result to go on with.
app::Result OfferUnmount(UiContext& context, QWidget* owner, const app::Target& target,
                         const app::Result& result, const std::function<app::Result()>& retry);

// Shows the result's message (with the system's notice after a success), as the pages report.
void ShowResult(UiContext& context, QWidget* owner, const app::Result& result);

}  // namespace quorvan::ui
