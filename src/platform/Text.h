// SPDX-License-Identifier: GPL-3.0-or-later
// The texts a user reads, in the language of the locale. Every such text of the library, the
// workflow layer and the command line is written in English in the source and passes through
// Tr(), which looks it up in the "quorvan" gettext catalogue of the locale's language
// (po/LANGUAGE.po, compiled at build time). Without a catalogue for that language the English
// text stands. The desktop application's own texts use Qt's catalogues instead (src/ui).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace quorvan {

// Takes the message language from the locale (LC_ALL, LC_MESSAGES, LANG) and binds the
// catalogue: the one installed beside the program (BINDIR/../share/locale), else the build tree's,
// else the one below the configured install prefix. Call once from main() before any text shows.
void InitTranslations();

// The directory the catalogues are read from (for diagnostics and tests).
std::string TranslationsDir();

// The text in the locale's language, UTF-8. The pointer stays valid for the whole run.
const char* Tr(const char* english);

// The singular or plural form for n in the locale's language: TrN("%1 sector", "%1 sectors", n).
const char* TrN(const char* singular, const char* plural, unsigned long n);

// A translated pattern with its placeholders %1 .. %9 replaced by the arguments, in whatever order
// the translation puts them: Fill(Tr("no key at %1:"), {"E"}). A placeholder without an argument
// stays as it is.
std::string Fill(std::string_view pattern, std::initializer_list<std::string_view> args);

// Text that came from a key (serial number, manufacturer, product, model, hint) as it may be
// shown on a terminal or in a window: control characters are written as `ls -b` writes them, so
// that a key cannot move the cursor, clear the screen or rewrite a question. \a \b \t \n \v
// \f \r stand for themselves, every other C0 control, DEL and each byte that is not part of
// valid UTF-8 becomes three octal digits (ESC: \033), a C1 control (U+0080 to U+009F) the octal
// digits of its two UTF-8 bytes, and a backslash doubles. Printable text, Chinese included, stays.
std::string EscapeControls(std::string_view text);

}  // namespace quorvan
