// The pairing code's credential store.
//
// Where it lives: one item of Velmora's own Secret Service schema
// ("com.velmora.PairingCode", attribute "account" = "pairing-code") in the
// user's default collection. Where no Secret Service answers (no session
// bus, no service, a locked collection that cannot be unlocked, a service that
// hangs), a private file "pairing-code" in the config directory (0600 in a
// 0700 directory) takes its place, so headless machines keep the code across
// launches.
//
// When a keyring appears later: reading asks the keyring first and uses its
// item when there is one; otherwise it reads the file, and if the keyring
// answered (it works, it just has no item) the file's code is moved into the
// keyring and the file is removed once the keyring has accepted it. Storing
// goes to the keyring when it answers (and removes a stale file), else to the
// file. So the code stays the same across the change and is kept in the clear
// only while there is no keyring to hold it.
//
// Every libsecret call runs on a worker thread and the caller waits for it a
// bounded time: a service that never answers (a prompt nobody can see, a bus
// peer that hangs) costs the caller at most the timeout, after which the call
// is cancelled and abandoned. After one such timeout this store stops asking
// the keyring, so a hung service delays the caller only once.
//
// The code itself never appears in any error text or log.
#include "velmora/services/PlatformServices.h"
#include "PrivateFile.h"
#include "ServicesTexts.h"

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace velmora::services {

namespace {

namespace fs = std::filesystem;

constexpr const char* kAccountAttribute = "account";
constexpr const char* kAccountValue = "pairing-code";
constexpr const char* kFallbackFileName = "pairing-code";
constexpr std::size_t kMaxFallbackBytes = 4096;

const SecretSchema* pairingSchema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "com.velmora.PairingCode";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = kAccountAttribute;
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &schema;
}

// Overwrites a string that held the code before it is freed.
void wipe(std::string& s) {
    if (!s.empty()) ::explicit_bzero(s.data(), s.size());
    s.clear();
}

// What one keyring call gave.
struct KeyringAnswer {
    bool answered = false;            // the service replied (with or without an item)
    bool timedOut = false;            // no reply within the wait; the call was cancelled
    std::optional<std::string> code;  // the item's secret, for a lookup
};

// State shared by the caller and the worker thread of one call: the caller may
// give up and return while the worker is still inside libsecret.
struct KeyringCall {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    GCancellable* cancellable = g_cancellable_new();
    KeyringAnswer answer;
    std::string codeToStore;

    ~KeyringCall() {
        wipe(codeToStore);
        if (answer.code) wipe(*answer.code);
        g_object_unref(cancellable);
    }
};

void lookupOn(KeyringCall& call) {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(pairingSchema(), call.cancellable, &error, kAccountAttribute,
                                                kAccountValue, nullptr);
    std::lock_guard lock(call.mutex);
    if (error) {
        g_error_free(error);
    } else {
        call.answer.answered = true;
        if (secret) call.answer.code = std::string(secret);
    }
    if (secret) secret_password_free(secret);
}

void storeOn(KeyringCall& call) {
    GError* error = nullptr;
    const std::string label = texts::pairingCodeLabel();
    const gboolean stored =
        secret_password_store_sync(pairingSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), call.codeToStore.c_str(),
                                   call.cancellable, &error, kAccountAttribute, kAccountValue, nullptr);
    std::lock_guard lock(call.mutex);
    if (error) g_error_free(error);
    call.answer.answered = stored && !error;
}

class SecretServiceCredentialStore final : public model::CredentialStore {
public:
    SecretServiceCredentialStore(fs::path directory, std::chrono::milliseconds timeout)
        : directory_(std::move(directory)),
          timeout_(timeout) {}

    std::optional<std::string> readPairingCode() override {
        std::lock_guard lock(mutex_);
        KeyringAnswer keyring = runKeyring(lookupOn, {});
        if (keyring.answered && keyring.code) return keyring.code;
        std::optional<std::string> code = readFile();
        if (keyring.answered && code) {
            // A keyring is here now: move the code there, keep it the same.
            if (runKeyring(storeOn, *code).answered) removeFile();
        }
        return code;
    }

    bool storePairingCode(const std::string& code) override {
        std::lock_guard lock(mutex_);
        if (runKeyring(storeOn, code).answered) {
            removeFile();
            return true;
        }
        return writeFile(code);
    }

private:
    KeyringAnswer runKeyring(void (*operation)(KeyringCall&), const std::string& code) {
        if (keyringHung_) return {};
        auto call = std::make_shared<KeyringCall>();
        call->codeToStore = code;
        try {
            std::thread([call, operation] {
                // libsecret talks over the process-wide session bus
                // connection, which GLib makes raise SIGTERM in the whole
                // process when the bus goes away under it. A session bus
                // restarted (or a test's private one stopped) while a call
                // is in flight, or while an abandoned call is still winding
                // down, must only fail that call, so the connection is taken
                // first with that turned off. A context of this thread's own
                // keeps the connection's events off the application's main
                // loop, as libsecret's own calls do.
                GMainContext* context = g_main_context_new();
                g_main_context_push_thread_default(context);
                GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, call->cancellable, nullptr);
                if (bus) g_dbus_connection_set_exit_on_close(bus, FALSE);
                operation(*call);
                // Drop the process-wide proxy, so the next call finds the
                // service anew: the keyring daemon or the session bus may
                // have been restarted in between.
                secret_service_disconnect();
                if (bus) {
                    // A connection whose bus went away has queued its
                    // "closed" signal on this thread's context, and that
                    // queued signal holds it: dispatch it, or the closed
                    // connection would stay GLib's shared one for every
                    // later call.
                    if (g_dbus_connection_is_closed(bus))
                        while (g_main_context_iteration(context, FALSE)) {}
                    g_object_unref(bus);
                }
                g_main_context_pop_thread_default(context);
                g_main_context_unref(context);
                std::lock_guard lock(call->mutex);
                call->done = true;
                call->finished.notify_all();
            }).detach();
        } catch (const std::system_error&) {
            return {};
        }
        std::unique_lock lock(call->mutex);
        if (!call->finished.wait_for(lock, timeout_, [&] { return call->done; })) {
            g_cancellable_cancel(call->cancellable);
            keyringHung_ = true;
            KeyringAnswer answer;
            answer.timedOut = true;
            return answer;
        }
        return std::move(call->answer);
    }

    fs::path filePath() const { return directory_ / kFallbackFileName; }

    std::optional<std::string> readFile() {
        if (directory_.empty()) return std::nullopt;
        auto contents = detail::readWholeFile(filePath(), kMaxFallbackBytes, detail::Links::refuse);
        if (contents.state != detail::FileContents::State::read) return std::nullopt;
        std::string code = contents.data;
        wipe(contents.data);
        while (!code.empty() && (code.back() == '\n' || code.back() == '\r')) code.pop_back();
        if (code.empty()) return std::nullopt;
        return code;
    }

    bool writeFile(const std::string& code) {
        if (directory_.empty()) return false;
        std::string text = code + "\n";
        const bool ok = !detail::writeFileAtomically(filePath(), text, 0600);
        wipe(text);
        return ok;
    }

    void removeFile() {
        if (directory_.empty()) return;
        ::unlink(filePath().c_str());
    }

    std::mutex mutex_;
    const fs::path directory_;
    const std::chrono::milliseconds timeout_;
    bool keyringHung_ = false;
};

}  // namespace

std::shared_ptr<model::CredentialStore> makeCredentialStore() {
    return makeCredentialStore(configDirectory(), kKeyringTimeout);
}

std::shared_ptr<model::CredentialStore> makeCredentialStore(const std::filesystem::path& directory,
                                                            std::chrono::milliseconds keyringTimeout) {
    return std::make_shared<SecretServiceCredentialStore>(directory, keyringTimeout);
}

}  // namespace velmora::services
