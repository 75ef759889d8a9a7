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

// For a command's help: how sizes are written, in the locale's language.
const char* SizesHelp();

}  // namespace quorvan::cli
