// The sealed stores over a fake Secret Service on this process's own bus,
// with a second collection as a second KeePassXC database holds it: the data
// keys live in "kelmor", which is open or closed while the default
// collection stays open. Every start is a new Services, as a new process.
#include "commands/draft.h"
#include "keeping.h"
#include "services.h"

#include "store/secrets/keychain.h"
#include "support/fake_secret_service.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

namespace kelmor::desktop {
namespace {

using namespace std::chrono_literals;
using testing::FakeSecretService;

constexpr const char* kService = "app.kelmor.desktop.test.sealed";

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new testing::FakeSecretServiceEnvironment);

std::unique_ptr<Services> start(const std::filesystem::path& dir) {
    auto made = Services::create(dir, providers::Endpoints::defaults(),
                                 std::make_shared<secrets::KeychainStore>(kService, secrets::KeychainWaits{10s, 10s}));
    EXPECT_OK(made);
    return made ? std::move(*made) : nullptr;
}

template <typename R>
std::string code_of(const R& r) {
    if (r) return "<no error>";
    const auto code = CommandError(r.error()).detail().code;
    return code ? *code : "<no code>";
}

const std::vector<uint8_t> kWav = {'R', 'I', 'F', 'F', 1, 2, 3, 4};

TEST(SealedKeyring, SealedFilesOutliveAStartWithTheirKeyOutOfSightAndOpenOnceItIsBack) {
    FakeSecretService* fake = testing::FakeSecretServiceEnvironment::service();
    ASSERT_NE(fake, nullptr);
    fake->add_collection("kelmor", "kelmor");
    fake->reset();
    fake->put(kService, "unsent-key", std::vector<uint8_t>(vault::kKeySize, 3), "kelmor");
    fake->put(kService, "history-key", std::vector<uint8_t>(vault::kKeySize, 4), "kelmor");
    testing::TempDir dir;
    std::string kept_id;
    {
        auto first = start(dir.path());
        ASSERT_OK(commands::draft_keep(*first, draft::Draft{"typed before the end", ""}));
        auto kept = first->dictation.unsent_store()->add(kWav, 1000, 1.5);
        ASSERT_OK(kept);
        kept_id = kept->id;
        ASSERT_OK(first->history.add("a dictation kept in the history", settings::HistoryLimit{}, 1000));
    }

    // Only the other database open: the keyring answers "no such entry".
    fake->set_collection("kelmor", false, false);
    {
        auto hidden = start(dir.path());
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(code_of(commands::draft_take(*hidden)), "dataKeyHidden");
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(code_of(hidden->dictation.unsent_store()->read(kept_id)), "dataKeyHidden");
        EXPECT_EQ(code_of(hidden->history.list(settings::HistoryLimit{})), "dataKeyHidden");
        // Nothing is sealed under a key of its own meanwhile.
        EXPECT_EQ(code_of(commands::draft_keep(*hidden, draft::Draft{"typed meanwhile", ""})), "dataKeyHidden");
        EXPECT_EQ(code_of(hidden->history.add("another dictation", settings::HistoryLimit{}, 1001)), "dataKeyHidden");
        // A failed send waits in memory, as on a locked keyring, and is kept
        // as soon as the key is back.
        const uint64_t held = hidden->dictation.hold(kWav, 2.0);
        auto waiting = hidden->dictation.keep(held, dictation::Wav::of(std::vector<uint8_t>(kWav)), 2.0, 1002);
        ASSERT_FALSE(waiting);
        EXPECT_TRUE(hidden->dictation.has_waiting());

        std::promise<dictation::Dictation::KeptLater> told;
        WaitingKeeper keeper(
            hidden->dictation, [&told](const dictation::Dictation::KeptLater& kept) { told.set_value(kept); }, 20ms);
        fake->set_collection("kelmor", true, false);
        auto later = told.get_future();
        ASSERT_EQ(later.wait_for(60s), std::future_status::ready);
        const auto kept = later.get();
        EXPECT_EQ(kept.id, held);
        EXPECT_FALSE(hidden->dictation.has_waiting());
        EXPECT_OK(hidden->dictation.unsent_store()->read(kept.recording.id));
    }

    auto back = start(dir.path());
    auto taken = commands::draft_take(*back);
    ASSERT_OK(taken);
    EXPECT_EQ(*taken, std::optional(draft::Draft{"typed before the end", ""}));
    auto wav = back->dictation.unsent_store()->read(kept_id);
    ASSERT_OK(wav);
    EXPECT_EQ(std::vector<uint8_t>(wav->begin(), wav->end()), kWav);
    auto list = back->dictation.unsent_store()->list();
    ASSERT_OK(list);
    EXPECT_EQ(list->size(), 2u);
    auto history = back->history.list(settings::HistoryLimit{});
    ASSERT_OK(history);
    ASSERT_EQ(history->size(), 1u);
    // No second data key was ever made, in any collection.
    EXPECT_EQ(fake->calls("CreateItem"), 0u);
    EXPECT_EQ(fake->item_count(), 2u);
}

// A locked keyring whose unlock prompt the user dismissed: the texts kept as
// the user types ask once, not a second after every pause in typing; the
// end's keep may ask again, the user may be there to answer.
TEST(SealedKeyring, KeepsAsTheUserTypesShowOnePromptAtMostAndTheEndsKeepMayShowAnother) {
    FakeSecretService* fake = testing::FakeSecretServiceEnvironment::service();
    ASSERT_NE(fake, nullptr);
    fake->reset({.locked = true, .unlock = FakeSecretService::Answer::dismiss});
    fake->put(kService, "unsent-key", std::vector<uint8_t>(vault::kKeySize, 3));
    testing::TempDir dir;
    auto services = start(dir.path());
    for (const char* typed : {"Not", "Notiz", "Notiz zwei"}) {
        SCOPED_TRACE(typed);
        EXPECT_EQ(code_of(commands::draft_keep(*services, draft::Draft{typed, ""})), "keychainLocked");
    }
    EXPECT_EQ(fake->prompts_shown(), 1u);
    EXPECT_EQ(code_of(commands::draft_keep(*services, draft::Draft{"Notiz drei", ""}, true)), "keychainLocked");
    EXPECT_EQ(fake->prompts_shown(), 2u);
}

// GNOME Keyring started on demand with no keyring at all, and the new
// keyring's prompt dismissed: the keeps as the user types ask once, then fail
// quietly with the advice the page shows; the user's own try asks again.
TEST(SealedKeyring, TheUsersOwnTryMakesTheKeyringThatTheKeepsAsTheUserTypesAskedForOnce) {
    FakeSecretService* fake = testing::FakeSecretServiceEnvironment::service();
    ASSERT_NE(fake, nullptr);
    fake->reset({.has_default = false, .creation = FakeSecretService::Answer::dismiss});
    fake->also_own("org.gnome.keyring");
    testing::TempDir dir;
    auto services = start(dir.path());
    for (const char* typed : {"Not", "Notiz"}) {
        SCOPED_TRACE(typed);
        EXPECT_EQ(code_of(commands::draft_keep(*services, draft::Draft{typed, ""})), "keychainClosedGnome");
    }
    EXPECT_EQ(fake->calls("CreateCollection"), 1u);
    fake->set_behaviour({.has_default = false});
    ASSERT_OK(commands::draft_keep(*services, draft::Draft{"Notiz zwei", ""}, false, draft::Take::done, true));
    EXPECT_EQ(fake->calls("CreateCollection"), 2u);
    fake->also_own("");
    auto taken = commands::draft_take(*start(dir.path()));
    ASSERT_OK(taken);
    EXPECT_EQ(*taken, std::optional(draft::Draft{"Notiz zwei", ""}));
}

// With no sealed file at all, a key the keyring does not show is made anew:
// nothing can be lost by it.
TEST(SealedKeyring, AFirstSealMakesTheKeyWhereNoSealedFileExists) {
    FakeSecretService* fake = testing::FakeSecretServiceEnvironment::service();
    ASSERT_NE(fake, nullptr);
    fake->reset();
    testing::TempDir dir;
    auto first = start(dir.path());
    ASSERT_OK(commands::draft_keep(*first, draft::Draft{"first words", ""}));
    EXPECT_EQ(fake->calls("CreateItem"), 1u);
    auto again = start(dir.path());
    auto taken = commands::draft_take(*again);
    ASSERT_OK(taken);
    EXPECT_EQ(*taken, std::optional(draft::Draft{"first words", ""}));
}

}  // namespace
}  // namespace kelmor::desktop
