// SPDX-License-Identifier: GPL-3.0-or-later
#include "security/SecureWipe.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <string.h>
#endif

namespace quorvan::security {

void SecureWipe(void* data, size_t length) {
    if (data != nullptr && length != 0) {
#ifdef _WIN32
        SecureZeroMemory(data, length);
#else
        explicit_bzero(data, length);
#endif
    }
}

void SecureWipe(std::string& text) {
    // The bytes past size() up to capacity() may hold an earlier, longer content.
    text.resize(text.capacity());
    SecureWipe(text.data(), text.size());
    text.clear();
}

}  // namespace quorvan::security
