// SPDX-License-Identifier: GPL-3.0-or-later
// Sector access to a key's hidden area: ReadHiddenSectors and WriteHiddenSectors (declared at
// the end, and gathered with the other public operations in library/Operations.h), and the bounds
// checks that the hidden-area page makes before it calls them, shared by the desktop page and the
// command-line tool.
//
// The operations do not check the range against the hidden area's size; the caller does, with
// CheckHiddenRange, before it calls them.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quorvan::areas {

inline constexpr uint32_t kHiddenSectorSize = 512;
// One D3/D4 command moves at most 128 sectors, so that no data phase exceeds 64 KiB.
inline constexpr uint32_t kHiddenChunkSectors = 128;
// A read chunk gets the first attempt and three retries; a write chunk is never retried.
inline constexpr int kHiddenReadAttempts = 4;
// The write's staging buffer: 128 KiB, of which a chunk fills at most the first 64 KiB.
inline constexpr size_t kHiddenStagingBytes = 128 * 1024;

inline constexpr uint8_t kOpReadHidden = 0xD3;
inline constexpr uint8_t kOpWriteHidden = 0xD4;

enum class HiddenAccess : uint8_t { Read, Write };

// The hidden-area page's checks of a request, in the page's order. hiddenSectors is the hidden
// area's size in sectors as GetPartitionInfo reports it (0 when the query failed). Returns the
// page's message for the first check that fails, or an empty string when the request fits.
// start + count is computed without overflow.
std::string CheckHiddenRange(uint32_t hiddenSectors, uint32_t start, uint32_t count,
                             HiddenAccess access);

}  // namespace quorvan::areas

namespace quorvan {

// Hidden area: sectors of 512 bytes, the buffer holds count * 512 bytes.
int32_t ReadHiddenSectors(char letter, uint32_t firstSector, uint32_t count,
                          std::span<uint8_t> buffer);
int32_t WriteHiddenSectors(char letter, uint32_t firstSector, uint32_t count,
                           std::span<const uint8_t> data);

}  // namespace quorvan
