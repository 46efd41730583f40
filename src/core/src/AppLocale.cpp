/*
 * Works out the user's languages from an override or the environment and reduces them to one
 * choice, Simplified Chinese or English. The list is built afresh on each call, so a changed
 * override or variable shows in the next text. The text choice and the locale identifier go
 * through the same test, so they agree.
 */
#include "velmora/core/AppLocale.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

namespace velmora::core {

namespace {

std::mutex gOverrideMutex;
// Absent means the environment decides; a present but empty list is still an override and leads to
// English.
std::optional<std::vector<std::string>> gOverride;

// "zh_CN.UTF-8@euro" -> "zh-CN"; "" / "C" / "POSIX" -> "".
std::string posixToTag(std::string_view name) {
    auto cut = name.find_first_of(".@");
    if (cut != std::string_view::npos) name = name.substr(0, cut);
    if (name.empty() || name == "C" || name == "POSIX") return {};
    std::string tag(name);
    std::replace(tag.begin(), tag.end(), '_', '-');
    return tag;
}

std::string lower(std::string s) {
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::vector<std::string> AppLocale::preferredLanguages() {
    {
        std::lock_guard lock(gOverrideMutex);
        if (gOverride) return *gOverride;
    }
    std::vector<std::string> out;
    auto add = [&](std::string_view name) {
        std::string tag = posixToTag(name);
        if (!tag.empty() && std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(tag);
    };
    // LANGUAGE is only honoured by gettext when a locale is set; it still
    // states the user's order of preference, so it comes first.
    if (const char* language = std::getenv("LANGUAGE")) {
        std::string_view rest(language);
        while (!rest.empty()) {
            auto colon = rest.find(':');
            add(rest.substr(0, colon));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    // These follow LANGUAGE in POSIX order of precedence; add() drops repeats, so a language keeps
    // its earliest place.
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const char* value = std::getenv(var)) add(value);
    }
    return out;
}

// Only the first entry counts: "zh-CN" and "zh-Hans-SG" match, while "zh", "zh-TW" or the list
// "en", "zh-CN" give English.
bool AppLocale::prefersChinese(const std::vector<std::string>& languages) {
    if (languages.empty()) return false;
    std::string first = lower(languages.front());
    return first.rfind("zh-hans", 0) == 0 || first == "zh-cn" || first.rfind("zh-cn-", 0) == 0;
}

bool AppLocale::prefersChinese() { return prefersChinese(preferredLanguages()); }

std::string AppLocale::text(std::string_view chinese, std::string_view english) {
    return std::string(prefersChinese() ? chinese : english);
}

std::string AppLocale::localeIdentifier() { return prefersChinese() ? "zh-Hans" : "en"; }

void AppLocale::overridePreferredLanguages(std::optional<std::vector<std::string>> languages) {
    std::lock_guard lock(gOverrideMutex);
    gOverride = std::move(languages);
}

}  // namespace velmora::core
