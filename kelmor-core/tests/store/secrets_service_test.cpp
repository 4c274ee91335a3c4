// The keychain and the vault against a fake Secret Service on this process's
// own bus, in the states a real one (KeePassXC above all) shows: no database
// open, locked, prompts refused or never answered, reads refused, writes and
// deletes answered but not done, calls without an answer. None may read as
// "no key" or "stored".
#include "store/draft.h"
#include "store/draft_keeper.h"
#include "store/secrets/keychain.h"
#include "store/vault.h"

#include "support/fake_secret_service.h"
#include "support/matchers.h"
#include "support/secret_answers.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <ctime>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelmor::secrets {
namespace {

using testing::FakeSecretService;
using Answer = FakeSecretService::Answer;
using Behaviour = FakeSecretService::Behaviour;
using namespace std::chrono_literals;

constexpr const char* kService = "app.kelmor.desktop.test";

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new testing::FakeSecretServiceEnvironment);

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

const std::string kUnavailable = "no credential store is available on this system: ";
const std::string kClosed = kUnavailable + "no keyring is open";
const std::string kLocked = kUnavailable + "the keyring is locked";
const std::string kRefused = kUnavailable + "the keyring refused access to the entry";

enum class Op { get, get_missing, exists, exists_missing, remove, set };

const char* op_name(Op op) {
    switch (op) {
        case Op::get: return "get";
        case Op::get_missing: return "get of an entry never stored";
        case Op::exists: return "exists";
        case Op::exists_missing: return "exists of an entry never stored";
        case Op::remove: return "remove";
        case Op::set: return "set";
    }
    return "";
}

// What the operation answered, as one comparable text.
std::string run(SecretStore& store, Op op) {
    const auto stored = SecretName::api_key(KeyGroup::Mistral);
    const auto never = SecretName::api_key(KeyGroup::Anthropic);
    auto error = [](const SecretError& e) { return "<error: " + e.message() + ">"; };
    switch (op) {
        case Op::get:
        case Op::get_missing: {
            auto r = store.get(op == Op::get ? stored : never);
            if (!r) return error(r.error());
            return *r ? std::string((*r)->begin(), (*r)->end()) : "<absent>";
        }
        case Op::exists:
        case Op::exists_missing: {
            auto r = store.exists(op == Op::exists ? stored : never);
            if (!r) return error(r.error());
            return *r ? "yes" : "no";
        }
        case Op::remove: {
            auto r = store.remove(stored);
            return r ? "<removed>" : error(r.error());
        }
        case Op::set: {
            auto r = store.set(stored, bytes("sk-new"));
            return r ? "<stored>" : error(r.error());
        }
    }
    return "";
}

std::string err(const std::string& text) { return "<error: " + text + ">"; }

struct Case {
    const char* state;
    Behaviour behaviour;
    Op op;
    std::string want;
    // The stored key afterwards, "" for none.
    std::string after;
};

// The states, as KeePassXC and GNOME Keyring show them.
Behaviour open_keyring() { return {}; }
Behaviour no_database() { return {.has_default = false}; }
Behaviour locked(Answer unlock) { return {.locked = true, .unlock = unlock}; }
Behaviour confirm_access(Answer access) { return {.confirm_access = true, .access = access}; }
Behaviour confirm_delete(Answer answer) { return {.confirm_delete = true, .deletion = answer}; }

class SecretServiceStates : public ::testing::Test {
protected:
    void SetUp() override {
        fake = testing::FakeSecretServiceEnvironment::service();
        ASSERT_NE(fake, nullptr);
        // A connection set up with the ordinary waits, whatever the test's are.
        fake->reset();
        ASSERT_OK(KeychainStore("app.kelmor.desktop.test.setup").exists(SecretName::history_key()));
        fake->reset();
    }
    FakeSecretService* fake = nullptr;
    std::string read(const SecretName& name) {
        auto r = store.get(name);
        if (!r) return "<error: " + r.error().message() + ">";
        return *r ? std::string((*r)->begin(), (*r)->end()) : "<absent>";
    }
    // Generous bounds: only the time-out cases may reach theirs.
    KeychainStore store{kService, KeychainWaits{10s, 10s}};
};

TEST_F(SecretServiceStates, EveryOperationInEveryStateOfTheKeyring) {
    const std::string kept = "the credential store refused: the keyring \"Login\" did not keep the entry";
    const std::string held = "the credential store refused: the keyring \"Login\" still holds the entry";
    const Case cases[] = {
        {"open", open_keyring(), Op::get, "sk-old", "sk-old"},
        {"open", open_keyring(), Op::get_missing, "<absent>", "sk-old"},
        {"open", open_keyring(), Op::exists, "yes", "sk-old"},
        {"open", open_keyring(), Op::exists_missing, "no", "sk-old"},
        {"open", open_keyring(), Op::set, "<stored>", "sk-new"},
        {"open", open_keyring(), Op::remove, "<removed>", ""},

        // KeePassXC with no database open: ReadAlias("default") answers "/".
        {"no database open", no_database(), Op::get, err(kClosed), "sk-old"},
        {"no database open", no_database(), Op::get_missing, err(kClosed), "sk-old"},
        {"no database open", no_database(), Op::exists, err(kClosed), "sk-old"},
        {"no database open", no_database(), Op::exists_missing, err(kClosed), "sk-old"},
        {"no database open", no_database(), Op::remove, err(kClosed), "sk-old"},
        // A service other than KeePassXC is asked for a default collection.
        {"no database open", no_database(), Op::set, "<stored>", "sk-new"},

        // The unlock dialog closed without unlocking.
        {"locked, unlock dismissed", locked(Answer::dismiss), Op::get, err(kLocked), "sk-old"},
        {"locked, unlock dismissed", locked(Answer::dismiss), Op::get_missing, err(kLocked), "sk-old"},
        {"locked, unlock dismissed", locked(Answer::dismiss), Op::exists, "yes", "sk-old"},
        {"locked, unlock dismissed", locked(Answer::dismiss), Op::exists_missing, err(kLocked), "sk-old"},
        {"locked, unlock dismissed", locked(Answer::dismiss), Op::remove, err(kLocked), "sk-old"},
        {"locked, unlock dismissed", locked(Answer::dismiss), Op::set, err(kLocked), "sk-old"},
        {"locked, unlocked by the user", locked(Answer::accept), Op::get, "sk-old", "sk-old"},
        {"locked, unlocked by the user", locked(Answer::accept), Op::set, "<stored>", "sk-new"},

        // KeePassXC's "confirm access", refused (or its dialog dismissed).
        {"access refused", confirm_access(Answer::dismiss), Op::get, err(kRefused), "sk-old"},
        {"access refused", confirm_access(Answer::dismiss), Op::exists, "yes", "sk-old"},
        {"access allowed", confirm_access(Answer::accept), Op::get, "sk-old", "sk-old"},
        {"reads refused", Behaviour{.refuse_reads = true}, Op::get, err(kRefused), "sk-old"},

        // Success answered for work not done.
        {"writes dropped", Behaviour{.drop_writes = true}, Op::set, err(kept), "sk-old"},
        {"deletes kept", Behaviour{.keep_deleted = true}, Op::remove, err(held), "sk-old"},
        {"delete confirmation dismissed", confirm_delete(Answer::dismiss), Op::remove, err(kRefused), "sk-old"},
        {"delete confirmed", confirm_delete(Answer::accept), Op::remove, "<removed>", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.state) + ": " + op_name(c.op));
        fake->reset(c.behaviour);
        fake->put(kService, "api-key.mistral", bytes("sk-old"));
        EXPECT_EQ(run(store, c.op), c.want);
        auto after = fake->peek(kService, "api-key.mistral");
        EXPECT_EQ(after ? std::string(after->begin(), after->end()) : "", c.after);
    }
}

TEST_F(SecretServiceStates, ARefusalIsRememberedAndAskedNoMore) {
    fake->reset(confirm_access(Answer::dismiss));
    fake->put(kService, "api-key.mistral", bytes("sk-old"));
    EXPECT_EQ(run(store, Op::get), err(kRefused));
    EXPECT_EQ(fake->calls("Prompt"), 1u);
    // KeePassXC answers every later request at once, without a dialog.
    EXPECT_EQ(run(store, Op::get), err(kRefused));
    EXPECT_EQ(fake->calls("Prompt"), 1u);
    EXPECT_ERROR_TEXT(api_key(store, KeyGroup::Mistral), kRefused);
}

TEST_F(SecretServiceStates, CallsAndPromptsEndAtTheirBounds) {
    KeychainStore quick(kService, KeychainWaits{200ms, 300ms});
    struct Bounded {
        const char* state;
        Behaviour behaviour;
        Op op;
        std::string want;
    };
    const Behaviour silent{.hold_calls = true};
    const Behaviour search_waits{.locked = true, .unlock = Answer::never, .hold_locked_search = true};
    const Bounded cases[] = {
        {"no answer", silent, Op::get, err(kUnavailable + "the keyring did not answer within 200 ms")},
        {"no answer", silent, Op::set, err(kUnavailable + "the keyring did not answer within 200 ms")},
        {"unlock dialog left open", locked(Answer::never), Op::get,
         err(kUnavailable + "the keyring's prompt was not answered within 300 ms")},
        {"unlock dialog left open", locked(Answer::never), Op::set,
         err(kUnavailable + "the keyring's prompt was not answered within 300 ms")},
        {"access dialog left open", confirm_access(Answer::never), Op::get,
         err(kUnavailable + "the keyring's prompt was not answered within 300 ms")},
        // KeePassXC's "unlock before search" holds the search itself.
        {"search held until unlocked", search_waits, Op::exists,
         err(kUnavailable + "the keyring did not answer within 300 ms")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.state) + ": " + op_name(c.op));
        fake->reset(c.behaviour);
        fake->put(kService, "api-key.mistral", bytes("sk-old"));
        EXPECT_EQ(run(quick, c.op), c.want);
        auto after = fake->peek(kService, "api-key.mistral");
        EXPECT_EQ(after ? std::string(after->begin(), after->end()) : "", "sk-old");
    }
}

// The data keys: a vault never makes a key while the keyring only hides the
// one it has, and never keeps a key the keyring did not take.
TEST_F(SecretServiceStates, NoDataKeyIsMadeForAKeyringThatHidesOrDropsIt) {
    const std::vector<uint8_t> old_key(vault::kKeySize, 7);
    struct VaultCase {
        const char* state;
        Behaviour behaviour;
        std::string want;
    };
    const VaultCase cases[] = {
        {"no database open", no_database(), kClosed},
        {"locked, unlock dismissed", locked(Answer::dismiss), kLocked},
        {"access refused", confirm_access(Answer::dismiss), kRefused},
        {"reads refused", Behaviour{.refuse_reads = true}, kRefused},
    };
    auto shared = std::make_shared<KeychainStore>(kService, KeychainWaits{10s, 10s});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        fake->reset(c.behaviour);
        fake->put(kService, "history-key", old_key);
        vault::Vault vault(shared, SecretName::history_key());
        EXPECT_ERROR_TEXT(vault.seal("kept"), c.want);
        EXPECT_ERROR_TEXT(vault.open(std::string_view("KLN1 twelve bytes and a tag....")), c.want);
        EXPECT_EQ(fake->calls("CreateItem"), 0u);
        EXPECT_EQ(fake->peek(kService, "history-key"), old_key);
    }

    // A keyring that answers "stored" and keeps nothing: the fresh key is
    // not used, so nothing is sealed with a key that exists only here.
    fake->reset(Behaviour{.drop_writes = true});
    vault::Vault vault(shared, SecretName::unsent_key());
    EXPECT_ERROR_TEXT(vault.seal("kept"), "the credential store refused: the keyring \"Login\" did not keep the entry");
    EXPECT_EQ(fake->item_count(), 0u);
    fake->set_behaviour(open_keyring());
    auto blob = vault.seal("kept");
    ASSERT_OK(blob);
    auto stored = fake->peek(kService, "unsent-key");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), vault::kKeySize);
    vault::Vault restarted(shared, SecretName::unsent_key());
    auto opened = restarted.open(std::span<const uint8_t>(blob->data(), blob->size()));
    ASSERT_OK(opened);
    EXPECT_EQ(std::string(opened->begin(), opened->end()), "kept");
}

// A keyring daemon started again while the program runs (GNOME Keyring
// restarted, KeePassXC quit and started) knows neither the session nor its
// prompts; KWallet may forget a session by itself. The next call opens a new
// session and goes through.
TEST_F(SecretServiceStates, ARestartedServiceOrAForgottenSessionIsReachedAgain) {
    fake->put(kService, "api-key.mistral", bytes("sk-old"));
    ASSERT_EQ(run(store, Op::get), "sk-old");

    fake->restart();
    EXPECT_EQ(run(store, Op::get), "sk-old");
    fake->restart();
    EXPECT_EQ(run(store, Op::set), "<stored>");
    EXPECT_EQ(run(store, Op::get), "sk-new");

    for (const auto how : {FakeSecretService::LostSession::kwallet, FakeSecretService::LostSession::gnome,
                           FakeSecretService::LostSession::keepassxc}) {
        fake->forget_sessions(how);
        EXPECT_EQ(run(store, Op::get), "sk-new");
    }
    // A set-up for each loss and none besides; libsecret asks for an
    // encrypted session first, which the fake refuses, then a plain one.
    EXPECT_EQ(fake->calls("OpenSession"), 2 * 5u);
}

// A set-up that only ran out of time (a service still starting) is not the
// end: the next call sets up again.
TEST_F(SecretServiceStates, ASetUpThatTimedOutIsTriedAgain) {
    KeychainStore quick(kService, KeychainWaits{200ms, 300ms});
    fake->put(kService, "api-key.mistral", bytes("sk-old"));
    fake->forget_sessions(FakeSecretService::LostSession::gnome);
    fake->set_behaviour(Behaviour{.hold_open_session = true});
    EXPECT_EQ(run(quick, Op::get), err(kUnavailable + "the keyring did not answer within 300 ms"));
    EXPECT_EQ(quick.get(SecretName::api_key(KeyGroup::Mistral)).error().code(), "keychainNoAnswer");
    fake->set_behaviour(open_keyring());
    EXPECT_EQ(run(quick, Op::get), "sk-old");
}

// A set-up waits on a service that does not answer: calls that come
// meanwhile wait for it at most their own bound, not the set-up's.
TEST_F(SecretServiceStates, CallsDuringAHungSetUpEndWithinTheirOwnBound) {
    fake->put(kService, "api-key.mistral", bytes("sk-old"));
    fake->forget_sessions(FakeSecretService::LostSession::gnome);
    fake->set_behaviour(Behaviour{.hold_open_session = true});
    KeychainStore patient(kService, KeychainWaits{10s, 10min});
    auto first = std::async(std::launch::async, [&] { return run(patient, Op::get); });
    ASSERT_TRUE(testing::eventually([&] { return fake->calls("OpenSession") > 0; }));

    KeychainStore quick(kService, KeychainWaits{200ms, 200ms});
    std::vector<std::future<std::string>> later;
    for (int i = 0; i < 2; ++i) later.push_back(std::async(std::launch::async, [&] { return run(quick, Op::get); }));
    for (auto& call : later) {
        ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(call.get(), err(kUnavailable + "the keyring did not answer within 200 ms"));
    }
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);

    fake->set_behaviour(open_keyring());
    // The held set-up is answered with an error, the next one goes through.
    EXPECT_EQ(first.get(), err(kUnavailable + "no keyring is running"));
    EXPECT_EQ(run(quick, Op::get), "sk-old");
}

// A second copy of an entry in another collection (a keyring the user moved
// from, a second KeePassXC database) never stands in the way of a change:
// the write reads back the item it made, and reads prefer the default
// collection's copy.
TEST_F(SecretServiceStates, AKeyChangedBesideAnOlderCopyElsewhereReadsBackAsTheNewOne) {
    fake->add_collection("other", "Other");
    fake->reset();
    fake->put(kService, "api-key.mistral", bytes("sk-B"), "other");
    EXPECT_EQ(run(store, Op::get), "sk-B");  // the only copy, wherever it is
    EXPECT_EQ(run(store, Op::exists), "yes");

    const auto name = SecretName::api_key(KeyGroup::Mistral);
    for (const char* key : {"sk-A", "sk-C"}) {
        SCOPED_TRACE(key);
        ASSERT_OK(store.set(name, bytes(key)));
        EXPECT_EQ(run(store, Op::get), key);
        EXPECT_EQ(fake->peek(kService, "api-key.mistral"), bytes(key));
        EXPECT_EQ(fake->peek(kService, "api-key.mistral", "other"), bytes("sk-B"));
    }
    // Removing a key removes every copy: none may come back as the key.
    EXPECT_EQ(run(store, Op::remove), "<removed>");
    EXPECT_EQ(run(store, Op::get), "<absent>");
    EXPECT_EQ(fake->item_count(), 0u);
}

// The key kept in a collection that is not open (another KeePassXC database)
// is out of sight, not gone; once the collection is open again it is found,
// even while another one is the default.
TEST_F(SecretServiceStates, AKeyInAnotherCollectionIsFoundWhileItIsOpen) {
    fake->add_collection("kelmor", "kelmor");
    fake->reset();
    const std::vector<uint8_t> key(vault::kKeySize, 5);
    fake->put(kService, "unsent-key", key, "kelmor");
    auto shared = std::make_shared<KeychainStore>(kService, KeychainWaits{10s, 10s});
    auto blob = vault::Vault(shared, SecretName::unsent_key()).seal("kept");
    ASSERT_OK(blob);

    fake->set_collection("kelmor", false, false);
    // The keyring answers "no such entry"; files sealed under the key exist.
    vault::Vault hidden(shared, SecretName::unsent_key(), [] { return true; });
    EXPECT_ERROR_TEXT(hidden.seal("not sealed"), "the key for this data was not found in the open keyring; it may "
                                                 "be in a keyring or database that is not open");
    EXPECT_ERROR_TEXT(hidden.open(std::span<const uint8_t>(blob->data(), blob->size())),
                      "the key for this data was not found in the open keyring; it may be in a keyring or "
                      "database that is not open");
    EXPECT_EQ(fake->calls("CreateItem"), 0u);

    fake->set_collection("kelmor", true, false);
    auto opened = hidden.open(std::span<const uint8_t>(blob->data(), blob->size()));
    ASSERT_OK(opened);
    EXPECT_EQ(std::string(opened->begin(), opened->end()), "kept");
    EXPECT_EQ(fake->item_count(), 1u);
}

// Two KeePassXC databases each hold a data key of their own (the second made
// while only it was open and nothing sealed existed): with both open, every
// file opens whichever is the default, and no third key is made.
TEST_F(SecretServiceStates, EveryFileOpensUnderEitherOfTwoDataKeys) {
    fake->add_collection("kelmor", "kelmor");
    fake->add_collection("other", "other");
    fake->reset(no_database());
    auto shared = std::make_shared<KeychainStore>(kService, KeychainWaits{10s, 10s});
    const auto sealed_in = [&](const char* open, const char* closed) {
        fake->set_collection(open, true, false);
        fake->set_collection(closed, false, false);
        fake->make_default(open);
        auto blob = vault::Vault(shared, SecretName::history_key()).seal(std::string("kept in ") + open);
        EXPECT_OK(blob);
        return blob ? *blob : vault::Bytes{};
    };
    const auto in_kelmor = sealed_in("kelmor", "other");
    const auto in_other = sealed_in("other", "kelmor");
    ASSERT_NE(fake->peek(kService, "history-key", "kelmor"), fake->peek(kService, "history-key", "other"));

    fake->set_collection("kelmor", true, false);
    for (const char* home : {"kelmor", "other"}) {
        SCOPED_TRACE(std::string("default: ") + home);
        fake->make_default(home);
        vault::Vault vault(shared, SecretName::history_key(), [] { return true; });
        EXPECT_EQ(testing::opened_answer(vault, in_kelmor), "kept in kelmor");
        EXPECT_EQ(testing::opened_answer(vault, in_other), "kept in other");
        EXPECT_OK(vault.seal("sealed"));
    }
    EXPECT_EQ(fake->item_count(), 2u);

    // A copy not loaded yet, in a database opened after the first use.
    fake->set_collection("other", false, false);
    fake->make_default("kelmor");
    vault::Vault running(shared, SecretName::history_key(), [] { return true; });
    ASSERT_OK(running.seal("sealed"));
    fake->set_collection("other", true, false);
    EXPECT_EQ(testing::opened_answer(running, in_other), "kept in other");
}

// The newest write wins wherever it lies: a key saved while the database
// holding the older copy was closed stays the key once that one is the
// default again.
TEST_F(SecretServiceStates, TheNewestWriteOfAKeyWinsInWhicheverCollection) {
    fake->add_collection("kelmor", "kelmor");
    fake->reset(no_database());
    const auto an_hour_ago = static_cast<uint64_t>(std::time(nullptr) - 3600);
    fake->put(kService, "api-key.mistral", bytes("sk-old"), "kelmor", an_hour_ago);
    fake->set_collection("kelmor", false, false);
    fake->set_behaviour(open_keyring());
    ASSERT_EQ(run(store, Op::set), "<stored>");

    fake->set_collection("kelmor", true, false);
    fake->make_default("kelmor");
    EXPECT_EQ(run(store, Op::get), "sk-new");
    EXPECT_EQ(fake->peek(kService, "api-key.mistral", "kelmor"), bytes("sk-old"));
    // Written again, now into "kelmor": that write wins in turn.
    ASSERT_OK(store.set(SecretName::api_key(KeyGroup::Mistral), bytes("sk-newer")));
    EXPECT_EQ(run(store, Op::get), "sk-newer");
}

// A first start where the service has no keyring at all (GNOME Keyring
// started on demand, KWallet without a wallet): the first keep of the texts
// that may ask the user makes the keyring, as a key save does; where the
// user says no, the keep fails with the advice the page shows.
TEST_F(SecretServiceStates, TheFirstKeepOfTheTextsMakesTheMissingKeyring) {
    struct First {
        const char* service;
        Answer answer;
        std::string_view code;  // "" where the texts are kept
    };
    const First cases[] = {
        {"org.gnome.keyring", Answer::accept, ""},
        {"org.kde.kwalletd5", Answer::accept, ""},
        {"org.gnome.keyring", Answer::dismiss, "keychainClosedGnome"},
        {"org.keepassxc.KeePassXC.MainWindow", Answer::accept, "keychainClosedKeePassXc"},
    };
    auto shared = std::make_shared<KeychainStore>(kService, KeychainWaits{10s, 10s});
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.service) + (c.answer == Answer::accept ? " accepts" : " dismisses"));
        fake->reset(Behaviour{.has_default = false, .creation = c.answer});
        fake->also_own(c.service);
        testing::TempDir dir;
        const auto path = dir / "draft.kld";
        const auto vault = [&] {
            return vault::Vault(shared, SecretName::unsent_key(), [&] { return draft::holds_sealed(path); });
        };
        draft::DraftStore drafts(path, vault());
        draft::DraftKeeper keeper(drafts);
        const draft::Draft typed{"dictated", "read aloud"};
        auto kept = keeper.keep(typed);
        if (c.code.empty()) {
            ASSERT_OK(kept);
            draft::DraftStore next_start(path, vault());
            auto taken = next_start.take();
            ASSERT_OK(taken);
            EXPECT_EQ(*taken, std::optional<draft::Draft>(typed));
        } else {
            ASSERT_FALSE(kept);
            ASSERT_TRUE(kept.error().vault() && kept.error().vault()->secret());
            EXPECT_EQ(kept.error().vault()->secret()->code(), c.code);
            EXPECT_EQ(fake->item_count(), 0u);
        }
        EXPECT_EQ(fake->calls("CreateCollection"), std::string_view(c.service).starts_with("org.keepassxc") ? 0u : 1u);
    }
    fake->also_own("");
}

// KWallet writes its wallet file seconds after a change: a data key made
// just before the session ends is on disk before anything is sealed under
// it, and comes back with the wallet.
TEST_F(SecretServiceStates, ADataKeyMadeUnderKWalletIsOnDiskBeforeItSeals) {
    fake->reset(Behaviour{.written_on_sync = true});
    fake->also_own("org.kde.kwalletd5");
    auto shared = std::make_shared<KeychainStore>(kService, KeychainWaits{10s, 10s});
    auto blob = vault::Vault(shared, SecretName::unsent_key()).seal("kept");
    ASSERT_OK(blob);
    EXPECT_EQ(run(store, Op::set), "<stored>");

    fake->restart();  // the session ended before the wallet's own timer ran
    EXPECT_EQ(testing::opened_answer(vault::Vault(shared, SecretName::unsent_key()), *blob), "kept");
    EXPECT_EQ(run(store, Op::get), "sk-new");
    fake->also_own("");
}

// Dismissing a prompt the user has not answered made GNOME Keyring abort. One
// left unanswered stays open; later calls wait on it rather than show
// another, and find the keyring unlocked once the user answered.
TEST_F(SecretServiceStates, AnUnansweredPromptStaysOpenAndALaterCallFindsItAnswered) {
    KeychainStore quick(kService, KeychainWaits{2s, 300ms});
    fake->reset(locked(Answer::never));
    fake->put(kService, "api-key.mistral", bytes("sk-old"));
    const std::string waiting = err(kUnavailable + "the keyring's prompt was not answered within 300 ms");
    EXPECT_EQ(run(quick, Op::get), waiting);
    EXPECT_EQ(quick.get(SecretName::api_key(KeyGroup::Mistral)).error().code(), "keychainWaiting");
    EXPECT_EQ(run(quick, Op::set), waiting);
    EXPECT_EQ(fake->prompts_shown(), 1u);
    EXPECT_EQ(fake->client_dismissals(), 0u);
    {
        // Work nobody asked for shows nothing and waits on nothing.
        WithoutPrompts quiet;
        EXPECT_EQ(run(store, Op::get), err(kUnavailable + "the keyring waits for its unlock prompt to be answered"));
    }

    fake->answer_open_prompts(Answer::accept);
    EXPECT_EQ(run(quick, Op::get), "sk-old");
    EXPECT_EQ(fake->prompts_shown(), 1u);
    EXPECT_EQ(fake->client_dismissals(), 0u);

    // Without prompts, a locked keyring stays locked and nobody is asked.
    fake->reset(locked(Answer::accept));
    fake->put(kService, "api-key.mistral", bytes("sk-old"));
    {
        WithoutPrompts quiet;
        EXPECT_EQ(run(store, Op::get), err(kLocked));
        EXPECT_EQ(run(store, Op::set), err(kLocked));
    }
    EXPECT_EQ(fake->calls("Unlock"), 0u);
    EXPECT_EQ(run(store, Op::get), "sk-old");
}

// Each prompt is told with what it asks while the user is shown it, and one
// left unanswered past the bound is said in the same words: an unlock, an
// unlock in KeePassXC's own dialog (also for a search it holds until then),
// a new keyring's password, this program's access to its entries.
TEST_F(SecretServiceStates, APromptIsToldWithWhatItAsks) {
    std::vector<std::string> told;
    std::mutex mutex;
    keychain::watch_prompts([&](std::optional<keychain::PromptShown> shown) {
        std::lock_guard lock(mutex);
        told.emplace_back(shown ? shown->name() : "ended");
    });
    KeychainStore quick(kService, KeychainWaits{2s, 300ms});
    constexpr const char* kKeePassXc = "org.keepassxc.KeePassXC.MainWindow";
    struct Asked {
        const char* state;
        Behaviour behaviour;
        const char* service;  // the name the service also owns
        Op op;
        std::string_view told;
        std::string_view code;  // of the answer past the bound
    };
    const Asked cases[] = {
        {"GNOME Keyring locked", locked(Answer::never), "org.gnome.keyring", Op::get, "unlock", "keychainWaiting"},
        {"KeePassXC locked", locked(Answer::never), kKeePassXc, Op::get, "unlockKeePassXc", "keychainWaitingKeePassXc"},
        {"KeePassXC holds the search",
         {.locked = true, .unlock = Answer::never, .hold_locked_search = true},
         kKeePassXc,
         Op::exists,
         "unlockKeePassXc",
         "keychainWaitingKeePassXc"},
        {"no default keyring",
         {.has_default = false, .creation = Answer::never},
         "org.gnome.keyring",
         Op::set,
         "create",
         "keychainWaitingCreate"},
        {"access to be allowed", confirm_access(Answer::never), kKeePassXc, Op::get, "access", "keychainWaitingAccess"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        fake->reset(c.behaviour);
        fake->also_own(c.service);
        fake->put(kService, "api-key.mistral", bytes("sk-old"));
        {
            std::lock_guard lock(mutex);
            told.clear();
        }
        const auto name = SecretName::api_key(KeyGroup::Mistral);
        SecretError error = SecretError::not_text();
        if (c.op == Op::get) error = quick.get(name).error();
        else if (c.op == Op::exists) error = quick.exists(name).error();
        else error = quick.set(name, bytes("sk-new")).error();
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(error.detail(), "the keyring's prompt was not answered within 300 ms");
        // The last case's prompt, dismissed by the reset, may still be told ending before.
        std::lock_guard lock(mutex);
        ASSERT_GE(told.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(told.end() - 2, told.end()),
                  (std::vector<std::string>{std::string(c.told), "ended"}));
    }
    keychain::watch_prompts(nullptr);
    fake->also_own("");
}

// The unlock the user asks for: through the keyring's prompt where it is
// locked, nothing to do where it is open; still locked or no keyring open is
// said as such.
TEST_F(SecretServiceStates, AnUnlockAsksTheKeyringItsPrompt) {
    struct Unlocking {
        const char* state;
        Behaviour behaviour;
        std::string want;
        size_t prompts;
    };
    const Unlocking cases[] = {
        {"locked, unlocked in the prompt", locked(Answer::accept), "<unlocked>", 1},
        {"locked, the prompt dismissed", locked(Answer::dismiss), err(kLocked), 1},
        {"open", open_keyring(), "<unlocked>", 0},
        {"no keyring open", no_database(), err(kClosed), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        fake->reset(c.behaviour);
        auto unlocked = store.unlock();
        EXPECT_EQ(unlocked ? "<unlocked>" : err(unlocked.error().message()), c.want);
        EXPECT_EQ(fake->prompts_shown(), c.prompts);
    }
    fake->reset(locked(Answer::accept));
    ASSERT_OK(store.unlock());
    // Unlocked for good: the status reads without a prompt.
    EXPECT_EQ(run(store, Op::exists_missing), "no");
    EXPECT_EQ(fake->prompts_shown(), 1u);
}

// Where no default collection exists (GNOME Keyring started on demand without
// a login keyring), a write asks the service for one; the advice for a
// service without one names what that service needs.
TEST_F(SecretServiceStates, AWriteWithoutADefaultCollectionAsksForOne) {
    const auto name = SecretName::api_key(KeyGroup::OpenAi);
    struct Creation {
        const char* service;  // the name the service also owns
        Answer answer;
        std::string want;
        std::string_view code;
    };
    const Creation cases[] = {
        {"org.gnome.keyring", Answer::accept, "<stored>", ""},
        {"org.gnome.keyring", Answer::dismiss, err(kClosed), "keychainClosedGnome"},
        {"org.kde.kwalletd5", Answer::dismiss, err(kClosed), "keychainClosedKWallet"},
        {"org.keepassxc.KeePassXC.MainWindow", Answer::accept, err(kClosed), "keychainClosedKeePassXc"},
        {"", Answer::dismiss, err(kClosed), "keychainClosed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.service) + (c.answer == Answer::accept ? " accepts" : " dismisses"));
        fake->reset(Behaviour{.has_default = false, .creation = c.answer});
        fake->also_own(c.service);
        auto set = store.set(name, bytes("sk-typed"));
        EXPECT_EQ(set ? "<stored>" : err(set.error().message()), c.want);
        if (!set) {
            EXPECT_EQ(set.error().code(), c.code);
            EXPECT_EQ(store.get(name).error().code(), c.code);
        } else {
            EXPECT_EQ(read(name), "sk-typed");
        }
        // KeePassXC's user has a database to open, not a new one to make.
        EXPECT_EQ(fake->calls("CreateCollection"), std::string_view(c.service).starts_with("org.keepassxc") ? 0u : 1u);
    }
    fake->also_own("");
}

}  // namespace
}  // namespace kelmor::secrets
