/*
 * Picks the Chinese or English pattern by the current language choice and fills its named
 * placeholders in one pass from left to right. Inserted values go straight to the output, so
 * braces inside them are not read again.
 */
#include "velmora/core/Texts.h"

#include "velmora/core/AppLocale.h"

namespace velmora::core::texts {

std::string fill(std::string_view pattern, std::initializer_list<Value> values) {
    std::string out;
    out.reserve(pattern.size());
    std::size_t at = 0;
    while (at < pattern.size()) {
        const std::size_t open = pattern.find('{', at);
        if (open == std::string_view::npos) break;
        const std::size_t close = pattern.find('}', open + 1);
        if (close == std::string_view::npos) break;
        const std::string_view name = pattern.substr(open + 1, close - open - 1);
        const Value* value = nullptr;
        for (const Value& v : values) {
            // The search runs on after a match, so a name given twice takes its last value.
            if (v.name == name) value = &v;
        }
        out.append(pattern.substr(at, open - at));
        if (value) {
            out.append(value->text);
            at = close + 1;
        } else {
            // Not a placeholder: the brace is text, and the search goes on
            // after it (the next one may open a name).
            out.push_back('{');
            // Moves on by the brace alone: in "a{b{file}" the name "b{file" is unknown, yet
            // "{file}" is still found and filled.
            at = open + 1;
        }
    }
    out.append(pattern.substr(at));
    return out;
}

std::string sentence(std::string_view chinese, std::string_view english, std::initializer_list<Value> values) {
    return fill(AppLocale::prefersChinese() ? chinese : english, values);
}

}  // namespace velmora::core::texts
