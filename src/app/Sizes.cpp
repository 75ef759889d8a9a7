#include "app/Sizes.h"
#include "platform/Text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <limits>
#include <stdexcept>
#include <string>

namespace quorvan::app {
namespace {

constexpr uint64_t kSectorsPerMiB = 2048;  // 512-byte sectors
// The keys address their areas with 32-bit sector counts.
constexpr uint64_t kMaxSectors = std::numeric_limits<uint32_t>::max();

struct Unit {
    std::string_view suffix;  // compared without regard to case
    uint64_t sectors;         // 512-byte sectors in one unit
};
constexpr std::array kUnits{
    Unit{"", kSectorsPerMiB},           Unit{"m", kSectorsPerMiB},
    Unit{"mb", kSectorsPerMiB},         Unit{"mib", kSectorsPerMiB},
    Unit{"g", 1024 * kSectorsPerMiB},   Unit{"gb", 1024 * kSectorsPerMiB},
    Unit{"gib", 1024 * kSectorsPerMiB}, Unit{"s", 1},
};

bool SameLetters(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

[[noreturn]] void Refuse(std::string_view text, const std::string& why) {
    throw std::invalid_argument(Fill(Tr("invalid size \"%1\": %2"), {text, why}));
}

}  // namespace

uint32_t ParseSizeMiB(std::string_view text) {
    if (text.empty()) {
        Refuse(text, Tr("empty"));
    }
    if (text.front() == '-') {
        Refuse(text, Tr("a size cannot be negative"));
    }
    uint64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (end == text.data()) {
        Refuse(text, Tr("it does not start with a number"));
    }
    const std::string_view suffix = text.substr(static_cast<size_t>(end - text.data()));
    if (error == std::errc::result_out_of_range) {
        Refuse(text, Tr("too large"));
    }
    if (!suffix.empty() && (suffix.front() == '.' || suffix.front() == ',')) {
        Refuse(text, Tr("give a whole number (of MiB, GiB or sectors)"));
    }
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
        if (SameLetters(suffix, u.suffix)) {
            unit = &u;
        }
    }
    if (unit == nullptr) {
        Refuse(text, Fill(Tr("unknown unit \"%1\" (use M or MiB, G or GiB, s for 512-byte "
                             "sectors)"),
                          {suffix}));
    }
    if (number > kMaxSectors / unit->sectors) {
        Refuse(text, Tr("larger than a key can address (2 TiB)"));
    }
    const uint64_t sectors = number * unit->sectors;
    if (sectors % kSectorsPerMiB != 0) {
        Refuse(text, Fill(Tr("not a whole number of MiB (%1 sectors)"),
                          {std::to_string(kSectorsPerMiB)}));
    }
    return static_cast<uint32_t>(sectors / kSectorsPerMiB);
}

}  // namespace quorvan::app
