// The settings store: one JSON object in settings.json, kept in memory and
// written out whole after every change.
//
// Failure policy: the model must keep working whatever the file system does.
// A file that cannot be parsed gives up only what cannot be read: the
// application's own members are salvaged from it wherever they can be found
// (an unknown member with a bad byte, an escape or a number the parser
// refuses, or a file too large to read whole, must not cost the pairing code).
// Before the next write a copy of such a file is kept beside it, so the user
// can recover it; the file itself stays in place until its replacement is on
// disk. A directory that cannot be written keeps the values in memory for this
// run. Both are told to the user through problem(). Nothing leaves the
// interface as an exception.
//
// Hostile content: whatever the file holds, reading it and writing it back
// take memory and time in proportion to its size, and never deep recursion.
// The file is read through a streaming (SAX) reader that builds only members
// nested at most kMaxValueDepth levels; a member nested deeper is dropped
// whole rather than cut down to a different value. Members the
// application does not know share a budget of kUnknownMembersBudget bytes; a
// known member is kept whatever the budget, when its value fits in one
// member's budget. A file from which anything was dropped is moved aside
// before the next write, as a damaged one is. The file is written with one
// member per line and each value on that line: indenting nested values
// (as a pretty-printer does) costs bytes in proportion to the depth on every
// line, which made a 40 KB file nested 20,000 deep an 800 MB one.
#include "velmora/services/PlatformServices.h"
#include "PrivateFile.h"
#include "ServicesTexts.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::services {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kSettingsFileName = "settings.json";
// Far beyond what the application writes; a larger file is not ours.
constexpr std::size_t kMaxSettingsBytes = 1 << 20;
// How deep a member's value may nest (a value of `[[1]]` is 2 deep).
constexpr std::size_t kMaxValueDepth = 16;
// The written size of every member the application does not know, together;
// and of any one member, known or not. Both leave the whole file well below
// kMaxSettingsBytes, so what is written can always be read back.
constexpr std::size_t kUnknownMembersBudget = 64 * 1024;
constexpr std::size_t kMemberBudget = 64 * 1024;
// How much of a file too large to read whole is searched for the known
// members: the search takes time in proportion, though no memory.
constexpr std::size_t kMaxSalvageBytes = 64 << 20;
// Longer keys are none of ours.
constexpr std::size_t kMaxKnownKeyBytes = 64;

// The application's own members: every setting of the option table.
bool isKnownKey(std::string_view key) {
    for (const model::OptionSpec& option : model::kOptionTable)
        if (option.settingKey && key == option.settingKey) return true;
    return false;
}

// The salvage of a damaged file looks only at keys up to kMaxKnownKeyBytes.
constexpr bool knownKeysFitTheSalvage() {
    for (const model::OptionSpec& option : model::kOptionTable)
        if (option.settingKey && std::string_view(option.settingKey).size() > kMaxKnownKeyBytes) return false;
    return true;
}
static_assert(knownKeysFitTheSalvage(), "a settings key is longer than the salvage reads");

model::SettingValue toSettingValue(const json& value) {
    switch (value.type()) {
        case json::value_t::boolean: return value.get<bool>();
        case json::value_t::number_integer: return value.get<std::int64_t>();
        case json::value_t::number_unsigned: {
            const auto u = value.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return static_cast<std::int64_t>(u);
            return static_cast<double>(u);
        }
        case json::value_t::number_float: return value.get<double>();
        case json::value_t::string: return value.get<std::string>();
        default: return model::OtherSettingValue{};
    }
}

// The compact text of a value as it is written. Values hold at most
// kMaxValueDepth levels, so the serializer's recursion stays shallow.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Reads the top-level object of settings.json as SAX events, building each
// member's value only while it stays within kMaxValueDepth levels: nesting
// beyond that is counted, never built, so neither memory nor any later
// recursion grows with it. The parser itself keeps its nesting on the heap.
class BoundedSettingsReader {
public:
    // The members kept, and whether any was dropped. Valid after a parse that
    // returned true.
    json members = json::object();
    bool droppedAny = false;

    bool null() { return scalar(nullptr); }
    bool boolean(bool value) { return scalar(value); }
    bool number_integer(json::number_integer_t value) { return scalar(value); }
    bool number_unsigned(json::number_unsigned_t value) { return scalar(value); }
    bool number_float(json::number_float_t value, const std::string&) { return scalar(value); }
    bool string(std::string& value) { return scalar(std::move(value)); }
    bool binary(json::binary_t&) { return false; }  // not part of JSON text

    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string& key) {
        if (depth_ == 1) {
            memberKey_ = std::move(key);
            skipping_ = false;
        } else {
            pendingKey_ = std::move(key);
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

private:
    // depth_ counts the containers open around the next event: 0 outside
    // the file's object, 1 inside it, 2 inside a member's container, ...
    bool open(json container) {
        if (depth_ == 0) {
            if (!container.is_object()) return false;  // the file must hold an object
            depth_ = 1;
            return true;
        }
        ++depth_;
        if (depth_ - 1 > kMaxValueDepth) skipping_ = true;
        if (!skipping_) building_.push_back(add(std::move(container)));
        return true;
    }

    bool close() {
        if (depth_ == 1) {
            depth_ = 0;
            return true;
        }
        if (!skipping_) building_.pop_back();
        if (--depth_ == 1) finishMember();
        return true;
    }

    template <typename V>
    bool scalar(V&& value) {
        if (depth_ == 0) return false;  // a bare value, not an object
        if (!skipping_) add(json(std::forward<V>(value)));
        if (depth_ == 1) finishMember();
        return true;
    }

    // Puts `value` into the container being built (or makes it the member's
    // value) and returns where it now lives.
    json* add(json value) {
        if (building_.empty()) {
            member_ = std::move(value);
            return &member_;
        }
        json& parent = *building_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        json& slot = parent[pendingKey_];
        slot = std::move(value);
        return &slot;
    }

    void finishMember() {
        if (skipping_) {
            droppedAny = true;
        } else {
            members[memberKey_] = std::move(member_);
        }
        member_ = nullptr;
        building_.clear();
        skipping_ = false;
    }

    std::size_t depth_ = 0;
    std::string memberKey_;
    std::string pendingKey_;
    json member_;
    std::vector<json*> building_;  // the open containers of member_, innermost last
    bool skipping_ = false;        // the current member is being dropped
};

// Finds the application's own members in a file the reader above rejected.
// It walks the file's top-level object by strings and brackets alone, without
// judging what the members hold, and keeps the text of each known member's
// value (the last one of a key, at most one member's budget); only those
// texts are then parsed. Memory stays bounded however large the input.
class KnownMemberScanner {
public:
    void feed(std::string_view piece) {
        for (const char c : piece) {
            if (at_ == At::done) return;
            step(c);
        }
    }

    // The known members whose values parse, through the same bounded reader.
    json members() const {
        json found = json::object();
        for (const auto& [key, text] : values_) {
            try {
                BoundedSettingsReader reader;
                const std::string member = "{\"" + key + "\": " + text + "}";
                if (member.find('\0') != std::string::npos) continue;
                if (json::sax_parse(member, &reader, json::input_format_t::json, true))
                    for (auto& [name, value] : reader.members.items()) found[name] = std::move(value);
            } catch (const std::exception&) {
                // This value is lost; the others stand.
            }
        }
        return found;
    }

private:
    enum class At { start, key, inKey, colon, valueStart, value, done };

    static bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    void step(char c) {
        switch (at_) {
            case At::start:
                if (c == '{')
                    at_ = At::key;
                else if (!space(c))
                    at_ = At::done;  // not an object: nothing to find
                return;
            case At::key:
                if (c == '"') {
                    key_.clear();
                    escaped_ = false;
                    at_ = At::inKey;
                } else if (!space(c) && c != ',') {
                    at_ = At::done;  // the end of the object, or lost in it
                }
                return;
            case At::inKey:
                if (!escaped_ && c == '"') {
                    at_ = At::colon;
                    return;
                }
                escaped_ = !escaped_ && c == '\\';
                if (key_.size() <= kMaxKnownKeyBytes) key_ += c;
                return;
            case At::colon:
                if (c == ':') {
                    at_ = At::valueStart;
                    keep_ = isKnownKey(key_);
                } else if (!space(c)) {
                    at_ = At::done;
                }
                return;
            case At::valueStart:
                if (space(c)) return;
                at_ = At::value;
                depth_ = 0;
                inString_ = escaped_ = false;
                text_.clear();
                [[fallthrough]];
            case At::value: value(c); return;
            case At::done: return;
        }
    }

    void value(char c) {
        if (inString_) {
            if (escaped_)
                escaped_ = false;
            else if (c == '\\')
                escaped_ = true;
            else if (c == '"')
                inString_ = false;
        } else if (c == '"') {
            inString_ = true;
        } else if (c == '[' || c == '{') {
            ++depth_;
        } else if ((c == ']' || c == '}') && depth_ > 0) {
            --depth_;
        } else if (depth_ == 0 && (c == ',' || c == '}')) {
            // The member ends here; a '}' ends the object too.
            if (keep_) values_[key_] = text_;
            at_ = c == ',' ? At::key : At::done;
            return;
        }
        if (!keep_) return;
        if (text_.size() < kMemberBudget)
            text_ += c;
        else
            keep_ = false;  // over one member's budget: dropped, as by the reader
    }

    At at_ = At::start;
    std::string key_;
    std::string text_;
    std::size_t depth_ = 0;
    bool inString_ = false;
    bool escaped_ = false;
    bool keep_ = false;
    std::map<std::string, std::string> values_;
};

// Drops members over their budgets: any one member over kMemberBudget, and
// unknown members once together they pass kUnknownMembersBudget (in key
// order). True when something was dropped.
bool applyBudgets(json& members) {
    bool dropped = false;
    std::size_t unknownBytes = 0;
    for (auto it = members.begin(); it != members.end();) {
        const std::size_t bytes = compact(json(it.key())).size() + compact(it.value()).size();
        const bool known = isKnownKey(it.key());
        if (bytes > kMemberBudget || (!known && unknownBytes + bytes > kUnknownMembersBudget)) {
            it = members.erase(it);
            dropped = true;
            continue;
        }
        if (!known) unknownBytes += bytes;
        ++it;
    }
    return dropped;
}

// One member per line, each value compact: the size is the values' own plus
// a few bytes a member, however deep they nest.
std::string render(const json& members) {
    if (members.empty()) return "{}\n";
    std::string text = "{\n";
    bool first = true;
    for (auto it = members.begin(); it != members.end(); ++it) {
        if (!first) text += ",\n";
        first = false;
        text += "  ";
        text += compact(json(it.key()));
        text += ": ";
        text += compact(it.value());
    }
    text += "\n}\n";
    return text;
}

class JsonSettingsStore final : public model::SettingsStore {
public:
    explicit JsonSettingsStore(fs::path directory)
        : directory_(std::move(directory)),
          file_(directory_ / kSettingsFileName) {
        load();
    }

    std::optional<model::SettingValue> value(std::string_view key) override {
        std::lock_guard lock(mutex_);
        const auto it = values_.find(key);
        if (it == values_.end()) return std::nullopt;
        return toSettingValue(*it);
    }

    std::optional<std::string> string(std::string_view key) override {
        std::lock_guard lock(mutex_);
        const auto it = values_.find(key);
        if (it == values_.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    }

    void remove(std::string_view key) override {
        std::lock_guard lock(mutex_);
        const auto it = values_.find(key);
        if (it == values_.end()) return;
        values_.erase(it);
        saveLocked();
    }

    void setBool(std::string_view key, bool value) override {
        std::lock_guard lock(mutex_);
        try {
            values_[std::string(key)] = value;
        } catch (const std::exception&) {
            return;  // out of memory: the value is simply not kept
        }
        saveLocked();
    }

    std::optional<std::string> problem() override {
        std::lock_guard lock(mutex_);
        std::string reading;
        if (damaged_) {
            reading = aside_.empty() ? texts::settingsPartlyUnreadable(file_.string())
                                     : texts::settingsPartlyUnreadableKeptAside(file_.string(), aside_.string());
        }
        std::string saving;
        if (writeError_) saving = texts::settingsNotSaved(file_.string(), writeError_.message());
        const std::string text =
            reading.empty() || saving.empty() ? reading + saving : texts::settingsProblems(reading, saving);
        if (text.empty()) return std::nullopt;
        return text;
    }

private:
    void load() {
        values_ = json::object();
        if (directory_.empty()) return;
        const auto contents = detail::readWholeFile(file_, kMaxSettingsBytes);
        if (contents.state == detail::FileContents::State::missing) return;
        // The parser stops at a NUL byte as if the input ended there, so a
        // file with zeros in it (a damaged disk block) is rejected here.
        if (contents.state == detail::FileContents::State::read && contents.data.find('\0') == std::string::npos) {
            try {
                BoundedSettingsReader reader;
                if (json::sax_parse(contents.data, &reader, json::input_format_t::json, true)) {
                    const bool dropped = applyBudgets(reader.members) || reader.droppedAny;
                    values_ = std::move(reader.members);
                    // What was dropped stays in the old file, kept aside.
                    if (dropped) {
                        asideTag_ = "trimmed";
                        damaged_ = true;
                    }
                    return;
                }
            } catch (const std::exception&) {
                // Out of memory, or the parser's own limits: unusable whole.
            }
        }
        damaged_ = true;
        asideTag_ = "corrupt";
        try {
            KnownMemberScanner scanner;
            if (contents.state == detail::FileContents::State::read) {
                scanner.feed(contents.data);
            } else if (contents.error == std::errc::file_too_large) {
                detail::readInPieces(file_, kMaxSalvageBytes, detail::Links::follow,
                                     [&](std::string_view piece) { scanner.feed(piece); });
            }
            values_ = scanner.members();
        } catch (const std::exception&) {
            values_ = json::object();
        }
    }

    void saveLocked() {
        if (directory_.empty()) return;
        try {
            if (asideTag_) {
                std::error_code ec;
                fs::path kept = detail::keepAside(file_, asideTag_, ec);
                // Gone already is fine; anything else keeps the file where it
                // is, untouched, and the values in memory only.
                if (ec && ec != std::errc::no_such_file_or_directory) {
                    writeError_ = ec;
                    return;
                }
                aside_ = std::move(kept);
                asideTag_ = nullptr;
                // Gone: there is nothing left to keep or to tell about.
                if (aside_.empty()) damaged_ = false;
            }
            const std::string text = render(values_);
            writeError_ = detail::writeFileAtomically(file_, text, 0600);
        } catch (const std::exception&) {
            // Keeping the values in memory is all that is left to do.
            writeError_ = std::make_error_code(std::errc::not_enough_memory);
        }
    }

    std::mutex mutex_;
    const fs::path directory_;
    const fs::path file_;
    json values_;
    // Set when the file on disk must be moved aside before a write: it could
    // not be used ("corrupt") or not all of it was kept ("trimmed").
    const char* asideTag_ = nullptr;
    // What the user is told: the file could not be used whole (and where its
    // copy is, once made), and why the last write failed.
    bool damaged_ = false;
    fs::path aside_;
    std::error_code writeError_;
};

}  // namespace

std::shared_ptr<model::SettingsStore> makeSettingsStore() { return makeSettingsStore(configDirectory()); }

std::shared_ptr<model::SettingsStore> makeSettingsStore(const std::filesystem::path& directory) {
    return std::make_shared<JsonSettingsStore>(directory);
}

}  // namespace velmora::services
