// SPDX-License-Identifier: GPL-3.0-or-later
#include "security/SecureWipe.h"

#include <string.h>

namespace quorvan::security {

void SecureWipe(void* data, size_t length) {
    if (data != nullptr && length != 0) {
        explicit_bzero(data, length);
    }
}

void SecureWipe(std::string& text) {
    // The bytes past size() up to capacity() may hold an earlier, longer content.
    text.resize(text.capacity());
    SecureWipe(text.data(), text.size());
    text.clear();
}

}  // namespace quorvan::security
