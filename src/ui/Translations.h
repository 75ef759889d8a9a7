// SPDX-License-Identifier: GPL-3.0-or-later
// The desktop application's languages. Its own texts come from the Qt Linguist catalogue built
// into the program (src/ui/translations/QuorvanManageTool_LANGUAGE.ts), Qt's own texts (the
// buttons of message boxes, file dialogs) from Qt's catalogues, and the workflow layer's result
// texts from the gettext catalogue (platform/Text.h): all in the language of the locale, English
// where there is no catalogue for it.
#pragma once

#include <QLocale>
#include <QTranslator>

namespace quorvan::ui {

class Translations {
public:
    // Installs the catalogues of `locale`'s languages into the application (which must exist);
    // the application passes QLocale::system(). Widgets made afterwards show their texts in it.
    explicit Translations(const QLocale& locale);
    // Removes them again.
    ~Translations();
    Translations(const Translations&) = delete;
    Translations& operator=(const Translations&) = delete;

private:
    QTranslator m_own;
    QTranslator m_qt;
};

}  // namespace quorvan::ui
