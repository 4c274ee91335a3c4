/*
 * Tests an encrypted list of texts, newest first, that can be added to, listed, shortened and
 * cleared. The operations go through a store, while the fixture's own vault opens or seals the
 * file directly, to check what lies on disk or to plant contents the store would not write.
 * Adding, listing and removing start from the file as it is, so a file that is damaged or without
 * its key fails all three and stays as it was; clearing works without its contents and is the way
 * out. Counted writes and credential store calls show what an operation left untouched.
 */
#include "store/history.h"

#include "support/fake_secret_store.h"
#include "support/file_watch.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace kelmor::history {
namespace {

namespace fs = std::filesystem;
using kelmor::testing::FakeSecretStore;
using kelmor::testing::FileWatch;
using kelmor::testing::SecretOp;
using kelmor::testing::TempDir;
using secrets::SecretName;
using settings::HistoryLimit;

class HistoryTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path path = dir / "history.klh";
    std::shared_ptr<FakeSecretStore> secrets = std::make_shared<FakeSecretStore>();
    vault::Vault vault{secrets, SecretName::history_key()};
    HistoryStore store{path, vault};

    // The plaintext of the history file as it is on disk.
    std::string file_json() {
        // Failures come back in angle brackets, which no JSON starts with, so a comparison fails
        // and shows the cause.
        auto bytes = fsutil::read_file(path);
        if (!bytes) return "<" + bytes.error().message() + ">";
        auto plain = vault.open(*bytes);
        if (!plain) return "<" + plain.error().message() + ">";
        return std::string(plain->begin(), plain->end());
    }
    void write_json(std::string_view plaintext) {
        auto sealed = vault.seal(plaintext);
        ASSERT_OK(sealed);
        ASSERT_OK(fsutil::write_atomic(path, std::span<const uint8_t>(sealed->data(), sealed->size())));
    }
    // Ids come out as 1 to n only when the history is empty before. The texts all differ, as one
    // equal to the newest would not be added.
    void fill(size_t n) {
        for (size_t i = 1; i <= n; ++i)
            ASSERT_OK(store.add("entry number " + std::to_string(i), HistoryLimit::Unlimited, i));
    }
    std::vector<uint64_t> listed_ids(HistoryLimit limit) {
        std::vector<uint64_t> ids;
        auto r = store.list(limit);
        EXPECT_OK(r);
        if (r)
            for (const auto& e : *r) ids.push_back(e.id);
        return ids;
    }
    std::string added_text(const Result<AddOutcome, HistoryError>& r) {
        if (!r) return "<error: " + r.error().message() + ">";
        if (std::holds_alternative<TooShort>(*r)) return "<too short>";
        if (std::holds_alternative<SameAsLast>(*r)) return "<same as last>";
        return std::get<Added>(*r).entry.text;
    }
};

// The text is trimmed first and then counted in characters, not bytes, with five as the least: "
// abcd  " has eight bytes but only four letters left, and is refused.
TEST_F(HistoryTest, AddTrimsAndRefusesShortTextsBeforeTouchingAnything) {
    const std::pair<std::string, std::string> cases[] = {
        {"  abcd  ", "<too short>"},
        {"\n\u00e4\u00f6\u00fc\u00df\t", "<too short>"},  // four letters, eight bytes
        {"\u3000", "<too short>"},
        {"  abcde \n", "abcde"},
        {"\u00e4\u00f6\u00fc\u00df\u00e9", "\u00e4\u00f6\u00fc\u00df\u00e9"},  // five letters, ten bytes
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        const size_t calls = secrets->total_calls();
        const bool existed = fs::exists(path);
        EXPECT_EQ(added_text(store.add(text, HistoryLimit::TwentyFive, 1000)), want);
        if (want == "<too short>") {
            EXPECT_EQ(secrets->total_calls(), calls);
            EXPECT_EQ(fs::exists(path), existed);
        }
    }
    EXPECT_EQ(file_json(),
              R"({"entries":[{"id":2,"text":"äöüßé","createdAt":1000},{"id":1,"text":"abcde","createdAt":1000}]})");
}

TEST_F(HistoryTest, OnlyTheNewestTextCountsAsTheSame) {
    ASSERT_OK(store.add("hello world", HistoryLimit::TwentyFive, 1));
    FileWatch watch(path);
    EXPECT_EQ(added_text(store.add(" hello world\n", HistoryLimit::TwentyFive, 2)), "<same as last>");
    EXPECT_EQ(watch.writes(), 0);
    EXPECT_EQ(added_text(store.add("another text", HistoryLimit::TwentyFive, 3)), "another text");
    // Equal to the oldest entry but not to the newest, "another text", so it is added again under
    // id 3.
    EXPECT_EQ(added_text(store.add("hello world", HistoryLimit::TwentyFive, 4)), "hello world");
    EXPECT_EQ(watch.writes(), 2);
    EXPECT_EQ(listed_ids(HistoryLimit::TwentyFive), (std::vector<uint64_t>{3, 2, 1}));
}

TEST_F(HistoryTest, NewIdIsOneMoreThanTheLargestAndStartsAgainAfterClear) {
    // The ids are out of order, with the largest in the middle. The next is 7 + 1 = 8; going by
    // the number of entries, the first or the last would give 4, 2 or 4.
    write_json(R"({"entries":[{"id":1,"text":"first","createdAt":5},{"id":7,"text":"seventh","createdAt":6},)"
               R"({"id":3,"text":"third","createdAt":7}]})");
    auto r = store.add("the next one", HistoryLimit::TwentyFive, 9);
    ASSERT_OK(r);
    EXPECT_EQ(std::get<Added>(*r).entry, (HistoryEntry{8, "the next one", 9}));
    ASSERT_OK(store.clear());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(secrets->peek(SecretName::history_key()));  // the key stays
    EXPECT_EQ(secrets->calls(SecretOp::Remove), 0u);
    r = store.add("after clearing", HistoryLimit::TwentyFive, 10);
    ASSERT_OK(r);
    // Ids are derived from what the file holds; without a file there is no largest, and counting
    // begins at 1. An id is thus unique only until the next clear.
    EXPECT_EQ(std::get<Added>(*r).entry.id, 1u);
    EXPECT_OK(store.clear());
    EXPECT_OK(store.clear());  // nothing to clear
}

TEST_F(HistoryTest, AddCutsToTheLimitAndListLeavesTheFileAlone) {
    fill(10);
    ASSERT_OK(store.add("one too many", HistoryLimit::Ten, 11));
    EXPECT_EQ(listed_ids(HistoryLimit::Unlimited), (std::vector<uint64_t>{11, 10, 9, 8, 7, 6, 5, 4, 3, 2}));

    ASSERT_OK(store.clear());
    fill(30);
    FileWatch watch(path);
    EXPECT_EQ(listed_ids(HistoryLimit::TwentyFive).size(), 25u);
    EXPECT_EQ(listed_ids(HistoryLimit::Fifty).size(), 30u);
    EXPECT_EQ(listed_ids(HistoryLimit::Unlimited).size(), 30u);
    EXPECT_EQ(watch.writes(), 0);  // the entries beyond the limit stay until the next add
    ASSERT_OK(store.add("the thirty-first", HistoryLimit::TwentyFive, 31));
    const auto ids = listed_ids(HistoryLimit::Unlimited);
    ASSERT_EQ(ids.size(), 25u);
    EXPECT_EQ(ids.front(), 31u);
    // 31 entries cut to the 25 newest run from 31 down to 31 - 25 + 1 = 7.
    EXPECT_EQ(ids.back(), 7u);
}

TEST_F(HistoryTest, DeleteWritesOnlyWhenSomethingWentAway) {
    fill(3);
    FileWatch watch(path);
    ASSERT_OK(store.remove(42));
    EXPECT_EQ(watch.writes(), 0);
    ASSERT_OK(store.remove(2));
    EXPECT_EQ(watch.writes(), 1);
    EXPECT_EQ(listed_ids(HistoryLimit::TwentyFive), (std::vector<uint64_t>{3, 1}));
    ASSERT_OK(HistoryStore(dir / "none.klh", vault).remove(1));  // no file at all
    EXPECT_FALSE(fs::exists(dir / "none.klh"));
}

TEST_F(HistoryTest, ADamagedFileFailsEveryOperationButClearAndIsNeverRewritten) {
    // Each content is paired with the start of its error. An id can be neither negative nor a
    // fraction: -1 is an invalid value, 1.5 an invalid type.
    const std::pair<const char*, std::string> files[] = {
        {R"({"items":[]})", "the history file is damaged: missing member \"entries\""},
        {R"({"entries":[{"id":1,"text":"abcde"}]})", "the history file is damaged: missing member \"createdAt\""},
        {R"({"entries":[{"id":-1,"text":"abcde","createdAt":1}]})", "the history file is damaged: invalid value: -1"},
        {R"({"entries":[{"id":1.5,"text":"abcde","createdAt":1}]})", "the history file is damaged: invalid type"},
        {R"({"entries":[{"id":1,"id":2,"text":"abcde","createdAt":1}]})",
         "the history file is damaged: duplicate member \"id\""},
        {R"({"entries":{}})", "the history file is damaged: invalid type: an object, expected an array"},
        {R"([[]])", "the history file is damaged: invalid type: an array, expected struct HistoryFile"},
        {"{\"entries\":[]", "the history file is damaged: invalid JSON"},
    };
    for (const auto& [content, prefix] : files) {
        SCOPED_TRACE(content);
        write_json(content);
        FileWatch watch(path);
        // All three operations run while the list is being built, before the first check. The map
        // calls drop the values, which differ in type, so that the results fit in one list.
        for (auto r : {store.add("a new entry", HistoryLimit::TwentyFive, 1).map([](auto&&) {}),
                       store.list(HistoryLimit::TwentyFive).map([](auto&&) {}), store.remove(1)}) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), HistoryError::Kind::Damaged);
            EXPECT_EQ(r.error().message().rfind(prefix, 0), 0u) << r.error().message();
        }
        EXPECT_EQ(watch.writes(), 0);
        EXPECT_EQ(file_json(), content);
        // Clearing does not depend on the contents, so it works on the damaged file and makes room
        // for the next row.
        ASSERT_OK(store.clear());
    }
    // Members the reader does not know are ignored, at both levels.
    write_json(R"({"version":2,"entries":[{"id":4,"text":"kept text","createdAt":8,"pinned":true}]})");
    auto r = store.list(HistoryLimit::TwentyFive);
    ASSERT_OK(r);
    EXPECT_EQ(*r, (std::vector<HistoryEntry>{{4, "kept text", 8}}));
}

TEST_F(HistoryTest, AFileWhoseKeyIsGoneIsReportedAndNoNewKeyIsMade) {
    fill(2);
    secrets->erase(SecretName::history_key());
    // The fixture's store may still hold the key from fill; a new vault has to ask for it and find
    // it gone.
    HistoryStore restarted(path, vault::Vault(secrets, SecretName::history_key()));
    // The fill above stored a key itself; from here the Set calls counted are those of the
    // restarted store.
    secrets->reset_counts();
    const std::string missing =
        "the key for this data was not found in the open keyring; it may be in a keyring or database that is not open";
    EXPECT_ERROR_TEXT(restarted.add("a new entry", HistoryLimit::TwentyFive, 5), missing);
    EXPECT_ERROR_TEXT(restarted.list(HistoryLimit::TwentyFive), missing);
    EXPECT_ERROR_TEXT(restarted.remove(1), missing);
    // A new key could not open the old entries, and stored under the same name it would stand
    // where the missing one might come back.
    EXPECT_EQ(secrets->calls(SecretOp::Set), 0u);
    EXPECT_FALSE(secrets->peek(SecretName::history_key()));

    ASSERT_OK(restarted.clear());
    // With the file gone nothing depends on the old key, so this add may make a new one, the
    // single Set call counted below.
    ASSERT_OK(restarted.add("a fresh start", HistoryLimit::TwentyFive, 6));
    EXPECT_EQ(secrets->calls(SecretOp::Set), 1u);
}

TEST_F(HistoryTest, CredentialStoreAndFileErrors) {
    fill(1);
    HistoryStore restarted(path, vault::Vault(secrets, SecretName::history_key()));
    secrets->fail(SecretOp::Get, secrets::SecretError::unavailable(std::string(secrets::kKeyringLocked)));
    EXPECT_ERROR_TEXT(restarted.list(HistoryLimit::TwentyFive),
                      "no credential store is available on this system: the keyring is locked");
    secrets->heal();

    HistoryStore folder(dir.path(), vault);  // a folder where the file should be
    auto r = folder.list(HistoryLimit::TwentyFive);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "could not read or write the history at " + dir.path().string() + ": Is a directory");
}

TEST_F(HistoryTest, WritesGoThroughTheTemporaryFile) {
    fill(1);
    const std::string before = file_json();
    fs::create_directory(fsutil::sibling(path, ".tmp"));  // nothing can be written there
    // The new list is written beside the file and only then put in its place. The add fails at
    // that first step, and the old file stays whole.
    auto r = store.add("entry number 2", HistoryLimit::Unlimited, 2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "could not read or write the history at " + path.string() + ": Is a directory");
    EXPECT_EQ(file_json(), before);
}

// An add reads the list, works out the next id and writes it all back. If two overlapped, both
// could take the same id and one text would be lost.
TEST_F(HistoryTest, ConcurrentAddsAreAppliedOneAfterAnother) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back(
            [&, i] { ASSERT_OK(store.add("text of thread " + std::to_string(i), HistoryLimit::Unlimited, 1)); });
    for (auto& t : threads) t.join();
    const auto ids = listed_ids(HistoryLimit::Unlimited);
    // Which thread gets which id changes from run to run, so only the ids are compared.
    EXPECT_EQ(ids, (std::vector<uint64_t>{8, 7, 6, 5, 4, 3, 2, 1}));
}

}  // namespace
}  // namespace kelmor::history
