#include "store/draft_keeper.h"

#include "support/fake_secret_store.h"
#include "support/file_watch.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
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
std::future<Result<void, DraftError>> hand_over(DraftKeeper& keeper, Draft draft) {
    auto queued = std::make_shared<std::promise<void>>();
    auto waits = queued->get_future();
    auto done = std::async(std::launch::async, [&keeper, draft = std::move(draft), queued]() mutable {
        return keeper.keep(std::move(draft), Ask::first, [queued] { queued->set_value(); });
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
