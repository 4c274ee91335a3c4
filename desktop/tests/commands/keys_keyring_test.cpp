// The key commands against a real gnome-keyring (scripts/with-keyring) and a
// loopback model-list server; the suite KeysNoService runs again in a session
// where no Secret Service can start.
#include "commands/keys.h"

#include "store/secrets/keychain.h"
#include "support/keyring_session.h"
#include "support/matchers.h"
#include "support/provider_fake.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace kelmor::desktop::commands {
namespace {

using secrets::KeyGroup;
using testing::FakeReply;

// Results whose value has to_json, such as a check's, give that JSON; those without, such as a
// delete's, give "null". The choice is made at compile time, so one helper serves every command.
template <typename R>
std::string outcome(const R& r) {
    if (!r) return to_reply(r.error()).str();
    if constexpr (requires { r->to_json(); }) return json::dump_compact(r->to_json());
    else return "null";
}

// Entries under a service of the test's own, so tests side by side never meet.
std::shared_ptr<secrets::KeychainStore> test_keychain() {
    // The service name is built from the suite and the test, so this must be called while a test
    // runs: outside one, current_test_info gives a null pointer.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::make_shared<secrets::KeychainStore>(std::string("app.kelmor.desktop.test.") + info->test_suite_name() +
                                                    "." + info->name());
}

std::unique_ptr<Services> services_for(const std::filesystem::path& dir, const providers::Endpoints& endpoints,
                                       secrets::SharedSecretStore store) {
    // On failure the caller gets a null pointer along with the recorded failure, so it has to test
    // the pointer before use.
    auto made = Services::create(dir, endpoints, std::move(store));
    EXPECT_OK(made);
    return made ? std::move(*made) : nullptr;
}

// Gives the names of the groups with a key in the order of keys_status, each followed by a space,
// or the error's JSON if the status fails.
std::string stored_groups(Services& services) {
    const auto infos = keys_status(services);
    if (!infos) return to_reply(infos.error()).str();
    std::string out;
    for (const auto& info : *infos)
        if (info.stored) out += std::string(secrets::key_group_name(info.group)) + " ";
    return out;
}

TEST(KeysKeyring, SavedKeysAreCheckedWithTheProviderAndStayStored) {
    // Stops before any key is touched unless the session's keyring is unlocked.
    ASSERT_EQ(testing::keyring_mode(), "unlocked") << "run this binary under scripts/with-keyring";
    testing::TempDir dir;
    testing::ProviderFake fake;
    const auto keychain = test_keychain();
    auto services = services_for(dir.path(), fake.endpoints(), keychain);
    ASSERT_TRUE(services);

    const struct {
        FakeReply reply;
        KeyGroup group;
        std::string want;
    } cases[] = {
        {FakeReply::json(R"({"data":[]})"), KeyGroup::OpenAi, R"({"status":"valid"})"},
        {FakeReply::json(R"({"error":{"message":"bad key"}})", 401), KeyGroup::Mistral, R"({"status":"invalid"})"},
        {FakeReply::json(R"({"error":{"message":"sk-3 may not list models"}})", 403), KeyGroup::ElevenLabs,
         R"({"status":"restricted","reason":"*** may not list models"})"},
    };
    // Numbers the keys sk-1, sk-2 and sk-3. The third reply quotes sk-3 and its reason must show
    // *** instead, so moving the rows means changing that text too.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        fake.reply(c.reply);
        const std::string key = "sk-" + std::to_string(++n);
        // The spaces and newline around the key must reach neither the request nor the keyring.
        EXPECT_EQ(outcome(key_save(*services, c.group, "  " + key + "\n")), c.want);
        const auto sent = fake.request(fake.request_count() - 1);
        // The header depends on the provider: ElevenLabs takes the bare key in xi-api-key, the
        // others here a Bearer token.
        EXPECT_TRUE(sent.header("Authorization") == "Bearer " + key || sent.header("xi-api-key") == key);
        // Stored trimmed, and read again from the keyring for a check.
        auto read = secrets::api_key(*keychain, c.group);
        ASSERT_OK(read);
        ASSERT_TRUE(*read);
        EXPECT_EQ((*read)->text(), key);
        // The check sends a request of its own, so the reply is set again.
        fake.reply(c.reply);
        EXPECT_EQ(outcome(key_check(*services, c.group)), c.want);
    }
    EXPECT_EQ(stored_groups(*services), "openai mistral elevenlabs ");

    // A service that refuses the connection leaves the key unchecked, but stored.
    providers::Endpoints closed;
    {
        // The server lives only for this block. Its endpoints outlast it, so requests to them find
        // nobody listening.
        testing::ProviderFake gone;
        closed = gone.endpoints();
    }
    // A second set of services over the same keychain, so the key it saves shows up in the first
    // one's status below.
    auto offline = services_for(dir.path(), closed, keychain);
    const auto unchecked = json::Json::parse(outcome(key_save(*offline, KeyGroup::Anthropic, "a-1")));
    EXPECT_EQ(unchecked.at("status"), "unchecked") << unchecked.dump();
    // Only the start is compared, since the rest is the transport's own text.
    EXPECT_TRUE(unchecked.at("reason").get<std::string>().starts_with("the provider could not be reached: "))
        << unchecked.dump();
    // The page words it as its own network sentence, the transport's text as the detail.
    EXPECT_EQ(unchecked.value("code", ""), "network") << unchecked.dump();
    EXPECT_EQ("the provider could not be reached: " + unchecked.value("detail", ""), unchecked.at("reason"))
        << unchecked.dump();
    EXPECT_EQ(stored_groups(*services), "openai mistral elevenlabs anthropic ");

    // A blank key changes nothing and sends nothing.
    const size_t sent = fake.request_count();
    // The OpenAI key sk-1 from the first row must survive, and the request count must stand still.
    EXPECT_EQ(outcome(key_save(*services, KeyGroup::OpenAi, " \t ")),
              R"({"code":"emptyKey","kind":"keys","message":"the key is empty"})");
    EXPECT_EQ(fake.request_count(), sent);
    EXPECT_EQ((*secrets::api_key(*keychain, KeyGroup::OpenAi))->text(), "sk-1");

    // The keyring is outside the temporary directory, so the test removes its own entries. Google
    // had no key, and deleting it must succeed all the same.
    for (const KeyGroup group : secrets::kKeyGroups) EXPECT_OK(key_delete(*services, group));
    EXPECT_EQ(stored_groups(*services), "");
    EXPECT_EQ(
        outcome(key_check(*services, KeyGroup::Mistral)),
        R"({"code":"missingKey","group":"mistral","kind":"dictation","message":"no API key is stored for mistral"})");
}

TEST(KeysKeyring, WithoutASecretServiceEveryKeyCommandSaysThereIsNoKeyring) {
    // Runs the suite below as a process of its own in a session without the service.
    const auto run = testing::run_in_keyring("--no-service", "KeysNoService");
    EXPECT_EQ(run.status, 0) << run.output;
    // A zero status is not enough, because a run that matched no test or skipped it also ends with
    // zero. Both the pass and the absence of a skip are looked for.
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("[  SKIPPED ]"), std::string::npos) << run.output;
}

TEST(KeysNoService, EveryCommandFailsWithTheNoKeyringCode) {
    // In an ordinary run this test is skipped; the one above starts it in the right session.
    if (testing::keyring_mode() != "no-service") GTEST_SKIP() << "runs under with-keyring --no-service";
    testing::TempDir dir;
    testing::ProviderFake fake;
    auto services = services_for(dir.path(), fake.endpoints(), test_keychain());
    ASSERT_TRUE(services);
    // The page tells the user to install or start a keyring.
    const std::string want = R"({"code":"noKeyring","detail":"no keyring is running","kind":"keys",)"
                             R"("message":"no credential store is available on this system: no keyring is running"})";
    // map passes an error through unchanged, which is what is compared. The KeyInfo is made only
    // if the status succeeds, and then the comparison fails.
    EXPECT_EQ(outcome(keys_status(*services).map([](auto) { return KeyInfo{KeyGroup::OpenAi, false}; })), want);
    EXPECT_EQ(outcome(key_save(*services, KeyGroup::OpenAi, "sk-1")), want);
    EXPECT_EQ(outcome(key_check(*services, KeyGroup::OpenAi)), want);
    EXPECT_EQ(outcome(key_delete(*services, KeyGroup::OpenAi)), want);
    // The save fails at the keyring, so the key is not sent to the provider either.
    EXPECT_EQ(fake.request_count(), 0u);
}

}  // namespace
}  // namespace kelmor::desktop::commands
