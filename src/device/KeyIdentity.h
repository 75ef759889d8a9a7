// SPDX-License-Identifier: GPL-3.0-or-later
// What a key says about itself: the controller as identified and its USB identity strings.
// Used by `quorvan info`; one bracket (open, lock with identification, two block reads, unlock,
// close).
#pragma once

#include <optional>
#include <string>

namespace quorvan::device {

struct KeyIdentity {
    int chipType = 0;
    std::string modelText;   // as the PAR block holds it, e.g. "SM3255" or "3257ENLT"
    std::string generation;  // "first generation", "second generation (9 to 15)", "... (16 to 28)"
    std::string manufacturer;
    std::string product;
    std::string serial;
};

// nullopt when the letter is no SMI key or its blocks cannot be read.
std::optional<KeyIdentity> ReadKeyIdentity(char letter);

}  // namespace quorvan::device
