// The Secret Service store against a real gnome-keyring (scripts/with-keyring).
// The suites named for a failure mode run in their own session, started by
// KeychainEnvironments through with-keyring's other modes; elsewhere they skip.
#include "store/secrets/keychain.h"

#include "support/keyring_session.h"
#include "support/matchers.h"
#include "support/secret_answers.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

namespace kelmor::secrets {
namespace {

using testing::keyring_mode;

// Each test files its entries under a service of its own, so tests running
// side by side in one keyring never see each other's entries.
std::string test_service() {
    // current_test_info() is null outside a running test, so this may be called from a fixture's
    // members or a test body, but not from a static initialiser or a suite-wide set-up.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string("app.kelmor.desktop.test.") + info->test_suite_name() + "." + info->name();
}

// Both helpers copy by iterator range, not as C strings, so a NUL inside a value neither ends nor
// shortens it.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string chars(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

std::string read(SecretStore& store, const SecretName& name) { return testing::read_answer(store, name); }
std::string found(SecretStore& store, const SecretName& name) { return testing::exists_answer(store, name); }

class Keychain : public ::testing::Test {
protected:
    // A wrong mode fails here instead of skipping, so a run outside the wrapper cannot look like a
    // pass. A fatal failure in SetUp also keeps the test body from running.
    void SetUp() override { ASSERT_EQ(keyring_mode(), "unlocked") << "run this binary under scripts/with-keyring"; }
    KeychainStore store{test_service()};
};

TEST_F(Keychain, TextAndBinaryValuesRoundTripAndASecondSetReplaces) {
    const auto name = SecretName::api_key(KeyGroup::OpenAi);
    ASSERT_OK(store.set(name, bytes("sk-text-value")));
    EXPECT_EQ(read(store, name), "sk-text-value");

    // A key no text handling would leave intact: the cast keeps the low eight bits, so i = 0 gives
    // 5 and i = 7 gives 264 - 256 = 8, before two positions are overwritten with the awkward
    // values.
    std::vector<uint8_t> key(32);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 37 + 5);
    key[7] = 0;  // a NUL inside must survive the D-Bus round trip
    key[31] = 0xff;
    ASSERT_OK(store.set(SecretName::history_key(), key));
    EXPECT_EQ(read(store, SecretName::history_key()), chars(key));

    // The new value is shorter than the old one, 6 bytes against 13, so a leftover tail would show
    // as well as a second entry being read.
    ASSERT_OK(store.set(name, bytes("second")));
    EXPECT_EQ(read(store, name), "second");
    // The other entry is untouched by the replacement.
    EXPECT_EQ(read(store, SecretName::history_key()), chars(key));
}

TEST_F(Keychain, RemoveAndExists) {
    const auto name = SecretName::unsent_key();
    // Removing what is not there counts as success, so callers need not ask first. The last line
    // of the test repeats this for an entry that did exist.
    EXPECT_OK(store.remove(name));  // never stored
    EXPECT_EQ(found(store, name), "no");
    EXPECT_EQ(read(store, name), "<absent>");

    ASSERT_OK(store.set(name, bytes("x")));
    EXPECT_EQ(found(store, name), "yes");
    // Another service's entry of the same account is a different entry.
    KeychainStore other(test_service() + ".other");
    EXPECT_EQ(found(other, name), "no");

    ASSERT_OK(store.remove(name));
    EXPECT_EQ(found(store, name), "no");
    EXPECT_EQ(read(store, name), "<absent>");
    EXPECT_OK(store.remove(name));
}

// Counts the secret-reading method calls this process sends on the session
// bus, the connection libsecret shares.
class SecretReads {
public:
    // g_bus_get_sync hands out a new reference to the process's shared connection, which the
    // destructor gives back. A failure leaves only the null pointer, which is why tests ask
    // ready() before they trust a count.
    SecretReads() : bus_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        if (bus_) id_ = g_dbus_connection_add_filter(bus_, &SecretReads::filter, this, nullptr);
    }
    ~SecretReads() {
        if (bus_) {
            g_dbus_connection_remove_filter(bus_, id_);
            g_object_unref(bus_);
        }
    }
    bool ready() const { return bus_ != nullptr; }
    int count() const { return count_.load(); }

private:
    // Sees messages in both directions but counts outgoing calls alone, by method name and without
    // looking at the interface. The message has to be returned: a null here would drop it and the
    // call would never reach the keyring.
    static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer self) {
        if (!incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            const char* member = g_dbus_message_get_member(message);
            if (member && (std::strcmp(member, "GetSecret") == 0 || std::strcmp(member, "GetSecrets") == 0))
                ++static_cast<SecretReads*>(self)->count_;
        }
        return message;
    }
    GDBusConnection* bus_;
    guint id_ = 0;
    // Atomic because GDBus runs filters on its own worker thread while the test reads the count
    // from another.
    std::atomic<int> count_{0};
};

TEST_F(Keychain, ExistsDoesNotLoadTheSecret) {
    const auto name = SecretName::api_key(KeyGroup::Anthropic);
    ASSERT_OK(store.set(name, bytes("sk-ant")));
    // Created after the set, so that nothing the write sends is counted.
    SecretReads reads;
    ASSERT_TRUE(reads.ready());
    EXPECT_EQ(found(store, name), "yes");
    EXPECT_EQ(reads.count(), 0);
    // The control for the zero above: the same counter has to rise on a real read, or the zero
    // would prove nothing.
    ASSERT_OK(store.get(name));
    EXPECT_GT(reads.count(), 0) << "the counter saw no secret being read at all";
}

TEST_F(Keychain, ApiKeysAreTrimmedTextFiledUnderTheirGroup) {
    const auto padded = ApiKey::from_text(" sk-proj-123\n");
    ASSERT_TRUE(padded);
    ASSERT_OK(set_api_key(store, KeyGroup::Google, *padded));
    // The answer has two layers: the outer one says whether the store could be asked, the inner
    // one whether it holds a key. Both are checked before the text is used.
    auto stored = api_key(store, KeyGroup::Google);
    ASSERT_OK(stored);
    ASSERT_TRUE(*stored);
    EXPECT_EQ((*stored)->text(), "sk-proj-123");
    // Reads the entry past api_key(), which trims too, to show that the padding was gone before
    // the key was filed.
    EXPECT_EQ(read(store, SecretName::api_key(KeyGroup::Google)), "sk-proj-123");

    // Entries written by anything else are trimmed on the way out.
    ASSERT_OK(store.set(SecretName::api_key(KeyGroup::Mistral), bytes(" sk-raw\n")));
    auto raw = api_key(store, KeyGroup::Mistral);
    ASSERT_OK(raw);
    ASSERT_TRUE(*raw);
    EXPECT_EQ((*raw)->text(), "sk-raw");
    // Only white space: the call succeeds and reports no key, rather than an error or an empty
    // key.
    ASSERT_OK(store.set(SecretName::api_key(KeyGroup::OpenAi), bytes(" \t\n")));
    auto blank = api_key(store, KeyGroup::OpenAi);
    ASSERT_OK(blank);
    EXPECT_FALSE(*blank);
    // 0xc3 starts a two-byte UTF-8 sequence and 0x28 cannot continue one. Such an entry must be an
    // error, not pass for a missing key.
    ASSERT_OK(store.set(SecretName::api_key(KeyGroup::ElevenLabs), std::vector<uint8_t>{0xc3, 0x28}));
    EXPECT_ERROR_TEXT(api_key(store, KeyGroup::ElevenLabs), "the stored API key is not text");
}

TEST_F(Keychain, GoogleAndGeminiShareTheGoogleEntry) {
    const auto key = ApiKey::from_text("g-key");
    ASSERT_TRUE(key);
    // Written through one provider's group and read through four others, so the test holds only if
    // key_group() maps them all to one entry.
    ASSERT_OK(set_api_key(store, key_group(providers::SttProviderId(providers::SttProviderId::Google)), *key));
    const KeyGroup readers[] = {
        key_group(providers::SttProviderId(providers::SttProviderId::Gemini)),
        key_group(llm::LlmProviderId(llm::LlmProviderId::Gemini)),
        key_group(tts::TtsProviderId(tts::TtsProviderId::Gemini)),
        key_group(tts::TtsProviderId(tts::TtsProviderId::Google)),
    };
    for (KeyGroup g : readers) {
        auto r = api_key(store, g);
        ASSERT_OK(r);
        ASSERT_TRUE(*r) << key_group_name(g);
        EXPECT_EQ((*r)->text(), "g-key");
    }

    // Looked up the way any other Secret Service client would, by the pair.
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    const std::string service = test_service();
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>("api-key.google"));
    GError* error = nullptr;
    SecretValue* value = secret_service_lookup_sync(nullptr, nullptr, attributes, nullptr, &error);
    g_hash_table_unref(attributes);
    // A null value means either an error or no match, so the error is ruled out first. The message
    // is evaluated only when the assertion fails, when error is not null.
    ASSERT_EQ(error, nullptr) << error->message;
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(secret_value_get_text(value), "g-key");
    secret_value_unref(value);
}

TEST_F(Keychain, SharedBetweenThreads) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (KeyGroup g : kKeyGroups) {
        // The group is captured by value because the loop variable changes while the threads run;
        // the rest is shared by reference and outlives the join. Each thread keeps to its own
        // entry, so its reads have one right answer however the threads interleave.
        threads.emplace_back([&, g] {
            const auto name = SecretName::api_key(g);
            const auto value = bytes("key-" + std::string(key_group_name(g)));
            for (int i = 0; i < 5; ++i) {
                if (!store.set(name, value)) ++failures;
                if (read(store, name) != chars(value)) ++failures;
                if (found(store, name) != "yes") ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(KeychainEnvironments, EachFailureModeInASessionOfItsOwn) {
    // The second name of each pair has to match a suite further down.
    const std::pair<std::string, std::string> modes[] = {
        {"--locked", "KeychainLocked"},
        {"--no-service", "KeychainNoService"},
        {"--no-bus", "KeychainNoBus"},
    };
    for (const auto& [flag, suite] : modes) {
        SCOPED_TRACE(flag);
        const testing::ChildRun run = testing::run_in_keyring(flag, suite);
        // Exit status 0 is not enough, since a run whose tests all skipped has it too. The summary
        // must be there and no test may have skipped, which shows that the mode reached the child.
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_NE(run.output.find("[  PASSED  ]"), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("[  SKIPPED ]"), std::string::npos) << run.output;
    }
}

// A macro because GTEST_SKIP returns from the function it stands in, which has to be the test
// itself. The mode must be a string literal, as it is joined to the message's literals.
#define KELMOR_ONLY_IN(mode) \
    do { \
        if (keyring_mode() != (mode)) GTEST_SKIP() << "runs under with-keyring in " mode " mode"; \
    } while (0)

// The login keyring exists and holds entries, but the daemon was started
// without unlocking it: nothing may read as absent.
TEST(KeychainLocked, EveryOperationFailsAndNothingReadsAsAbsent) {
    KeychainStore store("app.kelmor.desktop.test.locked");
    const auto key = SecretName::api_key(KeyGroup::OpenAi);
    // The test runs in two passes: this one stores the entries while the keyring is still open,
    // and the locked one finds them under the same fixed service name.
    if (keyring_mode() == "filling") {
        ASSERT_OK(store.set(key, bytes("sk-before-lock")));
        ASSERT_OK(store.set(SecretName::unsent_key(), std::vector<uint8_t>(32, 7)));
        return;
    }
    KELMOR_ONLY_IN("locked");
    const std::string locked = "no credential store is available on this system: the keyring is locked";
    // Filled before the lock: they exist but cannot be read or removed.
    for (const auto& name : {key, SecretName::unsent_key()}) {
        SCOPED_TRACE(name.account());
        EXPECT_ERROR_TEXT(store.get(name), locked);
        EXPECT_EQ(found(store, name), "yes");
        EXPECT_ERROR_TEXT(store.remove(name), locked);
    }
    // Never stored: still not "absent", since the keyring cannot tell.
    EXPECT_ERROR_TEXT(store.get(SecretName::history_key()), locked);
    EXPECT_ERROR_TEXT(store.exists(SecretName::history_key()), locked);
    EXPECT_ERROR_TEXT(store.remove(SecretName::history_key()), locked);
    // The error has to come through api_key() as it is; an empty answer would look like a key
    // never entered.
    EXPECT_ERROR_TEXT(api_key(store, KeyGroup::OpenAi), locked);
    EXPECT_ERROR_TEXT(store.set(SecretName::history_key(), std::vector<uint8_t>(32, 1)), locked);
}

void expect_unavailable_from_the_first_call_on() {
    KeychainStore store("app.kelmor.desktop.test.unavailable");
    const std::string text = "no credential store is available on this system: no keyring is running";
    const auto name = SecretName::api_key(KeyGroup::Google);
    // The first round meets the set-up, the second its remembered outcome; both must give the same
    // text. The set-up belongs to the process, so an earlier test using the keyring would spoil
    // the first round.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_ERROR_TEXT(store.get(name), text);
        EXPECT_ERROR_TEXT(store.set(name, bytes("k")), text);
        EXPECT_ERROR_TEXT(store.remove(name), text);
        EXPECT_ERROR_TEXT(store.exists(name), text);
        EXPECT_ERROR_TEXT(api_key(store, KeyGroup::Google), text);
    }
    // A second store of the process shares the failed set-up.
    EXPECT_ERROR_TEXT(KeychainStore("another").get(name), text);
}

TEST(KeychainNoService, UnavailableFromTheFirstCallOn) {
    KELMOR_ONLY_IN("no-service");
    expect_unavailable_from_the_first_call_on();
}

TEST(KeychainNoBus, UnavailableFromTheFirstCallOn) {
    KELMOR_ONLY_IN("no-bus");
    expect_unavailable_from_the_first_call_on();
}

}  // namespace
}  // namespace kelmor::secrets
