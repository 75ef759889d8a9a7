// SPDX-License-Identifier: GPL-3.0-or-later
// Flash contents of an emulated key: byte-addressed storage over the key's whole capacity that
// costs only what has been written. Two forms: chunks in memory (machines made for one test) and
// a sparse file (persistent machines). Unwritten bytes read as zero. Safe to use from several
// threads: the machine moves the data of keys' transfers outside its own lock, so that keys move
// their data at the same time (the file form is pread and pwrite, the memory form locks itself);
// transfers to the same bytes at once land in either order, as on a device.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace quorvan::sim::detail {

class FlashStore {
public:
    virtual ~FlashStore() = default;
    // Fills out from byte offset; bytes past the capacity read as zero. false when the storage
    // behind it failed (then out is not to be trusted).
    virtual bool Read(uint64_t offset, std::span<uint8_t> out) const = 0;
    // Writes data at byte offset; bytes past the capacity are dropped. false when the storage
    // behind it failed: the flash may then hold part of the data.
    virtual bool Write(uint64_t offset, std::span<const uint8_t> data) = 0;
    virtual uint64_t Size() const = 0;
    // The first offset at or after `offset` that may hold written bytes (Size() when none does):
    // everything before it reads as zero.
    virtual uint64_t NextData(uint64_t offset) const = 0;
};

std::unique_ptr<FlashStore> MakeMemoryFlash(uint64_t size);
// Creates a new sparse file of the given size (replacing a file of that name). nullptr and
// *error on failure.
std::unique_ptr<FlashStore> CreateFileFlash(const std::filesystem::path& file, uint64_t size,
                                            std::string* error);
// Opens the existing flash file of a key. A missing file, or one whose size is not the given
// size, is an error naming the file: the file is never created, extended or cut here.
std::unique_ptr<FlashStore> OpenFileFlash(const std::filesystem::path& file, uint64_t size,
                                          std::string* error);

}  // namespace quorvan::sim::detail
