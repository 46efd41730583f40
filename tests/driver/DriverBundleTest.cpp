// The built bundle: its information dictionary, what its shared object
// exports, and how the loader treats broken bundles.
#include "TestHost.h"
#include "ToolProcess.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

using namespace drivertest;
namespace fs = std::filesystem;

namespace {

const std::string kSharedObject = std::string(VELMORA_TEST_DRIVER_BUNDLE) + "/Contents/Linux/VelmoraDriver.so";

// Follows the chain from the plug-in type UUID to a factory UUID to a function name. The factory
// UUID is taken from the types table instead of being fixed here, so the test checks that the two
// tables agree.
TEST(DriverBundleTest, InformationDictionaryNamesTheFactoryForThePlugInType) {
    velmora::hal::PlugInBundleInfo info;
    std::string error;
    ASSERT_TRUE(velmora::hal::readPlugInBundleInfo(VELMORA_TEST_DRIVER_BUNDLE, &info, &error)) << error;
    EXPECT_EQ(info.identifier, "com.velmora.driver");
    EXPECT_EQ(info.versionString, VELMORA_TEST_DRIVER_VERSION);
    // The version macro is text, and the parsed field must equal it as a whole number, so a build
    // version that is not decimal digits fails here.
    EXPECT_EQ(info.version, std::stoull(VELMORA_TEST_DRIVER_VERSION));
    EXPECT_GE(info.version, 1u);
    EXPECT_EQ(info.executable, "VelmoraDriver");
    EXPECT_EQ(info.executablePath, kSharedObject);
    ASSERT_EQ(info.types.count("443ABAB8-E7B3-491A-B985-BEB9187030DB"), 1u);
    const auto& factories = info.types.at("443ABAB8-E7B3-491A-B985-BEB9187030DB");
    ASSERT_EQ(factories.size(), 1u);
    ASSERT_EQ(info.factories.count(factories[0]), 1u);
    EXPECT_EQ(info.factories.at(factories[0]), "VelmoraDriverCreate");
}

TEST(DriverBundleTest, SharedObjectExportsOnlyTheFactory) {
    // The -D option lists the dynamic symbol table and --defined-only leaves out imports, so what
    // remains is what the object itself offers to a loader.
    velmora::test::ToolProcess nm(VELMORA_TEST_NM, {"-D", "--defined-only", kSharedObject});
    ASSERT_EQ(nm.wait(), 0) << nm.err();
    std::set<std::string> symbols;
    for (const std::string& line : nm.outLines()) {
        std::istringstream fields(line);
        std::string address, type, name;
        // A defined symbol is printed as address, type letter and name. Lines with fewer than
        // three fields are passed over, and the set makes the order of the output irrelevant.
        if (fields >> address >> type >> name) symbols.insert(name);
    }
    EXPECT_EQ(symbols, (std::set<std::string>{"VelmoraDriverCreate"}));
}

TEST(DriverBundleTest, LoadsAndAnswersAsTheDriver) {
    auto& plugIn = Bundle();
    ASSERT_NE(plugIn.driver(), nullptr);
    RecordingHost host;
    Driver d;
    ASSERT_EQ(d.t().Initialize(d.ref(), host.ref()), kNoErr);
    EXPECT_EQ(d.rate(), 48000.0);
}

// Broken bundles: each is a copy of the real one with one thing wrong.
class BrokenBundleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep parallel test processes, and tests within one process,
        // out of each other's directories.
        root = fs::temp_directory_path() / ("velmora-driver-bundle-test-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an interrupted run with the same process id may have left behind.
        fs::remove_all(root);
    }
    void TearDown() override { fs::remove_all(root); }

    // Builds one bundle under root and returns its path. A null infoJson leaves the dictionary out
    // altogether, which is a different case from an empty or malformed one.
    std::string make(const std::string& name, const std::string* infoJson, bool withSharedObject = true) {
        fs::path bundle = root / (name + ".driver");
        fs::create_directories(bundle / "Contents" / "Linux");
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the loader opens the file.
        if (infoJson) std::ofstream(bundle / "Contents" / "Info.json") << *infoJson;
        if (withSharedObject) fs::create_symlink(kSharedObject, bundle / "Contents" / "Linux" / "VelmoraDriver.so");
        return bundle.string();
    }
    fs::path root;
};

// The arguments are raw JSON fragments, so strings bring their own quotes. That lets a case change
// the type as well as the value: "null" gives a null identifier and "3" a numeric version, while
// "\"1\"" gives a string.
std::string Info(const std::string& identifier = "\"com.velmora.driver\"", const std::string& version = "\"1\"",
                 const std::string& executable = "\"VelmoraDriver\"",
                 const std::string& factories = "{\"6C1D3A2E-8F4B-4E7A-9C55-2B7D1E0F9A43\": \"VelmoraDriverCreate\"}",
                 const std::string& types =
                     "{\"443ABAB8-E7B3-491A-B985-BEB9187030DB\": [\"6C1D3A2E-8F4B-4E7A-9C55-2B7D1E0F9A43\"]}") {
    return "{\"CFBundleIdentifier\": " + identifier + ", \"CFBundleVersion\": " + version +
           ", \"CFBundleExecutable\": " + executable + ", \"CFPlugInFactories\": " + factories +
           ", \"CFPlugInTypes\": " + types + "}";
}

TEST_F(BrokenBundleTest, LoaderRefusesWithADescription) {
    // Each row spoils one thing. The readable flag tells the two stages apart: false means the
    // dictionary itself is rejected, true means it parses and the failure must come from resolving
    // the factory or opening the shared object.
    struct Case {
        const char* what;
        std::optional<std::string> info;
        bool readable;  // readPlugInBundleInfo accepts it; only loading fails
        bool withSharedObject = true;
    } cases[] = {
        {"no Info.json", std::nullopt, false},
        {"not JSON", std::string("{\"CFBundleIdentifier\": "), false},
        {"a JSON array", std::string("[1, 2]"), false},
        {"no identifier", Info("null"), false},
        {"empty identifier", Info("\"\""), false},
        {"version with a dot", Info("\"com.velmora.driver\"", "\"1.2\""), false},
        {"version as a number", Info("\"com.velmora.driver\"", "3"), false},
        {"negative version", Info("\"com.velmora.driver\"", "\"-1\""), false},
        {"executable leaving the bundle", Info("\"com.velmora.driver\"", "\"1\"", "\"../../evil\""), false},
        {"executable as a path", Info("\"com.velmora.driver\"", "\"1\"", "\"Linux/VelmoraDriver\""), false},
        {"factories not an object", Info("\"com.velmora.driver\"", "\"1\"", "\"VelmoraDriver\"", "[]"), false},
        {"malformed factory UUID",
         Info("\"com.velmora.driver\"", "\"1\"", "\"VelmoraDriver\"", "{\"6C1D3A2E\": \"VelmoraDriverCreate\"}"),
         false},
        {"factory that is not a function name",
         Info("\"com.velmora.driver\"", "\"1\"", "\"VelmoraDriver\"",
              "{\"6C1D3A2E-8F4B-4E7A-9C55-2B7D1E0F9A43\": \"rm -rf\"}"),
         false},
        {"types missing",
         std::string("{\"CFBundleIdentifier\": \"a\", \"CFBundleVersion\": \"1\", \"CFBundleExecutable\": \"b\", "
                     "\"CFPlugInFactories\": {}}"),
         false},
        {"factory list not an array",
         Info("\"com.velmora.driver\"", "\"1\"", "\"VelmoraDriver\"",
              "{\"6C1D3A2E-8F4B-4E7A-9C55-2B7D1E0F9A43\": \"VelmoraDriverCreate\"}",
              "{\"443ABAB8-E7B3-491A-B985-BEB9187030DB\": \"6C1D3A2E-8F4B-4E7A-9C55-2B7D1E0F9A43\"}"),
         false},
        {"no factory for the plug-in type",
         Info("\"com.velmora.driver\"", "\"1\"", "\"VelmoraDriver\"",
              "{\"6C1D3A2E-8F4B-4E7A-9C55-2B7D1E0F9A43\": \"VelmoraDriverCreate\"}",
              "{\"00000000-0000-0000-0000-000000000001\": [\"6C1D3A2E-8F4B-4E7A-9C55-2B7D1E0F9A43\"]}"),
         true},
        {"registered factory not in the factory table",
         Info("\"com.velmora.driver\"", "\"1\"", "\"VelmoraDriver\"",
              "{\"6C1D3A2E-8F4B-4E7A-9C55-2B7D1E0F9A43\": \"VelmoraDriverCreate\"}",
              "{\"443ABAB8-E7B3-491A-B985-BEB9187030DB\": [\"11111111-2222-3333-4444-555555555555\"]}"),
         true},
        {"factory the object does not export",
         Info("\"com.velmora.driver\"", "\"1\"", "\"VelmoraDriver\"",
              "{\"6C1D3A2E-8F4B-4E7A-9C55-2B7D1E0F9A43\": \"Driver_Initialize\"}"),
         true},
        {"missing shared object", Info(), true, false},
        {"shared object under another name", Info("\"com.velmora.driver\"", "\"1\"", "\"Other\""), true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The running number gives each case its own directory (case0.driver, case1.driver and so
        // on), so files from an earlier row cannot complete a later bundle.
        std::string bundle = make("case" + std::to_string(n++), c.info ? &*c.info : nullptr, c.withSharedObject);
        velmora::hal::PlugInBundleInfo info;
        std::string error;
        EXPECT_EQ(velmora::hal::readPlugInBundleInfo(bundle, &info, &error), c.readable);
        if (!c.readable) {
            EXPECT_FALSE(error.empty());
        }
        // Without this, the message left by readPlugInBundleInfo would satisfy the check on
        // loadPlugInBundle's own message.
        error.clear();
        EXPECT_EQ(velmora::hal::loadPlugInBundle(bundle, &error), nullptr);
        EXPECT_FALSE(error.empty());
    }
}

// UUIDs must match regardless of letter case: the dictionary here spells both in lower case, while
// the plug-in type is written in upper case elsewhere in these tests.
TEST_F(BrokenBundleTest, ACopyOfTheBundleLoadsWithLowerCaseUUIDs) {
    const std::string info =
        Info("\"com.velmora.driver\"", "\"42\"", "\"VelmoraDriver\"",
             "{\"6c1d3a2e-8f4b-4e7a-9c55-2b7d1e0f9a43\": \"VelmoraDriverCreate\"}",
             "{\"443abab8-e7b3-491a-b985-beb9187030db\": [\"6c1d3a2e-8f4b-4e7a-9c55-2b7d1e0f9a43\"]}");
    std::string bundle = make("copy", &info);
    std::string error;
    auto plugIn = velmora::hal::loadPlugInBundle(bundle, &error);
    ASSERT_NE(plugIn, nullptr) << error;
    // Version 42 appears only in this copy's dictionary, which shows that the copy was read and
    // not the built bundle.
    EXPECT_EQ(plugIn->info().version, 42u);
    auto* t = plugIn->interface();
    ASSERT_NE(t, nullptr);
    // AddRef returns the new count, so one less is what was held before the call. The Release that
    // follows puts the count back.
    const ULONG held = t->AddRef(plugIn->driver()) - 1;
    t->Release(plugIn->driver());
    EXPECT_GE(held, 1u);
    // The interface pointer t comes from the loaded object, so it must not be used from here on;
    // only the plugIn wrapper stays usable.
    plugIn->unload();
    EXPECT_EQ(plugIn->driver(), nullptr);
    plugIn->unload();  // a second unload does nothing
}

}  // namespace
