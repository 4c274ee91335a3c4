// Release signatures made by the minisign tool at test time, checked as the
// updater checks a download: the signature, the key, the trusted comment and
// the version it names.
#include "platform/minisign.h"
#include "platform/updater.h"
#include "support/update_fixtures.h"

#include <gtest/gtest.h>

namespace kelmor::platform {
namespace {

using testing::MinisignKey;

// The span only points into s and copies nothing, so the string must outlive every use of the
// result. The cast lets text literals stand in for the downloaded file's raw bytes.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The signature file with one line replaced.
std::string with_line(const std::string& sig, std::size_t index, const std::string& line) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < sig.size()) {
        const auto end = sig.find('\n', at);
        // On a last line without a newline, end is npos and the length is huge; substr cuts it to
        // what is left.
        lines.push_back(sig.substr(at, end - at));
        // Adding 1 to npos would wrap to 0 and start the split over for ever, so the end of the
        // text is set explicitly.
        at = end == std::string::npos ? sig.size() : end + 1;
    }
    // at() throws when the signature has fewer lines than expected, so a changed layout fails the
    // test instead of writing out of bounds.
    lines.at(index) = line;
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// Two independent key pairs are made once and shared by the suite's tests, which sign with them
// but must not replace them. key_ plays the release key that the checks are given; other_ is a
// valid key that they do not know.
class ReleaseSignature : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        key_ = new MinisignKey();
        other_ = new MinisignKey();
    }
    static void TearDownTestSuite() {
        delete key_;
        delete other_;
    }
    static MinisignKey* key_;
    static MinisignKey* other_;
};
MinisignKey* ReleaseSignature::key_ = nullptr;
MinisignKey* ReleaseSignature::other_ = nullptr;

// Each row is one signature, file and release version put through verify_release, with the exact
// refusal expected. Since the text is compared and not just the failure, a row also pins down
// which check refuses it.
TEST_F(ReleaseSignature, IsAcceptedOnlyFromTheKeyForTheFileAndTheReleaseVersion) {
    const std::string file = "the release's program\x01\x02\x7f";
    // As scripts/release signs a release.
    const std::string good = "timestamp:1765000000\tversion:1.0.2\tfile:kelmor-desktop-1.0.2-linux-x86_64";
    // Several rows reuse this one valid signature and alter a single thing around it, so that
    // change alone explains the refusal.
    const std::string signed_good = key_->sign(file, good);
    // Another key's signature carrying this key's id: only the Ed25519 check can tell.
    std::string forged;
    {
        const auto other_sig = other_->sign(file, good);
        // The key is on the second line: 42 bytes, which are 56 Base64 characters. The signature
        // line below holds 74 bytes, which with padding take 100 characters.
        const auto key_line = key_->public_key_text().substr(key_->public_key_text().find('\n') + 1, 56);
        auto sig_bytes = minisign::decode_base64(other_sig.substr(other_sig.find('\n') + 1, 100));
        const auto key_bytes = minisign::decode_base64(key_line);
        // Both optionals are dereferenced next, so a failed decode has to end the test here.
        ASSERT_TRUE(sig_bytes && key_bytes);
        // Both layouts start with a two-byte algorithm tag followed by the eight-byte key id, so
        // offset 2 and length 8 fit either one. The 64 signature bytes after the id stay those of
        // the other key.
        sig_bytes->replace(2, 8, key_bytes->substr(2, 8));
        // Only the signature line changes; the trusted comment and its own signature still come
        // from the other key. The expected error therefore also shows that the mismatch with the
        // file is what gets reported.
        forged = with_line(other_sig, 1, testing::base64(*sig_bytes));
    }
    const struct {
        const char* name;
        std::string signature;
        std::string file;
        // The version the release claims, which may carry a leading v that the signed comment
        // lacks, or the reverse.
        std::string release_version;
        std::string error;  // empty: accepted
    } cases[] = {
        {"right key, prehashed", signed_good, file, "1.0.2", ""},
        {"right key, legacy", key_->sign(file, good, MinisignKey::Format::legacy), file, "1.0.2", ""},
        {"other key", other_->sign(file, good), file, "1.0.2", "the signature was made with another key"},
        {"other key with this key's id", forged, file, "1.0.2", "the signature does not match the file"},
        {"tampered file", signed_good, file + "!", "1.0.2", "the signature does not match the file"},
        {"tampered legacy file", key_->sign(file, good, MinisignKey::Format::legacy), "x" + file.substr(1), "1.0.2",
         "the signature does not match the file"},
        {"edited trusted comment",
         with_line(signed_good, 2,
                   "trusted comment: timestamp:1765000000\tversion:1.0.3\tfile:kelmor-desktop-1.0.3-linux-x86_64"),
         file, "1.0.3", "the signature's trusted comment was changed"},
        {"no version field", key_->sign(file, "timestamp:1765000000\tfile:kelmor.AppImage"), file, "1.0.2",
         "its signature names no version"},
        {"version only inside another field", key_->sign(file, "file:version:1.0.2"), file, "1.0.2",
         "its signature names no version"},
        {"other version", key_->sign(file, "timestamp:1\tversion:1.0.3"), file, "1.0.2",
         "its signature is for version 1.0.3, not 1.0.2"},
        {"pre-release of the version", key_->sign(file, "version:1.0.2-rc.1"), file, "1.0.2",
         "its signature is for version 1.0.2-rc.1, not 1.0.2"},
        {"signed v1.0.2 for 1.0.2", key_->sign(file, "timestamp:1\tversion:v1.0.2"), file, "1.0.2", ""},
        {"signed 1.0.2 for v1.0.2", key_->sign(file, "version:1.0.2\tfile:kelmor-desktop-1.0.2-linux-x86_64"), file,
         "v1.0.2", ""},
        {"not semantic, same text", key_->sign(file, "version:2026.12"), file, "v2026.12", ""},
        {"not semantic, other text", key_->sign(file, "version:2026.12"), file, "2026.12.0",
         "its signature is for version 2026.12, not 2026.12.0"},
        {"not a signature", "untrusted comment: x\n", file, "1.0.2", "the signature is not a minisign signature"},
        // The same key signs other programs and platforms: where the comment
        // names a file or a target, only this program's is taken. A comment
        // with the version alone, as older releases were signed, still is.
        {"another program's file", key_->sign(file, "file:other-tool\tversion:1.0.2"), file, "1.0.2",
         "its signature is for the file other-tool, not kelmor-desktop-1.0.2-linux-x86_64"},
        {"another target", key_->sign(file, "target:linux-aarch64\tversion:1.0.2"), file, "1.0.2",
         "its signature is for linux-aarch64, not linux-x86_64"},
        {"this program for another target", key_->sign(file, "version:1.0.2\tfile:kelmor-desktop-1.0.2-linux-aarch64"),
         file, "1.0.2",
         "its signature is for the file kelmor-desktop-1.0.2-linux-aarch64, not kelmor-desktop-1.0.2-linux-x86_64"},
        {"this program's file of another version",
         key_->sign(file, "version:1.0.2\tfile:kelmor-desktop-1.0.3-linux-x86_64"), file, "1.0.2",
         "its signature is for the file kelmor-desktop-1.0.3-linux-x86_64, not kelmor-desktop-1.0.2-linux-x86_64"},
        {"its own file and another", key_->sign(file, "version:1.0.2\tfile:kelmor-desktop-1.0.2-linux-x86_64\tfile:x"),
         file, "1.0.2", "its signature is for the file x, not kelmor-desktop-1.0.2-linux-x86_64"},
        {"its own target", key_->sign(file, "target:linux-x86_64\tversion:1.0.2"), file, "1.0.2", ""},
        {"its own file, version written with v",
         key_->sign(file, "version:v1.0.2\tfile:kelmor-desktop-v1.0.2-linux-x86_64\ttarget:linux-x86_64"), file,
         "1.0.2", ""},
        {"the version alone", key_->sign(file, "timestamp:1\tversion:1.0.2"), file, "1.0.2", ""},
    };
    const auto key = minisign::parse_public_key_base64(key_->public_key_base64());
    ASSERT_TRUE(key) << key.error().message();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Release release;
        release.version = c.release_version;
        // The release carries the whole signature file, comment lines included, as one Base64
        // text.
        release.signature = testing::base64(c.signature);
        // Name, version and target make up the file name to expect: "kelmor-desktop", "1.0.2" and
        // "linux-x86_64" give kelmor-desktop-1.0.2-linux-x86_64. The rows with a v show that it
        // may be present or absent on either side.
        const auto checked = verify_release(*key, release, bytes_of(c.file), {"kelmor-desktop", "linux-x86_64"});
        if (c.error.empty()) {
            EXPECT_TRUE(checked) << checked.error().message();
        } else {
            // error() is read on the next line and needs a failed result, so an unexpected success
            // stops the test here.
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().message(), "the downloaded update is not trusted: " + c.error);
        }
    }
}

// An updater that was not told its release name cannot tell its own file,
// so a signature that names one is refused; one naming none is taken.
TEST_F(ReleaseSignature, WithoutAReleaseNameNoNamedFileIsTaken) {
    const std::string file = "the release's program";
    const auto key = minisign::parse_public_key_base64(key_->public_key_base64());
    ASSERT_TRUE(key) << key.error().message();
    Release release;
    release.version = "1.0.2";
    // The signed name is exactly what joining an empty release name, the version and the target
    // would give. A plain comparison of names would accept it, so this shows that the empty name
    // is handled as a case of its own.
    release.signature = testing::base64(key_->sign(file, "version:1.0.2\tfile:-1.0.2-linux-x86_64"));
    const auto named = verify_release(*key, release, bytes_of(file), {"", "linux-x86_64"});
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error().message(),
              "the downloaded update is not trusted: its signature is for the file -1.0.2-linux-x86_64, not a file of "
              "this program");
    // Same release and version, with only the file field gone, so that field alone made the
    // difference above.
    release.signature = testing::base64(key_->sign(file, "version:1.0.2"));
    EXPECT_TRUE(verify_release(*key, release, bytes_of(file), {"", "linux-x86_64"}));
}

TEST_F(ReleaseSignature, PublicKeysAreReadFromTheBase64OfTheKeyFileOnly) {
    const std::string text = key_->public_key_text();
    // The unaltered text must parse first; otherwise the refusals below could have some unrelated
    // cause.
    EXPECT_TRUE(minisign::parse_public_key_base64(testing::base64(text)));
    // Each row breaks one rule: the outer Base64 is required and unbroken, and it holds exactly
    // the comment line and the key line. With a closing newline in text, the cut key loses that
    // and one group of four characters, so it still decodes but is three bytes short.
    const struct {
        const char* name;
        std::string base64;
    } bad[] = {
        {"the key file itself", text},
        {"only the key line", testing::base64(text.substr(text.find('\n') + 1))},
        {"a third line", testing::base64(text + "more\n")},
        {"Base64 with a line break", testing::base64(text).insert(20, "\n")},
        {"a cut key", testing::base64(text.substr(0, text.size() - 5) + "\n")},
        {"empty", ""},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.name);
        EXPECT_FALSE(minisign::parse_public_key_base64(b.base64));
    }
}

TEST(SignedVersion, IsTheVersionFieldAmongTabSeparatedFields) {
    const struct {
        const char* comment;
        // nullopt means that no field has the name, while an empty string means that the field is
        // there without a value, as in "a\t\tversion:".
        std::optional<std::string> want;
    } cases[] = {
        {"version:1.0.2", "1.0.2"},
        {"timestamp:1\tversion:v1.0.2\tfile:a", "v1.0.2"},
        {"timestamp:1 version:1.0.2", std::nullopt},
        {"Version:1.0.2", std::nullopt},
        {"", std::nullopt},
        {"a\t\tversion:", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        EXPECT_EQ(minisign::signed_version(c.comment), c.want);
    }
}

TEST(SignedFields, AreEveryFieldWithTheNameInOrder) {
    // The name must start the field: "profile:c" contains "file:" but is passed over. The last
    // field has no value and still counts, as an empty string.
    EXPECT_EQ(minisign::signed_fields("file:a\tversion:1\tfile:b\tprofile:c\tfile:", "file:"),
              (std::vector<std::string>{"a", "b", ""}));
    EXPECT_EQ(minisign::signed_fields("version:1.0.2", "target:"), std::vector<std::string>{});
}

TEST(Versions, CompareAsSemanticVersions) {
    // clang-format off
    const struct {
        const char* a;
        const char* b;
        // The exact result of compare(a, b): -1, 0 or 1. Numbers compare by value, so 1.10.0 is
        // above 1.9.9 and the pre-release 2 is below 10; build metadata does not count.
        int order;
    } cases[] = {
        {"1.0.2", "1.0.1", 1},         {"v1.0.2", "1.0.2", 0},          {"1.10.0", "1.9.9", 1},
        {"1.0.0-rc.1", "1.0.0", -1},   {"1.0.0-alpha", "1.0.0-alpha.1", -1}, {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
        {"1.0.0-2", "1.0.0-10", -1},   {"1.0.0+build.5", "1.0.0", 0},   {"2.0.0", "10.0.0", -1},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        const auto a = SemVer::parse(c.a), b = SemVer::parse(c.b);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(compare(*a, *b), c.order);
        // Swapping the arguments must flip the sign, so each row covers both directions and a tie
        // stays 0.
        EXPECT_EQ(compare(*b, *a), -c.order);
    }
    // Refused here are missing, extra or empty parts, leading zeros, a prefix other than v and
    // characters outside the allowed set. The last entry is 2^64, one more than a 64-bit unsigned
    // number holds, and must not wrap to 0.
    for (const char* bad : {"1.0", "01.0.2", "1.0.2-", "1.0.2-01", "1.0.2+", "1..2", "1.0.2.3", "x1.0.2", "",
                            "1.0.2-a_b", "18446744073709551616.0.0"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(SemVer::parse(bad));
    }
}

// This is stricter than compare: 1.0.2+b1 and 1.0.2+b2 have the same precedence but name different
// releases. Text that is no semantic version must match apart from a leading v, so "1.0" fits
// "v1.0" but not "1.0.0".
TEST(Versions, ASignedVersionNamesTheReleaseWhenEqualOrIdenticalText) {
    // clang-format off
    const struct {
        const char* signed_version;
        const char* release;
        bool same;
    } cases[] = {
        {"1.0.2", "1.0.2", true},   {"v1.0.2", "1.0.2", true},       {"1.0.2", "v1.0.2", true},
        {"1.0.2", "1.0.3", false},  {"1.0.2+b1", "1.0.2+b2", false}, {"1.0", "v1.0", true},
        {"1.0", "1.0.0", false},    {"01.0.2", "1.0.2", false},      {"", "1.0.2", false},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.signed_version) + " vs " + c.release);
        EXPECT_EQ(same_version(c.signed_version, c.release), c.same);
    }
}

}  // namespace
}  // namespace kelmor::platform
