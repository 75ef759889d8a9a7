// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/Sizes.h"
#include "platform/Text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <stdexcept>
#include <string>

namespace quorvan::app {
namespace {

// Each MiB is 2048 sectors of 512 bytes, so sizes in MiB and in sectors convert by this one
// factor.
constexpr uint64_t kSectorsPerMiB = 2048;  // 512-byte sectors
// The keys address their areas with 32-bit sector counts.
constexpr uint64_t kMaxSectors = std::numeric_limits<uint32_t>::max();

struct Unit {
    std::string_view suffix;  // compared without regard to case
    uint64_t sectors;         // 512-byte sectors in one unit
};
// An empty suffix means MiB, so "300" is 300 × 2048 sectors. The suffixes are all distinct, so at
// most one entry matches a given suffix.
constexpr std::array kUnits{
    Unit{"", kSectorsPerMiB},           Unit{"m", kSectorsPerMiB},
    Unit{"mb", kSectorsPerMiB},         Unit{"mib", kSectorsPerMiB},
    Unit{"g", 1024 * kSectorsPerMiB},   Unit{"gb", 1024 * kSectorsPerMiB},
    Unit{"gib", 1024 * kSectorsPerMiB}, Unit{"s", 1},
};

// Casting to unsigned char keeps tolower defined for bytes above 127.
bool SameLetters(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The parsers below rely on these not returning: each refusal ends the parse with an exception.
[[noreturn]] void Refuse(std::string_view text, const std::string& why) {
    throw std::invalid_argument(Fill(Tr("invalid size \"%1\": %2"), {text, why}));
}

[[noreturn]] void RefuseNumber(std::string_view text, const std::string& why) {
    throw std::invalid_argument(Fill(Tr("invalid number \"%1\": %2"), {text, why}));
}

// The decimal digits at the start of `text`: their value and how many there are (0: none).
// Only 0 to 9 count, so a sign, a space or "0x" stops it; `tooLarge` is set beyond 64 bits.
size_t LeadingDecimal(std::string_view text, uint64_t& value, bool& tooLarge) {
    value = 0;
    tooLarge = false;
    size_t digits = 0;
    for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
        const auto digit = static_cast<uint64_t>(text[digits] - '0');
        // Overflow is caught before it happens. Once tooLarge is set, value keeps the last value
        // that fit, and later digits are still counted so that digits reaches the end of the
        // number.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
            tooLarge = true;
        } else {
            value = value * 10 + digit;
        }
    }
    return digits;
}

}  // namespace

uint64_t ParseDecimal(std::string_view text, uint64_t min, uint64_t max) {
    if (text.empty()) {
        RefuseNumber(text, Tr("empty"));
    }
    // The sign is checked first so that "+5" gets its own message rather than the digits-only one.
    if (text.front() == '-' || text.front() == '+') {
        RefuseNumber(text, Tr("give the number without a sign"));
    }
    uint64_t value = 0;
    bool tooLarge = false;
    const size_t digits = LeadingDecimal(text, value, tooLarge);
    // Trailing text is refused: for "12a" the digit count is 2 and the text length is 3.
    if (digits != text.size()) {
        RefuseNumber(text, Tr("give a whole decimal number (digits 0 to 9 only)"));
    }
    // tooLarge is tested first because value then holds only a partial number.
    if (tooLarge || value > max || value < min) {
        RefuseNumber(text, Fill(Tr("give a number from %1 to %2"),
                                {std::to_string(min), std::to_string(max)}));
    }
    return value;
}

uint32_t ParseSizeMiB(std::string_view text) {
    if (text.empty()) {
        Refuse(text, Tr("empty"));
    }
    if (text.front() == '-') {
        Refuse(text, Tr("a size cannot be negative"));
    }
    uint64_t number = 0;
    bool tooLarge = false;
    const size_t digits = LeadingDecimal(text, number, tooLarge);
    // A text like "M" has no leading number at all.
    if (digits == 0) {
        Refuse(text, Tr("it does not start with a number"));
    }
    const std::string_view suffix = text.substr(digits);
    if (tooLarge) {
        Refuse(text, Tr("too large"));
    }
    // For "1.5G" the digits stop at 1, leaving ".5G" as the suffix, which is refused as fractional
    // rather than as an unknown unit.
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
    // Dividing instead of multiplying avoids overflow. With "g", 4294967295 / 2097152 is 2047, so
    // "2047G" passes and "2048G" is refused.
    if (number > kMaxSectors / unit->sectors) {
        Refuse(text, Tr("larger than a key can address (2 TiB)"));
    }
    const uint64_t sectors = number * unit->sectors;
    // Only the "s" unit can fail here: "204800s" is exactly 100 MiB, while "1000s" is refused.
    if (sectors % kSectorsPerMiB != 0) {
        Refuse(text, Fill(Tr("not a whole number of MiB (%1 sectors)"),
                          {std::to_string(kSectorsPerMiB)}));
    }
    // The cast cannot truncate, because sectors was bounded to 32 bits above.
    return static_cast<uint32_t>(sectors / kSectorsPerMiB);
}

}  // namespace quorvan::app
