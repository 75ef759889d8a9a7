// SPDX-License-Identifier: GPL-3.0-or-later
// The UI tests' main(): the widgets need a QApplication and the translations before any test
// runs. Without a display the offscreen platform is used (also while CTest lists the tests).
#include <QApplication>

#include <gtest/gtest.h>

#include "../LocaleCheck.h"
#include "ui/Translations.h"

int main(int argc, char** argv) {
    if (!quorvan::test::TestLocaleAvailable()) {
        return 1;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    // The window's texts in the locale's language, as the application shows them (the tests run
    // under a Chinese locale: tests/CMakeLists.txt).
    const quorvan::ui::Translations translations(QLocale::system());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
