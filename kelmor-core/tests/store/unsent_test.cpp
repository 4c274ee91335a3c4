/*
 * Exercises the store of kept recordings against a temporary folder and a fake secret store. An
 * add seals the audio through the vault, writes it under a temporary name and keeps it as
 * time-milliseconds-counter.kla; list works from those file names alone, while read needs the key.
 * The fixture shares one folder and one fake secret store, and tests build further stores over the
 * same pair to act as a restarted program. Call counts on the fake show which operations reached
 * for the key. The id parser, the length rounding and the JSON form are checked without a fixture.
 */
#include "store/unsent.h"

#include "support/fake_secret_store.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <thread>

namespace kelmor::unsent {
namespace {

namespace fs = std::filesystem;
using kelmor::testing::FakeSecretStore;
using kelmor::testing::SecretOp;
using kelmor::testing::TempDir;
using secrets::SecretError;
using secrets::SecretName;

// Twelve bytes are enough because the store takes them as they are. The zero byte in the middle
// would expose a path that treats the audio as a C string.
const std::vector<uint8_t> kWav = {'R', 'I', 'F', 'F', 0, 1, 2, 3, 'W', 'A', 'V', 'E'};

class UnsentTest : public ::testing::Test {
protected:
    // Members are built in this order, so the folder and the fake must stay above the store that
    // is made from them.
    TempDir dir;
    // Shared with the vault, so a test can erase the key, inject failures or count calls behind
    // the store's back. The name hides the namespace only for plain uses: in
    // secrets::kKeyringLocked the lookup before :: skips variables.
    std::shared_ptr<FakeSecretStore> secrets = std::make_shared<FakeSecretStore>();
    UnsentStore store{dir / "unsent", vault::Vault(secrets, SecretName::unsent_key())};

    // Plants a file with a chosen name directly, without an add. Its content is not sealed data,
    // which is fine for listing and for the removal of leftovers, as neither opens it.
    void touch(const std::string& name) {
        fs::create_directories(dir / "unsent");
        std::ofstream(dir / "unsent" / name) << "x";
    }
    // Uses EXPECT rather than ASSERT because a fatal assertion cannot return from a function with
    // a result. A failed list is therefore recorded as a test failure and then looks like an empty
    // one.
    std::vector<std::string> listed_ids() {
        auto r = store.list();
        EXPECT_OK(r);
        std::vector<std::string> ids;
        if (r)
            for (const auto& rec : *r) ids.push_back(rec.id);
        return ids;
    }
};

TEST(UnsentId, ParsesExactlyThreeNumbers) {
    // A number may carry one leading plus and leading zeros, so 007-+08-0 reads as 7, 8, 0, but no
    // minus, space or second plus. The largest 64-bit value is accepted, and one more is refused
    // rather than wrapped.
    const std::pair<std::string_view, std::optional<ParsedId>> cases[] = {
        {"1000-4250-0", ParsedId{1000, 4250, 0}},
        {"+5-1000-0", ParsedId{5, 1000, 0}},
        {"007-+08-0", ParsedId{7, 8, 0}},
        {"18446744073709551615-0-0", ParsedId{UINT64_MAX, 0, 0}},
        {"18446744073709551616-0-0", std::nullopt},
        {"1-2", std::nullopt},
        {"1-2-3-", std::nullopt},
        {"1-2-3-4", std::nullopt},
        {"1--3", std::nullopt},
        {"-1-2-3", std::nullopt},
        {"1-2-+", std::nullopt},
        {"1-2-++3", std::nullopt},
        {"1-2- 3", std::nullopt},
        {"../x", std::nullopt},
        {"1-2-3/..", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_id(text), want);
    }
}

// Rounds to the nearest millisecond: 4.2496 s is 4249.6 ms and becomes 4250, and half a
// millisecond goes up to 1. Negative and NaN lengths become 0, and values too large for 64 bits
// stop at UINT64_MAX, since converting them directly would be undefined.
TEST(UnsentId, LengthInMilliseconds) {
    const double inf = std::numeric_limits<double>::infinity();
    // clang-format off
    const std::pair<double, uint64_t> cases[] = {
        {4.2504, 4250},    {4.2496, 4250}, {0.0005, 1},  {0.0004, 0},         {-3.0, 0},
        {std::nan(""), 0}, {-0.0, 0},      {-inf, 0},    {inf, UINT64_MAX},   {1e300, UINT64_MAX},
        {1.5, 1500},       {2.0, 2000},
    };
    // clang-format on
    for (const auto& [seconds, ms] : cases) {
        SCOPED_TRACE(seconds);
        EXPECT_EQ(length_ms(seconds), ms);
    }
}

TEST_F(UnsentTest, AddNamesByTimeLengthAndFirstFreeCounter) {
    auto first = store.add(kWav, 1000, 4.2504);
    ASSERT_OK(first);
    // The returned length is the rounded one, 4250 / 1000 = 4.25, not the 4.2504 passed in, so it
    // agrees with what a later list derives from the name.
    EXPECT_EQ(*first, (UnsentRecording{"1000-4250-0", 1000, 4.25}));
    auto second = store.add(kWav, 1000, 4.2496);
    ASSERT_OK(second);
    // 4.2496 also rounds to 4250, so both adds want the same name and the second moves on to
    // counter 1.
    EXPECT_EQ(second->id, "1000-4250-1");
    EXPECT_TRUE(fs::is_regular_file(dir / "unsent/1000-4250-0.kla"));
    EXPECT_TRUE(fs::is_regular_file(dir / "unsent/1000-4250-1.kla"));

    // Both odd lengths count as 0 ms, which gives 7-0-0 and then 7-0-1.
    for (double odd : {-3.0, std::nan("")}) {
        auto r = store.add(kWav, 7, odd);
        ASSERT_OK(r);
        EXPECT_EQ(r->seconds, 0.0);
    }
    EXPECT_EQ(store.add(kWav, 7, 0.0005).value().id, "7-1-0");
    const auto ids = listed_ids();
    // Compared as sets because 7-0-0 and 7-1-0 tie on time and counter, and this test does not
    // depend on which of them is listed first.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()),
              (std::set<std::string>{"7-0-0", "7-0-1", "7-1-0", "1000-4250-0", "1000-4250-1"}));

    // A freed counter is used again.
    ASSERT_OK(store.remove("1000-4250-0"));
    EXPECT_EQ(store.add(kWav, 1000, 4.25).value().id, "1000-4250-0");
}

TEST_F(UnsentTest, ReadGivesTheWavBackAndRemoveForgetsIt) {
    auto rec = store.add(kWav, 50, 1.0);
    ASSERT_OK(rec);
    const std::string sealed = fsutil::read_file(dir / "unsent/50-1000-0.kla").value();
    // 12 bytes of audio plus the vault's 32 bytes of overhead make 44 on disk.
    EXPECT_EQ(sealed.size(), kWav.size() + vault::kOverhead);
    EXPECT_EQ(sealed.substr(0, 4), "KLN1");

    auto wav = store.read(rec->id);
    ASSERT_OK(wav);
    EXPECT_EQ(std::vector<uint8_t>(wav->begin(), wav->end()), kWav);
    ASSERT_OK(store.remove(rec->id));
    EXPECT_FALSE(fs::exists(dir / "unsent/50-1000-0.kla"));
    EXPECT_ERROR_TEXT(store.remove(rec->id), "no kept recording has the id \"50-1000-0\"");
    EXPECT_ERROR_TEXT(store.read(rec->id), "no kept recording has the id \"50-1000-0\"");
}

TEST_F(UnsentTest, IdsThatAreNotThreeNumbersNeverReachTheFileSystem) {
    // Files that a path-joining store would reach.
    fs::create_directories(dir / "unsent");
    // Joining "../x" and ".kla" to the folder would land on this file, one level above it.
    std::ofstream(dir / "x.kla") << "outside";
    std::ofstream(dir / "unsent/1-2.kla") << "inside";
    // The message quotes the id with its quote, backslash and newline escaped, so an odd id cannot
    // break the line it is shown on.
    const std::pair<std::string, std::string> cases[] = {
        {"../x", R"(no kept recording has the id "../x")"},
        {"1-2", R"(no kept recording has the id "1-2")"},
        {"a\"b\\\n", R"(no kept recording has the id "a\"b\\\n")"},
        {"9-9-9", R"(no kept recording has the id "9-9-9")"},  // well-formed, not kept
    };
    for (const auto& [id, text] : cases) {
        SCOPED_TRACE(id);
        EXPECT_ERROR_TEXT(store.read(id), text);
        EXPECT_ERROR_TEXT(store.remove(id), text);
    }
    EXPECT_TRUE(fs::exists(dir / "x.kla"));
    EXPECT_TRUE(fs::exists(dir / "unsent/1-2.kla"));
    // Neither a refused id nor a missing recording gets as far as asking for the key.
    EXPECT_EQ(secrets->total_calls(), 0u);
    // A refused id is not a first use: the leftovers of an earlier run stay.
    touch("4-4-4.kla.tmp");
    // A new store is needed here: the well-formed 9-9-9 above already counted as a first use of
    // the fixture's store.
    UnsentStore fresh(dir / "unsent", vault::Vault(secrets, SecretName::unsent_key()));
    for (const char* id : {"../x", "1-2", "4-4-4.kla.tmp"}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(fresh.read(id));
        EXPECT_FALSE(fresh.remove(id));
        EXPECT_FALSE(fresh.existing(id));
    }
    EXPECT_TRUE(fs::exists(dir / "unsent/4-4-4.kla.tmp"));
    // A folder with a recording's name is not a recording to read or remove.
    fs::create_directories(dir / "unsent/3-3-3.kla");
    EXPECT_ERROR_TEXT(store.remove("3-3-3"), R"(no kept recording has the id "3-3-3")");
}

TEST_F(UnsentTest, ListLeavesOutForeignNamesAndSortsByTimeThenCounter) {
    EXPECT_EQ(listed_ids(), std::vector<std::string>());
    EXPECT_FALSE(fs::exists(dir / "unsent"));  // listing creates nothing

    // Refused here are an upper-case extension, too few or too many numbers, a temporary name, a
    // missing extension and a name that is not valid UTF-8. A leading plus is accepted, and the id
    // keeps it, so that it still leads back to the file.
    for (const char* name :
         {"20-1000-1.kla", "10-500-0.kla", "20-900-0.kla", "5-1000-0.KLA", "5-1000.kla", "5-1000-0-1.kla",
          "+5-1000-0.kla", "6-1-0.kla.tmp", "6-2-0", ".kla", "notes.txt", "\xff\xfe-1-1.kla"})
        touch(name);
    fs::create_directories(dir / "unsent/30-1-0.kla");  // the type is not examined

    auto r = store.list();
    ASSERT_OK(r);
    std::vector<std::string> ids;
    for (const auto& rec : *r) ids.push_back(rec.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"+5-1000-0", "10-500-0", "20-900-0", "20-1000-1", "30-1-0"}));
    EXPECT_EQ((*r)[0], (UnsentRecording{"+5-1000-0", 5, 1.0}));
    EXPECT_EQ((*r)[1].seconds, 0.5);
    EXPECT_EQ(secrets->total_calls(), 0u);  // nothing was opened
}

// In the test above, counter order and length order agree for the two recordings of time 20. Here
// they disagree: counter 0 belongs to the longer one, which must come first.
TEST_F(UnsentTest, ListOrdersByTimeThenCounterNotByLength) {
    touch("20-900-1.kla");
    touch("20-1000-0.kla");
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{"20-1000-0", "20-900-1"}));
}

TEST_F(UnsentTest, FirstUseRemovesTheTemporaryFilesOfCutShortAdds) {
    // Only a full recording name followed by .kla.tmp counts as a leftover. The foreign names each
    // miss that by one detail, and the first of them is a finished recording that must survive.
    const std::vector<std::string> leftovers = {"1000-4250-0.kla.tmp", "5-1-2.kla.tmp", "+7-0-0.kla.tmp"};
    const std::vector<std::string> foreign = {"1000-4250-0.kla", "notes.tmp",         "1000-4250.kla.tmp", "x.kla.tmp",
                                              "1-2-3.KLA.tmp",   "1-2-3.kla.tmp.old", "1-2-3.tmp",         ".kla.tmp"};
    for (const auto& name : leftovers) touch(name);
    for (const auto& name : foreign) touch(name);
    fs::create_directories(dir / "unsent/7-7-7.kla.tmp");  // not a file this store wrote

    // Each operation may be the first use.
    const std::vector<std::function<void(UnsentStore&)>> first_uses = {
        [](UnsentStore& s) { EXPECT_OK(s.list()); },
        [](UnsentStore& s) { EXPECT_OK(s.add(kWav, 1, 1.0)); },
        [](UnsentStore& s) { EXPECT_FALSE(s.read("1-1-1")); },
        [](UnsentStore& s) { EXPECT_FALSE(s.remove("1-1-1")); },
    };
    for (size_t i = 0; i < first_uses.size(); ++i) {
        SCOPED_TRACE(i);
        for (const auto& name : leftovers) touch(name);
        // The cleanup happens once per store object, so each operation gets a new one, with the
        // leftovers planted again just before.
        UnsentStore fresh(dir / "unsent", vault::Vault(secrets, SecretName::unsent_key()));
        first_uses[i](fresh);
        for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(dir / "unsent" / name)) << name;
        for (const auto& name : foreign) EXPECT_TRUE(fs::exists(dir / "unsent" / name)) << name;
        EXPECT_TRUE(fs::is_directory(dir / "unsent/7-7-7.kla.tmp"));

        // Only once: later temporary files may belong to adds in flight.
        touch("9-9-9.kla.tmp");
        EXPECT_OK(fresh.list());
        EXPECT_TRUE(fs::exists(dir / "unsent/9-9-9.kla.tmp"));
    }
}

TEST_F(UnsentTest, AddWritesThroughTheTemporaryName) {
    // A folder at the temporary name makes the write fail; nothing is kept.
    fs::create_directories(dir / "unsent/40-2000-0.kla.tmp");
    auto r = store.add(kWav, 40, 2.0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), UnsentError::Kind::Io);
    EXPECT_EQ(r.error().message(),
              "could not read or write kept recordings in " + (dir / "unsent").string() + ": Is a directory");
    EXPECT_EQ(listed_ids(), std::vector<std::string>());
    EXPECT_FALSE(fs::exists(dir / "unsent/40-2000-0.kla"));
}

TEST_F(UnsentTest, ListFailsOnAFolderThatCannotBeRead) {
    // A missing folder lists as empty, but a path that exists and is not a folder has to be
    // reported, or kept recordings would seem to have vanished.
    std::ofstream(dir / "unsent") << "a file where the folder should be";
    auto r = store.list();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), UnsentError::Kind::Io);
    EXPECT_EQ(r.error().message(),
              "could not read or write kept recordings in " + (dir / "unsent").string() + ": Not a directory");
}

TEST_F(UnsentTest, ARecordingWhoseKeyIsGoneStaysListedAndDeletable) {
    auto rec = store.add(kWav, 60, 2.0);
    ASSERT_OK(rec);
    secrets->erase(SecretName::unsent_key());
    // The fixture's vault still has the key cached from the add, so only a store with a new vault
    // notices that it is gone.
    UnsentStore restarted(dir / "unsent", vault::Vault(secrets, SecretName::unsent_key()));
    auto listed = restarted.list();
    ASSERT_OK(listed);
    ASSERT_EQ(listed->size(), 1u);
    auto read = restarted.read(rec->id);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), UnsentError::Kind::Vault);
    EXPECT_EQ(
        read.error().message(),
        "the key for this data was not found in the open keyring; it may be in a keyring or database that is not open");
    EXPECT_EQ(secrets->calls(SecretOp::Set), 1u);  // reading made no new key
    // Removal needs no key, so a recording that can no longer be opened can still be cleared away.
    ASSERT_OK(restarted.remove(rec->id));
    EXPECT_EQ(restarted.list().value().size(), 0u);
}

TEST_F(UnsentTest, FailedAddLeavesNothingBehind) {
    secrets->fail(SecretOp::Get, SecretError::unavailable(std::string(secrets::kKeyringLocked)));
    auto sealed = store.add(kWav, 1, 1.0);
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().kind(), UnsentError::Kind::Vault);
    EXPECT_EQ(sealed.error().message(), "no credential store is available on this system: the keyring is locked");
    // Sealing comes before any work on disk, so a locked keyring does not even leave an empty
    // folder.
    EXPECT_FALSE(fs::exists(dir / "unsent"));
    secrets->heal();

    std::ofstream(dir / "unsent") << "a file where the folder should be";
    auto written = store.add(kWav, 1, 1.0);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), UnsentError::Kind::Io);
    // Finding the prefix at position 0 means the message starts with it. The system's reason after
    // the colon is left open, since it depends on which file operation fails first.
    EXPECT_EQ(written.error().message().rfind(
                  "could not read or write kept recordings in " + (dir / "unsent").string() + ": ", 0),
              0u);
}

TEST_F(UnsentTest, ParallelAddsOfOneSecondAndLengthGetDistinctCounters) {
    std::vector<std::thread> threads;
    // Each thread writes only its own element, so no lock is needed. A failed add leaves an empty
    // string and a repeated id shrinks the set; either makes the comparison below fail.
    std::vector<std::string> ids(8);
    for (size_t i = 0; i < ids.size(); ++i)
        threads.emplace_back([&, i] {
            auto r = store.add(kWav, 99, 3.0);
            if (r) ids[i] = r->id;
        });
    for (auto& t : threads) t.join();
    const std::set<std::string> distinct(ids.begin(), ids.end());
    EXPECT_EQ(distinct, (std::set<std::string>{"99-3000-0", "99-3000-1", "99-3000-2", "99-3000-3", "99-3000-4",
                                               "99-3000-5", "99-3000-6", "99-3000-7"}));
}

TEST(UnsentJson, RecordMembersInOrder) {
    EXPECT_EQ(json::dump_compact(to_json(UnsentRecording{"1000-4250-0", 1000, 4.25})),
              R"({"id":"1000-4250-0","createdAt":1000,"seconds":4.25})");
    // A whole number of seconds keeps its decimal point, so the member stays a floating-point
    // number in the text.
    EXPECT_EQ(json::dump_compact(to_json(UnsentRecording{"7-0-0", 7, 0.0})),
              R"({"id":"7-0-0","createdAt":7,"seconds":0.0})");
}

}  // namespace
}  // namespace kelmor::unsent
