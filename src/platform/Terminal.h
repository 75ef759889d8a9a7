// SPDX-License-Identifier: GPL-3.0-or-later
// The terminal (a console on Windows): opening it apart from redirected standard streams,
// reading a line with echo off one key at a time. (Ctrl-C and the other requests to stop:
// Interruptions.h.)
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/FileDescriptor.h"

namespace quorvan::platform {

// The program's arguments as UTF-8 (Windows hands main() the ANSI code page's bytes, so they are
// taken from the wide command line there).
std::vector<std::string> Utf8Arguments(int argc, char** argv);

// Standard input and output carry bytes as they are (no line-end translation on Windows).
void UseBinaryStandardStreams();

// The user's terminal for reading and writing, whatever standard input and output are; invalid
// when the program has none.
FileDescriptor OpenTerminal();

// The keys that edit or end a line, as the terminal has them set.
struct TerminalKeys {
    uint8_t interrupt = 0x03;  // Ctrl-C
    uint8_t endOfFile = 0x04;  // Ctrl-D (Ctrl-Z on Windows)
    uint8_t erase = 0x7F;
    uint8_t kill = 0x15;  // Ctrl-U
};

// Echo, line editing and the interrupt signal off for its lifetime, so that a password can be
// read key by key and an interrupt key read here rather than ending the process with echo off.
// The terminal's modes are put back on every way out.
class RawTerminal {
public:
    explicit RawTerminal(int fd);
    ~RawTerminal();
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

    // Whether the terminal could be set up.
    bool Ok() const;
    const TerminalKeys& Keys() const;
    // The next byte typed, UTF-8 (characters typed on a Windows console arrive as UTF-8 too):
    // 1, 0 at the end of input, -1 on an error.
    int ReadByte(uint8_t& byte);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace quorvan::platform
