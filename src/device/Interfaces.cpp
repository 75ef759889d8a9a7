// SPDX-License-Identifier: GPL-3.0-or-later
#include "device/Interfaces.h"

#include "device/Library.h"
#include "platform/System.h"

namespace quorvan::device {

size_t EnumInterfacePaths(std::string_view classGuid, std::vector<std::string>& list) {
    auto& interfaces = platform::CurrentSystem().GetDeviceInterfaces();
    size_t appended = 0;
    // The bound counts the paths the list already held, not only those appended here: a list
    // arriving with 100 paths takes at most 28 more.
    for (uint32_t index = 0; list.size() < kMaxInterfacePaths; ++index) {
        auto path = interfaces.InterfacePath(classGuid, index);
        if (!path) {
            break;
        }
        // A too-long path is skipped while the index still advances, so the later paths of the
        // class are still taken.
        if (path->size() > kMaxInterfacePathChars) {
            DebugLogf("EnumInterfacePaths: a path of %zu characters is left out\r\n", path->size());
            continue;
        }
        list.push_back(std::move(*path));
        ++appended;
    }
    return appended;
}

}  // namespace quorvan::device
