// SPDX-License-Identifier: GPL-3.0-or-later
// The check every file the tools read goes through before it is read whole: it must be a regular
// file (a directory, FIFO, socket or device is refused before any open that could block) and no
// larger than what it is meant for, so that an unfit file is one clear error rather than a
// blocked read, an exception or an allocation of its whole size.
#pragma once

#include <cstdint>
#include <string>

namespace quorvan::areas {

enum class InputFileProblem : uint8_t {
    None,
    Unreadable,  // it does not exist or cannot be looked at
    NotAFile,    // a directory, FIFO, socket or device
    TooLarge,    // more bytes than maxBytes
};

struct InputFileCheck {
    InputFileProblem problem = InputFileProblem::None;
    uint64_t size = 0;    // bytes, when the file could be looked at
    std::string message;  // one line naming the file; empty when there is no problem
    bool Ok() const { return problem == InputFileProblem::None; }
};

// Looks at the file behind path (symbolic links followed) without opening it.
InputFileCheck CheckInputFile(const std::string& path, uint64_t maxBytes);

}  // namespace quorvan::areas
