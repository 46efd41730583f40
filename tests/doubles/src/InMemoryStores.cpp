/*
 * Keeps settings and a pairing code in memory and counts selected calls, so tests can check how a
 * store was used as well as what it holds. Each method takes its store's mutex, and reads hand
 * back copies, so nothing returned depends on the lock after the call.
 */
#include "velmora/test/InMemoryStores.h"

#include <utility>

namespace velmora::test {

std::optional<model::SettingValue> InMemorySettingsStore::value(std::string_view key) {
    std::lock_guard lock(mutex_);
    auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> InMemorySettingsStore::string(std::string_view key) {
    std::lock_guard lock(mutex_);
    auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    // A value of another type reads as absent here: after setBool, string() gives nullopt while
    // value() still returns the entry.
    if (auto text = std::get_if<std::string>(&found->second)) return *text;
    return std::nullopt;
}

void InMemorySettingsStore::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    // Counts calls rather than erasures, so removing a missing key raises it too.
    ++removeCount_;
    if (auto found = values_.find(key); found != values_.end()) values_.erase(found);
}

void InMemorySettingsStore::setBool(std::string_view key, bool value) {
    std::lock_guard lock(mutex_);
    ++setBoolCount_;
    values_.insert_or_assign(std::string(key), model::SettingValue{value});
}

void InMemorySettingsStore::set(std::string_view key, model::SettingValue value) {
    std::lock_guard lock(mutex_);
    values_.insert_or_assign(std::string(key), std::move(value));
}

bool InMemorySettingsStore::contains(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return values_.find(key) != values_.end();
}

std::size_t InMemorySettingsStore::setBoolCount() const {
    std::lock_guard lock(mutex_);
    return setBoolCount_;
}

std::size_t InMemorySettingsStore::removeCount() const {
    std::lock_guard lock(mutex_);
    return removeCount_;
}

std::map<std::string, model::SettingValue, std::less<>> InMemorySettingsStore::snapshot() const {
    std::lock_guard lock(mutex_);
    return values_;
}

std::optional<std::string> InMemoryCredentialStore::readPairingCode() {
    std::lock_guard lock(mutex_);
    ++readCount_;
    return code_;
}

bool InMemoryCredentialStore::storePairingCode(const std::string& code) {
    std::lock_guard lock(mutex_);
    // Counted before the refusal check: a refused write still shows in writeCount() and leaves the
    // previous code in place.
    ++writeCount_;
    if (refusesWrites_) return false;
    code_ = code;
    return true;
}

// Changes the code directly, ignoring refusesWrites_ and leaving writeCount_ alone, so test setup
// does not disturb the counts.
void InMemoryCredentialStore::setCode(std::optional<std::string> code) {
    std::lock_guard lock(mutex_);
    code_ = std::move(code);
}

std::optional<std::string> InMemoryCredentialStore::code() const {
    std::lock_guard lock(mutex_);
    return code_;
}

void InMemoryCredentialStore::setRefusesWrites(bool refuses) {
    std::lock_guard lock(mutex_);
    refusesWrites_ = refuses;
}

std::size_t InMemoryCredentialStore::writeCount() const {
    std::lock_guard lock(mutex_);
    return writeCount_;
}

std::size_t InMemoryCredentialStore::readCount() const {
    std::lock_guard lock(mutex_);
    return readCount_;
}

}  // namespace velmora::test
