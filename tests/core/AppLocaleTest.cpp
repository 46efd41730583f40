/*
 * Checks how a list of language tags, handed in directly or gathered from the POSIX locale
 * variables, decides between Chinese and English text. The environment test changes variables of
 * the whole process, and its later steps build on the values left by earlier ones.
 */
#include "velmora/core/AppLocale.h"

#include <gtest/gtest.h>

#include <cstdlib>

using velmora::core::AppLocale;

TEST(AppLocale, ChineseOnlyForSimplifiedTags) {
    struct Case {
        std::vector<std::string> languages;
        bool chinese;
    };
    // Only the first language counts, so en-US before zh-CN gives false. The tag must end at a
    // hyphen: zh-CN-x matches, zh-CNx does not.
    const Case cases[] = {
        {{}, false},         {{"zh-Hans"}, true},         {{"zh-Hans-CN"}, true}, {{"ZH-CN"}, true},
        {{"zh-CN-x"}, true}, {{"zh-CNx"}, false},         {{"zh-TW"}, false},     {{"zh-Hant"}, false},
        {{"zh"}, false},     {{"en-US", "zh-CN"}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AppLocale::prefersChinese(c.languages), c.chinese)
            << (c.languages.empty() ? std::string("<empty>") : c.languages.front());
    }
}

TEST(AppLocale, ReadsPosixEnvironmentInOrder) {
    AppLocale::overridePreferredLanguages(std::nullopt);
    // LC_ALL=C adds no entry to the list, and de_DE.UTF-8@euro loses its codeset and modifier to
    // become de-DE.
    setenv("LANGUAGE", "zh_CN:en_GB", 1);
    setenv("LC_ALL", "C", 1);
    setenv("LC_MESSAGES", "de_DE.UTF-8@euro", 1);
    setenv("LANG", "en_US.UTF-8", 1);
    EXPECT_EQ(AppLocale::preferredLanguages(), (std::vector<std::string>{"zh-CN", "en-GB", "de-DE", "en-US"}));
    EXPECT_EQ(AppLocale::text("中", "en"), "中");
    EXPECT_EQ(AppLocale::localeIdentifier(), "zh-Hans");

    // Without LANGUAGE, zh_TW from LC_ALL comes first, and a Traditional Chinese tag gets English.
    unsetenv("LANGUAGE");
    setenv("LC_ALL", "zh_TW.UTF-8", 1);
    EXPECT_EQ(AppLocale::text("中", "en"), "en");
    EXPECT_EQ(AppLocale::localeIdentifier(), "en");
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    unsetenv("LANG");
    EXPECT_TRUE(AppLocale::preferredLanguages().empty());
    EXPECT_EQ(AppLocale::text("中", "en"), "en");
}
