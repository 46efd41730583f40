// Chooses between the Simplified Chinese and the English form of every
// user-visible text, from the user's preferred languages.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::core {

class AppLocale {
public:
    // The user's preferred languages, most preferred first, as BCP 47-style
    // tags: LANGUAGE (colon-separated), then LC_ALL, LC_MESSAGES, LANG.
    // POSIX names become tags ("zh_CN.UTF-8" -> "zh-CN"); "C" and "POSIX" are
    // skipped.
    static std::vector<std::string> preferredLanguages();

    // True when the first preferred language, lowercased, begins with
    // "zh-hans", equals "zh-cn" or begins with "zh-cn-".
    static bool prefersChinese();
    static bool prefersChinese(const std::vector<std::string>& languages);

    // The Chinese text when prefersChinese(), otherwise the English one.
    static std::string text(std::string_view chinese, std::string_view english);

    // "zh-Hans" or "en".
    static std::string localeIdentifier();

    // Tests pin the language list; std::nullopt returns to the environment.
    static void overridePreferredLanguages(std::optional<std::vector<std::string>> languages);
};

}  // namespace velmora::core
