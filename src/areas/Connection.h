// SPDX-License-Identifier: GPL-3.0-or-later
// The operation bracket of the areas' operations as one object: open a connection to the key
// behind a drive letter, lock its volume, and on destruction unlock and close it again, whatever
// the commands in between returned. Internal to src/areas.
#pragma once

#include <string_view>

#include "device/DiskInfo.h"

namespace quorvan::areas {

class LockedConnection {
public:
    // Opens the key with the given device filters and, when that succeeds, locks its volume
    // (bVistaLock 1). The lock's result is not examined: commands on a connection whose volume
    // could not be opened fail in the transport.
    LockedConnection(char letter, std::string_view manufacturerFilter,
                     std::string_view productFilter);
    // Unlocks (bVistaLock 1) and closes when the open succeeded.
    ~LockedConnection();
    LockedConnection(const LockedConnection&) = delete;
    LockedConnection& operator=(const LockedConnection&) = delete;

    // False when no SMI key answered on the letter; then nothing was locked.
    bool Opened() const { return m_opened; }
    device::DiskInfo* Info() { return &m_info; }

private:
    device::DiskInfo m_info;
    bool m_opened = false;
};

// The library's current device filters, as every operation passes them to the open.
std::string_view CurrentManufacturerFilter();
std::string_view CurrentProductFilter();

}  // namespace quorvan::areas
