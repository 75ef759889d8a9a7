// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/Translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>

#include "platform/Text.h"

namespace quorvan::ui {

// Each catalogue is installed only when load finds a file for the locale under that prefix and "_"
// separator; otherwise that group of texts stays in English.
Translations::Translations(const QLocale& locale) {
    InitTranslations();
    // Built in as resources under :/i18n by qt_add_translations.
    if (m_own.load(locale, QStringLiteral("QuorvanManageTool"), QStringLiteral("_"),
                   QStringLiteral(":/i18n"))) {
        QCoreApplication::installTranslator(&m_own);
    }
    if (m_qt.load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                  QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QCoreApplication::installTranslator(&m_qt);
    }
}

Translations::~Translations() {
    // Removed in the reverse order of installing.
    QCoreApplication::removeTranslator(&m_qt);
    QCoreApplication::removeTranslator(&m_own);
}

}  // namespace quorvan::ui
