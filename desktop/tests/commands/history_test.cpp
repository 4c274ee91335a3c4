// The history commands over a real sealed history file and settings file:
// the switch, the limit, and what reaches the file.
#include "commands/history.h"

#include "support/fake_secret_store.h"
#include "support/file_watch.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace kelmor::desktop::commands {
namespace {

// Settings and history live in one temporary directory per test, so no entry or switch carries
// over. dir_ is declared first and so destroyed last, after the state and the services that use
// its files.
class HistoryCommands : public ::testing::Test {
protected:
    void SetUp() override {
        auto state = AppState::load(dir_ / "settings.json");
        ASSERT_OK(state);
        state_ = std::make_unique<AppState>(std::move(*state));
        auto services = Services::create(dir_.path(), providers::Endpoints::defaults(), store_);
        ASSERT_OK(services);
        services_ = std::move(*services);
    }
    void set(bool enabled, settings::HistoryLimit limit) {
        // Works on a copy and hands the whole object back, so settings other than these two keep
        // their values.
        auto s = state_->settings();
        s.history_enabled = enabled;
        s.history_limit = limit;
        ASSERT_OK(state_->replace_settings(s));
    }
    std::string add(const std::string& text) {
        auto r = history_add(*state_, *services_, text);
        // An error and an outcome both come back as JSON text, so a test can compare either with
        // one string.
        if (!r) return to_reply(r.error()).str();
        return json::dump_compact(r->to_json());
    }
    std::vector<std::string> texts() {
        auto r = history_list(*state_, *services_);
        EXPECT_OK(r);
        std::vector<std::string> out;
        // A failed list has already been recorded by EXPECT_OK, so the helper then returns an
        // empty vector instead of reading a missing value.
        if (r)
            for (const auto& e : *r) out.push_back(e.text);
        return out;
    }

    testing::TempDir dir_;
    std::shared_ptr<testing::FakeSecretStore> store_ = std::make_shared<testing::FakeSecretStore>();
    std::unique_ptr<AppState> state_;
    std::unique_ptr<Services> services_;
};

TEST_F(HistoryCommands, AddAnswersEachOutcome) {
    // Four characters are too few. The next text has five once its spaces and newline are trimmed,
    // and is kept as "abcde".
    EXPECT_EQ(add("abcd"), R"({"kind":"tooShort"})");
    const auto added = add("  abcde \n");
    const auto j = json::Json::parse(added);
    EXPECT_EQ(j.at("kind"), "added") << added;
    // rfind from position 0 only tests the start of the text, because the creation time after it
    // differs from run to run.
    EXPECT_EQ(added.rfind(R"({"kind":"added","entry":{"id":1,"text":"abcde","createdAt":)", 0), 0u) << added;
    EXPECT_GT(j.at("entry").at("createdAt").get<uint64_t>(), 0u);
    // Only the newest entry counts as a repeat: "abcde" is added again below once "other text"
    // lies between. The ids run 1, 2, 3, so the refused texts used none up.
    EXPECT_EQ(add("abcde"), R"({"kind":"sameAsLast"})");
    EXPECT_EQ(json::Json::parse(add("other text")).at("entry").at("id"), 2);
    EXPECT_EQ(json::Json::parse(add("abcde")).at("entry").at("id"), 3);
    EXPECT_EQ(texts(), (std::vector<std::string>{"abcde", "other text", "abcde"}));
}

TEST_F(HistoryCommands, SwitchedOffNothingIsReadOrWrittenButTheListStays) {
    EXPECT_EQ(json::Json::parse(add("kept before")).at("kind"), "added");
    set(false, settings::HistoryLimit::TwentyFive);
    // Watching starts after the first add, so that add's own write is not counted.
    testing::FileWatch watch(dir_ / "history.klh");
    store_->reset_counts();
    // The blank and short texts also answer "off", so the switch is looked at before the length.
    for (const char* text : {" a ", "", "a long enough text"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(add(text), R"({"kind":"off"})");
    }
    EXPECT_EQ(store_->total_calls(), 0u);  // not even the data key
    EXPECT_EQ(texts(), std::vector<std::string>{"kept before"});
    EXPECT_EQ(watch.writes(), 0);
}

TEST_F(HistoryCommands, TheLimitDropsTheOldestAndCutsTheList) {
    set(true, settings::HistoryLimit::Ten);
    for (int i = 1; i <= 10; ++i) ASSERT_EQ(json::Json::parse(add("entry " + std::to_string(i))).at("kind"), "added");
    // The eleventh entry pushes out entry 1, yet ids go on counting and do not follow the number
    // kept.
    EXPECT_EQ(json::Json::parse(add("entry 11")).at("entry").at("id"), 11);
    const auto listed = texts();
    ASSERT_EQ(listed.size(), 10u);
    EXPECT_EQ(listed.front(), "entry 11");
    EXPECT_EQ(listed.back(), "entry 2");

    // Fifteen kept under a higher limit, then the limit lowered: the list
    // gives the newest ten before anything is added.
    set(true, settings::HistoryLimit::TwentyFive);
    // Entries 2 to 11 are still there, so five more make 15, below the limit of 25.
    for (int i = 12; i <= 16; ++i) ASSERT_EQ(json::Json::parse(add("entry " + std::to_string(i))).at("kind"), "added");
    ASSERT_EQ(texts().size(), 15u);
    set(true, settings::HistoryLimit::Ten);
    // Of entries 2 to 16 the newest ten are 16 down to 7.
    const auto cut = texts();
    ASSERT_EQ(cut.size(), 10u);
    EXPECT_EQ(cut.front(), "entry 16");
    EXPECT_EQ(cut.back(), "entry 7");
}

TEST_F(HistoryCommands, DeleteAndClearOfWhatIsNotThereSucceedWithoutWriting) {
    EXPECT_OK(history_clear(*services_));  // no file yet
    EXPECT_EQ(json::Json::parse(add("first entry")).at("entry").at("id"), 1);
    testing::FileWatch watch(dir_ / "history.klh");
    // An unknown id is no error and leaves the file alone, while deleting the real id 1 below
    // costs exactly one write.
    EXPECT_OK(history_delete(*services_, 42));
    EXPECT_EQ(watch.writes(), 0);
    EXPECT_OK(history_delete(*services_, 1));
    EXPECT_EQ(watch.writes(), 1);
    EXPECT_TRUE(texts().empty());
    EXPECT_OK(history_clear(*services_));
    // Clearing must remove the file itself, not leave an empty history behind.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "history.klh"));
}

TEST_F(HistoryCommands, AStoreFailureIsTheHistoryError) {
    std::filesystem::create_directories(dir_ / "history.klh");  // unreadable as a file
    const auto r = history_list(*state_, *services_);
    ASSERT_FALSE(r);
    const auto j = json::Json::parse(to_reply(r.error()).str());
    EXPECT_EQ(j.at("kind"), "history");
    EXPECT_EQ(j.at("code"), "storage");
    // The text is long enough that "tooShort" cannot hide the store's error.
    EXPECT_EQ(json::Json::parse(add("a long enough text")).at("kind"), "history");
}

}  // namespace
}  // namespace kelmor::desktop::commands
