// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/ChosenKey.h"

#include <QCoreApplication>

#include "ui/Globals.h"

namespace quorvan::ui {

// The checks run in order: a chosen letter, then a fresh key list, then the key on that letter
// must have the chosen id, then the target is resolved for `access`. Example: the chosen key on E
// was pulled and another key took E, so the ids differ and nothing is resolved.
bool ResolveChosenKey(UiContext& context, QWidget* owner, app::Access access, app::Target& target) {
    if (g_chCurDrive == 0) {
        context.dialogs->Show(owner, QCoreApplication::translate("quorvan::ui::ChosenKey",
                                                                 "Please choose a key first!"));
        return false;
    }
    const app::KeyList keys = app::ListKeys();
    const app::Key* key = keys.FindByLetter(g_chCurDrive);
    if (key == nullptr || key->id != context.selectedKeyId) {
        context.dialogs->Show(owner, QCoreApplication::translate("quorvan::ui::ChosenKey",
                                                                 "Please choose a key first!"));
        return false;
    }
    const app::Result result = app::ResolveTarget(keys, g_chCurDrive, access, target);
    if (!result.Ok()) {
        // The resolver's own message is shown as the reason.
        context.dialogs->Show(owner, QString::fromStdString(result.message));
        return false;
    }
    return true;
}

// The user's answer is the consent callback. Only Answer::Yes counts as agreement to unmount; any
// other answer is a refusal.
app::Result OfferUnmount(UiContext& context, QWidget* owner, const app::Target& target,
                         const app::Result& result, const std::function<app::Result()>& retry) {
    return app::OfferUnmount(
        target, result,
        [&](const std::string& question) {
            return context.dialogs->Ask(owner, QString::fromStdString(question)) == Answer::Yes;
        },
        retry);
}

void ShowResult(UiContext& context, QWidget* owner, const app::Result& result) {
    const QString text = QString::fromStdString(result.message);
    // Only a success has the system's notice added; a failure's message is shown alone.
    context.dialogs->Show(owner, result.Ok() ? context.WithSystemNotice(text) : text);
}

}  // namespace quorvan::ui
