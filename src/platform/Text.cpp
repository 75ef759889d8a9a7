// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Text.h"

#include <libintl.h>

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
