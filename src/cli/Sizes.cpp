// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/Sizes.h"
#include "platform/Text.h"

#include <stdexcept>
#include <string>

namespace quorvan::cli {

CLI::Option* AddSizeOption(CLI::App& command, const std::string& name, std::optional<uint32_t>& mib,
                           const std::string& description) {
    // The text is rewritten to its MiB before CLI11 converts it into the variable.
    const CLI::Validator toMiB(
        [](std::string& value) -> std::string {
            try {
                // Rewriting `value` in place hands CLI11 plain decimal digits, so its own
                // conversion never sees unit suffixes; the empty return tells CLI11 the text
                // passed.
                value = std::to_string(ParseSizeMiB(value));
                return {};
            } catch (const std::invalid_argument& e) {
                // A non-empty return becomes CLI11's error for this option; exceptions of any
                // other type are not caught here.
                return e.what();
            }
        },
        "", "size");
    return command.add_option(name, mib, description)->transform(toMiB)->type_name("SIZE");
}

CLI::Validator DecimalNumber(uint64_t min, uint64_t max) {
    return CLI::Validator(
        [min, max](std::string& value) -> std::string {
            try {
                value = std::to_string(ParseDecimal(value, min, max));
                return {};
            } catch (const std::invalid_argument& e) {
                return e.what();
            }
        },
        "", "number");
}

const char* SizesHelp() {
    return Tr(
        "Sizes: M, MB and MiB all mean MiB (1048576 bytes), G, GB and GiB mean GiB; a number alone "
        "is MiB, and 204800s counts 512-byte sectors.");
}

}  // namespace quorvan::cli
