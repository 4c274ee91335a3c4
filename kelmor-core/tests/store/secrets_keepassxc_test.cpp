// The keychain against KeePassXC itself (Debian's keepassxc), run headless on
// this process's own bus with its Secret Service integration on and a test
// database exposed to it. Its own D-Bus interface opens, locks and closes the
// database, so one KeePassXC serves every state. Skips, saying why, where
// KeePassXC is not installed or cannot start headless.
#include "store/secrets/keychain.h"
#include "store/vault.h"

#include "support/child_process.h"
#include "support/fake_secret_service.h"
#include "support/matchers.h"
#include "support/secret_answers.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelmor::secrets {
namespace {

using namespace std::chrono_literals;

constexpr const char* kService = "app.kelmor.desktop.test.keepassxc";
constexpr const char* kPassword = "kelmor-test-password";
// The group the database exposes to the Secret Service; KeePassXC keeps its
// UUID in the database's custom data, which an XML import carries.
constexpr const char* kDatabaseXml = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<KeePassFile>
 <Meta>
  <Generator>kelmor tests</Generator>
  <DatabaseName>Kelmor test</DatabaseName>
  <CustomData>
   <Item><Key>FDO_SECRETS_EXPOSED_GROUP</Key><Value>{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}</Value></Item>
  </CustomData>
 </Meta>
 <Root>
  <Group><UUID>Dx4tPEtaaXiHlqW0w9Lh8A==</UUID><Name>Root</Name></Group>
 </Root>
</KeePassFile>
)";
// A second database, "other", exposing a group of its own: a user's other
// database, open while the one with Kelmor's keys is not.
constexpr const char* kOtherXml = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<KeePassFile>
 <Meta>
  <Generator>kelmor tests</Generator>
  <DatabaseName>other</DatabaseName>
  <CustomData>
   <Item><Key>FDO_SECRETS_EXPOSED_GROUP</Key><Value>{1f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f1}</Value></Item>
  </CustomData>
 </Meta>
 <Root>
  <Group><UUID>Hx4tPEtaaXiHlqW0w9Lh8Q==</UUID><Name>Root</Name></Group>
 </Root>
</KeePassFile>
)";
// Its Secret Service on, without the dialogs a headless run cannot answer
// for the ordinary states; "unlock before search" stays on, as by default.
constexpr const char* kConfig = R"([General]
ConfigVersion=2
SingleInstance=false
RememberLastDatabases=false
OpenPreviousDatabasesOnStartup=false
AutoSaveAfterEveryChange=true
AutoSaveOnExit=true
UpdateCheckMessageShown=true

[GUI]
ShowTrayIcon=false
CheckForUpdates=false

[FdoSecrets]
Enabled=true
ShowNotification=false
ConfirmAccessItem=false
ConfirmDeleteItem=false
UnlockBeforeSearch=true
)";

constexpr auto kStartWait = 60s;

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    return bool(out);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a program found on $PATH, in a process group of its own that ends with
// the test, with its standard input from `input` and its output into `log`;
// its pid, or -1.
pid_t spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const std::string& input, const std::string& log, int* input_fd = nullptr) {
    const auto program = testing::find_program(args.front());
    if (!program) return -1;
    std::vector<std::string> argv = args;
    argv.front() = program->string();
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return -1;
    pid_t pid = -1;
    if (const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600); out >= 0) {
        try {
            pid = testing::start_child(argv, env, out, out, {}, in[0]);
        } catch (const std::exception&) {
            pid = -1;
        }
        ::close(out);
    }
    ::close(in[0]);
    if (pid < 0) {
        ::close(in[1]);
        return -1;
    }
    ignore_error(::write(in[1], input.data(), input.size()), "a program that reads nothing fails by itself");
    if (input_fd) *input_fd = in[1];
    else ::close(in[1]);
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// KeePassXC on the test's bus, and the test's own line to it.
class KeePassXc {
public:
    KeePassXc() : bus_() {
        if (!testing::find_program("keepassxc") || !testing::find_program("keepassxc-cli")) {
            skip_ = "keepassxc is not installed (scripts/bootstrap installs it)";
            return;
        }
        const std::string home = dir_.path().string();
        ::mkdir((home + "/.config").c_str(), 0700);
        ::mkdir((home + "/.config/keepassxc").c_str(), 0700);
        ::mkdir((home + "/run").c_str(), 0700);
        database_ = home + "/kelmor.kdbx";
        log_ = home + "/keepassxc.log";
        write_file(home + "/.config/keepassxc/keepassxc.ini", kConfig);
        write_file(home + "/db.xml", kDatabaseXml);
        write_file(home + "/other.xml", kOtherXml);
        other_ = home + "/other.kdbx";
        env_ = {{"HOME", home},
                {"XDG_CONFIG_HOME", home + "/.config"},
                {"XDG_DATA_HOME", home + "/.local/share"},
                {"XDG_CACHE_HOME", home + "/.cache"},
                {"XDG_RUNTIME_DIR", home + "/run"},
                {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
                {"QT_QPA_PLATFORM", "offscreen"},
                {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}};

        const std::string twice = std::string(kPassword) + "\n" + kPassword + "\n";
        const pid_t cli = spawn({"keepassxc-cli", "import", "-q", "-p", "-t", "100", home + "/db.xml", database_}, env_,
                                twice, log_);
        if (cli < 0 || wait_for(cli) != 0) {
            skip_ = "keepassxc-cli could not make the test database: " + read_file(log_);
            return;
        }
        const pid_t second = spawn({"keepassxc-cli", "import", "-q", "-p", "-t", "100", home + "/other.xml", other_},
                                   env_, twice, log_);
        if (second < 0 || wait_for(second) != 0) {
            skip_ = "keepassxc-cli could not make the second test database: " + read_file(log_);
            return;
        }
        pid_ = spawn({"keepassxc", "--pw-stdin", database_}, env_, std::string(kPassword) + "\n", log_, &stdin_);
        if (pid_ < 0) {
            skip_ = "keepassxc could not be started";
            return;
        }
        GError* error = nullptr;
        control_ = g_dbus_connection_new_for_address_sync(
            bus_.address().c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!control_) {
            skip_ = std::string("no line to the test bus: ") + error->message;
            g_error_free(error);
            return;
        }
        g_dbus_connection_set_exit_on_close(control_, FALSE);
        if (!wait_until([this] { return collection_locked() == 0; })) {
            skip_ = "KeePassXC did not open the test database headless (QT_QPA_PLATFORM=offscreen) within 60 s: " +
                    read_file(log_);
        }
    }

    ~KeePassXc() {
        if (control_) {
            g_dbus_connection_close_sync(control_, nullptr, nullptr);
            g_object_unref(control_);
        }
        if (pid_ > 0) {
            ::kill(-pid_, SIGTERM);
            // A dialog nobody can answer must not hold the test up.
            if (!wait_until([this] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 3s)) {
                ::kill(-pid_, SIGKILL);
                wait_for(pid_);
            }
        }
        if (stdin_ >= 0) ::close(stdin_);
    }

    const std::string& skip_reason() const { return skip_; }

    // The database's states, through KeePassXC's own D-Bus interface; each
    // returns once the Secret Service shows it.
    bool open() {
        if (collection_locked() == 0) return true;
        main_window("openDatabase", g_variant_new("(ss)", database_.c_str(), kPassword));
        return wait_until([this] { return collection_locked() == 0; });
    }
    // Only one of the two databases open: Kelmor's ("kelmor") or the other.
    enum class Database { kelmor, other };
    bool open_only(Database which) {
        if (!close()) return false;
        const std::string& path = which == Database::kelmor ? database_ : other_;
        main_window("openDatabase", g_variant_new("(ss)", path.c_str(), kPassword));
        return wait_until([this] { return collection_locked() == 0; });
    }
    // Both open, `last` opened after the other.
    bool open_both(Database last) {
        if (!open_only(last == Database::kelmor ? Database::other : Database::kelmor)) return false;
        main_window("openDatabase",
                    g_variant_new("(ss)", (last == Database::kelmor ? database_ : other_).c_str(), kPassword));
        return wait_until([this] { return collections() == 2 && collection_locked() == 0; });
    }
    bool lock() {
        main_window("lockAllDatabases", nullptr);
        return wait_until([this] { return collection_locked() == 1; });
    }
    bool close() {
        // A database with changes is saved and locked before it closes, and
        // on a loaded machine KeePassXC has been seen to stop there, locked;
        // asked again, a locked database closes at once.
        main_window("closeAllDatabases", nullptr);
        int state = -2;
        if (!wait_until([&] { return (state = collection_locked()) == -1 || state == 1; })) return false;
        if (state == -1) return true;
        main_window("closeAllDatabases", nullptr);
        return wait_until([this] { return collection_locked() == -1; });
    }

    std::string log() const { return read_file(log_); }

private:
    // Each look asks KeePassXC over the bus.
    static bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds within = kStartWait) {
        return testing::eventually(condition, within, 50ms);
    }

    GVariant* call(const char* name, const char* path, const char* interface, const char* method, GVariant* args,
                   const char* reply) const {
        return g_dbus_connection_call_sync(control_, name, path, interface, method, args,
                                           reply ? G_VARIANT_TYPE(reply) : nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                           nullptr, nullptr);
    }

    void main_window(const char* method, GVariant* args) const {
        if (GVariant* r = call("org.keepassxc.KeePassXC.MainWindow", "/keepassxc", "org.keepassxc.KeePassXC.MainWindow",
                               method, args, nullptr))
            g_variant_unref(r);
    }

    // How many collections the Secret Service shows; -1 for no answer.
    int collections() const {
        GVariant* reply = call("org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.DBus.Properties",
                               "Get", g_variant_new("(ss)", "org.freedesktop.Secret.Service", "Collections"), "(v)");
        if (!reply) return -1;
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        const int out = static_cast<int>(g_variant_n_children(value));
        g_variant_unref(value);
        g_variant_unref(reply);
        return out;
    }

    // 1 locked, 0 unlocked, -1 no default collection, -2 no answer.
    int collection_locked() const {
        GVariant* alias = call("org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                               "ReadAlias", g_variant_new("(s)", "default"), "(o)");
        if (!alias) return -2;
        const char* path = nullptr;
        g_variant_get(alias, "(&o)", &path);
        const std::string collection = path;
        g_variant_unref(alias);
        if (collection == "/") return -1;
        GVariant* locked = call("org.freedesktop.secrets", collection.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), "(v)");
        if (!locked) return -2;
        GVariant* value = nullptr;
        g_variant_get(locked, "(v)", &value);
        const int out = g_variant_get_boolean(value) ? 1 : 0;
        g_variant_unref(value);
        g_variant_unref(locked);
        return out;
    }

    testing::PrivateBus bus_;
    testing::TempDir dir_;
    std::map<std::string, std::string> env_;
    std::string database_, other_, log_, skip_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    GDBusConnection* control_ = nullptr;
};

KeePassXc* keepassxc = nullptr;

class KeePassXcEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        instance_ = std::make_unique<KeePassXc>();
        keepassxc = instance_.get();
    }
    void TearDown() override {
        keepassxc = nullptr;
        instance_.reset();
    }

private:
    std::unique_ptr<KeePassXc> instance_;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new KeePassXcEnvironment);

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::string read(SecretStore& store, const SecretName& name) { return testing::read_answer(store, name); }
std::string found(SecretStore& store, const SecretName& name) { return testing::exists_answer(store, name); }

class KeePassXcStore : public ::testing::Test {
protected:
    void SetUp() override {
        if (!keepassxc) GTEST_SKIP() << "no KeePassXC environment";
        if (!keepassxc->skip_reason().empty()) GTEST_SKIP() << keepassxc->skip_reason();
        ASSERT_TRUE(keepassxc->open()) << keepassxc->log();
    }
    KeychainStore store{kService};
    // Short bounds for the states in which KeePassXC shows a dialog nobody answers.
    KeychainStore quick{kService, KeychainWaits{5s, 1s}};
};

TEST_F(KeePassXcStore, AnOpenDatabaseKeepsKeysAndDataKeys) {
    const auto key = SecretName::api_key(KeyGroup::OpenAi);
    ASSERT_OK(store.set(key, bytes("sk-first")));
    ASSERT_OK(store.set(key, bytes("sk-second")));
    EXPECT_EQ(read(store, key), "sk-second");
    EXPECT_EQ(found(store, key), "yes");
    ASSERT_OK(store.remove(key));
    EXPECT_EQ(read(store, key), "<absent>");
    EXPECT_EQ(found(store, key), "no");
    EXPECT_OK(store.remove(key));

    auto shared = std::make_shared<KeychainStore>(kService);
    ASSERT_OK(shared->remove(SecretName::unsent_key()));
    vault::Vault vault(shared, SecretName::unsent_key());
    auto blob = vault.seal("kept in KeePassXC");
    ASSERT_OK(blob);
    vault::Vault restarted(shared, SecretName::unsent_key());
    auto opened = restarted.open(std::span<const uint8_t>(blob->data(), blob->size()));
    ASSERT_OK(opened);
    EXPECT_EQ(std::string(opened->begin(), opened->end()), "kept in KeePassXC");
}

// No database open: KeePassXC has no default collection at all.
TEST_F(KeePassXcStore, NoOpenDatabaseIsUnavailableAndChangesNothing) {
    const auto key = SecretName::api_key(KeyGroup::Google);
    ASSERT_OK(store.set(key, bytes("sk-before-close")));
    ASSERT_OK(store.remove(SecretName::unsent_key()));
    ASSERT_TRUE(keepassxc->close()) << keepassxc->log();

    const std::string closed = "no credential store is available on this system: no keyring is open";
    EXPECT_ERROR_TEXT(store.get(key), closed);
    // The advice names what KeePassXC needs: a database opened, not a new keyring.
    EXPECT_EQ(store.get(key).error().code(), "keychainClosedKeePassXc");
    EXPECT_EQ(store.set(key, bytes("sk-while-closed")).error().code(), "keychainClosedKeePassXc");
    EXPECT_ERROR_TEXT(store.get(SecretName::unsent_key()), closed);
    EXPECT_ERROR_TEXT(store.exists(key), closed);
    EXPECT_ERROR_TEXT(store.remove(key), closed);
    EXPECT_ERROR_TEXT(store.set(key, bytes("sk-while-closed")), closed);
    EXPECT_ERROR_TEXT(api_key(store, KeyGroup::Google), closed);
    vault::Vault vault(std::make_shared<KeychainStore>(kService), SecretName::unsent_key());
    EXPECT_ERROR_TEXT(vault.seal("not sealed"), closed);

    ASSERT_TRUE(keepassxc->open()) << keepassxc->log();
    EXPECT_EQ(read(store, key), "sk-before-close");
    EXPECT_EQ(read(store, SecretName::unsent_key()), "<absent>");
}

// Two databases, the data key in "kelmor": while only "other" is open the
// key is out of sight, and with sealed data about, no second key is made in
// "other"; once "kelmor" is open again, the data opens.
TEST_F(KeePassXcStore, AKeyInADatabaseThatIsNotOpenIsNeverReplaced) {
    auto shared = std::make_shared<KeychainStore>(kService);
    ASSERT_TRUE(keepassxc->open_only(KeePassXc::Database::kelmor)) << keepassxc->log();
    ASSERT_OK(shared->remove(SecretName::unsent_key()));
    auto blob = vault::Vault(shared, SecretName::unsent_key()).seal("kept in kelmor");
    ASSERT_OK(blob);

    ASSERT_TRUE(keepassxc->open_only(KeePassXc::Database::other)) << keepassxc->log();
    EXPECT_EQ(read(*shared, SecretName::unsent_key()), "<absent>");
    vault::Vault hidden(shared, SecretName::unsent_key(), [] { return true; });
    const std::string out_of_sight =
        "the key for this data was not found in the open keyring; it may be in a keyring or database that is "
        "not open";
    EXPECT_ERROR_TEXT(hidden.seal("not under a new key"), out_of_sight);
    EXPECT_ERROR_TEXT(hidden.open(std::span<const uint8_t>(blob->data(), blob->size())), out_of_sight);
    EXPECT_EQ(read(*shared, SecretName::unsent_key()), "<absent>");
    // A key written while only "other" is open reads back from there.
    const auto key = SecretName::api_key(KeyGroup::Anthropic);
    ASSERT_OK(shared->set(key, bytes("sk-in-other")));
    EXPECT_EQ(read(*shared, key), "sk-in-other");

    ASSERT_TRUE(keepassxc->open_only(KeePassXc::Database::kelmor)) << keepassxc->log();
    auto opened = hidden.open(std::span<const uint8_t>(blob->data(), blob->size()));
    ASSERT_OK(opened);
    EXPECT_EQ(std::string(opened->begin(), opened->end()), "kept in kelmor");
    EXPECT_EQ(read(*shared, key), "<absent>");
}

// Each database holds a data key of its own (the second made while only
// "other" was open and nothing sealed existed), and an API key saved while
// only "other" was open is newer than the copy in "kelmor": with both open,
// whichever was opened last, every file opens and the newer API key is read.
TEST_F(KeePassXcStore, WithBothDatabasesOpenEveryFileOpensAndTheNewestKeyIsRead) {
    auto shared = std::make_shared<KeychainStore>(kService);
    const auto key = SecretName::api_key(KeyGroup::ElevenLabs);
    const auto seal_in = [&](KeePassXc::Database only, const char* text) {
        EXPECT_TRUE(keepassxc->open_only(only)) << keepassxc->log();
        EXPECT_OK(shared->remove(SecretName::history_key()));
        auto blob = vault::Vault(shared, SecretName::history_key()).seal(text);
        EXPECT_OK(blob);
        return blob ? *blob : vault::Bytes{};
    };
    const auto in_kelmor = seal_in(KeePassXc::Database::kelmor, "kept in kelmor");
    ASSERT_OK(shared->set(key, bytes("sk-older")));
    // KeePassXC tells an entry's time in whole seconds.
    const auto written = std::time(nullptr);
    ASSERT_TRUE(testing::eventually([&] { return std::time(nullptr) > written; }, 5s, 50ms));
    const auto in_other = seal_in(KeePassXc::Database::other, "kept in other");
    ASSERT_OK(shared->set(key, bytes("sk-newer")));

    for (const auto last : {KeePassXc::Database::kelmor, KeePassXc::Database::other}) {
        SCOPED_TRACE(last == KeePassXc::Database::kelmor ? "kelmor opened last" : "other opened last");
        ASSERT_TRUE(keepassxc->open_both(last)) << keepassxc->log();
        vault::Vault vault(shared, SecretName::history_key(), [] { return true; });
        EXPECT_EQ(testing::opened_answer(vault, in_kelmor), "kept in kelmor");
        EXPECT_EQ(testing::opened_answer(vault, in_other), "kept in other");
        EXPECT_EQ(read(*shared, key), "sk-newer");
    }
    EXPECT_OK(shared->remove(key));
    EXPECT_OK(shared->remove(SecretName::history_key()));
    // The later tests start with Kelmor's database alone.
    ASSERT_TRUE(keepassxc->open_only(KeePassXc::Database::kelmor)) << keepassxc->log();
}

// Locked: KeePassXC answers an unlock with its dialog, and holds searches
// until it is answered ("unlock before search"). Nobody answers here, and a
// dialog KeePassXC opened for a search stays open, so this state comes last.
TEST_F(KeePassXcStore, ALockedDatabaseIsUnavailableWithinTheBoundAndKeepsItsEntries) {
    const auto key = SecretName::api_key(KeyGroup::Mistral);
    ASSERT_OK(store.set(key, bytes("sk-before-lock")));
    ASSERT_OK(store.remove(SecretName::history_key()));
    ASSERT_TRUE(keepassxc->lock()) << keepassxc->log();

    const std::string unanswered =
        "<error: no credential store is available on this system: the keyring's prompt was not answered within 1 "
        "second>";
    EXPECT_EQ(read(quick, key), unanswered);
    EXPECT_EQ(read(quick, SecretName::history_key()), unanswered);
    // The search it holds waits on the same dialog, and is said so.
    EXPECT_EQ(found(quick, key), unanswered);
    EXPECT_EQ(quick.exists(key).error().code(), "keychainWaitingKeePassXc");
    EXPECT_EQ(quick.get(key).error().code(), "keychainWaitingKeePassXc");
    auto set = quick.set(key, bytes("sk-while-locked"));
    ASSERT_FALSE(set);
    EXPECT_EQ("<error: " + set.error().message() + ">", unanswered);
    auto removed = quick.remove(key);
    ASSERT_FALSE(removed);
    EXPECT_EQ("<error: " + removed.error().message() + ">", unanswered);
    vault::Vault vault(std::make_shared<KeychainStore>(kService, KeychainWaits{5s, 1s}), SecretName::history_key());
    EXPECT_FALSE(vault.seal("not sealed with a key of its own"));

    ASSERT_TRUE(keepassxc->open()) << keepassxc->log();
    EXPECT_EQ(read(store, key), "sk-before-lock");
    EXPECT_EQ(read(store, SecretName::history_key()), "<absent>");
}

}  // namespace
}  // namespace kelmor::secrets
