// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Text.h"

#ifdef _WIN32
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <unordered_map>
#else
#include <libintl.h>
#endif

#include <clocale>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

namespace quorvan {
namespace {

constexpr const char* kDomain = "quorvan";

namespace fs = std::filesystem;

// Whether dir holds a compiled catalogue of ours for some language.
bool HoldsCatalogue(const fs::path& dir) {
    std::error_code error;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        if (fs::exists(it->path() / "LC_MESSAGES" / (std::string(kDomain) + ".mo"), error)) {
            return true;
        }
    }
    return false;
}

#ifdef _WIN32

// Windows has no gettext: the compiled catalogue (the .mo file msgfmt makes) is read here. It
// lies in locale/LANGUAGE/LC_MESSAGES beside the program (the zip's layout) or in the build
// tree's locale folder a level or two above it (the programs and tests of a build).
struct Catalogue {
    fs::path dir;
    std::unordered_map<std::string, std::string> texts;  // msgid (singular) -> translations
    bool singleForm = false;  // the language has one plural form (Chinese)
};

Catalogue& TheCatalogue() {
    static Catalogue catalogue;
    return catalogue;
}

fs::path ProgramFolder() {
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (length == 0) {
            return {};
        }
        if (length < name.size()) {
            name.resize(length);
            return fs::path(name).parent_path();
        }
        name.resize(name.size() * 2);
    }
}

fs::path FindCatalogues() {
    const fs::path program = ProgramFolder();
    std::vector<fs::path> candidates{program / "locale", program.parent_path() / "locale",
                                     program.parent_path().parent_path() / "locale"};
    for (const fs::path& dir : candidates) {
        if (HoldsCatalogue(dir)) {
            return dir;
        }
    }
    return candidates.front();
}

// The message language: LC_ALL, LC_MESSAGES or LANG as on POSIX systems ("zh_CN.UTF-8"), else
// the user's Windows language ("zh-CN"), as "zh_CN".
std::string MessageLanguage() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            std::string language(value);
            language = language.substr(0, language.find_first_of(".@"));
            return language == "C" || language == "POSIX" ? std::string() : language;
        }
    }
    wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
    if (GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH) == 0) {
        return {};
    }
    std::string language;
    for (const wchar_t* c = name; *c != 0; ++c) {
        language += *c == L'-' ? '_' : static_cast<char>(*c);
    }
    return language;
}

uint32_t Word(const std::string& data, size_t at) {
    uint32_t value = 0;
    if (at + 4 <= data.size()) {
        std::memcpy(&value, data.data() + at, 4);
    }
    return value;
}

// Reads a little-endian .mo file (what msgfmt writes on every machine we build on).
void LoadCatalogue(const fs::path& file, Catalogue& catalogue) {
    std::ifstream in(file, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (Word(data, 0) != 0x950412de) {
        return;
    }
    const uint32_t count = Word(data, 8);
    const uint32_t originals = Word(data, 12);
    const uint32_t translations = Word(data, 16);
    auto text = [&data](uint32_t table, uint32_t i) -> std::string {
        const uint64_t length = Word(data, table + size_t{i} * 8);
        const uint64_t offset = Word(data, table + size_t{i} * 8 + 4);
        if (offset + length > data.size()) {
            return {};
        }
        return data.substr(offset, length);
    };
    for (uint32_t i = 0; i < count; ++i) {
        std::string original = text(originals, i);
        std::string translated = text(translations, i);
        if (original.empty()) {
            catalogue.singleForm = translated.find("nplurals=1") != std::string::npos;
            continue;
        }
        original.resize(std::strlen(original.c_str()));  // the singular of a plural entry
        catalogue.texts.emplace(std::move(original), std::move(translated));
    }
}

}  // namespace

void InitTranslations() {
    std::setlocale(LC_CTYPE, "");
    // The program's texts are UTF-8; the console shows them as such.
    SetConsoleOutputCP(CP_UTF8);
    Catalogue& catalogue = TheCatalogue();
    catalogue.dir = FindCatalogues();
    catalogue.texts.clear();
    const std::string language = MessageLanguage();
    if (language.empty()) {
        return;
    }
    for (const std::string& name : {language, language.substr(0, language.find('_'))}) {
        const fs::path file = catalogue.dir / name / "LC_MESSAGES" / (std::string(kDomain) + ".mo");
        std::error_code error;
        if (fs::exists(file, error)) {
            LoadCatalogue(file, catalogue);
            return;
        }
    }
}

std::string TranslationsDir() {
    return TheCatalogue().dir.string();
}

const char* Tr(const char* english) {
    const auto& texts = TheCatalogue().texts;
    const auto it = texts.find(english);
    return it != texts.end() && !it->second.empty() ? it->second.c_str() : english;
}

const char* TrN(const char* singular, const char* plural, unsigned long n) {
    const Catalogue& catalogue = TheCatalogue();
    const auto it = catalogue.texts.find(singular);
    if (it == catalogue.texts.end() || it->second.empty()) {
        return n == 1 ? singular : plural;
    }
    // The forms follow one another, each ended by a zero byte; languages other than those of
    // one form take the first for one and the second for the rest.
    const char* form = it->second.c_str();
    if (!catalogue.singleForm && n != 1) {
        const size_t second = std::strlen(form) + 1;
        if (second < it->second.size()) {
            form += second;
        }
    }
    return form;
}

#else

fs::path FindCatalogues() {
    std::vector<fs::path> candidates;
    std::error_code error;
    // An installed program finds its catalogues beside it, wherever the prefix was moved to
    // (DESTDIR, an unpacked package).
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (!error) {
        candidates.push_back(program.parent_path().parent_path() / QUORVAN_LOCALEDIR_RELATIVE);
    }
    candidates.emplace_back(QUORVAN_BUILD_LOCALEDIR);
    candidates.emplace_back(QUORVAN_INSTALL_LOCALEDIR);
    for (const fs::path& dir : candidates) {
        if (HoldsCatalogue(dir)) {
            return dir;
        }
    }
    return candidates.back();
}

}  // namespace

void InitTranslations() {
    // The message language, and the character set the system's own messages (strerror) come in;
    // numbers stay those of the C locale, so nothing that parses or formats data changes with the
    // user's locale.
    std::setlocale(LC_MESSAGES, "");
    std::setlocale(LC_CTYPE, "");
    bindtextdomain(kDomain, FindCatalogues().c_str());
    bind_textdomain_codeset(kDomain, "UTF-8");
}

std::string TranslationsDir() {
    const char* dir = bindtextdomain(kDomain, nullptr);
    return dir != nullptr ? dir : "";
}

const char* Tr(const char* english) {
    return dgettext(kDomain, english);
}

const char* TrN(const char* singular, const char* plural, unsigned long n) {
    return dngettext(kDomain, singular, plural, n);
}

#endif

std::string Fill(std::string_view pattern, std::initializer_list<std::string_view> args) {
    std::string out;
    out.reserve(pattern.size());
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] >= '1' &&
            pattern[i + 1] <= '9') {
            const auto index = static_cast<size_t>(pattern[i + 1] - '1');
            if (index < args.size()) {
                out += *(args.begin() + index);
                ++i;
                continue;
            }
        }
        out += pattern[i];
    }
    return out;
}

namespace {

void AppendOctal(std::string& out, unsigned char byte) {
    out += '\\';
    out += static_cast<char>('0' + ((byte >> 6) & 7));
    out += static_cast<char>('0' + ((byte >> 3) & 7));
    out += static_cast<char>('0' + (byte & 7));
}

// The length of the valid UTF-8 sequence at `at` (shortest form, no surrogates, at most
// U+10FFFF), or 0.
size_t Utf8Length(std::string_view text, size_t at) {
    const auto b = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = b(0);
    size_t length = 0;
    uint32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07u;
    } else {
        return 0;
    }
    if (at + length > text.size()) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if ((b(i) & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (b(i) & 0x3Fu);
    }
    const uint32_t least = length == 3 ? 0x800 : length == 4 ? 0x10000 : 0x80;
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return length;
}

}  // namespace

std::string EscapeControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            static constexpr std::string_view kNamed = "abtnvfr";  // 7 (BEL) to 13 (CR)
            if (byte == '\\') {
                out += "\\\\";
            } else if (byte >= 7 && byte <= 13) {
                out += '\\';
                out += kNamed[byte - 7];
            } else if (byte < 0x20 || byte == 0x7F) {
                AppendOctal(out, byte);
            } else {
                out += static_cast<char>(byte);
            }
            ++i;
            continue;
        }
        const size_t length = Utf8Length(text, i);
        // U+0080 to U+009F are C2 80 to C2 9F: controls (CSI is U+009B) as much as ESC is.
        const bool c1 =
            length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
        if (length == 0 || c1) {
            const size_t n = length == 0 ? 1 : length;
            for (size_t k = 0; k < n; ++k) {
                AppendOctal(out, static_cast<unsigned char>(text[i + k]));
            }
            i += n;
            continue;
        }
        out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

}  // namespace quorvan
