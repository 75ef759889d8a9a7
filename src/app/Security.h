// SPDX-License-Identifier: GPL-3.0-or-later
// The security area's workflows: login, logout, the hint, changing the password and hint, and the
// first password after a repartition. Each one first checks that the key's mode has a security
// area, so that a key without one is never told it was opened, closed or given a password.
#pragma once

#include "app/Keys.h"
#include "app/Outcome.h"
#include "app/Passwords.h"

namespace quorvan::app {

// NotInThisMode, naming the key and its mode, when the target's mode has no security area.
Result CheckHasSecurityArea(const Target& target);

Result Login(const Target& target, const DigestSecret& password);
Result Logout(const Target& target);
// The hint's code page 936 bytes; the message is "没有设定密码提示" when the key holds none.
Result ReadHint(const Target& target, HintSecret& hint);
Result ChangePassword(const Target& target, const DigestSecret& oldPassword,
                      const DigestSecret& newPassword, const HintSecret& newHint);
// The first password and hint of a freshly repartitioned key (sent through `letter`).
Result SetFirstPassword(char letter, const DigestSecret& password, const HintSecret& hint);

}  // namespace quorvan::app
