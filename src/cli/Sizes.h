// SPDX-License-Identifier: GPL-3.0-or-later
// Number and size options of the command line: numbers read as app::ParseDecimal reads them
// (decimal only), sizes as app::ParseSizeMiB reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "app/Sizes.h"

namespace quorvan::cli {

using app::ParseDecimal;
using app::ParseSizeMiB;

// Rewrites an option's text to its decimal value from `min` to `max` before CLI11 converts it
// (CLI11 alone would read "010" as octal and "0x20" as hexadecimal); anything else is a usage
// error naming the option. Every numeric option of quorvan goes through it.
CLI::Validator DecimalNumber(uint64_t min, uint64_t max);

// Adds a numeric option read by DecimalNumber.
template <typename T>
CLI::Option* AddNumberOption(CLI::App& command, const std::string& name, T& variable,
                             const std::string& description, uint64_t min, uint64_t max) {
    return command.add_option(name, variable, description)
        ->transform(DecimalNumber(min, max))
        ->type_name("N");
}

// Adds a size option to a command: the text given is parsed as above, and the variable receives
// whole MiB.
CLI::Option* AddSizeOption(CLI::App& command, const std::string& name, std::optional<uint32_t>& mib,
                           const std::string& description);

// For a command's help: how sizes are written, in the locale's language.
const char* SizesHelp();

}  // namespace quorvan::cli
