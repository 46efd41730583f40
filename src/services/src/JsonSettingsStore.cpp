// The settings store: one JSON object in settings.json, kept in memory and
// written out whole after every change.
//
// Failure policy: the model must keep working whatever the file system does.
// A file that cannot be read or parsed counts as empty; it is moved aside (not
// overwritten) before the next write, so the user can recover it. A directory
// that cannot be written keeps the values in memory for this run. Nothing
// leaves the interface as an exception.
#include <cmath>
#include <limits>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "PrivateFile.h"
#include "velmora/services/PlatformServices.h"

namespace velmora::services {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kSettingsFileName = "settings.json";
// Far beyond what the application writes; a larger file is not ours.
constexpr std::size_t kMaxSettingsBytes = 1 << 20;

SettingValue toSettingValue(const json& value) {
    switch (value.type()) {
        case json::value_t::boolean:
            return value.get<bool>();
        case json::value_t::number_integer:
            return value.get<std::int64_t>();
        case json::value_t::number_unsigned: {
            const auto u = value.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return static_cast<std::int64_t>(u);
            return static_cast<double>(u);
        }
        case json::value_t::number_float:
            return value.get<double>();
        case json::value_t::string:
            return value.get<std::string>();
        default:
            return OtherSettingValue{};
    }
}

class JsonSettingsStore final : public SettingsStore {
public:
    explicit JsonSettingsStore(fs::path directory)
        : directory_(std::move(directory)), file_(directory_ / kSettingsFileName) {
        load();
    }

    std::optional<SettingValue> value(std::string_view key) override {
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

private:
    void load() {
        values_ = json::object();
        if (directory_.empty()) return;
        const auto contents = detail::readWholeFile(file_, kMaxSettingsBytes);
        if (contents.state == detail::FileContents::State::missing) return;
        // The parser stops at a NUL byte as if the input ended there, so a
        // file with zeros in it (a damaged disk block) is rejected here.
        if (contents.state == detail::FileContents::State::read && contents.data.find('\0') == std::string::npos) {
            // allow_exceptions = false: a parse error yields a discarded value.
            json parsed = json::parse(contents.data, nullptr, false);
            if (parsed.is_object()) {
                values_ = std::move(parsed);
                return;
            }
        }
        unusableFile_ = true;
    }

    void saveLocked() {
        if (directory_.empty()) return;
        try {
            if (unusableFile_) {
                std::error_code ec;
                detail::moveAside(file_, "corrupt", ec);
                // Gone already is fine; anything else keeps the file where it
                // is, untouched, and the values in memory only.
                if (ec && ec != std::errc::no_such_file_or_directory) return;
                unusableFile_ = false;
            }
            const std::string text =
                values_.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
            detail::writeFileAtomically(file_, text, 0600);
        } catch (const std::exception&) {
            // Keeping the values in memory is all that is left to do.
        }
    }

    std::mutex mutex_;
    const fs::path directory_;
    const fs::path file_;
    json values_;
    bool unusableFile_ = false;  // the file on disk must be moved aside before a write
};

}  // namespace

std::shared_ptr<SettingsStore> makeSettingsStore() { return makeSettingsStore(configDirectory()); }

std::shared_ptr<SettingsStore> makeSettingsStore(const std::filesystem::path& directory) {
    return std::make_shared<JsonSettingsStore>(directory);
}

}  // namespace velmora::services
