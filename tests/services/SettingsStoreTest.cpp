// The settings file: value types, damaged files, unwritable places, modes and
// atomic replacement.
#include "velmora/core/AppLocale.h"
#include "velmora/services/PlatformServices.h"
#include "CaseName.h"
#include "ServicesTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string_view>
#include <vector>

namespace velmora::services {
namespace {

namespace fs = std::filesystem;
using services::makeSettingsStore;
using test::modeOf;
using test::readFile;
using test::TempDir;
using test::writeFile;

// Bare file names, sorted because directory_iterator promises no order, so that a whole listing
// can be compared with a literal vector.
std::vector<fs::path> entriesOf(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

// Full paths of the entries whose names begin with "settings.json.<tag>-"; rfind with position 0
// tests the prefix alone. The order is unspecified, so a caller that expects several copies has to
// sort what it reads from them.
std::vector<fs::path> copiesTagged(const fs::path& dir, const std::string& tag) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("settings.json." + tag + "-", 0) == 0) out.push_back(e.path());
    return out;
}

std::vector<fs::path> corruptCopies(const fs::path& dir) { return copiesTagged(dir, "corrupt"); }

std::string repeated(std::string_view piece, std::size_t count) {
    std::string out;
    out.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

// The depth counts brackets: deepArray(2) is "[[1]]". The result is valid JSON at any depth, so a
// store that drops it does so for its nesting and not for its syntax.
std::string deepArray(std::size_t depth) { return repeated("[", depth) + "1" + repeated("]", depth); }

// The store's texts in English for the object's life.
struct EnglishTexts {
    // The override is global to the process. The object has to be alive while the store words its
    // problem(), because the tests look for English phrases in it.
    EnglishTexts() { core::AppLocale::overridePreferredLanguages(std::vector<std::string>{"en-US"}); }
    ~EnglishTexts() { core::AppLocale::overridePreferredLanguages(std::nullopt); }
};

// An absent text mentions nothing, so a negative check also passes when there is no problem at
// all.
bool mentions(const std::optional<std::string>& text, std::string_view part) {
    return text && text->find(part) != std::string::npos;
}

// ---------------------------------------------------------------------------
// Value types: what another writer (or an earlier version) stored reads back
// with its type, and survives our own rewrites of the file.

struct TypeCase {
    const char* name;
    // Raw JSON text, pasted unquoted after "k": in the file; a string case therefore brings its
    // own quotes.
    const char* json;
    model::SettingValue expected;
};

class SettingsTypes : public ::testing::TestWithParam<TypeCase> {};

// Reads the value as another writer left it, makes the store rewrite the file by setting a second
// key, and reads it again through a new store. The second reading has to come from the file, so it
// shows whether the type survived being written out, not just being held in memory.
TEST_P(SettingsTypes, ValueKeepsItsTypeAcrossARewrite) {
    const auto& c = GetParam();
    TempDir dir;
    writeFile(dir.path() / "settings.json", std::string("{\"k\": ") + c.json + "}");

    auto store = makeSettingsStore(dir.path());
    ASSERT_EQ(store->value("k"), std::optional<model::SettingValue>(c.expected));
    // string() answers for strings alone: 42 must give nullopt and not "42", while the empty
    // string must come back as a present, empty value.
    const auto* text = std::get_if<std::string>(&c.expected);
    EXPECT_EQ(store->string("k"), text ? std::optional<std::string>(*text) : std::nullopt);

    store->setBool("written", true);  // forces a rewrite of the whole file
    auto reread = makeSettingsStore(dir.path());
    EXPECT_EQ(reread->value("k"), std::optional<model::SettingValue>(c.expected));
    EXPECT_EQ(reread->value("written"), std::optional<model::SettingValue>(true));
}

// The edges of the number types matter here. 9223372036854775807 is the largest int64 and stays an
// integer; 18446744073709551615 does not fit and is expected as a double. 1.0 must not turn into
// the integer 1 on the rewrite. Null, arrays and objects read as OtherSettingValue, so a key
// holding null is still distinct from a missing key, which reads as nullopt.
INSTANTIATE_TEST_SUITE_P(
    AllTypes, SettingsTypes,
    ::testing::Values(TypeCase{"True", "true", true}, TypeCase{"False", "false", false},
                      TypeCase{"Integer", "42", std::int64_t{42}}, TypeCase{"Negative", "-7", std::int64_t{-7}},
                      TypeCase{"Int64Max", "9223372036854775807", std::numeric_limits<std::int64_t>::max()},
                      TypeCase{"BeyondInt64", "18446744073709551615", 18446744073709551615.0},
                      TypeCase{"Double", "0.25", 0.25}, TypeCase{"WholeDouble", "1.0", 1.0},
                      TypeCase{"String", "\"abc\"", std::string("abc")}, TypeCase{"EmptyString", "\"\"", std::string()},
                      TypeCase{"Chinese", "\"准备就绪\"", std::string("准备就绪")},
                      TypeCase{"Null", "null", model::OtherSettingValue{}},
                      TypeCase{"Array", "[true]", model::OtherSettingValue{}},
                      TypeCase{"Object", "{\"a\": 1}", model::OtherSettingValue{}}),
    velmora::testing::CaseName());

TEST(SettingsStore, MissingFileReadsEmptyAndFirstWriteCreatesPrivateFiles) {
    TempDir dir;
    // Two missing levels, so the first write has to create the parent as well as the store's own
    // directory.
    const fs::path config = dir.path() / "nested" / "velmora";
    auto store = makeSettingsStore(config);
    EXPECT_EQ(store->value(model::kAutoStartReceiverKey), std::nullopt);
    EXPECT_EQ(store->string(model::kLegacyPairingCodeKey), std::nullopt);
    EXPECT_FALSE(fs::exists(config)) << "reading alone creates nothing";

    store->setBool(model::kAutoStartReceiverKey, false);
    // Each created level is closed to group and others, and so is the file, since a pairing code
    // can be among its values.
    EXPECT_EQ(modeOf(dir.path() / "nested"), 0700u);
    EXPECT_EQ(modeOf(config), 0700u);
    EXPECT_EQ(modeOf(config / "settings.json"), 0600u);
    // A second store has nothing in memory, so this false comes from the file. It also has to
    // differ from nullopt, the answer for a key that was not set.
    EXPECT_EQ(makeSettingsStore(config)->value(model::kAutoStartReceiverKey),
              std::optional<model::SettingValue>(false));
}

TEST(SettingsStore, RemoveDeletesOnlyThatKeyAndPersists) {
    TempDir dir;
    writeFile(dir.path() / "settings.json", R"({"pairingCode": "0123456789ab", "autoStartReceiver": false})");
    auto store = makeSettingsStore(dir.path());
    store->remove(model::kLegacyPairingCodeKey);
    EXPECT_EQ(store->string(model::kLegacyPairingCodeKey), std::nullopt);

    // The first check could be met by memory alone; a new store proves that the removal reached
    // the file and left the neighbouring key in it.
    auto reread = makeSettingsStore(dir.path());
    EXPECT_EQ(reread->value(model::kLegacyPairingCodeKey), std::nullopt);
    EXPECT_EQ(reread->value(model::kAutoStartReceiverKey), std::optional<model::SettingValue>(false));
}

TEST(SettingsStore, RemovingAMissingKeyWritesNothing) {
    TempDir dir;
    // Removing a key that is not there must not create settings.json, nor leave a temporary or
    // set-aside file, hence the check on the whole directory.
    makeSettingsStore(dir.path())->remove(model::kLegacyPairingCodeKey);
    EXPECT_TRUE(entriesOf(dir.path()).empty());
}

TEST(SettingsStore, EveryWriteReplacesTheFileWholeAndLeavesNoTemporaryFiles) {
    TempDir dir;
    auto store = makeSettingsStore(dir.path());
    // Fifty writes over five keys, flag0 to flag4. Removing flag0 leaves the four members counted
    // below, and a temporary file surviving any of the writes would show up in the listing.
    for (int i = 0; i < 50; ++i) store->setBool("flag" + std::to_string(i % 5), i % 2 == 0);
    store->remove("flag0");
    EXPECT_EQ(entriesOf(dir.path()), std::vector<fs::path>{"settings.json"});
    const auto parsed = nlohmann::json::parse(readFile(dir.path() / "settings.json"));
    EXPECT_EQ(parsed.size(), 4u);
    EXPECT_EQ(modeOf(dir.path() / "settings.json"), 0600u);
}

TEST(SettingsStore, AssignmentsOfTheSameValueAreStillWritten) {
    TempDir dir;
    auto store = makeSettingsStore(dir.path());
    store->setBool(model::kAutoStartReceiverKey, true);
    // Deletes the file behind the store's back. The store still holds true in memory, so skipping
    // the second assignment as unchanged would leave no file on disk.
    fs::remove(dir.path() / "settings.json");
    store->setBool(model::kAutoStartReceiverKey, true);
    EXPECT_TRUE(fs::exists(dir.path() / "settings.json"));
}

// ---------------------------------------------------------------------------
// A damaged file counts as empty, stays where it is until the next write, and
// is then kept beside the new file instead of being overwritten.

enum class Entry { file, directory, fifo };

// Something at the place of settings.json that cannot be used. For a directory or a FIFO the
// content stays empty and is not looked at.
struct CorruptCase {
    const char* name;
    std::string content;  // for Entry::file
    Entry entry = Entry::file;
};

class SettingsCorrupt : public ::testing::TestWithParam<CorruptCase> {};

// Goes through three stages: reading finds no values and changes nothing, the first write moves
// the damaged entry aside and creates a new file, and a second write adds no further copy.
TEST_P(SettingsCorrupt, ReadsEmptyAndIsMovedAsideBeforeTheNextWrite) {
    const auto& c = GetParam();
    TempDir dir;
    const fs::path file = dir.path() / "settings.json";
    switch (c.entry) {
        case Entry::file: writeFile(file, c.content); break;
        case Entry::directory: fs::create_directory(file); break;
        case Entry::fifo: ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); break;  // opening it must not hang
    }

    auto store = makeSettingsStore(dir.path());
    EXPECT_EQ(store->value(model::kAutoStartReceiverKey), std::nullopt);
    EXPECT_EQ(store->string(model::kLegacyPairingCodeKey), std::nullopt);
    // Restricted to regular files because readFile() on a FIFO without a writer would block, and a
    // directory has no content to compare.
    if (c.entry == Entry::file) {
        EXPECT_EQ(readFile(file), c.content) << "reading must not touch the damaged file";
    }

    store->setBool(model::kDidShowVirtualMicSetupKey, true);
    const auto copies = corruptCopies(dir.path());
    // An ASSERT, because copies[0] is used right after it and would be out of bounds in an empty
    // vector.
    ASSERT_EQ(copies.size(), 1u);
    // The entry is expected to keep its kind: a directory or FIFO is set aside as what it is, not
    // turned into a regular file.
    switch (c.entry) {
        case Entry::file: EXPECT_EQ(readFile(copies[0]), c.content); break;
        case Entry::directory: EXPECT_TRUE(fs::is_directory(copies[0])); break;
        case Entry::fifo: EXPECT_TRUE(fs::is_fifo(copies[0])); break;
    }

    // Nothing was salvaged from the damaged entry, so the new file holds exactly the one key just
    // set.
    const auto parsed = nlohmann::json::parse(readFile(file));
    EXPECT_EQ(parsed, nlohmann::json({{"didShowVirtualMicSetup", true}}));

    // Later writes leave the copy alone.
    store->setBool(model::kAutoStartReceiverKey, false);
    EXPECT_EQ(corruptCopies(dir.path()).size(), 1u);
}

// The two top-level cases are valid JSON but not objects, so they count as damaged too, as does an
// empty file. Truncated names a known key, but its value breaks off at "tr" and cannot be
// recovered. NulBytes needs the explicit length: 11 characters of sound JSON plus 2 NULs make 13,
// and without it the string would end at the first NUL and be a sound file.
INSTANTIATE_TEST_SUITE_P(
    Damage, SettingsCorrupt,
    ::testing::Values(CorruptCase{"Garbage", "not json at all"}, CorruptCase{"Truncated", "{\"autoStartReceiver\": tr"},
                      CorruptCase{"TopLevelArray", "[true, false]"}, CorruptCase{"TopLevelString", "\"x\""},
                      CorruptCase{"InvalidUtf8", "{\"pairingCode\": \"\xff\xfe\"}"}, CorruptCase{"Empty", ""},
                      CorruptCase{"NulBytes", std::string("{\"a\": true}\0\0", 13)},
                      CorruptCase{"Directory", "", Entry::directory}, CorruptCase{"Fifo", "", Entry::fifo}),
    velmora::testing::CaseName());

// A file the parser rejects whole still gives up only what cannot be read:
// the application's own members are found wherever they are, and the user is
// told where the file as it was is kept.
struct SalvageCase {
    const char* name;
    // Either empty or ending in ", ", since it is pasted straight in front of the next member; the
    // same holds for the text after.
    std::string before;  // members before the known ones
    std::string after;   // members after them
};

class SettingsSalvage : public ::testing::TestWithParam<SalvageCase> {};

// Puts the damage before or after the known members and expects each of them to read back. The
// report changes over time: after reading it says that some settings could not be read, and after
// the write it names the copy that holds the original.
TEST_P(SettingsSalvage, KnownMembersAreKeptAndTheFileIsKeptAside) {
    const auto& c = GetParam();
    EnglishTexts english;
    TempDir dir;
    const fs::path file = dir.path() / "settings.json";
    const std::string original = "{" + c.before +
                                 R"("autoStartReceiver": false, "pairingCode": "0123456789ab", "other": "small", )" +
                                 c.after + R"("latencyControl": true})";
    writeFile(file, original);

    auto store = makeSettingsStore(dir.path());
    EXPECT_EQ(store->value(model::kAutoStartReceiverKey), std::optional<model::SettingValue>(false));
    EXPECT_EQ(store->string(model::kLegacyPairingCodeKey), std::optional<std::string>("0123456789ab"));
    EXPECT_EQ(store->value(model::kLatencyControlKey), std::optional<model::SettingValue>(true));
    EXPECT_EQ(readFile(file), original) << "reading must not touch the file";
    EXPECT_TRUE(mentions(store->problem(), "Some settings in " + file.string() + " could not be read"))
        << store->problem().value_or("(none)");

    store->setBool(model::kDidShowVirtualMicSetupKey, true);
    const auto copies = corruptCopies(dir.path());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(readFile(copies[0]), original);
    EXPECT_TRUE(mentions(store->problem(), "kept as " + copies[0].string())) << store->problem().value_or("(none)");
    // "other" is missing here on purpose: when the file is rejected whole, salvage carries over
    // the members the application knows, and unknown ones remain in the copy alone.
    EXPECT_EQ(nlohmann::json::parse(readFile(file)), nlohmann::json({{"autoStartReceiver", false},
                                                                     {"pairingCode", "0123456789ab"},
                                                                     {"latencyControl", true},
                                                                     {"didShowVirtualMicSetup", true}}));
    // A new store reads the rewritten file without any problem, so the user is not told again at
    // the next start.
    EXPECT_EQ(makeSettingsStore(dir.path())->problem(), std::nullopt) << "the new file is whole";
}

// Raw literals do not process escapes, so bad bytes stand in ordinary literals between them. Kept
// apart, "\xff" also cannot swallow the following b as another hex digit. 1e400 is well-formed but
// beyond a double's range of about 1.8e308. NestedBadNumber hides a brace and an escaped quote in
// strings, which would mislead a scan that merely counts brackets. In OverOneMiB the first member
// alone is 1,228,800 bytes, so the known members start beyond 1 MiB (1,048,576 bytes).
INSTANTIATE_TEST_SUITE_P(RejectedWhole, SettingsSalvage,
                         ::testing::Values(SalvageCase{"InvalidUtf8InAnUnknownMember",
                                                       R"("x": "a)"
                                                       "\xff"
                                                       R"(b", )",
                                                       ""},
                                           SalvageCase{"InvalidUtf8AfterTheKnownOnes", "",
                                                       R"("x": ")"
                                                       "\xc3"
                                                       R"(", )"},
                                           SalvageCase{"LoneSurrogateEscape", R"("x": "\ud800", )", ""},
                                           SalvageCase{"LoneLowSurrogateInAKey", R"("\udc00": 1, )", ""},
                                           SalvageCase{"NumberBeyondDouble", R"("x": 1e400, )", ""},
                                           SalvageCase{"NestedBadNumber", R"("x": {"y": [1e400, "}", "\""]}, )", ""},
                                           SalvageCase{"OverOneMiB",
                                                       "\"x\": \"" + std::string(1200 * 1024, 'a') + "\", ",
                                                       "\"y\": [\"" + std::string(600 * 1024, 'b') + "\"], "}),
                         velmora::testing::CaseName());

// What cannot be found whole is not made up: a known member whose own value
// is bad is dropped, the others stand.
TEST(SettingsStore, AKnownMemberWithABadValueIsDroppedAlone) {
    TempDir dir;
    // Two kinds of damage in one file: an invalid byte inside the pairing code, and a last value
    // cut off at "tru" with no closing brace. The sound member between them has to survive both.
    writeFile(dir.path() / "settings.json", R"({"pairingCode": "01234)"
                                            "\xff"
                                            R"(", "autoStartReceiver": false, "latencyControl": tru)");
    auto store = makeSettingsStore(dir.path());
    EXPECT_EQ(store->value(model::kLegacyPairingCodeKey), std::nullopt);
    EXPECT_EQ(store->value(model::kAutoStartReceiverKey), std::optional<model::SettingValue>(false));
    EXPECT_EQ(store->value(model::kLatencyControlKey), std::nullopt);
}

// A write that fails (the disk is full) leaves the file that was there, in
// place and whole, and is told to the user.
struct FullDiskCase {
    const char* name;
    // Longer than the 8 bytes the child may write, so that replacing it is bound to fail.
    std::string content;  // the file before the write
    const char* tag;      // the copy kept beside it; none for a sound file
};

class SettingsFullDisk : public ::testing::TestWithParam<FullDiskCase> {};

// The child ignores SIGXFSZ, whose default action would kill it, so a write past 8 bytes fails
// with an error the store can handle. Its exit code tells which step went wrong: 2 the limit could
// not be set, 3 the value is not in memory, 4 the failure was not reported. _Exit runs no
// destructors, so the child does not delete the directory that the parent examines afterwards.
TEST_P(SettingsFullDisk, TheOriginalStaysAndTheFailureIsTold) {
    const auto& c = GetParam();
    EnglishTexts english;
    TempDir dir;
    const fs::path file = dir.path() / "settings.json";
    writeFile(file, c.content);

    // In a child whose files may not grow past a few bytes: every write of
    // the settings fails as on a full disk.
    EXPECT_EXIT(
        {
            ::signal(SIGXFSZ, SIG_IGN);
            rlimit tiny{};
            tiny.rlim_cur = tiny.rlim_max = 8;
            if (::setrlimit(RLIMIT_FSIZE, &tiny) != 0) std::_Exit(2);
            auto store = makeSettingsStore(dir.path());
            store->setBool(model::kDidShowVirtualMicSetupKey, true);
            if (store->value(model::kDidShowVirtualMicSetupKey) != std::optional<model::SettingValue>(true))
                std::_Exit(3);
            if (!mentions(store->problem(), "could not save its settings to " + file.string())) std::_Exit(4);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");

    EXPECT_EQ(readFile(file), c.content) << "the file stays in place, untouched";
    // A copy is expected although the save failed. It is longer than 8 bytes, so under the child's
    // limit it cannot have been made by writing the content out again.
    if (c.tag) {
        const auto copies = copiesTagged(dir.path(), c.tag);
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(readFile(copies[0]), c.content);
    }
    // A temporary file that could not be completed has to be removed by the store as well, or
    // failed saves would pile up in the directory.
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename().string().rfind(".settings.json.tmp", 0), std::string::npos)
            << "temporary file left: " << e.path();

    // With room again, the next launch writes as ever.
    auto store = makeSettingsStore(dir.path());
    store->setBool(model::kDidShowVirtualMicSetupKey, true);
    // The old value comes through in all three cases, read directly, after trimming or by salvage.
    // at() throws if the key is missing, which fails the test too.
    EXPECT_EQ(nlohmann::json::parse(readFile(file)).at(model::kAutoStartReceiverKey), false);
    EXPECT_FALSE(mentions(store->problem(), "could not save"));
}

// One case for each way a file is read: sound, with no copy; parsed but with a member nested 40
// deep, which is dropped and leaves a "trimmed" copy; and rejected by the parser for 1e400, which
// leaves a "corrupt" copy.
INSTANTIATE_TEST_SUITE_P(
    Writes, SettingsFullDisk,
    ::testing::Values(FullDiskCase{"Sound", R"({"autoStartReceiver": false})", nullptr},
                      FullDiskCase{"Trimmed", R"({"autoStartReceiver": false, "x": )" + deepArray(40) + "}", "trimmed"},
                      FullDiskCase{"RejectedWhole", R"({"autoStartReceiver": false, "x": 1e400})", "corrupt"}),
    velmora::testing::CaseName());

TEST(SettingsStore, SecondDamagedFileDoesNotReplaceTheFirstCopy) {
    TempDir dir;
    const fs::path file = dir.path() / "settings.json";
    writeFile(file, "first damage");
    makeSettingsStore(dir.path())->setBool("a", true);
    writeFile(file, "second damage");
    // The second write can follow the first within moments, so the names of the copies must differ
    // even then. Otherwise the newer damage would replace the older copy.
    makeSettingsStore(dir.path())->setBool("b", true);

    auto copies = corruptCopies(dir.path());
    ASSERT_EQ(copies.size(), 2u);
    // The contents are sorted before comparing, because the listing does not tell which copy came
    // first.
    std::vector<std::string> contents{readFile(copies[0]), readFile(copies[1])};
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (std::vector<std::string>{"first damage", "second damage"}));
}

// ---------------------------------------------------------------------------
// Hostile content: whatever the file holds, a write finishes, stays small and
// keeps the application's own values. Each case runs in a child process, so a
// crash (the serializer's recursion overflowing the stack) fails the case
// instead of the whole program.

std::string deepObject(std::size_t depth) { return repeated("{\"a\":", depth) + "1" + repeated("}", depth); }

// One member, or several, pasted into an otherwise ordinary file. kept and trimmed are separate
// because the dropped member need not be "x": DeepUnderAKnownKey keeps "x" and still leaves a
// copy.
struct HostileCase {
    const char* name;
    std::string member;  // more members of the file, after the usual ones; "x" among them
    bool kept;           // "x" reads back after the write
    bool trimmed;        // something was dropped: the original is kept aside
};

class SettingsHostile : public ::testing::TestWithParam<HostileCase> {};

// The child reads and rewrites the file, and the parent then judges the result on disk: its size,
// the known values, the small unknown member, the fate of "x" and the copy. These checks use a new
// store in the parent, so nothing from the child's memory can help them pass.
TEST_P(SettingsHostile, AWriteIsBoundedAndKeepsTheKnownKeys) {
    const auto& c = GetParam();
    TempDir dir;
    const fs::path file = dir.path() / "settings.json";
    const std::string original =
        R"({"autoStartReceiver": false, "pairingCode": "0123456789ab", "other": "small", )" + c.member + "}";
    // 1 << 20 is 1,048,576 bytes. A larger file would be treated like the OverOneMiB case above,
    // and this test would no longer exercise trimming.
    ASSERT_LE(original.size(), std::size_t{1} << 20) << "the case must be a file the store reads";
    writeFile(file, original);

    // Reading and writing back run in a child: its exit tells whether they
    // finished without crashing.
    EXPECT_EXIT(
        {
            auto store = makeSettingsStore(dir.path());
            store->setBool(model::kDidShowVirtualMicSetupKey, true);  // migrating or toggling writes the file
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");

    // 131,072 bytes at most, whatever the input was; the largest case brings a string of 921,600
    // bytes.
    const auto written = fs::file_size(file);
    EXPECT_LE(written, 128u * 1024u) << "written size of " << c.name;

    auto reread = makeSettingsStore(dir.path());
    EXPECT_EQ(reread->value(model::kAutoStartReceiverKey), std::optional<model::SettingValue>(false));
    EXPECT_EQ(reread->string(model::kLegacyPairingCodeKey), std::optional<std::string>("0123456789ab"));
    EXPECT_EQ(reread->value(model::kDidShowVirtualMicSetupKey), std::optional<model::SettingValue>(true));
    // Dropping an oversized member must not cost the small unknown one beside it. This differs
    // from salvage, where unknown members are not carried over.
    EXPECT_EQ(reread->string("other"), std::optional<std::string>("small"));
    EXPECT_EQ(reread->value("x").has_value(), c.kept);

    // What was dropped is still in the original file, kept beside the new one.
    std::vector<fs::path> copies;
    for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path().filename().string().rfind("settings.json.trimmed-", 0) == 0) copies.push_back(e.path());
    // A copy is made just when something was lost, so a file that is kept in full must not leave
    // one behind.
    if (!c.trimmed) {
        EXPECT_TRUE(copies.empty());
    } else {
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(readFile(copies[0]), original);
    }
}

// 16 levels are kept and 17 are dropped, for arrays and objects alike. WideArray, ManyKeys and
// LargeString are shallow and fail on size instead: 200,001 zeros take about 400 KB, while the
// 1,001 of SmallWideArray take about 2 KB and stay. DeepInsideAWideArray puts the nesting behind
// shallow elements, so looking at the first one is not enough. DeepUnderAKnownKey shows that a
// known name does not exempt a value from the depth limit.
INSTANTIATE_TEST_SUITE_P(
    Content, SettingsHostile,
    ::testing::Values(
        HostileCase{"ArrayAtTheDepthLimit", "\"x\": " + deepArray(16), true, false},
        HostileCase{"ArrayOneBeyondTheLimit", "\"x\": " + deepArray(17), false, true},
        HostileCase{"Arrays20000Deep", "\"x\": " + deepArray(20000), false, true},
        HostileCase{"Arrays80000Deep", "\"x\": " + deepArray(80000), false, true},
        HostileCase{"Objects80000Deep", "\"x\": " + deepObject(80000), false, true},
        HostileCase{"ObjectAtTheDepthLimit", "\"x\": " + deepObject(16), true, false},
        HostileCase{"DeepInsideAWideArray", "\"x\": [1, 2, " + deepArray(5000) + ", 3]", false, true},
        HostileCase{"SmallWideArray", "\"x\": [" + repeated("0,", 1000) + "0]", true, false},
        HostileCase{"WideArray", "\"x\": [" + repeated("0,", 200000) + "0]", false, true},
        HostileCase{"ManyKeys",
                    "\"x\": {" +
                        [] {
                            // Each round adds a member such as "k0": 1 with a trailing comma. The
                            // "end" member after the loop closes the list, as JSON allows no comma
                            // before the brace.
                            std::string keys;
                            for (int i = 0; i < 40000; ++i) keys += "\"k" + std::to_string(i) + "\": 1, ";
                            return keys;
                        }() +
                        "\"end\": 0}",
                    false, true},
        HostileCase{"LargeString", "\"x\": \"" + std::string(900 * 1024, 'a') + "\"", false, true},
        HostileCase{"EscapedControlCharacters", "\"x\": \"" + repeated("\\u001b[2J", 100) + "\"", true, false},
        HostileCase{"EscapedNul", "\"x\": \"a\\u0000b\"", true, false},
        HostileCase{"DeepUnderAKnownKey", "\"x\": 1, \"latencyControl\": " + deepArray(20000), true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsStore, UnknownMembersShareOneBudgetAndKnownOnesAreAlwaysKept) {
    TempDir dir;
    // 2,000 unknown members of 100 bytes each, far more than the budget, and
    // named to come before the known ones.
    nlohmann::json values = nlohmann::json::object();
    // Starting at 10000 gives all the names the same width, so each member takes about 100 bytes
    // and the whole file about 200 KB.
    for (int i = 0; i < 2000; ++i) values["a-unknown-" + std::to_string(10000 + i)] = std::string(80, 'v');
    values[model::kAutoStartReceiverKey] = false;
    values[model::kLatencyControlKey] = true;
    values[model::kNoiseSuppressionKey] = true;
    values[model::kLegacyPairingCodeKey] = "0123456789ab";
    writeFile(dir.path() / "settings.json", values.dump());

    makeSettingsStore(dir.path())->setBool(model::kDidShowVirtualMicSetupKey, true);
    // 81,920 bytes for everything, known members included. At roughly 100 bytes each, some 800 of
    // the 2,000 unknown members could fit at most.
    EXPECT_LE(fs::file_size(dir.path() / "settings.json"), 80u * 1024u);

    const auto parsed = nlohmann::json::parse(readFile(dir.path() / "settings.json"));
    EXPECT_EQ(parsed.at(model::kAutoStartReceiverKey), false);
    EXPECT_EQ(parsed.at(model::kLatencyControlKey), true);
    EXPECT_EQ(parsed.at(model::kNoiseSuppressionKey), true);
    EXPECT_EQ(parsed.at(model::kLegacyPairingCodeKey), "0123456789ab");
    EXPECT_EQ(parsed.at(model::kDidShowVirtualMicSetupKey), true);
    // Counts the unknown members that survived. The two bounds below show that the budget is used
    // and that it is enforced, without fixing its exact size or which members are chosen.
    std::size_t unknown = 0;
    for (const auto& [key, value] : parsed.items()) {
        if (key.rfind("a-unknown-", 0) != 0) continue;
        ++unknown;
        EXPECT_EQ(value, values.at(key)) << "kept members keep their values";
    }
    EXPECT_GT(unknown, 100u) << "members within the budget are kept";
    EXPECT_LT(unknown, 2000u);
}

TEST(SettingsStore, NestedValuesAreWrittenOnTheirMembersLine) {
    // Indenting every level made the written size grow with the square of the
    // depth; a value is written compact, on one line.
    TempDir dir;
    writeFile(dir.path() / "settings.json", R"({"x": )" + deepArray(16) + "}");
    makeSettingsStore(dir.path())->setBool(model::kAutoStartReceiverKey, true);
    // Fixes the layout to the byte: members in key order with two spaces of indent, one line for
    // each, and a final newline. The 16 nested levels add no lines of their own.
    EXPECT_EQ(readFile(dir.path() / "settings.json"),
              "{\n  \"autoStartReceiver\": true,\n  \"x\": " + deepArray(16) + "\n}\n");
}

// ---------------------------------------------------------------------------
// A place that cannot be written: the values live in memory for this run.
// (Tests run as root, whom permission bits do not stop: a regular file where
// a directory must be does.)

struct UnwritableCase {
    const char* name;
    // A plain function pointer, which the lambdas below convert to because they capture nothing;
    // whatever they need has to come in through tmp.
    fs::path (*configUnder)(const fs::path& tmp);  // makes the obstacle, returns the config directory
};

class SettingsUnwritable : public ::testing::TestWithParam<UnwritableCase> {};

// Sets, changes and removes one value while nothing can reach the disk. Each read has to reflect
// the call before it, so the store must update its memory whether or not the save succeeds, and
// must not throw.
TEST_P(SettingsUnwritable, ValuesWorkInMemoryWithoutErrors) {
    EnglishTexts english;
    TempDir dir;
    const fs::path config = GetParam().configUnder(dir.path());
    auto store = makeSettingsStore(config);
    EXPECT_EQ(store->value(model::kAutoStartReceiverKey), std::nullopt);

    EXPECT_NO_THROW(store->setBool(model::kAutoStartReceiverKey, false));
    // False and not nullopt: a value that was lost would look like a key that had not been set.
    EXPECT_EQ(store->value(model::kAutoStartReceiverKey), std::optional<model::SettingValue>(false));
    // Told, where there is a place that refused the write.
    EXPECT_EQ(mentions(store->problem(), "could not save its settings"), !config.empty())
        << store->problem().value_or("(none)");
    EXPECT_NO_THROW(store->setBool(model::kAutoStartReceiverKey, true));
    EXPECT_EQ(store->value(model::kAutoStartReceiverKey), std::optional<model::SettingValue>(true));
    EXPECT_NO_THROW(store->remove(model::kAutoStartReceiverKey));
    EXPECT_EQ(store->value(model::kAutoStartReceiverKey), std::nullopt);
}

// In the first case a parent of the directory is a regular file, in the second the directory's own
// name is taken by one. Neither can be made into a directory, even by root. The third gives the
// store an empty path.
INSTANTIATE_TEST_SUITE_P(Obstacles, SettingsUnwritable,
                         ::testing::Values(UnwritableCase{"ParentIsAFile",
                                                          [](const fs::path& tmp) {
                                                              writeFile(tmp / "file", "x");
                                                              return tmp / "file" / "velmora";
                                                          }},
                                           UnwritableCase{"DirectoryIsAFile",
                                                          [](const fs::path& tmp) {
                                                              writeFile(tmp / "velmora", "x");
                                                              return tmp / "velmora";
                                                          }},
                                           UnwritableCase{"NoDirectoryAtAll",
                                                          [](const fs::path&) { return fs::path(); }}),
                         velmora::testing::CaseName());

// ---------------------------------------------------------------------------

struct DirectoryCase {
    const char* name;
    // nullopt leaves the variable unset, while an empty string sets it to nothing; the cases rely
    // on that difference.
    std::optional<std::string> velmoraConfigDir, xdgConfigHome, home;
    std::string expected;
};

class ConfigDirectory : public ::testing::TestWithParam<DirectoryCase> {};

TEST_P(ConfigDirectory, FollowsTheEnvironment) {
    const auto& c = GetParam();
    // All three variables are set or cleared in each case, so the values of the machine running
    // the tests cannot leak in. They are put back when env goes out of scope.
    test::ScopedEnv env;
    env.set("VELMORA_CONFIG_DIR", c.velmoraConfigDir);
    env.set("XDG_CONFIG_HOME", c.xdgConfigHome);
    env.set("HOME", c.home);
    EXPECT_EQ(services::configDirectory(), fs::path(c.expected));
}

// The cases follow the order of precedence: the override, then XDG_CONFIG_HOME, then HOME. The
// override is used as it stands, so "/o/v" stays "/o/v", while the others get a suffix: "/x" gives
// "/x/velmora" and "/h" gives "/h/.config/velmora". An empty override and a relative XDG path
// count as unset and fall through to the next.
INSTANTIATE_TEST_SUITE_P(
    Variables, ConfigDirectory,
    ::testing::Values(DirectoryCase{"Override", "/o/v", "/x", "/h", "/o/v"},
                      DirectoryCase{"EmptyOverrideIgnored", "", "/x", "/h", "/x/velmora"},
                      DirectoryCase{"Xdg", std::nullopt, "/x", "/h", "/x/velmora"},
                      DirectoryCase{"RelativeXdgIgnored", std::nullopt, "rel", "/h", "/h/.config/velmora"},
                      DirectoryCase{"Home", std::nullopt, std::nullopt, "/h", "/h/.config/velmora"}),
    velmora::testing::CaseName());

}  // namespace
}  // namespace velmora::services
