// SPDX-License-Identifier: GPL-3.0-or-later
// main() of the test programs that check the texts a user reads: the message catalogues are bound
// as the two programs bind them, so that the library's and the workflow layer's texts come out in
// the language of the locale the test's environment sets (LC_ALL, see tests/CMakeLists.txt).
#include <gtest/gtest.h>

#include "LocaleCheck.h"
#include "platform/Text.h"

int main(int argc, char** argv) {
    if (!quorvan::test::TestLocaleAvailable()) {
        return 1;
    }
    quorvan::InitTranslations();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
