/*
 * Checks how Services is put together over a temporary folder and a fake credential store.
 * Creating it must leave both alone; the first sealed write is what puts a data key in the store.
 * The fake's call and entry counts show when that happens.
 */
#include "services.h"

#include "support/fake_secret_store.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace kelmor::desktop {
namespace {

TEST(Services, AreBuiltWithoutTouchingTheDataFolderOrTheCredentialStore) {
    testing::TempDir dir;
    // Three missing levels, so creating the folder or any parent below dir would leave "not"
    // behind, and one check on it covers them all.
    const auto folder = dir / "not" / "there" / "yet";
    auto store = std::make_shared<testing::FakeSecretStore>();
    auto services = Services::create(folder, providers::Endpoints::defaults(), store);
    ASSERT_OK(services);
    EXPECT_FALSE(std::filesystem::exists(dir / "not"));
    EXPECT_EQ(store->total_calls(), 0u);

    // The first star unwraps the result of create, the second the pointer inside it.
    Services& s = **services;
    EXPECT_EQ(s.restart_mark, folder / "restart-mark");
    EXPECT_EQ(s.dictation.unsent_store()->folder(), folder / "unsent");
    EXPECT_EQ(s.secrets, store);
    EXPECT_EQ(s.http.endpoints(), providers::Endpoints::defaults());
    EXPECT_FALSE(*s.recorder.lock());
    EXPECT_FALSE(s.live.lock()->has_value());
    EXPECT_EQ(s.recording_generation.load(), 0u);
    EXPECT_EQ(*s.ui_language.lock(), settings::UiLanguage::En);
}

TEST(Services, KeptRecordingsAndTheDraftShareOneDataKeyAndTheHistoryHasItsOwn) {
    testing::TempDir dir;
    auto store = std::make_shared<testing::FakeSecretStore>();
    auto services = Services::create(dir.path(), providers::Endpoints::defaults(), store);
    ASSERT_OK(services);
    Services& s = **services;
    ASSERT_OK(s.draft.save({"dictated", "to read"}));
    // Added after the draft has made its key, so the count staying at 1 shows that the recording
    // reused it; a key of its own would make it 2.
    ASSERT_OK(s.dictation.unsent_store()->add(std::vector<uint8_t>(64, 1), 1700000000, 1.5));
    EXPECT_EQ(store->entry_count(), 1u);  // "unsent-key" only, created once and cached
    ASSERT_OK(s.history.add("a dictated text", settings::HistoryLimit(), 1700000000));
    EXPECT_EQ(store->entry_count(), 2u);
    EXPECT_TRUE(std::filesystem::exists(dir / "draft.kld"));
    EXPECT_TRUE(std::filesystem::exists(dir / "history.klh"));
}

}  // namespace
}  // namespace kelmor::desktop
