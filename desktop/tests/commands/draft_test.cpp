// The draft and restart-mark commands over real files: the read-once draft,
// its argument in both forms, and a mark that fails only with a report line.
#include "commands/draft.h"

#include "kelmor/version.h"
#include "support/fake_secret_store.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace kelmor::desktop::commands {
namespace {

using draft::Draft;

// Builds services over a real folder and a fake key store. A second call with the same folder and
// store acts as the program's next start, and the same folder with another store as a start with
// other keys. A failed creation is recorded as a test failure and gives null.
std::unique_ptr<Services> services_in(const std::filesystem::path& folder,
                                      std::shared_ptr<testing::FakeSecretStore> store) {
    auto made = Services::create(folder, providers::Endpoints::defaults(), std::move(store));
    EXPECT_OK(made);
    return made ? std::move(*made) : nullptr;
}

// A file that cannot be opened reads as an empty string, so a missing mark shows up as a failed
// comparison and not as an exception.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class DraftCommands : public ::testing::Test {
protected:
    std::filesystem::path file() const { return dir_ / "draft.kld"; }
    // Flattens the result for comparison: both a failed take and an absent draft give nullopt.
    // Only the EXPECT_OK tells them apart, so a take compared with nullopt still requires the
    // command to succeed.
    std::optional<Draft> take() {
        auto r = draft_take(*services_);
        EXPECT_OK(r);
        return r ? *r : std::nullopt;
    }

    // Must stay above services_, whose initializer reads the folder's path. Members are destroyed
    // in reverse order, so the services also go before their folder does.
    testing::TempDir dir_;
    std::unique_ptr<Services> services_ = services_in(dir_.path(), std::make_shared<testing::FakeSecretStore>());
};

TEST_F(DraftCommands, TakenOnceExactlyAsSaved) {
    // The leading blanks, the final newline and the empty second text would show any trimming on
    // the way to the file and back.
    ASSERT_OK(draft_keep(*services_, Draft{"  half a sentence\n", ""}));
    EXPECT_TRUE(std::filesystem::exists(file()));
    EXPECT_EQ(take(), (Draft{"  half a sentence\n", ""}));
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_EQ(take(), std::nullopt);
}

TEST_F(DraftCommands, TwoBlankTextsRemoveTheDraft) {
    ASSERT_OK(draft_keep(*services_, Draft{"text", "more"}));
    // Blank means whitespace only, not just empty: a space with a newline and a lone tab remove
    // the file that the save before it wrote.
    ASSERT_OK(draft_keep(*services_, Draft{" \n", "\t"}));
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_EQ(take(), std::nullopt);
}

TEST_F(DraftCommands, KeptTextsAreTakenAtTheNextStartNothingNewLeavesThemAndBlankOnesRemoveThem) {
    ASSERT_OK(draft_keep(*services_, Draft{"typed before Quit", ""}));
    // No draft at all differs from a blank one: nullopt leaves the stored text, which the next
    // take still returns, while the two blank texts further down delete theirs.
    ASSERT_OK(draft_keep(*services_, std::nullopt, true));
    EXPECT_EQ(take(), (Draft{"typed before Quit", ""}));
    EXPECT_FALSE(std::filesystem::exists(file()));
    ASSERT_OK(draft_keep(*services_, Draft{"typed", "and cleared"}));
    ASSERT_OK(draft_keep(*services_, Draft{" \n", "\t"}));
    EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(DraftCommands, ADraftAnotherKeyCannotOpenFailsOnceAndComesBackWithItsKey) {
    auto store = std::make_shared<testing::FakeSecretStore>();
    auto first = services_in(dir_.path(), store);
    // Sealed under the key kept in the first store, which the last step needs again.
    ASSERT_OK(draft_keep(*first, Draft{"secret", ""}));
    // Another data key than the one that sealed it, as a second keyring may hold.
    auto other = std::make_shared<testing::FakeSecretStore>();
    // Put in before the services are created, so that they find a key that does not fit instead of
    // having none.
    other->put(secrets::SecretName::unsent_key(), std::vector<uint8_t>(32, 9));
    auto later = services_in(dir_.path(), other);
    ::testing::internal::CaptureStderr();
    // The capture only keeps what the failing take reports out of the test's output; its text is
    // dropped.
    const auto failed = draft_take(*later);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(failed);
    const std::string kept_aside =
        R"({"code":"undecryptable","kind":"app","message":"the data cannot be decrypted","setAside":true})";
    EXPECT_EQ(to_reply(failed.error()).str(), kept_aside);
    // The sealed file has left the ordinary name, which is free for the draft saved below.
    EXPECT_FALSE(std::filesystem::exists(file()));
    // Said again at every take until it opens, and in no one's way meanwhile.
    const auto again = draft_take(*later);
    ASSERT_FALSE(again);
    EXPECT_EQ(to_reply(again.error()).str(), kept_aside);
    // Saved and taken under the second key while the first draft still waits aside.
    ASSERT_OK(draft_keep(*later, Draft{"meanwhile", ""}));
    EXPECT_EQ(draft_take(*later).value(), (Draft{"meanwhile", ""}));
    // With the key that sealed it found again, it is handed out.
    auto back = services_in(dir_.path(), store);
    // The draft saved in between was already taken, so this text can only come from the one set
    // aside.
    const auto restored = draft_take(*back);
    ASSERT_OK(restored);
    EXPECT_EQ(*restored, (Draft{"secret", ""}));
}

// A data key lost for good (deleted from the keyring): the drafts set aside
// under it hold its place, since the keyring may only hide it, until the
// user discards them.
TEST_F(DraftCommands, DiscardingTheDraftsSetAsideLetsANewDataKeyBeMade) {
    auto store = std::make_shared<testing::FakeSecretStore>();
    // These services live only for this statement; the ones made after the key is erased start
    // from a store without it.
    ASSERT_OK(draft_keep(*services_in(dir_.path(), store), Draft{"under the lost key", ""}));
    store->erase(secrets::SecretName::unsent_key());
    auto later = services_in(dir_.path(), store);
    ::testing::internal::CaptureStderr();
    const auto failed = draft_take(*later);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(failed);
    const auto reply = failed.error().to_json();
    EXPECT_EQ(reply["code"], "dataKeyHidden");
    EXPECT_EQ(reply["setAside"], true);
    // Saving is refused with the same code as taking: while a draft is set aside, no new key is
    // made to seal this text.
    const auto hidden = draft_keep(*later, Draft{"typed", ""});
    ASSERT_FALSE(hidden);
    EXPECT_EQ(hidden.error().detail().code, "dataKeyHidden");

    ASSERT_OK(draft_discard(*later));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "draft.aside-1.kld"));
    ASSERT_OK(draft_keep(*later, Draft{"typed", ""}));
    // The save after the discard made a new key and put it in the store. Fresh services over the
    // same store then open the draft with it.
    EXPECT_TRUE(store->peek(secrets::SecretName::unsent_key()));
    EXPECT_EQ(draft_take(*services_in(dir_.path(), store)).value(), (Draft{"typed", ""}));
}

// Calls the argument reader directly on a hand-made call, with no command table or window
// involved.
TEST(DraftArgument, TheObjectOrTheArrayOfItsTwoTexts) {
    const auto read = [](const json::Json& draft) -> std::string {
        const platform::Call call("draft_save", json::Json{{"draft", draft}}, "main");
        auto r = read_draft_arg(call, "draft");
        if (!r) return r.error().str();
        // The bar shows where one text ends and the next begins, so blanks and empty texts stay
        // visible: "d" and " s " give "d| s ", "d" and "" give "d|".
        return r->dictation + "|" + r->speech;
    };
    // The error is compared as JSON text, quotes included: this prefix opens the string and each
    // refused case below closes it.
    const std::string refused = R"("invalid args `draft` for command `draft_save`: )";
    // Unknown members are ignored and an empty text is accepted, but both texts must be present:
    // an array of one is refused by its length, an object by the name of the member it lacks.
    const std::pair<json::Json, std::string> cases[] = {
        {{{"dictation", "d"}, {"speech", " s "}, {"other", 1}}, "d| s "},
        {json::Json::array({"d", ""}), "d|"},
        {{{"dictation", "d"}}, refused + R"(missing member \"speech\" in struct Draft")"},
        {json::Json::array({"d"}), refused + R"(invalid length 1, expected struct Draft with 2 elements")"},
        {{{"dictation", "d"}, {"speech", 5}},
         refused + R"(invalid type: an integer, expected a string for member \"speech\" in struct Draft")"},
        {7, refused + R"(invalid type: an integer, expected struct Draft")"},
    };
    for (const auto& [draft, want] : cases) {
        SCOPED_TRACE(draft.dump());
        EXPECT_EQ(read(draft), want);
    }
}

TEST(RestartMark, WrittenAndRemovedWithoutEverFailing) {
    testing::TempDir dir;
    auto services = services_in(dir.path(), std::make_shared<testing::FakeSecretStore>());
    const auto mark = dir / "restart-mark";
    ::testing::internal::CaptureStderr();
    // Marking twice replaces the mark: "shown" first, then "hidden" in the same file. What stands
    // between that word and the version is not checked.
    ASSERT_OK(mark_restart(*services, true, "1.0.2"));
    const std::string shown = read_file(mark);
    EXPECT_TRUE(shown.starts_with("shown ")) << shown;
    EXPECT_TRUE(shown.ends_with(" 1.0.2")) << shown;
    ASSERT_OK(mark_restart(*services, false, "1.0.2"));
    EXPECT_TRUE(read_file(mark).starts_with("hidden ")) << read_file(mark);
    ASSERT_OK(unmark_restart(*services));
    EXPECT_FALSE(std::filesystem::exists(mark));
    ASSERT_OK(unmark_restart(*services));  // no mark: nothing to say
    // Covers all four calls above, so removing a mark that is not there must be silent as well as
    // successful.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(RestartMark, AnUnwritableDataFolderIsOneReportLine) {
    testing::TempDir dir;
    // A file where the data folder should be: even root cannot write inside it.
    std::ofstream(dir / "data") << "not a folder";
    // Creating the services must succeed even here; the bad folder only shows when the mark is
    // written.
    auto services = services_in(dir / "data", std::make_shared<testing::FakeSecretStore>());
    ::testing::internal::CaptureStderr();
    // The command answers success although nothing was written; the failure goes to stderr alone.
    EXPECT_OK(mark_restart(*services, true, kelmor::kVersion));
    const std::string marked = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(marked.starts_with("kelmor: could not mark the window for the restart: ")) << marked;
    // One newline in all means one report line, with no second message after it.
    EXPECT_EQ(std::count(marked.begin(), marked.end(), '\n'), 1) << marked;

    // A mark that cannot be removed: a folder with something in it.
    auto blocked = services_in(dir.path(), std::make_shared<testing::FakeSecretStore>());
    // Creates the mark's own name as a folder too; its content matters, as an empty folder could
    // be removed like a file.
    std::filesystem::create_directories(dir / "restart-mark" / "inside");
    ::testing::internal::CaptureStderr();
    EXPECT_OK(unmark_restart(*blocked));
    const std::string unmarked = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(unmarked.starts_with("kelmor: could not remove the restart mark: ")) << unmarked;
    EXPECT_EQ(std::count(unmarked.begin(), unmarked.end(), '\n'), 1) << unmarked;
}

}  // namespace
}  // namespace kelmor::desktop::commands
