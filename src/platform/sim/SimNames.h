// SPDX-License-Identifier: GPL-3.0-or-later
// The names of an enum's values, one table per enum, read both ways: machine.json, Describe and
// the `quorvan sim` commands all take their names from the same table.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvan::sim {

// One row per name. A value may have further rows (names still accepted); it is written with the
// name of its first row.
template <typename Enum, size_t N>
using NameTable = std::array<std::pair<Enum, std::string_view>, N>;

// The name a value is written with; empty for a value the table lacks.
template <typename Enum, size_t N>
constexpr std::string_view ToName(const NameTable<Enum, N>& table, Enum value) {
    for (const auto& [v, name] : table) {
        if (v == value) {
            return name;
        }
    }
    return {};
}

// The value a name stands for; nullopt for a name the table lacks (names are case-sensitive).
template <typename Enum, size_t N>
constexpr std::optional<Enum> FromName(const NameTable<Enum, N>& table, std::string_view name) {
    for (const auto& [v, n] : table) {
        if (n == name) {
            return v;
        }
    }
    return std::nullopt;
}

// Every name of the table in its order, for a command line's list of accepted values.
template <typename Enum, size_t N>
std::vector<std::string> Names(const NameTable<Enum, N>& table) {
    std::vector<std::string> names;
    for (const auto& row : table) {
        names.emplace_back(row.second);
    }
    return names;
}

}  // namespace quorvan::sim
