// One instance per user session: a second launch finds the first through its
// socket, a windowed one gets the first to show its window.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>

#include <stdlib.h>
#include <sys/stat.h>

#include "velmora/gui/SingleInstance.h"
#include "CaseName.h"

namespace velmora::gui {
namespace {

using Mode = SingleInstance::Mode;
using Result = SingleInstance::Result;

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "velmora-instance-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::filesystem::path dir;
};

struct LaunchCase {
    const char* name;
    Mode first;
    bool firstShowsWindows;  // the first instance has a window to show
    Mode second;
    Result expected;
    bool shown;
};

class SecondLaunchTest : public SingleInstanceTest, public ::testing::WithParamInterface<LaunchCase> {};

TEST_P(SecondLaunchTest, FindsTheFirst) {
    const LaunchCase& c = GetParam();
    SingleInstance first(c.first, dir);
    ASSERT_EQ(first.claim(), Result::primary);
    std::atomic<int> shows{0};
    if (c.firstShowsWindows) first.setShowHandler([&] { ++shows; });

    SingleInstance second(c.second, dir);
    EXPECT_EQ(second.claim(), c.expected) << c.name;
    EXPECT_EQ(shows.load(), c.shown ? 1 : 0) << c.name;
}

const LaunchCase kLaunches[] = {
    {"windowed after windowed: shows the window", Mode::windowed, true, Mode::windowed, Result::shownExisting, true},
    {"headless after windowed: already runs", Mode::windowed, true, Mode::headless, Result::alreadyRunning, false},
    {"windowed after headless: already runs", Mode::headless, false, Mode::windowed, Result::alreadyRunning, false},
    {"headless after headless: already runs", Mode::headless, false, Mode::headless, Result::alreadyRunning, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, SecondLaunchTest, ::testing::ValuesIn(kLaunches), velmora::testing::CaseName());

TEST_F(SingleInstanceTest, TheSlotIsFreeAgainAfterTheFirstEnds) {
    {
        SingleInstance first(Mode::windowed, dir);
        ASSERT_EQ(first.claim(), Result::primary);
        EXPECT_TRUE(std::filesystem::exists(first.socketPath()));
    }
    SingleInstance next(Mode::windowed, dir);
    EXPECT_EQ(next.claim(), Result::primary);
}

TEST_F(SingleInstanceTest, ASocketLeftBehindByACrashIsReplaced) {
    // A stale path where the socket would be: nobody listens there.
    std::ofstream(dir / "velmora-instance.sock") << "stale";
    SingleInstance first(Mode::headless, dir);
    EXPECT_EQ(first.claim(), Result::primary);
    SingleInstance second(Mode::headless, dir);
    EXPECT_EQ(second.claim(), Result::alreadyRunning);
}

TEST_F(SingleInstanceTest, ADirectoryOthersCanWriteIsNotUsed) {
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    SingleInstance first(Mode::windowed, dir);
    // Runs as the only instance rather than trusting a socket others could plant.
    EXPECT_EQ(first.claim(), Result::primary);
    EXPECT_FALSE(std::filesystem::exists(dir / "velmora-instance.sock"));
}

}  // namespace
}  // namespace velmora::gui
