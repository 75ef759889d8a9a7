// Size options of the command line, read as app::ParseSizeMiB reads sizes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "app/Sizes.h"

namespace quorvan::cli {

using app::ParseSizeMiB;

// Adds a size option to a command: the text given is parsed as above, and the variable receives
// whole MiB.
CLI::Option* AddSizeOption(CLI::App& command, const std::string& name, std::optional<uint32_t>& mib,
                           const std::string& description);

// For a command's help: how sizes are written.
inline constexpr const char* kSizesHelp =
    "Sizes: M, MB and MiB all mean MiB (1048576 bytes), G, GB and GiB mean GiB; a number alone "
    "is MiB, and 204800s counts 512-byte sectors.";

}  // namespace quorvan::cli
