// SPDX-License-Identifier: GPL-3.0-or-later
// Sizes in machine-readable output, one naming for every command and the simulated machine's
// description: a size called NAME is given as NAME_sectors (512-byte sectors) and NAME_bytes.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvan::platform {

inline constexpr uint64_t kSizeFieldSectorBytes = 512;

inline void PutSize(nlohmann::json& out, const std::string& name, uint64_t sectors) {
    out[name + "_sectors"] = sectors;
    out[name + "_bytes"] = sectors * kSizeFieldSectorBytes;
}

}  // namespace quorvan::platform
