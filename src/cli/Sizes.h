// Area sizes as the command line takes them: a whole number of MiB ("300", "300M", "300MB",
// "300MiB"), of GiB ("1G", "1GB", "1GiB") or of 512-byte sectors ("204800s"). M and MB mean MiB
// here as everywhere in quorvan.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

namespace quorvan::cli {

// The size in whole MiB. Throws std::invalid_argument, with a message naming the text, for an
// empty, negative or fractional number, an unknown suffix, a sector count that is not a whole
// number of MiB, and a size beyond what a key can address (2^32 sectors).
uint32_t ParseSizeMiB(std::string_view text);

// Adds a size option to a command: the text given is parsed as above, and the variable receives
// whole MiB.
CLI::Option* AddSizeOption(CLI::App& command, const std::string& name, std::optional<uint32_t>& mib,
                           const std::string& description);

// For a command's help: how sizes are written, in the locale's language.
const char* SizesHelp();

}  // namespace quorvan::cli
