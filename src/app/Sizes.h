// SPDX-License-Identifier: GPL-3.0-or-later
// Numbers and area sizes as quorvan takes them. Every number is decimal: leading zeros are
// decimal too ("010" is ten), and a sign, a "0x" prefix, spaces or an empty text are refused.
// Area sizes as quorvan takes them (options, recipes): a whole number of MiB ("300", "300M",
// "300MB", "300MiB"), of GiB ("1G", "1GB", "1GiB") or of 512-byte sectors ("204800s"). M and MB
// mean MiB here as everywhere in quorvan.
#pragma once

#include <cstdint>
#include <string_view>

namespace quorvan::app {

// The size in whole MiB. Throws std::invalid_argument, with a message naming the text, for an
// empty, negative or fractional number, an unknown suffix, a sector count that is not a whole
// number of MiB, and a size beyond what a key can address (2^32 sectors).
uint32_t ParseSizeMiB(std::string_view text);

// A whole decimal number from `min` to `max`. Throws std::invalid_argument, with a message
// naming the text and what is wrong, for anything else.
uint64_t ParseDecimal(std::string_view text, uint64_t min, uint64_t max);

}  // namespace quorvan::app
