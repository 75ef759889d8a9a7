// SPDX-License-Identifier: GPL-3.0-or-later
// SHA-256 of a file, as the image load prints it and a provisioning report records it.
#pragma once

#include <optional>
#include <string>

namespace quorvan::app {

// The file's SHA-256 in lower-case hexadecimal; nullopt when it cannot be read.
std::optional<std::string> Sha256OfFile(const std::string& path);

}  // namespace quorvan::app
