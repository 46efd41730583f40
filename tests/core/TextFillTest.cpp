/*
 * Pins down how texts::fill() replaces {name} placeholders and how texts::sentence() picks the
 * Chinese or English pattern before filling it. The fill cases are a table run against one set of
 * values. The preferred language is shared state outside the tests, so the sentence test sets it
 * before checking each language and removes the override at the end.
 */
#include "velmora/core/AppLocale.h"
#include "velmora/core/Texts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora::core {
namespace {

// Every case is filled from the same three values.
TEST(TextFill, ReplacesNamedPlaceholdersOnly) {
    // The value of {file} itself contains {device} and must come out as it is, so inserted values
    // are not searched for placeholders again. Names without a value stay visible with their
    // braces instead of vanishing.
    struct Case {
        const char* what;
        const char* pattern;
        const char* filled;
    };
    const Case cases[] = {
        {"no placeholder", "Ready", "Ready"},
        {"one in the middle", "Select {device} now.", "Select USB Headset now."},
        {"at both ends", "{device}: {reason}", "USB Headset: No space"},
        {"the same name twice", "{device} or {device}", "USB Headset or USB Headset"},
        {"side by side", "{reason}{device}", "No spaceUSB Headset"},
        {"a name not given stays", "{missing} and {device}", "{missing} and USB Headset"},
        {"an empty name stays", "{} {device}", "{} USB Headset"},
        {"an unclosed brace stays", "{device} {reas", "USB Headset {reas"},
        {"a closing brace alone stays", "} {device} }", "} USB Headset }"},
        {"a brace inside a name opens the next one", "{{device}}", "{USB Headset}"},
        {"a value's braces are not placeholders", "{file}", "/tmp/{device}"},
        {"multi-byte text around it", "系统默认输入是 {device}。", "系统默认输入是 USB Headset。"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            texts::fill(c.pattern, {{"device", "USB Headset"}, {"reason", "No space"}, {"file", "/tmp/{device}"}}),
            c.filled)
            << c.what;
    }
}

TEST(TextFill, SentencePicksTheLanguageThenFills) {
    AppLocale::overridePreferredLanguages(std::vector<std::string>{"zh-CN"});
    EXPECT_EQ(texts::sentence("监听失败：{reason}", "Listener failed: {reason}", {{"reason", "busy"}}),
              "监听失败：busy");
    // A regional tag such as en-GB is enough to select the English pattern.
    AppLocale::overridePreferredLanguages(std::vector<std::string>{"en-GB"});
    EXPECT_EQ(texts::sentence("监听失败：{reason}", "Listener failed: {reason}", {{"reason", "busy"}}),
              "Listener failed: busy");
    EXPECT_EQ(texts::sentence("就绪", "Ready"), "Ready");
    AppLocale::overridePreferredLanguages(std::nullopt);
}

}  // namespace
}  // namespace velmora::core
