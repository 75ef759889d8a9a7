// SPDX-License-Identifier: GPL-3.0-or-later
// The locale a test program's environment names (LC_ALL) must exist: a locale that is not
// generated would silently give English texts and fail the tests far from the cause.
#pragma once

#include <clocale>
#include <cstdlib>
#include <iostream>

namespace quorvan::test {

// False, with the reason on standard error, when LC_ALL names a locale this system lacks.
inline bool TestLocaleAvailable() {
    const char* wanted = std::getenv("LC_ALL");
    if (wanted != nullptr && std::setlocale(LC_MESSAGES, wanted) == nullptr) {
        std::cerr << "the locale " << wanted << " is not available here (make deps generates it)\n";
        return false;
    }
    return true;
}

}  // namespace quorvan::test
