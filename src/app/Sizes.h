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

}  // namespace quorvan::app
