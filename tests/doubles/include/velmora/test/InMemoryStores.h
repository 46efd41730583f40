// Settings and credential stores that live in memory, for tests.
#pragma once

#include "velmora/model/ModelServices.h"

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::test {

// Holds values of every SettingValue type, so a test can store "a value of
// another type" under a key the model reads as a boolean or a string.
class InMemorySettingsStore final : public model::SettingsStore {
public:
    std::optional<model::SettingValue> value(std::string_view key) override;
    std::optional<std::string> string(std::string_view key) override;
    void remove(std::string_view key) override;
    void setBool(std::string_view key, bool value) override;

    // Test side.
    void set(std::string_view key, model::SettingValue value);
    bool contains(std::string_view key) const;
    std::size_t setBoolCount() const;  // setBool calls, of any key
    std::size_t removeCount() const;   // remove calls, of any key (also of missing keys)
    std::map<std::string, model::SettingValue, std::less<>> snapshot() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, model::SettingValue, std::less<>> values_;
    std::size_t setBoolCount_ = 0;
    std::size_t removeCount_ = 0;
};

// One pairing-code item. Can be told to refuse writes (as a locked keyring or
// an unwritable fallback file would) and counts every write attempt.
class InMemoryCredentialStore final : public model::CredentialStore {
public:
    InMemoryCredentialStore() = default;
    explicit InMemoryCredentialStore(std::optional<std::string> code) : code_(std::move(code)) {}

    std::optional<std::string> readPairingCode() override;
    bool storePairingCode(const std::string& code) override;

    // Test side.
    void setCode(std::optional<std::string> code);
    std::optional<std::string> code() const;
    void setRefusesWrites(bool refuses);
    std::size_t writeCount() const;  // storePairingCode calls, accepted or refused
    std::size_t readCount() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> code_;
    bool refusesWrites_ = false;
    std::size_t writeCount_ = 0;
    std::size_t readCount_ = 0;
};

}  // namespace velmora::test
