// The credential store against a real keyring daemon in a private session
// bus, and its private-file fallback where no Secret Service answers.
#include "velmora/services/PlatformServices.h"
#include "AudioSession.h"
#include "CaseName.h"
#include "ServicesTestSupport.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

namespace velmora::services {
namespace {

namespace fs = std::filesystem;
using test::KeyringSession;
using test::modeOf;
using test::readFile;
using test::writeFile;

// For the tests where no Secret Service can answer, so that they do not sit through the default
// keyring timeout on each call.
constexpr std::chrono::milliseconds kShortWait{1500};

// The item as any Secret Service client sees it.
const SecretSchema* schema() {
    // Built once and kept for the life of the program, because libsecret is handed a pointer to
    // it. The zeroed remainder of the attribute array ends the list after the single entry. Name
    // and attribute must match what the store writes, or the lookups below find nothing.
    static const SecretSchema s = [] {
        SecretSchema x{};
        x.name = "com.velmora.PairingCode";
        x.flags = SECRET_SCHEMA_NONE;
        x.attributes[0].name = "account";
        x.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return x;
    }();
    return &s;
}

// Looks past the store straight into the keyring, so a test can tell where a code really lies. A
// missing item and a failed call both give nullopt.
std::optional<std::string> keyringItem() {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "account", "pairing-code", nullptr);
    // libsecret keeps a shared service connection between calls. Dropping it makes the next call
    // connect afresh, which matters because tests stop and restart the keyring daemon.
    secret_service_disconnect();
    if (error) {
        g_error_free(error);
        return std::nullopt;
    }
    if (!secret) return std::nullopt;
    // Copied before the next line frees the original, which libsecret allocated and which has to
    // go back through its own free function.
    std::string code(secret);
    secret_password_free(secret);
    return code;
}

unsigned keyringItemCount() {
    GError* error = nullptr;
    GList* items =
        secret_password_search_sync(schema(), SECRET_SEARCH_ALL, nullptr, &error, "account", "pairing-code", nullptr);
    secret_service_disconnect();
    if (error) {
        g_error_free(error);
        return 0;
    }
    const unsigned n = g_list_length(items);
    g_list_free_full(items, g_object_unref);
    return n;
}

std::shared_ptr<model::CredentialStore> storeIn(const KeyringSession& s,
                                                std::chrono::milliseconds wait = services::kKeyringTimeout) {
    return services::makeCredentialStore(s.configDirectory(), wait);
}

// ---------------------------------------------------------------------------
// A real, unlocked keyring.

class KeyringStore : public ::testing::Test {
protected:
    void SetUp() override { session_.startKeyring(); }
    KeyringSession session_;
};

TEST_F(KeyringStore, StoresReadsBackAndReplacesOneItem) {
    EXPECT_EQ(storeIn(session_)->readPairingCode(), std::nullopt);

    ASSERT_TRUE(storeIn(session_)->storePairingCode("0123456789ab"));
    EXPECT_EQ(storeIn(session_)->readPairingCode(), "0123456789ab");
    EXPECT_EQ(keyringItem(), "0123456789ab");
    EXPECT_FALSE(fs::exists(session_.configDirectory() / "pairing-code")) << "the code must not sit in a file";

    ASSERT_TRUE(storeIn(session_)->storePairingCode("zyxwvutsrqpo"));
    EXPECT_EQ(storeIn(session_)->readPairingCode(), "zyxwvutsrqpo");
    // Storing a second code must replace the first item; two items with the same attributes would
    // leave it open which one a lookup returns.
    EXPECT_EQ(keyringItemCount(), 1u);
}

// With the daemon stopped the code lands in the file. Once a keyring answers, a mere read returns
// that code, copies it into the keyring and removes the file.
TEST_F(KeyringStore, FileCodeMovesIntoTheKeyringWhenOneAppears) {
    session_.stopKeyring();
    ASSERT_TRUE(storeIn(session_, kShortWait)->storePairingCode("fedcba987654"));
    ASSERT_TRUE(fs::exists(session_.configDirectory() / "pairing-code"));

    session_.startKeyring();
    EXPECT_EQ(storeIn(session_)->readPairingCode(), "fedcba987654");
    EXPECT_EQ(keyringItem(), "fedcba987654");
    EXPECT_FALSE(fs::exists(session_.configDirectory() / "pairing-code"));
    // The file is gone by now, so this second read has to come from the keyring.
    EXPECT_EQ(storeIn(session_)->readPairingCode(), "fedcba987654");
}

TEST_F(KeyringStore, KeyringItemWinsAndAStoreRemovesAStaleFile) {
    ASSERT_TRUE(storeIn(session_)->storePairingCode("111111111111"));
    fs::create_directories(session_.configDirectory());
    // Plants a file with a different code beside the keyring item, so the value read shows which
    // source won: 1s for the keyring, 2s for the file.
    writeFile(session_.configDirectory() / "pairing-code", "222222222222\n");
    EXPECT_EQ(storeIn(session_)->readPairingCode(), "111111111111");

    // The new code goes to the keyring, and the leftover file must go too, or it could bring back
    // an old code once no keyring answers.
    ASSERT_TRUE(storeIn(session_)->storePairingCode("333333333333"));
    EXPECT_FALSE(fs::exists(session_.configDirectory() / "pairing-code"));
    EXPECT_EQ(storeIn(session_)->readPairingCode(), "333333333333");
}

// ---------------------------------------------------------------------------
// No Secret Service answers: the private file takes its place.

bool defaultCollectionLocked() {
    // Asks over the bus, independently of the store. The reply prints the property as a boolean,
    // so the search below looks for "boolean true"; a failed call counts as not locked.
    const auto r = test::runProgram({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                                     "/org/freedesktop/secrets/aliases/default", "org.freedesktop.DBus.Properties.Get",
                                     "string:org.freedesktop.Secret.Collection", "string:Locked"});
    return r.exitStatus == 0 && r.output.find("boolean true") != std::string::npos;
}

enum class NoService { noBus, busWithoutService, lockedKeyring };

struct FallbackCase {
    const char* name;
    NoService setup;
};

class FileFallback : public ::testing::TestWithParam<FallbackCase> {
protected:
    void SetUp() override {
        switch (GetParam().setup) {
            case NoService::noBus:
                env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (session_.home() / "no-bus-here").string());
                break;
            case NoService::busWithoutService: break;
            case NoService::lockedKeyring:
                // Create the login keyring, then serve it locked: unlocking
                // needs a prompt that nobody can answer here.
                session_.startKeyring(true);
                session_.stopKeyring();
                session_.startKeyring(false);
                ASSERT_TRUE(defaultCollectionLocked()) << "the setup must give a locked keyring";
                break;
        }
    }
    KeyringSession session_;
    test::ScopedEnv env_;  // destroyed first: the session restores the rest
};

// Goes through the life of the file: no code yet, a first code, then a replacement. Each step uses
// a new store, so the file is what carries the code over.
TEST_P(FileFallback, CodeSurvivesInAPrivateFile) {
    const fs::path file = session_.configDirectory() / "pairing-code";
    EXPECT_EQ(storeIn(session_, kShortWait)->readPairingCode(), std::nullopt);

    ASSERT_TRUE(storeIn(session_, kShortWait)->storePairingCode("0123456789ab"));
    // The file holds the code plus a line break, and reading takes the break off again: 13 bytes
    // on disk, 12 characters returned.
    EXPECT_EQ(readFile(file), "0123456789ab\n");
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(session_.configDirectory()), 0700u);
    EXPECT_EQ(storeIn(session_, kShortWait)->readPairingCode(), "0123456789ab");

    ASSERT_TRUE(storeIn(session_, kShortWait)->storePairingCode("ba9876543210"));
    EXPECT_EQ(storeIn(session_, kShortWait)->readPairingCode(), "ba9876543210");
    // Checked again after the replacement, since writing a new file in place of the old one could
    // lose the private mode.
    EXPECT_EQ(modeOf(file), 0600u);
    // Only the file: no temporary copies beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(session_.configDirectory()), fs::directory_iterator()), 1);
}

INSTANTIATE_TEST_SUITE_P(WithoutKeyring, FileFallback,
                         ::testing::Values(FallbackCase{"NoSessionBus", NoService::noBus},
                                           FallbackCase{"BusWithoutSecretService", NoService::busWithoutService},
                                           FallbackCase{"LockedKeyring", NoService::lockedKeyring}),
                         velmora::testing::CaseName());

TEST(FileFallbackErrors, UnwritableDirectoryRefusesTheStoreWithoutThrowing) {
    KeyringSession session;
    fs::create_directories(session.home() / "config");
    // A regular file at the directory's path makes creating the directory fail even for root,
    // which permission bits alone would not do.
    writeFile(session.home() / "config" / "velmora", "a file where the directory belongs");
    auto store = storeIn(session, kShortWait);
    // Neither the keyring nor the file can take the code, and the caller learns that from the
    // return value.
    EXPECT_FALSE(store->storePairingCode("0123456789ab"));
    EXPECT_EQ(store->readPairingCode(), std::nullopt);
}

TEST(FileFallbackErrors, TrailingLineBreaksAreNotPartOfTheCode) {
    KeyringSession session;
    fs::create_directories(session.configDirectory());
    // Both characters of a Windows line ending have to go; removing just the newline would leave a
    // carriage return as a thirteenth character.
    writeFile(session.configDirectory() / "pairing-code", "0123456789ab\r\n");
    EXPECT_EQ(storeIn(session, kShortWait)->readPairingCode(), "0123456789ab");
    // Once the break is removed nothing is left, and that counts as no code, not as an empty one.
    writeFile(session.configDirectory() / "pairing-code", "\n");
    EXPECT_EQ(storeIn(session, kShortWait)->readPairingCode(), std::nullopt);
}

// Only a regular file of our own is read as the code: a FIFO in its place
// must not hang the launch, and a link leads to a file that is not ours.
TEST(FileFallbackErrors, OnlyARegularFileIsReadAsTheCode) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& file, const fs::path& dir)> make;
    };
    const Case cases[] = {
        {"a FIFO", [](const fs::path& f, const fs::path&) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
        {"a directory", [](const fs::path& f, const fs::path&) { fs::create_directory(f); }},
        {"a link to a device", [](const fs::path& f, const fs::path&) { fs::create_symlink("/dev/zero", f); }},
        {"a link to a file with a code",
         [](const fs::path& f, const fs::path& d) {
             // The target holds a well-formed code, so a store that followed the link would return
             // it. The nullopt below shows that the link itself is what gets judged.
             writeFile(d / "elsewhere", "0123456789ab\n");
             fs::create_symlink(d / "elsewhere", f);
         }},
    };
    KeyringSession session;
    fs::create_directories(session.configDirectory());
    const fs::path file = session.configDirectory() / "pairing-code";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears whatever the previous case left, a directory included. For a symbolic link it
        // removes the link and leaves its target alone.
        fs::remove_all(file);
        c.make(file, session.home());
        EXPECT_EQ(storeIn(session, kShortWait)->readPairingCode(), std::nullopt);
    }
}

// A Secret Service that owns its bus name but never answers a call (its
// calls are swallowed: no reply, no error).
class HungSecretService : public ::testing::Test {
protected:
    void SetUp() override {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        ASSERT_NE(address, nullptr);
        hung_ = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        ASSERT_NE(hung_, nullptr) << (error ? error->message : "");
        filter_ = g_dbus_connection_add_filter(
            hung_,
            [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer called) -> GDBusMessage* {
                if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
                    static_cast<std::atomic<bool>*>(called)->store(true);
                    g_object_unref(message);
                    return nullptr;
                }
                return message;
            },
            &called_, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            hung_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        ASSERT_NE(reply, nullptr) << (error ? error->message : "");
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        ASSERT_EQ(result, 1u) << "the fake service must own the name";
    }

    void TearDown() override {
        if (!hung_) return;
        g_dbus_connection_remove_filter(hung_, filter_);
        g_dbus_connection_close_sync(hung_, nullptr, nullptr);
        g_object_unref(hung_);
    }

    KeyringSession session_;
    GDBusConnection* hung_ = nullptr;
    guint filter_ = 0;
    std::atomic<bool> called_{false};
};

// The session bus goes away while a call waits on the service (a session bus
// restarted, a session ending): that call fails and the caller keeps the code
// in the file, and the process lives on. GLib's shared connection, left as
// it is, ends the whole process with SIGTERM when its bus goes away. Once a
// bus and a keyring are back, the code moves into the keyring: the store
// does not keep talking to the connection of the bus that went away.
// (Declared before the case that abandons a call: run in one process, that
// call's worker may hold the process's shared bus connection, to a bus gone
// with its test, for a moment after that test ends.)
TEST_F(HungSecretService, ABusGoneDuringACallLeavesTheCodeInTheFile) {
    // A wait the bus's end comes well within: the call ends because the bus
    // went away, not because the store gave up.
    auto store = storeIn(session_, std::chrono::seconds(120));
    std::optional<bool> stored;
    std::thread caller([&] { stored = store->storePairingCode("0123456789ab"); });
    for (int i = 0; i < 600 && !called_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(called_) << "the store never called the service";
    session_.stopBus();
    caller.join();
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(*stored);
    EXPECT_EQ(readFile(session_.configDirectory() / "pairing-code"), "0123456789ab\n");

    session_.startBus();
    session_.startKeyring();
    EXPECT_EQ(storeIn(session_)->readPairingCode(), "0123456789ab");
    EXPECT_EQ(keyringItem(), "0123456789ab");
    EXPECT_FALSE(fs::exists(session_.configDirectory() / "pairing-code"));
}

// The caller gives up after the bounded wait and keeps the code in the file.
TEST_F(HungSecretService, CallerFallsBackToTheFileAfterTheWait) {
    auto store = storeIn(session_, std::chrono::milliseconds(500));
    EXPECT_TRUE(store->storePairingCode("0123456789ab"));
    EXPECT_EQ(store->readPairingCode(), "0123456789ab");
    EXPECT_EQ(readFile(session_.configDirectory() / "pairing-code"), "0123456789ab\n");
}

}  // namespace
}  // namespace velmora::services
