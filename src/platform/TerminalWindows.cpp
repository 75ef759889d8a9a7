// SPDX-License-Identifier: GPL-3.0-or-later
// Terminal.h on Windows: the console (CONIN$) and its input modes.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include <string>

#include "platform/Terminal.h"

namespace quorvan::platform {

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
    int count = 0;
    // On failure the ANSI argv is returned unchanged.
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        return std::vector<std::string>(argv, argv + argc);
    }
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) {
        // With -1 as the length, the size measured includes the terminating zero.
        const int length =
            WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        // At least one byte is allocated, so that the resize below is valid even when the
        // conversion fails and length is 0.
        std::string text(static_cast<size_t>(std::max(length, 1)), '\0');
        WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text.data(), length, nullptr, nullptr);
        // This drops the terminating zero written by the conversion.
        text.resize(text.size() - 1);
        arguments.push_back(std::move(text));
    }
    LocalFree(wide);
    return arguments;
}

void UseBinaryStandardStreams() {
    _setmode(0, _O_BINARY);
    _setmode(1, _O_BINARY);
    _setmode(2, _O_BINARY);
}

FileDescriptor OpenTerminal() {
    // The console handle is not inherited by child processes.
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
    const HANDLE handle =
        CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &attributes, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return FileDescriptor();
    }
    // On success the descriptor owns the handle. On failure the handle is closed here, and the
    // invalid descriptor is returned.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDWR | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
    }
    return FileDescriptor(fd);
}

struct RawTerminal::State {
    HANDLE input = INVALID_HANDLE_VALUE;
    DWORD saved = 0;
    bool ok = false;
    // The console's keys are fixed: Ctrl-Z ends input, and backspace (0x08) erases.
    TerminalKeys keys{0x03, 0x1A, 0x08, 0x15};
    std::string pending;  // UTF-8 bytes of a character read but not yet handed out
    wchar_t highSurrogate = 0;
};

RawTerminal::RawTerminal(int fd) : m_state(std::make_unique<State>()) {
    m_state->input = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (!GetConsoleMode(m_state->input, &m_state->saved)) {
        return;
    }
    // No echo, no line editing, Ctrl-C read as a key rather than handled.
    const DWORD raw = m_state->saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT |
                                                           ENABLE_PROCESSED_INPUT);
    // The destructor restores the saved mode only when this call succeeded.
    m_state->ok = SetConsoleMode(m_state->input, raw) != 0;
}

RawTerminal::~RawTerminal() {
    if (m_state->ok) {
        SetConsoleMode(m_state->input, m_state->saved);
    }
}

bool RawTerminal::Ok() const {
    return m_state->ok;
}

const TerminalKeys& RawTerminal::Keys() const {
    return m_state->keys;
}

int RawTerminal::ReadByte(uint8_t& byte) {
    // The console hands out UTF-16: a character is read whole and given out as UTF-8 bytes.
    while (m_state->pending.empty()) {
        wchar_t c = 0;
        DWORD got = 0;
        if (!ReadConsoleW(m_state->input, &c, 1, &got, nullptr)) {
            return -1;
        }
        if (got == 0) {
            return 0;
        }
        wchar_t pair[2] = {c, 0};
        int count = 1;
        // A high surrogate is kept while the loop reads its partner.
        if (c >= 0xD800 && c <= 0xDBFF) {
            m_state->highSurrogate = c;
            continue;
        }
        // A low surrogate without a stored high half is converted alone. A high half followed by
        // anything else is dropped at the reset below.
        if (c >= 0xDC00 && c <= 0xDFFF && m_state->highSurrogate != 0) {
            pair[0] = m_state->highSurrogate;
            pair[1] = c;
            count = 2;
        }
        m_state->highSurrogate = 0;
        char utf8[8] = {};
        const int length =
            WideCharToMultiByte(CP_UTF8, 0, pair, count, utf8, sizeof utf8, nullptr, nullptr);
        // A failed conversion leaves pending empty, so the loop reads the next character.
        m_state->pending.assign(utf8, static_cast<size_t>(std::max(length, 0)));
        // The local copies are wiped, since the characters may belong to a password.
        SecureZeroMemory(utf8, sizeof utf8);
        SecureZeroMemory(pair, sizeof pair);
    }
    // One byte is handed out per call; the rest of the character waits in pending.
    byte = static_cast<uint8_t>(m_state->pending.front());
    m_state->pending.erase(0, 1);
    return 1;
}

}  // namespace quorvan::platform
