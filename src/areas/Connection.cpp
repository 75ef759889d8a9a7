// SPDX-License-Identifier: GPL-3.0-or-later
#include "areas/Connection.h"

#include <cstring>

#include "device/Library.h"
#include "device/VolumeLock.h"

namespace quorvan::areas {

LockedConnection::LockedConnection(char letter, std::string_view manufacturerFilter,
                                   std::string_view productFilter) {
    // The open succeeds only when a key on this letter matches both filters.
    m_opened = device::OpenSpecificSMIDisk(m_info, letter, manufacturerFilter, productFilter) != 0;
    if (m_opened) {
        // The lock is taken only on a connection that opened, which the destructor mirrors.
        device::LockSMIDisk(m_info, 1);
    }
}

LockedConnection::~LockedConnection() {
    if (m_opened) {
        device::UnLockSMIDisk(m_info, 1);
        device::CloseSMIDisk(m_info);
    }
}

std::string_view CurrentManufacturerFilter() {
    const auto& filter = device::Library().szManufacturerFilter;
    // strnlen stops at the array's end, so a filter filling the whole array without a terminator
    // is still read only within it.
    return {filter.data(), strnlen(filter.data(), filter.size())};
}

std::string_view CurrentProductFilter() {
    const auto& filter = device::Library().szProductFilter;
    return {filter.data(), strnlen(filter.data(), filter.size())};
}

}  // namespace quorvan::areas
