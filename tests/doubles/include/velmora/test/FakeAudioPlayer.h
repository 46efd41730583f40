// A player of the test recording that plays nothing: the factory can be told
// to throw (with a description) or what play() answers, and records every
// player it made and every call on it.
#pragma once

#include "velmora/model/ModelServices.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

// What happened to one player made by the factory.
struct FakePlayerRecord {
    std::filesystem::path path;
    int playCount = 0;
    int stopCount = 0;
    bool destroyed = false;
};

class FakeAudioPlayerFactory {
public:
    FakeAudioPlayerFactory();

    // The factory to put into ModelServices::makePlayer. It shares this
    // object's state, so later settings take effect on the next construction.
    model::AudioPlayerFactory factory() const;

    // Construction throws velmora::Error with this description (none: succeeds).
    void setFailure(std::optional<std::string> description);
    // What play() returns (default true).
    void setPlayResult(bool result);

    // Every construction attempt, including those that threw.
    std::size_t attempts() const;
    // One record per player made, in order (copies).
    std::vector<FakePlayerRecord> players() const;

private:
    struct Core;
    class Player;
    std::shared_ptr<Core> core_;
};

}  // namespace velmora::test
