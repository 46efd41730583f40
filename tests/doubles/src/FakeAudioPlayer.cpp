/*
 * Keeps one state that the factory object, the functions it hands out and their players share
 * through shared_ptr, so they can go away in any order. Such a function adds a record for each
 * player it makes, and the player writes its calls and its end into that record. The test reads
 * copies, and one mutex guards it all.
 */
#include "velmora/test/FakeAudioPlayer.h"

#include "velmora/core/Error.h"

#include <cerrno>
#include <utility>

namespace velmora::test {

struct FakeAudioPlayerFactory::Core {
    mutable std::mutex mutex;
    std::optional<std::string> failure;
    bool playResult = true;
    std::size_t attempts = 0;
    std::vector<std::shared_ptr<FakePlayerRecord>> records;
};

class FakeAudioPlayerFactory::Player final : public model::AudioPlayer {
public:
    Player(std::shared_ptr<Core> core, std::shared_ptr<FakePlayerRecord> record)
        : core_(std::move(core)),
          record_(std::move(record)) {}
    ~Player() override {
        // Unlocks at the end of this body, before core_ is dropped, so the mutex still exists
        // then.
        std::lock_guard lock(core_->mutex);
        record_->destroyed = true;
    }
    bool play() override {
        std::lock_guard lock(core_->mutex);
        ++record_->playCount;
        // Read at each call, so a changed result also reaches players made earlier.
        return core_->playResult;
    }
    void stop() override {
        std::lock_guard lock(core_->mutex);
        ++record_->stopCount;
    }

private:
    std::shared_ptr<Core> core_;
    std::shared_ptr<FakePlayerRecord> record_;
};

FakeAudioPlayerFactory::FakeAudioPlayerFactory() : core_(std::make_shared<Core>()) {}

model::AudioPlayerFactory FakeAudioPlayerFactory::factory() const {
    return [core = core_](const std::filesystem::path& path) -> std::unique_ptr<model::AudioPlayer> {
        std::lock_guard lock(core->mutex);
        // Counted before the throw: one failed and one successful call give attempts() 2 but a
        // single record.
        ++core->attempts;
        if (core->failure) throw core::Error(core::kPOSIXErrorDomain, ENOENT, *core->failure);
        auto record = std::make_shared<FakePlayerRecord>();
        record->path = path;
        core->records.push_back(record);
        // The mutex is still held here, so Player's constructor must not lock it.
        return std::make_unique<Player>(core, record);
    };
}

void FakeAudioPlayerFactory::setFailure(std::optional<std::string> description) {
    std::lock_guard lock(core_->mutex);
    core_->failure = std::move(description);
}

void FakeAudioPlayerFactory::setPlayResult(bool result) {
    std::lock_guard lock(core_->mutex);
    core_->playResult = result;
}

std::size_t FakeAudioPlayerFactory::attempts() const {
    std::lock_guard lock(core_->mutex);
    return core_->attempts;
}

std::vector<FakePlayerRecord> FakeAudioPlayerFactory::players() const {
    std::lock_guard lock(core_->mutex);
    std::vector<FakePlayerRecord> copies;
    for (const auto& record : core_->records) copies.push_back(*record);
    return copies;
}

}  // namespace velmora::test
