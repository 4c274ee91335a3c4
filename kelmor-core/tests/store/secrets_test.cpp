/*
 * Checks the path of a secret from a provider choice to stored bytes and back. A provider maps to
 * a key group, the group to a SecretName, and api_key turns the bytes found under that name into a
 * trimmed ApiKey, while set_api_key writes the key's text there. Failures travel as SecretError
 * values, which carry a user text and a short code. The lookup tests run against a FakeSecretStore
 * that counts calls and can be told to fail, and they build their own store, so neither counts nor
 * planted failures carry over from one test to another.
 */
#include "store/secrets.h"

#include "support/fake_secret_store.h"
#include "support/matchers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ostream>

namespace kelmor::secrets {
namespace {

using kelmor::testing::FakeSecretStore;
using kelmor::testing::SecretOp;

// The expected texts are literals, not built from key_group_name, so a renamed group fails here
// instead of quietly changing the account text along with it.
TEST(SecretName, AccountTexts) {
    const std::pair<SecretName, std::string> cases[] = {
        {SecretName::api_key(KeyGroup::OpenAi), "api-key.openai"},
        {SecretName::api_key(KeyGroup::Google), "api-key.google"},
        {SecretName::api_key(KeyGroup::Mistral), "api-key.mistral"},
        {SecretName::api_key(KeyGroup::ElevenLabs), "api-key.elevenlabs"},
        {SecretName::api_key(KeyGroup::Anthropic), "api-key.anthropic"},
        {SecretName::history_key(), "history-key"},
        {SecretName::unsent_key(), "unsent-key"},
    };
    for (const auto& [name, account] : cases) EXPECT_EQ(name.account(), account);
}

// Gemini and Google share one group, so a single stored Google key serves both choices. A provider
// moved to another group would have its key looked up under a different name.
TEST(KeyGroup, EachProviderChoiceReadsItsGroup) {
    using providers::SttProviderId;
    using llm::LlmProviderId;
    using tts::TtsProviderId;
    // clang-format off
    const std::pair<SttProviderId, KeyGroup> stt[] = {
        {SttProviderId::OpenAi, KeyGroup::OpenAi}, {SttProviderId::Gemini, KeyGroup::Google},
        {SttProviderId::Mistral, KeyGroup::Mistral}, {SttProviderId::Google, KeyGroup::Google},
        {SttProviderId::ElevenLabs, KeyGroup::ElevenLabs},
    };
    // clang-format on
    for (const auto& [p, g] : stt) EXPECT_EQ(key_group(p), g) << p.name();
    // clang-format off
    const std::pair<LlmProviderId, KeyGroup> llm[] = {
        {LlmProviderId::OpenAi, KeyGroup::OpenAi}, {LlmProviderId::Gemini, KeyGroup::Google},
        {LlmProviderId::Mistral, KeyGroup::Mistral}, {LlmProviderId::Anthropic, KeyGroup::Anthropic},
    };
    // clang-format on
    for (const auto& [p, g] : llm) EXPECT_EQ(key_group(p), g) << p.name();
    // clang-format off
    const std::pair<TtsProviderId, KeyGroup> tts[] = {
        {TtsProviderId::OpenAi, KeyGroup::OpenAi}, {TtsProviderId::Gemini, KeyGroup::Google},
        {TtsProviderId::Mistral, KeyGroup::Mistral}, {TtsProviderId::Google, KeyGroup::Google},
        {TtsProviderId::ElevenLabs, KeyGroup::ElevenLabs},
    };
    // clang-format on
    for (const auto& [p, g] : tts) EXPECT_EQ(key_group(p), g) << p.name();
}

// The first two kinds put a fixed prefix before the reason they are given; not_text takes no
// reason and has a fixed sentence.
TEST(SecretError, UserTexts) {
    EXPECT_EQ(SecretError::unavailable(std::string(kNoDefaultStore)).message(),
              "no credential store is available on this system: no keyring is running");
    EXPECT_EQ(SecretError::refused(std::string(kUnexpectedFormat)).message(),
              "the credential store refused: the stored entry has an unexpected format");
    EXPECT_EQ(SecretError::not_text().message(), "the stored API key is not text");
}

TEST(SecretError, OnlyAStoreThatCouldNotBeReachedAtAllHasNoKeyring) {
    EXPECT_EQ(SecretError::unavailable(std::string(kNoDefaultStore)).code(), "noKeyring");
    EXPECT_EQ(SecretError::unavailable(std::string(kKeyringLocked)).code(), "keychain");
    EXPECT_EQ(SecretError::unavailable("no bus").code(), "keychain");
    // The reason is the one that gives "noKeyring" above, but the kind is refused. The code
    // therefore depends on kind and reason together, not on the reason text alone.
    EXPECT_EQ(SecretError::refused(std::string(kNoDefaultStore)).code(), "keychain");
    EXPECT_EQ(SecretError::not_text().code(), "keychain");
}

TEST(KeyGroup, JsonAcceptsExactlyTheFiveLowerCaseNames) {
    // Feeding key_group_name back in keeps the names and the JSON reader inverse to each other for
    // the groups in kKeyGroups.
    for (KeyGroup g : kKeyGroups) {
        auto r = key_group_from_json(json::Json(std::string(key_group_name(g))));
        ASSERT_OK(r);
        EXPECT_EQ(*r, g);
    }
    // Matching is exact: "gemini" is a provider but not a group, and " openai" shows that nothing
    // is trimmed. The last two values have the wrong JSON type.
    const json::Json rejected[] = {"Google", "GOOGLE", "gemini", "", " openai", 1, nullptr};
    for (const auto& v : rejected) {
        SCOPED_TRACE(v.dump());
        auto r = key_group_from_json(v);
        ASSERT_FALSE(r);
        const std::string text = r.error().message();
        EXPECT_NE(text.find(R"("openai", "google", "mistral", "elevenlabs", "anthropic")"), std::string::npos) << text;
        // For strings the message must also quote the rejected value. dump() adds the JSON quotes,
        // so the empty string is searched for as two quote characters.
        if (v.is_string()) {
            EXPECT_NE(text.find(v.dump()), std::string::npos) << text;
        }
    }
}

TEST(ApiKey, TrimsUnicodeWhiteSpaceAndRefusesBlank) {
    // Trimming touches the ends only: "sk a b" keeps its inner spaces. U+00A0, U+2003 and U+3000
    // take several bytes in UTF-8, so a byte-wise ASCII trim would leave them in place.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {" sk-abc\n", "sk-abc"}, {"\t\u00a0sk-abc\u2003\r\n", "sk-abc"}, {"sk a b", "sk a b"},
        {"", std::nullopt},      {" \n\t\u3000", std::nullopt},
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(in);
        auto key = ApiKey::from_text(in);
        // Must be an ASSERT: once both sides agree, a present key guarantees that *want below may
        // be dereferenced.
        ASSERT_EQ(key.has_value(), want.has_value());
        if (key) {
            EXPECT_EQ(key->text(), *want);
        }
    }
}

// Turns "does os << v compile" into a boolean, so that a missing operator can be asserted instead
// of breaking the build.
template <typename T>
concept Streamable = requires(std::ostream& os, const T& v) {
    os << v;
};

TEST(ApiKey, NeverPrintable) {
    // These two hold at compile time: giving ApiKey a stream operator or an fmt formatter stops
    // this file from building.
    static_assert(!Streamable<ApiKey>);
    static_assert(!fmt::is_formattable<ApiKey>::value);
    const auto key = ApiKey::from_text("sk-secret-value");
    ASSERT_TRUE(key);
    // GoogleTest prints values in its failure messages by this same route, so a failed EXPECT on a
    // key must not spell it out either.
    EXPECT_EQ(::testing::PrintToString(*key).find("secret"), std::string::npos);
}

TEST(ApiKeyLookup, StoredBytesToKeyOrNothing) {
    struct Case {
        const char* what;
        std::optional<std::string> stored;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"padded key", std::string(" sk-live-123\n"), std::string("sk-live-123")},
        {"blank entry", std::string(" \r\n\t"), std::nullopt},
        {"empty entry", std::string(), std::nullopt},
        {"no entry", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSecretStore store;
        // "no entry" leaves the store untouched, while "empty entry" puts a zero-length text. Both
        // must end as success without a key.
        if (c.stored) store.put_text(SecretName::api_key(KeyGroup::Mistral), *c.stored);
        auto r = api_key(store, KeyGroup::Mistral);
        ASSERT_OK(r);
        // Two layers: r says whether the lookup worked, *r whether there was a usable key. A blank
        // entry is not an error.
        ASSERT_EQ(r->has_value(), c.want.has_value());
        if (*r) {
            EXPECT_EQ((*r)->text(), *c.want);
        }
        EXPECT_EQ(store.calls(SecretOp::Get), 1u);
        // Together with the line above, this shows that a lookup is one Get and nothing more: a
        // blank entry is neither deleted nor rewritten.
        EXPECT_EQ(store.total_calls(), 1u);
    }
}

TEST(ApiKeyLookup, NonUtf8AndStoreErrors) {
    FakeSecretStore store;
    // The byte 0xff never occurs in UTF-8, so the entry is reported as an error rather than
    // treated as absent.
    store.put(SecretName::api_key(KeyGroup::OpenAi), {'s', 'k', 0xff, 0xfe});
    EXPECT_ERROR_TEXT(api_key(store, KeyGroup::OpenAi), "the stored API key is not text");

    const auto locked = SecretError::unavailable(std::string(kKeyringLocked));
    store.fail(SecretOp::Get, locked);
    auto r = api_key(store, KeyGroup::Google);
    ASSERT_FALSE(r);
    // The store's own error comes through unchanged, so its kind and code still reach the caller.
    EXPECT_EQ(r.error(), locked);
}

TEST(ApiKeyLookup, SetStoresTheTrimmedTextUnderTheGroup) {
    FakeSecretStore store;
    const auto key = ApiKey::from_text("  xi-key \n");
    ASSERT_TRUE(key);
    ASSERT_OK(set_api_key(store, KeyGroup::ElevenLabs, *key));
    // The blanks went when from_text built the key, so exactly six bytes arrive in the store.
    EXPECT_EQ(store.peek(SecretName::api_key(KeyGroup::ElevenLabs)),
              (std::vector<uint8_t>{'x', 'i', '-', 'k', 'e', 'y'}));
    EXPECT_EQ(store.entry_count(), 1u);

    store.fail(SecretOp::Set, SecretError::refused("no"), 1);
    EXPECT_ERROR_TEXT(set_api_key(store, KeyGroup::OpenAi, *key), "the credential store refused: no");
    // A refused write reports the error and leaves nothing behind under the group.
    EXPECT_FALSE(store.peek(SecretName::api_key(KeyGroup::OpenAi)));
}

}  // namespace
}  // namespace kelmor::secrets
