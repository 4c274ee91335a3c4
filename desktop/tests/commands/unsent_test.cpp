// The kept-recording commands over a real folder of sealed recordings, and ids
// that try to name something else.
#include "commands/unsent.h"

#include "support/fake_secret_store.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace kelmor::desktop::commands {
namespace {

class UnsentCommands : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = Services::create(dir_.path(), providers::Endpoints::defaults(),
                                     std::make_shared<testing::FakeSecretStore>());
        ASSERT_OK(made);
        services_ = std::move(*made);
    }
    // The same store the commands work on, so a recording added here is what unsent_list and
    // unsent_delete see.
    unsent::UnsentStore& store() { return *services_->dictation.unsent_store(); }
    // The ordered JSON keeps the fields in the order to_json writes them, which lets tests compare
    // the whole list as text.
    std::string listed() {
        auto r = unsent_list(*services_);
        if (!r) return to_reply(r.error()).str();
        json::OrderedJson j = json::OrderedJson::array();
        for (const auto& rec : *r) j.push_back(unsent::to_json(rec));
        return json::dump_compact(j);
    }
    // Success gives the text null, itself valid JSON, so the result can be compared or parsed in
    // either case.
    std::string deleted(std::string_view id) {
        auto r = unsent_delete(*services_, id);
        return r ? "null" : to_reply(r.error()).str();
    }

    testing::TempDir dir_;
    std::unique_ptr<Services> services_;
    // Not a real WAV, just 44 equal bytes: the length in seconds is passed to add() separately.
    const std::vector<uint8_t> wav_ = std::vector<uint8_t>(44, 1);
};

TEST_F(UnsentCommands, ListedOldestFirstAndDeletedOnce) {
    EXPECT_EQ(listed(), "[]");  // no folder yet
    // An id is made of the time, the length in milliseconds and a counter: 2000 and 1.5 s give
    // 2000-1500-0. The third add has the same time and length and gets 2000-1500-1.
    ASSERT_OK(store().add(wav_, 2000, 1.5));
    // Added second but with the earliest time, so it must be listed first.
    ASSERT_OK(store().add(wav_, 100, 0.25));
    ASSERT_OK(store().add(wav_, 2000, 1.5));
    // Not recordings: another extension, another name.
    std::ofstream(dir_ / "unsent" / "100-250-9.wav") << "x";
    std::ofstream(dir_ / "unsent" / "notes.kla") << "x";
    EXPECT_EQ(listed(), R"([{"id":"100-250-0","createdAt":100,"seconds":0.25},)"
                        R"({"id":"2000-1500-0","createdAt":2000,"seconds":1.5},)"
                        R"({"id":"2000-1500-1","createdAt":2000,"seconds":1.5}])");

    EXPECT_EQ(deleted("2000-1500-0"), "null");
    // The remaining recording keeps its id; the counter does not move up after a delete.
    EXPECT_EQ(listed(), R"([{"id":"100-250-0","createdAt":100,"seconds":0.25},)"
                        R"({"id":"2000-1500-1","createdAt":2000,"seconds":1.5}])");
    EXPECT_EQ(deleted("2000-1500-0"),
              R"({"code":"storage","detail":"no kept recording has the id \"2000-1500-0\"","kind":"unsent",)"
              R"("message":"no kept recording has the id \"2000-1500-0\""})");
}

TEST_F(UnsentCommands, AnIdNamingAnythingElseIsNotFoundAndTouchesNothing) {
    ASSERT_OK(store().add(wav_, 100, 1));
    std::ofstream(dir_ / "unsent" / "notes.kla") << "x";
    // The file that ../outside would reach if the id were simply joined to the folder and given
    // the extension.
    std::ofstream(dir_ / "outside.kla") << "x";
    // Its name has the form of a recording's, so only the check of the file type can refuse it.
    std::filesystem::create_directories(dir_ / "unsent" / "1-2-3.kla");  // not a regular file
    for (const char* id :
         {"notes", "../outside", "..", "100-1000-0/../100-1000-0", "/etc/passwd", "1-2-3", "100-1000-0.kla", ""}) {
        SCOPED_TRACE(id);
        const auto j = json::Json::parse(deleted(id));
        EXPECT_EQ(j.at("kind"), "unsent");
        // Dumping the id as JSON puts it in quotes as the message does, so the empty id is
        // expected as a pair of quotes.
        EXPECT_EQ(j.at("message"), "no kept recording has the id " + json::Json(id).dump());
    }
    EXPECT_TRUE(std::filesystem::exists(dir_ / "unsent" / "notes.kla"));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "outside.kla"));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "unsent" / "1-2-3.kla"));
    EXPECT_EQ(deleted("100-1000-0"), "null");  // the real one was left alone
}

TEST_F(UnsentCommands, AnUnreadableFolderIsTheUnsentError) {
    // The folder's name is taken by a plain file. Unlike a folder that does not exist yet, which
    // lists as empty, this has to be reported as an error.
    std::ofstream(dir_ / "unsent") << "a file, not a folder";
    const auto j = json::Json::parse(listed());
    EXPECT_EQ(j.at("kind"), "unsent");
    EXPECT_EQ(j.at("code"), "storage");
}

}  // namespace
}  // namespace kelmor::desktop::commands
