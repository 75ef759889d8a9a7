// SPDX-License-Identifier: GPL-3.0-or-later
// The controller test on an INQUIRY answer of any length and content: the copy the library
// makes from the answer, then the test itself. It must never read or write outside the buffer,
// and it accepts only the three forms it knows.
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "device/Library.h"
#include "device/Transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quorvan::device;
    // As the library sees it: answer byte 5 onwards, in a buffer of the input's own size.
    std::vector<uint8_t> copy(data, data + size);
    const bool passed = PassesSMITest(copy, true);
    if (passed) {
        const bool smi = copy.size() >= 3 && (std::memcmp(copy.data(), "SMI", 3) == 0 ||
                                              std::memcmp(copy.data(), "smi", 3) == 0);
        const bool bar =
            copy.size() >= 25 && std::memcmp(copy.data() + 3, "        USB MEMORY BAR", 22) == 0;
        if (!smi && !bar) {
            std::abort();  // accepted something that is none of the three forms
        }
    }
    ResetLibraryState();
    return 0;
}
