// SPDX-License-Identifier: GPL-3.0-or-later
// The persistent machine's files: whole-file writes that a killed run cannot tear, the fields of
// machine.json with their ranges, and the fault rules and names as machine.json writes them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/sim/SimCore.h"

namespace quorvan::sim::detail {

// Creates `dir` (and its parents) and makes it this user's alone.
void MakePrivateDirectory(const std::filesystem::path& dir, std::error_code& ec);
// Writes a whole file through a temporary name, so that a run ending at any point leaves either
// the old or the new content (and at worst a temporary file, which the next start removes).
bool WriteFileAtomically(const std::filesystem::path& file, std::span<const uint8_t> bytes,
                         std::string* error);
// Reads a whole regular file; a directory, a FIFO or a missing file is an error naming it.
bool ReadRegularFile(const std::filesystem::path& file, std::vector<uint8_t>& out,
                     std::string* error);
// Removes the temporary files of saves that a killed run left (name ending in ".tmp").
void RemoveTemporaryFiles(const std::filesystem::path& dir);

// A value of machine.json outside what it may hold.
struct BadValue {
    std::string text;
};

// Fields of machine.json; each throws BadValue when the field is missing or out of range.
const nlohmann::json& Field(const nlohmann::json& j, const char* name);
uint64_t UnsignedField(const nlohmann::json& j, const char* name, uint64_t low, uint64_t high);
std::string TextField(const nlohmann::json& j, const char* name, size_t maxLength);
bool BoolField(const nlohmann::json& j, const char* name);

// A fault rule with its count of matches, as machine.json and Describe show it.
nlohmann::json FaultJson(const FaultState& f);
// One rule of machine.json. Throws BadValue for a value out of range.
FaultState FaultFromJson(const nlohmann::json& j);

}  // namespace quorvan::sim::detail
