// Reading a loaded image back: the CD-ROM unit is read with READ(10) in 64 KiB chunks and compared
// with the image file, so that a front end can prove that every byte landed. Not part of the
// load itself; the command-line tool runs it after a load unless told not to.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace quorvan::areas {

struct IsoVerifyResult {
    enum class Outcome : uint8_t {
        Match,       // every byte of the image reads back the same
        Mismatch,    // mismatchOffset is the first byte that differs
        ReadFailed,  // a READ(10) failed
        FileFailed,  // the image file could not be opened or read
        OpenFailed,  // no connection to the key
    };
    Outcome outcome = Outcome::Match;
    uint64_t mismatchOffset = 0;
};

// Compares the image file with the first bytes of the CD-ROM unit behind cdromLetter.
// onFileBytes (optional) sees every byte of the file once, in order, also past a mismatch, so that
// a caller can hash the image in the same pass; onProgress (optional) sees percentages 0 to 100.
IsoVerifyResult VerifyCdromImage(char cdromLetter, std::string_view imagePath,
                                 const std::function<void(std::span<const uint8_t>)>& onFileBytes,
                                 const std::function<void(int)>& onProgress);

}  // namespace quorvan::areas
