// SPDX-License-Identifier: GPL-3.0-or-later
#include "device/KeyIdentity.h"

#include <array>
#include <cstring>

#include "device/ControllerBlocks.h"
#include "device/Discovery.h"
#include "device/Library.h"

namespace quorvan::device {
namespace {

// The PAR block holds the model text with "SM" at byte 430 (first generation, 9 to 15), or
// without it at byte 432 (16 to 28).
constexpr size_t kParModelWithPrefix = 430;
constexpr size_t kParModelWithoutPrefix = 432;
constexpr size_t kMaxModelChars = 16;

// Collects bytes from the offset until a zero byte, the end of the block or 16 characters;
// ChipType 16 to 28 reads from 432, any other value from 430, so a type of 9 gives text beginning
// "SM".
std::string ModelText(std::span<const uint8_t> par, int chipType) {
    const size_t offset = IsGroup16To28(chipType) ? kParModelWithoutPrefix : kParModelWithPrefix;
    std::string text;
    for (size_t i = offset; i < par.size() && text.size() < kMaxModelChars && par[i] != 0; ++i) {
        text += static_cast<char>(par[i]);
    }
    return text;
}

// Any value outside 9 to 28, the unknown 0 included, is named first generation.
std::string GenerationName(int chipType) {
    if (IsGroup9To15(chipType))
        return "second generation (9 to 15)";
    if (IsGroup16To28(chipType))
        return "second generation (16 to 28)";
    return "first generation";
}

}  // namespace

// Nothing is returned unless the open, the lock and both block reads succeed; the chip type is the
// connection's nChipType as the bracket left it.
std::optional<KeyIdentity> ReadKeyIdentity(char letter) {
    ScopedSMIDisk disk(letter);
    if (!disk.IsOpen() || !disk.LockResult()) {
        return std::nullopt;
    }
    std::array<uint8_t, 512> par{};
    std::array<uint8_t, kCidImageBytes> cid{};
    if (!DoReadPAR(disk.Info(), par) || !DoReadCID(disk.Info(), cid)) {
        return std::nullopt;
    }
    KeyIdentity identity;
    identity.chipType = disk.Info().nChipType;
    identity.modelText = ModelText(par, identity.chipType);
    identity.generation = GenerationName(identity.chipType);
    // nDescOffset is 0 or 32, so with 32 the serial slot is decoded from byte 178 of the CID
    // image.
    const size_t shift = static_cast<size_t>(disk.Info().nDescOffset);
    identity.manufacturer = DecodeDescriptorString(cid, kManufacturerSlot + shift);
    identity.product = DecodeDescriptorString(cid, kProductSlot + shift);
    identity.serial = DecodeDescriptorString(cid, kSerialSlot + shift);
    return identity;
}

}  // namespace quorvan::device
