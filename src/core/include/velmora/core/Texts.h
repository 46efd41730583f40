// Builds a user-visible text: the whole sentence in the user's language, with
// its named placeholders filled. Every module keeps its texts in a header of
// its own (ModelTexts.h, GuiTexts.h, ...), each one call of sentence().
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace velmora::core::texts {

// A placeholder's name and the value put in its place: {"file", path}.
struct Value {
    std::string_view name;
    std::string_view text;
};

// `pattern` with every "{name}" replaced by the value of that name. Values go
// in as they are and are never searched for placeholders themselves (a path
// or a device name may hold braces); a brace that opens no given name stays.
std::string fill(std::string_view pattern, std::initializer_list<Value> values);

// The Chinese or the English form, as AppLocale chooses, filled.
std::string sentence(std::string_view chinese, std::string_view english, std::initializer_list<Value> values = {});

}  // namespace velmora::core::texts
