#include "store/draft_keeper.h"

#include "support/fake_secret_store.h"
#include "support/file_watch.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

namespace kelmor::draft {
namespace {

namespace fs = std::filesystem;
using kelmor::testing::FakeSecretStore;
using kelmor::testing::FileWatch;
using kelmor::testing::TempDir;
using secrets::SecretName;
using namespace std::chrono_literals;

// A credential store whose reads wait until the test lets them go: the
// first write, sealing with a key it has yet to fetch, stays under way.
class HeldSecrets final : public secrets::SecretStore {
public:
    Result<std::optional<std::vector<uint8_t>>, secrets::SecretError> get(const SecretName& name) override {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        lock.unlock();
        return inner_.get(name);
    }
    Result<void, secrets::SecretError> set(const SecretName& name, std::span<const uint8_t> bytes) override {
        return inner_.set(name, bytes);
    }
    Result<void, secrets::SecretError> remove(const SecretName& name) override { return inner_.remove(name); }
    Result<bool, secrets::SecretError> exists(const SecretName& name) override { return inner_.exists(name); }

    void put(const SecretName& name, std::vector<uint8_t> bytes) { inner_.put(name, std::move(bytes)); }

    void wait_for_a_reader() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return waiting_ > 0; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    FakeSecretStore inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool released_ = false;
};

std::string read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct Kept {
    TempDir dir;
    fs::path path = dir / "draft.kld";
    std::shared_ptr<HeldSecrets> secrets = std::make_shared<HeldSecrets>();
    DraftStore store{path, vault::Vault(secrets, SecretName::unsent_key())};
    DraftKeeper keeper{store};

    std::optional<Draft> on_disk() {
        DraftStore later(path, vault::Vault(secrets, SecretName::unsent_key()));
        auto taken = later.take();
        EXPECT_OK(taken);
        if (!taken || !*taken) return std::nullopt;
        // Put back as it was.
        EXPECT_OK(later.save(**taken));
        return *taken;
    }
};

// A hand-over on a thread of its own; ready once it waits for its turn.
std::future<Result<void, DraftError>> hand_over(DraftKeeper& keeper, Draft draft, Take take = Take::done,
                                                Ask ask = Ask::first) {
    auto queued = std::make_shared<std::promise<void>>();
    auto waits = queued->get_future();
    auto done = std::async(std::launch::async, [&keeper, draft = std::move(draft), take, ask, queued]() mutable {
        return keeper.keep(std::move(draft), ask, take, [queued] { queued->set_value(); });
    });
    waits.wait();
    return done;
}

TEST(DraftKeeper, OneWriteAtATimeTheNewestWaitingOneWinsAndThoseBetweenAreSkipped) {
    Kept k;
    auto first = hand_over(k.keeper, {"eins", ""});
    k.secrets->wait_for_a_reader();
    EXPECT_FALSE(k.keeper.wait_idle(std::chrono::steady_clock::now() + 10ms));

    // A flood behind the write under way: each replaces the one waiting,
    // whose caller hears success at once; only one waits at any time.
    std::vector<std::future<Result<void, DraftError>>> skipped;
    auto newest = hand_over(k.keeper, {"zwei", ""});
    for (int i = 3; i < 100; ++i) {
        auto next = hand_over(k.keeper, {"Nummer " + std::to_string(i), "und mehr"});
        EXPECT_OK(newest.get());
        newest = std::move(next);
    }
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(newest.wait_for(0s), std::future_status::timeout);

    FileWatch watch(k.path);
    k.secrets->release();
    EXPECT_OK(first.get());
    EXPECT_OK(newest.get());
    EXPECT_TRUE(k.keeper.wait_idle(std::chrono::steady_clock::now() + 10s));
    // The first, then the newest.
    EXPECT_EQ(watch.writes(), 2);
    EXPECT_EQ(k.on_disk(), (Draft{"Nummer 99", "und mehr"}));
}

TEST(DraftKeeper, WritesOnlyWhatTheFileDoesNotHoldAndBlankTextsRemoveIt) {
    Kept k;
    k.secrets->release();
    EXPECT_FALSE(k.keeper.last_kept());
    ASSERT_OK(k.keeper.keep({"Notiz", ""}));
    EXPECT_TRUE(k.keeper.last_kept());
    FileWatch watch(k.path);
    // The same texts again: nothing is written.
    ASSERT_OK(k.keeper.keep({"Notiz", ""}));
    EXPECT_EQ(watch.writes(), 0);
    ASSERT_OK(k.keeper.keep({"Notiz", "neu"}));
    EXPECT_EQ(watch.writes(), 1);
    ASSERT_OK(k.keeper.keep({" \n", "\t"}));
    EXPECT_FALSE(fs::exists(k.path));
    ASSERT_OK(k.keeper.keep({"", ""}));
    EXPECT_EQ(watch.removals(), 1);

    // Taken, the file is gone: the same texts are written again.
    ASSERT_OK(k.keeper.keep({"wieder", ""}));
    auto taken = k.keeper.take();
    ASSERT_OK(taken);
    EXPECT_EQ(*taken, (Draft{"wieder", ""}));
    ASSERT_OK(k.keeper.keep({"wieder", ""}));
    EXPECT_TRUE(fs::exists(k.path));
}

// The last run's draft, and a page whose take of it is not done: the texts
// kept meanwhile, blank ones first, never replace it; the take hands it out,
// and not the page's own texts.
TEST(DraftKeeper, TextsKeptBeforeTheirPagesTakeLeaveTheDraftToTheTake) {
    Kept k;
    k.secrets->release();
    {
        DraftStore last_run(k.path, vault::Vault(k.secrets, SecretName::unsent_key()));
        ASSERT_OK(last_run.save({"vom letzten Mal", ""}));
    }
    ASSERT_OK(k.keeper.keep({"", ""}, Ask::first, Take::pending));
    ASSERT_OK(k.keeper.keep({"neu", ""}, Ask::first, Take::pending));
    ASSERT_OK(k.keeper.keep({"neu zwei", ""}, Ask::first, Take::pending));
    EXPECT_EQ(*k.keeper.take(), (Draft{"vom letzten Mal", ""}));
    EXPECT_EQ(*k.keeper.take(), std::nullopt);
    // The page joins them: its texts now replace the file.
    ASSERT_OK(k.keeper.keep({"vom letzten Mal neu zwei", ""}));
    // Taken again for those set aside (the keyring open now): the file stays.
    EXPECT_EQ(*k.keeper.take(Taken::set_aside), std::nullopt);
    EXPECT_EQ(k.on_disk(), (Draft{"vom letzten Mal neu zwei", ""}));
    // A page loaded again takes them.
    EXPECT_EQ(*k.keeper.take(), (Draft{"vom letzten Mal neu zwei", ""}));
}

// The take waits on the keyring's unlock prompt, which nobody answers: the
// texts typed meanwhile and the ending's are handed over and wait for their
// turn, and the draft stays where it is, to be taken should the key come.
TEST(DraftKeeper, TextsTypedWhileTheTakeWaitsOnThePromptLeaveItsDraft) {
    Kept k;
    {
        auto open = std::make_shared<FakeSecretStore>();
        DraftStore last_run(k.path, vault::Vault(open, SecretName::unsent_key()));
        ASSERT_OK(last_run.save({"vom letzten Mal", ""}));
        k.secrets->put(SecretName::unsent_key(), *open->peek(SecretName::unsent_key()));
    }
    const auto before = read_bytes(k.path);
    auto taken = std::async(std::launch::async, [&] { return k.keeper.take(); });
    k.secrets->wait_for_a_reader();
    auto typed = hand_over(k.keeper, {"getippt", ""}, Take::pending);
    auto ending = hand_over(k.keeper, {"getippt bis zuletzt", ""}, Take::pending, Ask::always);
    EXPECT_OK(typed.get());  // replaced by the ending's before its turn
    EXPECT_FALSE(k.keeper.wait_idle(std::chrono::steady_clock::now() + 50ms));
    EXPECT_EQ(read_bytes(k.path), before);

    // Answered after all: the draft is handed out, the newest texts kept.
    k.secrets->release();
    EXPECT_EQ(*taken.get(), (Draft{"vom letzten Mal", ""}));
    EXPECT_OK(ending.get());
    EXPECT_EQ(*k.keeper.take(), std::nullopt);
    EXPECT_EQ(k.on_disk(), (Draft{"getippt bis zuletzt", ""}));
}

// A credential store that refuses every read, as a locked keyring whose
// unlock prompt the user dismissed, and notes whether each read could have
// shown a prompt.
class Dismissed final : public secrets::SecretStore {
public:
    Result<std::optional<std::vector<uint8_t>>, secrets::SecretError> get(const SecretName&) override {
        may_prompt.push_back(!secrets::WithoutPrompts::active());
        return unexpected(secrets::SecretError::unavailable(std::string(secrets::kKeyringLocked)));
    }
    Result<void, secrets::SecretError> set(const SecretName&, std::span<const uint8_t>) override { return {}; }
    Result<void, secrets::SecretError> remove(const SecretName&) override { return {}; }
    Result<bool, secrets::SecretError> exists(const SecretName&) override { return false; }

    std::vector<bool> may_prompt;
};

// Sealing a second after every pause in typing must not bring back a prompt
// the user dismissed: only the run's first keep that needs the key and the
// end's keep may show one.
TEST(DraftKeeper, OnlyTheFirstKeepThatNeedsTheKeyAndTheEndsKeepMayPrompt) {
    TempDir dir;
    auto secrets = std::make_shared<Dismissed>();
    DraftStore store(dir / "draft.kld", vault::Vault(secrets, SecretName::unsent_key()));
    DraftKeeper keeper(store);
    ASSERT_OK(keeper.keep({" ", ""}));  // blank: removes the file, needs no key
    for (const char* typed : {"e", "ei", "ein", "eins"}) EXPECT_FALSE(keeper.keep({typed, ""}));
    EXPECT_FALSE(keeper.last_kept());
    EXPECT_FALSE(keeper.keep({"eins zwei", ""}, Ask::always));
    EXPECT_EQ(secrets->may_prompt, (std::vector<bool>{true, false, false, false, true}));
}

}  // namespace
}  // namespace kelmor::draft
