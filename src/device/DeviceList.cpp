#include "device/DeviceList.h"

#include <algorithm>
#include <array>

#include "device/Operations.h"

namespace quorvan::device {

std::vector<std::string> BuildDeviceList() {
    std::array<char, 26> letters{};
    const int32_t count = GetSysInfo(letters, std::nullopt, std::nullopt);
    std::vector<std::string> entries;
    std::vector<char> partners;
    for (int32_t i = 0; i < count && i < static_cast<int32_t>(letters.size()); ++i) {
        const char letter = letters[static_cast<size_t>(i)];
        if (std::find(partners.begin(), partners.end(), letter) != partners.end()) {
            continue;
        }
        const char partner = GetPartnerDriveLetter(letter);
        std::string entry(1, letter);
        if (partner != letter) {
            // A partner of 0 (the key was not found again) leaves "L;" and enters the partner
            // list, where no drive letter matches it.
            entry += ';';
            if (partner != 0) {
                entry += partner;
            }
            partners.push_back(partner);
        }
        entries.push_back(entry);
    }
    // The list is sorted, as the main window's combo box sorts its entries.
    std::sort(entries.begin(), entries.end());
    return entries;
}

}  // namespace quorvan::device
