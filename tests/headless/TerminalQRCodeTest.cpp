// The pairing QR code as the headless form draws it: the drawing holds
// exactly the code's modules with the quiet zone, dark on light, and a QR
// reader decodes the link from it.
#include "velmora/headless/TerminalQRCode.h"

#include "ToolProcess.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace velmora::headless {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLink = "velmora://pair/v1?host=192.168.1.20&code=0123456789ab";

// Reads a drawing back into modules: each line is two rows of half blocks.
QRModules parseDrawing(std::string drawing) {
    // Colour escapes carry no modules.
    for (std::size_t at; (at = drawing.find('\x1b')) != std::string::npos;)
        drawing.erase(at, drawing.find('m', at) - at + 1);
    std::vector<std::vector<bool>> rows;
    std::size_t start = 0;
    for (std::size_t end; (end = drawing.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = drawing.substr(start, end - start);
        std::vector<bool> top, bottom;
        for (std::size_t i = 0; i < line.size();) {
            if (line[i] == ' ') {
                top.push_back(false), bottom.push_back(false), i += 1;
            } else if (line.compare(i, 3, "\u2580") == 0) {
                top.push_back(true), bottom.push_back(false), i += 3;
            } else if (line.compare(i, 3, "\u2584") == 0) {
                top.push_back(false), bottom.push_back(true), i += 3;
            } else if (line.compare(i, 3, "\u2588") == 0) {
                top.push_back(true), bottom.push_back(true), i += 3;
            } else {
                ADD_FAILURE() << "unexpected byte " << int(line[i]);
                return {};
            }
        }
        rows.push_back(top);
        rows.push_back(bottom);
    }
    QRModules modules;
    modules.size = rows.empty() ? 0 : int(rows.front().size());
    // An odd size leaves a light half row at the bottom.
    if (rows.size() == std::size_t(modules.size) + 1) {
        for (bool dark : rows.back()) EXPECT_FALSE(dark);
        rows.pop_back();
    }
    EXPECT_EQ(rows.size(), std::size_t(modules.size));
    for (const auto& row : rows) {
        EXPECT_EQ(row.size(), std::size_t(modules.size));
        modules.dark.insert(modules.dark.end(), row.begin(), row.end());
    }
    return modules;
}

TEST(TerminalQRCode, DrawingHoldsTheModulesInsideAFourModuleQuietZone) {
    auto modules = encodeQRCode(kLink);
    ASSERT_TRUE(modules);
    // A version-3 or larger code: 29 modules and more, plus 8 of quiet zone.
    ASSERT_GE(modules->size, 29 + 8);
    ASSERT_EQ(modules->size % 2, 1) << "QR sizes are odd; the last line has a light lower half";
    for (int i = 0; i < modules->size; ++i) {
        for (int q = 0; q < 4; ++q) {
            EXPECT_FALSE(modules->isDark(i, q));
            EXPECT_FALSE(modules->isDark(i, modules->size - 1 - q));
            EXPECT_FALSE(modules->isDark(q, i));
            EXPECT_FALSE(modules->isDark(modules->size - 1 - q, i));
        }
    }
    // The finder pattern's corner sits right inside the quiet zone.
    EXPECT_TRUE(modules->isDark(4, 4));

    for (bool colours : {false, true}) {
        const std::string drawing = drawForTerminal(*modules, colours);
        QRModules parsed = parseDrawing(drawing);
        EXPECT_EQ(parsed.size, modules->size) << colours;
        EXPECT_EQ(parsed.dark, modules->dark) << colours;
    }
}

TEST(TerminalQRCode, ColouredLinesAreBlackOnWhiteAndResetAtTheirEnd) {
    auto modules = encodeQRCode(kLink);
    ASSERT_TRUE(modules);
    const std::string drawing = drawForTerminal(*modules, true);
    std::size_t lines = 0;
    std::size_t start = 0;
    for (std::size_t end; (end = drawing.find('\n', start)) != std::string::npos; start = end + 1, ++lines) {
        const std::string line = drawing.substr(start, end - start);
        EXPECT_EQ(line.rfind("\x1b[38;5;16;48;5;231m", 0), 0u) << lines;
        EXPECT_TRUE(line.ends_with("\x1b[0m")) << lines;
    }
    EXPECT_EQ(lines, std::size_t(modules->size + 1) / 2);
    EXPECT_EQ(drawForTerminal(*modules, false).find('\x1b'), std::string::npos);
}

TEST(TerminalQRCode, TooLongATextHasNoCode) {
    EXPECT_FALSE(encodeQRCode(std::string(4000, 'a')));
    EXPECT_FALSE(encodeQRCode(kLink, -1));
}

// A reader decodes the link from the modules, at the size a phone sees them.
TEST(TerminalQRCode, AReaderDecodesTheLink) {
    test::ToolProcess::Options reader;
    reader.searchPath = true;
    reader.captureErrors = false;
    std::unique_ptr<test::ToolProcess> probe;
    try {
        probe = std::make_unique<test::ToolProcess>(std::vector<std::string>{"zbarimg", "--version"}, reader);
    } catch (const std::exception&) {
        GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
    }
    probe->wait();
    auto modules = encodeQRCode(kLink);
    ASSERT_TRUE(modules);
    const QRModules drawn = parseDrawing(drawForTerminal(*modules, true));
    constexpr int kScale = 6;
    const fs::path file = fs::temp_directory_path() / ("velmora-qr-" + std::to_string(::getpid()) + ".pgm");
    {
        std::ofstream out(file, std::ios::binary);
        const int side = drawn.size * kScale;
        out << "P5\n" << side << " " << side << "\n255\n";
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x) out.put(drawn.isDark(x / kScale, y / kScale) ? char(0) : char(255));
    }
    test::ToolProcess zbarimg({"zbarimg", "--quiet", "--raw", file.string()}, reader);
    const int status = zbarimg.wait();
    fs::remove(file);
    EXPECT_EQ(status, 0);
    // Built in place: GCC 12 warns (wrongly) of an out-of-bounds copy in a
    // temporary string's operator+ here at -O2.
    std::string expected(kLink);
    expected += '\n';
    EXPECT_EQ(zbarimg.out(), expected);
}

}  // namespace
}  // namespace velmora::headless
