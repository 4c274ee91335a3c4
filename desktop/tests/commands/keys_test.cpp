// The key commands over an in-memory credential store and a loopback model-list
// server: what is stored, what is sent, and the error objects the page gets.
#include "commands/keys.h"

#include "support/fake_secret_store.h"
#include "support/matchers.h"
#include "support/provider_fake.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace kelmor::desktop::commands {
namespace {

using secrets::KeyGroup;
using secrets::SecretName;
using testing::FakeReply;
using testing::SecretOp;

std::string error_of(const CommandError& e) { return to_reply(e).str(); }

// Gives the error object or the value as JSON text. The value must have to_json, so lists are
// mapped to one item first.
template <typename R>
std::string key_outcome(const R& r) {
    if (!r) return error_of(r.error());
    return json::dump_compact(r->to_json());
}

// The services and the test share store_, so a test can plant entries, make calls fail and look at
// what was saved. services_ is declared last and so goes first, before the server and the
// directory it was made with.
class KeyCommands : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = Services::create(dir_.path(), fake_.endpoints(), store_);
        ASSERT_OK(made);
        services_ = std::move(*made);
    }
    // Looks into the store directly instead of asking a command. No value means no entry, which
    // differs from an entry that holds only blanks.
    std::optional<std::string> stored(KeyGroup group) const {
        auto bytes = store_->peek(SecretName::api_key(group));
        if (!bytes) return std::nullopt;
        return std::string(bytes->begin(), bytes->end());
    }

    testing::TempDir dir_;
    testing::ProviderFake fake_;
    std::shared_ptr<testing::FakeSecretStore> store_ = std::make_shared<testing::FakeSecretStore>();
    std::unique_ptr<Services> services_;
};

TEST_F(KeyCommands, SaveStoresTheTrimmedKeyFirstAndKeepsItWhateverTheCheckSays) {
    fake_.reply(FakeReply::json(R"({"data":[]})"));
    EXPECT_EQ(key_outcome(key_save(*services_, KeyGroup::Mistral, " \tsk-1\n")), R"({"status":"valid"})");
    EXPECT_EQ(stored(KeyGroup::Mistral), "sk-1");
    ASSERT_EQ(fake_.request_count(), 1u);
    // The check is a request for the provider's model list, carrying the trimmed key.
    EXPECT_EQ(fake_.request(0).target, "/mistral/v1/models");
    EXPECT_EQ(fake_.request(0).header("Authorization"), "Bearer sk-1");

    // A key the provider turns down still replaces sk-1, because saving does not wait for the
    // check's verdict.
    fake_.reply(FakeReply::json("{}", 401));
    EXPECT_EQ(key_outcome(key_save(*services_, KeyGroup::Mistral, "sk-2")), R"({"status":"invalid"})");
    EXPECT_EQ(stored(KeyGroup::Mistral), "sk-2");
    // Index 2 is Mistral's place in the group order, after OpenAI and Google.
    EXPECT_EQ(key_outcome(keys_status(*services_).map([](auto infos) { return infos.at(2); })),
              R"({"group":"mistral","stored":true})");
}

TEST_F(KeyCommands, ABlankKeyOrAFailingStoreSendsNothing) {
    store_->put_text(SecretName::api_key(KeyGroup::OpenAi), "sk-old");
    // U+3000 is the ideographic space, so trimming must cover more than ASCII blanks for this key
    // to count as empty.
    EXPECT_EQ(key_outcome(key_save(*services_, KeyGroup::OpenAi, " \n\u3000")),
              R"({"code":"emptyKey","kind":"keys","message":"the key is empty"})");
    EXPECT_EQ(stored(KeyGroup::OpenAi), "sk-old");

    // With writing refused, the save ends in the store's error: the old key stays and the new one
    // is not sent for a check.
    store_->fail(SecretOp::Set, secrets::SecretError::refused("no room"));
    EXPECT_EQ(
        key_outcome(key_save(*services_, KeyGroup::OpenAi, "sk-new")),
        R"({"code":"keychain","detail":"no room","kind":"keys","message":"the credential store refused: no room"})");
    EXPECT_EQ(stored(KeyGroup::OpenAi), "sk-old");
    EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(KeyCommands, CheckReadsTheStoredKeyEachTime) {
    // One handler answers whatever requests come, so the number that arrive can be counted at the
    // end.
    fake_.answer([](const testing::FakeRequest&) { return FakeReply::json(R"({"models":[]})"); });
    // clang-format off
    const struct {
        // No value leaves the store as it is, so that row has to come first, while there is no
        // Google entry. The later rows each overwrite the one before.
        std::optional<std::string> entry;
        std::string want;
    } cases[] = {
        {std::nullopt,
         R"({"code":"missingKey","group":"google","kind":"dictation","message":"no API key is stored for google"})"},
        {" \t", R"({"code":"missingKey","group":"google","kind":"dictation","message":"no API key is stored for google"})"},
        {"\xff\xfe", R"({"code":"keychain","kind":"keys","message":"the stored API key is not text"})"},
        {" g-1 ", R"({"status":"valid"})"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        if (c.entry) store_->put_text(SecretName::api_key(KeyGroup::Google), *c.entry);
        // A blank entry counts as a missing key, while bytes that are not UTF-8 are an error of
        // their own.
        EXPECT_EQ(key_outcome(key_check(*services_, KeyGroup::Google)), c.want);
    }
    // The Google key is checked against the Gemini service.
    ASSERT_EQ(fake_.request_count(), 1u);
    // Four checks made one request: the first three rows ended before the network. The stored "
    // g-1 " is sent as "g-1".
    EXPECT_EQ(fake_.request(0).target, "/gemini/v1beta/models");
    EXPECT_EQ(fake_.request(0).header("x-goog-api-key"), "g-1");
}

TEST_F(KeyCommands, StatusInGroupOrderOrTheFirstFailure) {
    store_->put_text(SecretName::api_key(KeyGroup::Google), " ");  // blank, but an entry
    store_->put_text(SecretName::api_key(KeyGroup::Anthropic), "a-1");
    const auto all = keys_status(*services_);
    ASSERT_OK(all);
    json::OrderedJson listed = json::OrderedJson::array();
    // Collecting the objects in one array lets a single comparison cover the order of the groups
    // as well as their flags. Google's blank entry counts as stored here, although a check would
    // call its key missing.
    for (const auto& info : *all) listed.push_back(info.to_json());
    EXPECT_EQ(json::dump_compact(listed), R"([{"group":"openai","stored":false},{"group":"google","stored":true},)"
                                          R"({"group":"mistral","stored":false},{"group":"elevenlabs","stored":false},)"
                                          R"({"group":"anthropic","stored":true}])");
    // A delete, also of a group without a key, changes that group alone.
    EXPECT_OK(key_delete(*services_, KeyGroup::Anthropic));
    // OpenAI has no entry, and deleting it is still a success.
    EXPECT_OK(key_delete(*services_, KeyGroup::OpenAi));
    EXPECT_EQ(stored(KeyGroup::Anthropic), std::nullopt);
    EXPECT_EQ(stored(KeyGroup::Google), " ");

    // The counts start again from zero, so the status above does not add to the one below.
    store_->reset_counts();
    store_->fail(SecretOp::Exists, secrets::SecretError::unavailable("the keyring is locked"));
    const auto failed = keys_status(*services_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(error_of(failed.error()),
              R"({"code":"keychain","detail":"the keyring is locked","kind":"keys",)"
              R"("message":"no credential store is available on this system: the keyring is locked"})");
    // One call for five groups: the status stops at the first failure and returns no partial list.
    EXPECT_EQ(store_->calls(SecretOp::Exists), 1u);
}

TEST(KeyPages, OneHttpsPagePerGroup) {
    const std::pair<KeyGroup, std::string> pages[] = {
        {KeyGroup::OpenAi, "https://platform.openai.com/api-keys"},
        {KeyGroup::Google, "https://aistudio.google.com/app/apikey"},
        {KeyGroup::Mistral, "https://console.mistral.ai/api-keys"},
        {KeyGroup::ElevenLabs, "https://elevenlabs.io/app/settings/api-keys"},
        {KeyGroup::Anthropic, "https://console.anthropic.com/settings/keys"},
    };
    // The whole address is compared, so a changed path fails as well as a changed host.
    for (const auto& [group, url] : pages) EXPECT_EQ(key_page_url(group), url);
}

}  // namespace
}  // namespace kelmor::desktop::commands
