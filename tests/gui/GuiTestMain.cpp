// GoogleTest main with a QApplication. Widget tests need no real display:
// unless the test run chose a platform, they draw offscreen.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // A test never reads the user's theme or accessibility bus.
    ::setenv("QT_ACCESSIBILITY", "0", 0);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
