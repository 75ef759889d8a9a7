// SPDX-License-Identifier: GPL-3.0-or-later
// Administrator rights check through the platform's account facility (the local account
// database's privilege level of the current user).
#include "device/AdminCheck.h"

#include "platform/System.h"

namespace quorvan::device {

int32_t IsNonAdminUser() {
    auto& accounts = platform::CurrentSystem().GetAccounts();
    const auto name = accounts.CurrentUserName();
    if (!name) {
        return 0;
    }
    // An account the local database does not know (a domain account) counts as administrator;
    // the pass-through path then fails on its own terms if the rights are missing.
    const auto level = accounts.PrivilegeLevel(*name);
    if (!level) {
        return 0;
    }
    return *level == platform::kUserPrivAdmin ? 0 : 1;
}

}  // namespace quorvan::device
