// SPDX-License-Identifier: GPL-3.0-or-later
// The Windows backend as main() of a front end installs it, without the system's headers.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/System.h"

namespace quorvan::platform::windows_backend {

struct WindowsBackend {
    std::shared_ptr<System> system;
    // The last refusal or access problem of the system's volumes, taken once.
    std::function<std::optional<std::string>()> takeNotice;
};

// The system object making the real Win32 calls.
WindowsBackend CreateWindowsBackend();

}  // namespace quorvan::platform::windows_backend
