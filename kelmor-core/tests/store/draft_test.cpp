/*
 * Tests how one encrypted draft is saved, taken and set aside, against a fake credential store
 * that can be made to fail, to lose its key or to hold another. A typical test saves through one
 * store and takes through a fresh one from restarted(), which shares the folder and credential
 * store but must fetch the key anew. A take tries the draft file first, then the files set aside
 * earlier, and reports one that does not open only when none is left to hand out. File names show
 * the outcome: aside means it is tried again, damaged means it is given up.
 */
#include "store/draft.h"

#include "support/fake_secret_store.h"
#include "support/file_watch.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

namespace kelmor::draft {
namespace {

namespace fs = std::filesystem;
using kelmor::testing::FakeSecretStore;
using kelmor::testing::FileWatch;
using kelmor::testing::SecretOp;
using kelmor::testing::TempDir;
using secrets::SecretError;
using secrets::SecretName;

// A data folder with a draft store, its vault and a fake credential store.
struct DraftFiles {
    // The members are built in this order and use the ones above them: path needs dir, vault needs
    // secrets, store needs path and vault. Being first, dir also goes last, after the store that
    // works in it.
    TempDir dir;
    fs::path path = dir / "draft.kld";
    std::shared_ptr<FakeSecretStore> secrets = std::make_shared<FakeSecretStore>();
    vault::Vault vault{secrets, SecretName::unsent_key()};
    DraftStore store{path, vault};

    // The draft file as a later process finds it (nothing cached).
    DraftStore restarted() { return DraftStore(path, vault::Vault(secrets, SecretName::unsent_key())); }

    // Puts chosen plaintext in the draft's place under the real key. Decryption then succeeds, and
    // a take can fail only on what the JSON holds.
    void write_sealed(std::string_view plaintext) {
        auto sealed = vault.seal(plaintext);
        ASSERT_OK(sealed);
        ASSERT_OK(fsutil::write_atomic(path, std::span<const uint8_t>(sealed->data(), sealed->size())));
    }
};

class DraftTest : public ::testing::Test, protected DraftFiles {};

// The names of the drafts set aside in the folder, sorted.
std::vector<std::string> set_aside_files(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".aside-") != std::string::npos || name.find(".damaged-") != std::string::npos)
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(DraftTest, TakeHandsTheSavedDraftOutOnce) {
    const Draft draft{"  dictated text\n", " \n\t"};  // the blank one is kept exactly too
    ASSERT_OK(store.save(draft));
    // Checks the stored form itself: dictation before speech, no spaces between members, and
    // newline and tab written as JSON escapes (the expected text is a raw string, so its
    // backslashes are real).
    auto plain = vault.open(fsutil::read_file(path).value());
    ASSERT_OK(plain);
    EXPECT_EQ(std::string(plain->begin(), plain->end()), R"({"dictation":"  dictated text\n","speech":" \n\t"})");

    auto later = restarted();
    auto first = later.take();
    ASSERT_OK(first);
    EXPECT_EQ(*first, std::optional(draft));
    EXPECT_FALSE(fs::exists(path));
    auto second = later.take();
    ASSERT_OK(second);
    EXPECT_EQ(*second, std::nullopt);

    // A save replaces the whole draft and merges nothing: after the second one, the dictation
    // "old" is gone and not carried over beside "newer".
    ASSERT_OK(store.save({"old", ""}));
    ASSERT_OK(store.save({"", "newer"}));
    EXPECT_EQ(store.take().value(), std::optional(Draft{"", "newer"}));
}

TEST_F(DraftTest, BlankDraftsAreNeverStored) {
    FileWatch watch(path);
    // Blank goes beyond ASCII: U+3000, the ideographic space, counts as well. With no file yet,
    // this save neither writes nor removes.
    ASSERT_OK(store.save({" \n", "\t\u3000"}));
    EXPECT_FALSE(fs::exists(path));
    ASSERT_OK(store.save({"text", ""}));
    // Saving blank texts over a stored draft removes it, or the old text would come back at the
    // next take. That is the one removal counted below; the one write is the save before.
    ASSERT_OK(store.save({"", "  "}));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(watch.writes(), 1);
    EXPECT_EQ(watch.removals(), 1);
}

TEST_F(DraftTest, TakeWithoutAFileWritesNothing) {
    FileWatch watch(path);
    ::testing::internal::CaptureStderr();
    auto r = store.take();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_OK(r);
    EXPECT_EQ(*r, std::nullopt);
    EXPECT_EQ(watch.writes() + watch.removals(), 0);
    EXPECT_EQ(secrets->total_calls(), 0u);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A draft that does not open is never removed: set aside where a later save
// cannot replace it, and handed out by a later take once it opens.
TEST(DraftTake, SetsAsideWhatDoesNotOpenAndHandsItOutOnceItDoes) {
    enum class File { retried, given_up };
    struct Case {
        const char* what;
        std::function<void(DraftFiles&)> prepare;
        std::string error_prefix;
        File after;
        // What lets it open again; none for a draft that never will.
        std::function<void(DraftFiles&)> mend;
    };
    const auto heal = [](DraftFiles& t) { t.secrets->heal(); };
    // Static so that the lambdas in the table, which capture nothing, can use it. A row that
    // changes the key stores the right one here first, and key_back puts it in place again for
    // that row.
    static std::optional<std::vector<uint8_t>> key;
    const auto key_back = [](DraftFiles& t) { t.secrets->put(SecretName::unsent_key(), *key); };
    // clang-format off
    const Case cases[] = {
        {"credential store unreachable",
         [](DraftFiles& t) {
             ASSERT_OK(t.store.save({"a", "b"}));
             // Set after the save, which needs the key too. The text is intact and only the key is
             // out of reach, so the draft must stay to be retried.
             t.secrets->fail(SecretOp::Get, SecretError::unavailable(std::string(secrets::kKeyringLocked)));
         },
         "no credential store is available on this system: the keyring is locked", File::retried, heal},
        {"credential store refused",
         [](DraftFiles& t) {
             ASSERT_OK(t.store.save({"a", "b"}));
             t.secrets->fail(SecretOp::Get, SecretError::refused("denied"));
         },
         "the credential store refused: denied", File::retried, heal},
        {"data key out of sight",
         [](DraftFiles& t) {
             ASSERT_OK(t.store.save({"a", "b"}));
             key = t.secrets->peek(SecretName::unsent_key());
             // A sealed file without its key must be reported, not answered with a new key, which
             // could never open it.
             t.secrets->erase(SecretName::unsent_key());
         },
         "the key for this data was not found in the open keyring", File::retried, key_back},
        {"another data key, of the wrong length",
         [](DraftFiles& t) {
             ASSERT_OK(t.store.save({"a", "b"}));
             key = t.secrets->peek(SecretName::unsent_key());
             t.secrets->put(SecretName::unsent_key(), std::vector<uint8_t>(16, 1));
         },
         "the stored key has the wrong length", File::retried, key_back},
        {"another data key",
         [](DraftFiles& t) {
             ASSERT_OK(t.store.save({"a", "b"}));
             key = t.secrets->peek(SecretName::unsent_key());
             t.secrets->put(SecretName::unsent_key(), std::vector<uint8_t>(vault::kKeySize, 1));
         },
         "the data cannot be decrypted", File::retried, key_back},
        {"a byte of the sealed text changed",
         [](DraftFiles& t) {
             ASSERT_OK(t.store.save({"a", "b"}));
             std::string bytes = fsutil::read_file(t.path).value();
             // One flipped bit beyond the file's leading mark. It fails just as another key does,
             // with the same message, and the two cannot be told apart; so the file is kept for
             // retrying although no key will open it.
             bytes[vault::kOverhead] ^= 1;
             ASSERT_OK(fsutil::write_atomic(t.path, bytes));
         },
         "the data cannot be decrypted", File::retried, nullptr},
        // No key makes these open: damaged, whatever the keyring holds.
        {"first byte changed",
         [](DraftFiles& t) {
             ASSERT_OK(t.store.save({"a", "b"}));
             std::string bytes = fsutil::read_file(t.path).value();
             // The first bytes mark the file as sealed data. Without the mark no key is worth
             // trying, and the draft is given up although its key is still there.
             bytes[0] ^= 1;
             ASSERT_OK(fsutil::write_atomic(t.path, bytes));
         },
         "the draft file is damaged: it holds no sealed data", File::given_up, nullptr},
        {"cut short after the nonce",
         [](DraftFiles& t) {
             ASSERT_OK(t.store.save({"a", "b"}));
             std::string bytes = fsutil::read_file(t.path).value();
             // Keeps the first 4 bytes, the nonce and 3 bytes more, too few for a sealed text. The
             // mark is right here; the length alone gives it away.
             ASSERT_OK(fsutil::write_atomic(t.path, bytes.substr(0, 4 + vault::kNonceSize + 3)));
         },
         "the draft file is damaged: it holds no sealed data", File::given_up, nullptr},
        {"another file", [](DraftFiles& t) { ASSERT_OK(fsutil::write_atomic(t.path, std::string_view("{}"))); },
         "the draft file is damaged: it holds no sealed data", File::given_up, nullptr},
        {"no speech member", [](DraftFiles& t) { t.write_sealed(R"({"dictation":"x"})"); },
         "the draft file is damaged: missing member \"speech\"", File::given_up, nullptr},
        {"speech given twice",
         [](DraftFiles& t) { t.write_sealed(R"({"dictation":"x","speech":"a","speech":"b"})"); },
         "the draft file is damaged: duplicate member \"speech\"", File::given_up, nullptr},
        {"not JSON", [](DraftFiles& t) { t.write_sealed("{\"dictation\":"); }, "the draft file is damaged: ",
         File::given_up, nullptr},
        {"a number for a text", [](DraftFiles& t) { t.write_sealed(R"({"dictation":1,"speech":""})"); },
         "the draft file is damaged: invalid type: an integer, expected a string", File::given_up, nullptr},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DraftFiles f;
        c.prepare(f);
        const std::string before = fsutil::read_file(f.path).value();
        const fs::path aside = f.dir / (c.after == File::retried ? "draft.aside-1.kld" : "draft.damaged-1.kld");
        // The store that saved could still hold the key; this one has to ask the keyring as it is
        // now.
        auto later = f.restarted();
        ::testing::internal::CaptureStderr();
        auto r = later.take();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "kelmor: set the draft aside as " + aside.string() + "\n");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message().rfind(c.error_prefix, 0), 0u) << r.error().message();
        EXPECT_EQ(r.error().set_aside(), c.after == File::retried);
        EXPECT_FALSE(fs::exists(f.path));
        EXPECT_EQ(fsutil::read_file(aside).value(), before);

        // Until it opens, later takes say so again and leave it be; a
        // damaged one is never tried again.
        auto again = f.restarted().take();
        if (c.after == File::retried) {
            ASSERT_FALSE(again);
            EXPECT_EQ(again.error().message().rfind(c.error_prefix, 0), 0u) << again.error().message();
            EXPECT_TRUE(again.error().set_aside());
        } else {
            EXPECT_EQ(again.value(), std::nullopt);
        }
        EXPECT_TRUE(fs::exists(aside));
        if (!c.mend) continue;
        c.mend(f);
        // A newer draft goes first; the one set aside comes at the next take.
        auto mended = f.restarted();
        // The set-aside file must outlive this save and the take after it. In the key_back rows
        // the right key is in place before the new store asks, so it serves both drafts.
        ASSERT_OK(mended.save({"newer", ""}));
        EXPECT_EQ(mended.take().value(), std::optional(Draft{"newer", ""}));
        EXPECT_EQ(mended.take().value(), std::optional(Draft{"a", "b"}));
        EXPECT_FALSE(fs::exists(aside));
        EXPECT_EQ(mended.take().value(), std::nullopt);
    }
}

// Each start takes one draft per call until none is left: the kept one, then
// those set aside at earlier starts that open now. One that does not open
// holds up none of the others, nor a later save, and is said last.
TEST(DraftTake, HandsOutTheDraftThenEverySetAsideOneThatOpensAndSaysWhatStillDoesNot) {
    DraftFiles f;
    ASSERT_OK(f.store.save({"eins", "Kapitel"}));
    const auto first_key = f.secrets->peek(SecretName::unsent_key()).value();
    // A start that finds another key (another keyring's): set aside.
    f.secrets->put(SecretName::unsent_key(), std::vector<uint8_t>(vault::kKeySize, 7));
    ::testing::internal::CaptureStderr();
    auto failed = f.restarted().take();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().set_aside());
    // Texts kept meanwhile under that key, and a set-aside file cut short.
    ASSERT_OK(f.restarted().save({"zwei", ""}));
    // Named like a file to retry but far too short. The next take that reaches it renames it to
    // draft.damaged-1.kld, which frees the number 2.
    ASSERT_OK(fsutil::write_atomic(f.dir / "draft.aside-2.kld", std::string_view("KLN1")));

    auto later = f.restarted();
    EXPECT_EQ(later.take().value(), std::optional(Draft{"zwei", ""}));
    // Under the present key draft.aside-1.kld still fails, and draft.aside-2.kld proves damaged.
    // The first is the one reported, since it may yet open.
    auto still = later.take();
    ASSERT_FALSE(still);
    EXPECT_EQ(still.error().message(), "the data cannot be decrypted");
    EXPECT_TRUE(still.error().set_aside());
    EXPECT_TRUE(fs::exists(f.dir / "draft.aside-1.kld"));
    EXPECT_TRUE(fs::exists(f.dir / "draft.damaged-1.kld"));
    EXPECT_FALSE(fs::exists(f.dir / "draft.aside-2.kld"));
    ASSERT_OK(later.save({"drei", ""}));

    // Its key found again, it comes back; the newer draft, under the other
    // key, is passed over, set aside, and said.
    f.secrets->put(SecretName::unsent_key(), first_key);
    auto back = f.restarted();
    // This one call does two things: draft.kld with "drei" fails and is set aside, as number 2
    // because number 1 is still taken, and then number 1 opens and is handed out.
    EXPECT_EQ(back.take().value(), std::optional(Draft{"eins", "Kapitel"}));
    // The failure passed over in the call before is not lost: with nothing left to hand out, it is
    // the answer.
    auto newer = back.take();
    ASSERT_FALSE(newer);
    EXPECT_TRUE(newer.error().set_aside());
    EXPECT_EQ(set_aside_files(f.dir.path()), (std::vector<std::string>{"draft.aside-2.kld", "draft.damaged-1.kld"}));
    f.secrets->put(SecretName::unsent_key(), std::vector<uint8_t>(vault::kKeySize, 7));
    auto last = f.restarted();
    EXPECT_EQ(last.take().value(), std::optional(Draft{"drei", ""}));
    EXPECT_EQ(last.take().value(), std::nullopt);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(set_aside_files(f.dir.path()), std::vector<std::string>{"draft.damaged-1.kld"});
}

// Giving up the drafts that do not open is the user's choice alone; the
// draft itself and the damaged ones stay.
TEST(DraftTake, DiscardRemovesOnlyTheDraftsSetAsideToBeTriedAgain) {
    DraftFiles f;
    ASSERT_OK(f.store.save({"verloren", ""}));
    f.secrets->erase(SecretName::unsent_key());
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(f.restarted().take());
    ASSERT_OK(f.restarted().save({"neu", ""}));  // under a new key
    ASSERT_OK(fsutil::write_atomic(f.dir / "draft.damaged-1.kld", std::string_view("KLN1")));
    EXPECT_TRUE(holds_sealed(f.path));
    ASSERT_OK(f.restarted().discard_set_aside());
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(set_aside_files(f.dir.path()), std::vector<std::string>{"draft.damaged-1.kld"});
    EXPECT_EQ(f.restarted().take().value(), std::optional(Draft{"neu", ""}));
    EXPECT_FALSE(holds_sealed(f.path));
    ASSERT_OK(f.restarted().discard_set_aside());
}

TEST_F(DraftTest, TakeOfAnUnreadableFileIsAnIoErrorAndKeepsIt) {
    // A folder can be found but not read as a file. That tells nothing about a draft's contents,
    // so the path is neither renamed nor removed.
    fs::create_directories(path);  // a folder where the file should be
    auto r = store.take();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DraftError::Kind::Io);
    EXPECT_EQ(r.error().message(), "could not read or write the draft at " + path.string() + ": Is a directory");
    EXPECT_TRUE(fs::is_directory(path));
}

TEST_F(DraftTest, AFailedRemovalIsReportedOnceAndTheResultStands) {
    ASSERT_OK(store.save({"keep me", ""}));
    store.fail_removal_for_testing(EIO);
    ::testing::internal::CaptureStderr();
    auto taken = store.take();
    const std::string took = ::testing::internal::GetCapturedStderr();
    // The texts were read, so the take succeeds; returning an error instead would withhold them
    // over a file that merely stays behind.
    ASSERT_OK(taken);
    EXPECT_EQ(*taken, std::optional(Draft{"keep me", ""}));
    EXPECT_EQ(took, "kelmor: took the draft, but could not remove it: could not read or write the draft at " +
                        path.string() + ": Input/output error\n");
    // Handed out once all the same: a later take of this run passes it by.
    EXPECT_EQ(store.take().value(), std::nullopt);
    // A newer draft in its place is handed out.
    store.fail_removal_for_testing(0);
    // This save must undo the memory of having handed the file out, or the new draft would be
    // passed by as the old one was.
    ASSERT_OK(store.save({"newer", ""}));
    EXPECT_EQ(store.take().value(), std::optional(Draft{"newer", ""}));
}

TEST_F(DraftTest, FailedSavesLeaveThePreviousDraft) {
    ASSERT_OK(store.save({"first", ""}));
    const std::string before = fsutil::read_file(path).value();

    // The fixture's store has sealed once and may not ask for the key again; a fresh one has to,
    // and so meets the failure.
    auto fresh = restarted();
    secrets->fail(SecretOp::Get, SecretError::unavailable(std::string(secrets::kNoDefaultStore)));
    EXPECT_ERROR_TEXT(fresh.save({"second", ""}),
                      "no credential store is available on this system: no keyring is running");
    secrets->heal();
    EXPECT_EQ(fsutil::read_file(path).value(), before);

    fs::create_directories(fsutil::sibling(path, ".tmp"));  // the temporary file cannot be made
    // The new content goes to the temporary file first and takes the draft's place only when
    // complete, so a failure here comes before the old file is touched.
    auto r = store.save({"third", ""});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DraftError::Kind::Io);
    EXPECT_EQ(fsutil::read_file(path).value(), before);
}

// Reading and removing have to be one step within the store. If they were not, two threads could
// both read the file before either removed it, and the texts would come back twice.
TEST_F(DraftTest, ParallelTakesHandOutOneDraft) {
    ASSERT_OK(store.save({"only once", ""}));
    std::atomic<int> handed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            auto r = store.take();
            if (r && *r) ++handed;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(handed.load(), 1);
}

TEST(DraftJson, ObjectOrArrayFormAndMemberOrder) {
    EXPECT_EQ(json::dump_compact(to_json({"a\"", "b"})), R"({"dictation":"a\"","speech":"b"})");
    // A row without a value must be refused. Both forms need the two texts, as strings: the array
    // may be neither longer nor shorter, null is no empty text, and a member given twice is an
    // error, while an unknown one is ignored and the order of members is free.
    const std::pair<std::string, std::optional<Draft>> cases[] = {
        {R"({"speech":"s","dictation":"d","extra":1})", Draft{"d", "s"}},
        {R"(["d","s"])", Draft{"d", "s"}},
        {R"(["d"])", std::nullopt},
        {R"(["d","s","x"])", std::nullopt},
        {R"({"dictation":"d"})", std::nullopt},
        {R"({"dictation":"d","speech":null})", std::nullopt},
        {R"({"dictation":"d","dictation":"e","speech":"s"})", std::nullopt},
        {R"("text")", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        auto parsed = json::parse_strict(text);
        // Each row is valid JSON to the strict parser, the one with a duplicate included, so a
        // refusal comes from read_draft.
        ASSERT_OK(parsed);
        auto r = read_draft(*parsed);
        EXPECT_EQ(r.has_value(), want.has_value()) << (r ? "" : r.error().message());
        if (r && want) {
            EXPECT_EQ(*r, *want);
        }
    }
    // A command argument inside a larger object, by its pointer.
    auto args = json::parse_strict(R"({"draft":{"dictation":"d","speech":"s"}})");
    ASSERT_OK(args);
    EXPECT_EQ(read_draft(*args, "/draft"), Draft({"d", "s"}));
    EXPECT_ERROR_TEXT(read_draft(*args, "/missing"), R"(no value at "/missing" for struct Draft)");
    EXPECT_FALSE(read_draft(*args, "draft"));  // not a pointer at all
}

}  // namespace
}  // namespace kelmor::draft
