#include "platform/Text.h"

#include <libintl.h>

#include <clocale>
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

}  // namespace quorvan
