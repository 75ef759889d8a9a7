// SPDX-License-Identifier: GPL-3.0-or-later
// Terminal.h on POSIX systems: /dev/tty and termios.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Terminal.h"

namespace quorvan::platform {

// On POSIX the argument bytes are passed on as they are.
std::vector<std::string> Utf8Arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

void UseBinaryStandardStreams() {}

FileDescriptor OpenTerminal() {
    // O_NOCTTY keeps the open from making /dev/tty the controlling terminal, and O_CLOEXEC keeps
    // it out of child programs.
    return FileDescriptor(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
}

struct RawTerminal::State {
    int fd = -1;
    bool ok = false;
    termios saved{};
    TerminalKeys keys;
};

RawTerminal::RawTerminal(int fd) : m_state(std::make_unique<State>()) {
    m_state->fd = fd;
    if (::tcgetattr(fd, &m_state->saved) != 0) {
        return;
    }
    termios raw = m_state->saved;
    // IEXTEN is cleared as well, so that implementation-defined keys are read as plain bytes.
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
    // With VMIN 1 and VTIME 0, each read waits for exactly one typed byte.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // TCSAFLUSH discards input typed before the switch, so no buffered bytes are read as part of
    // the password.
    if (::tcsetattr(fd, TCSAFLUSH, &raw) != 0) {
        return;
    }
    m_state->ok = true;
    const cc_t* cc = m_state->saved.c_cc;
    // The keys are taken from the saved settings only on success; otherwise the defaults stay.
    m_state->keys = {cc[VINTR], cc[VEOF], cc[VERASE], cc[VKILL]};
}

RawTerminal::~RawTerminal() {
    if (m_state->ok) {
        ::tcsetattr(m_state->fd, TCSAFLUSH, &m_state->saved);
    }
}

bool RawTerminal::Ok() const {
    return m_state->ok;
}

const TerminalKeys& RawTerminal::Keys() const {
    return m_state->keys;
}

int RawTerminal::ReadByte(uint8_t& byte) {
    for (;;) {
        const ssize_t n = ::read(m_state->fd, &byte, 1);
        // Only EINTR retries the read; 1, 0 and -1 are returned as read gave them.
        if (n >= 0 || errno != EINTR) {
            return static_cast<int>(n);
        }
    }
}

}  // namespace quorvan::platform
