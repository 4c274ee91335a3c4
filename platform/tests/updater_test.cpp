// The updater against a loopback HTTPS server trusted through the test CA:
// manifest, download, signature and install into a program file of the test's own.
#include "platform/updater.h"
#include "support/peak_memory.h"
#include "support/test_ca.h"
#include "support/update_fixtures.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace kelmor::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::MinisignKey;
using testing::UpdateServer;

// A file that cannot be opened reads as an empty text, which differs from both program texts
// below.
std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stream is a temporary, so the file is flushed and closed by the end of the statement and can
// be read at once.
void write(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// Sorted because a directory is listed in no fixed order. Tests compare the result with the
// program's name alone to show that no partial or temporary file was left beside it.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The two addresses on the test server. The release's address stays the same whatever version a
// test offers, so its file name takes no part in the version checks.
constexpr std::string_view kManifest = "/download/desktop/latest.json";
constexpr std::string_view kRelease = "/releases/kelmor-1.0.2.AppImage";
// The texts of the installed and the offered program differ, so reading the program file tells
// whether an install took place.
const std::string kOld = "#!/bin/sh\necho old\n";
const std::string kNew = "#!/bin/sh\necho 1.0.2\n";

// The two signing keys are shared by the whole suite, while the server, the folder and the program
// file are new for each test. Within one test the cases of a table share them, so each round has
// to arrange its answers anew.
class UpdaterTest : public ::testing::Test {
public:  // the cases' lambdas arrange through a reference to the fixture
    static void SetUpTestSuite() {
        key_ = new MinisignKey();
        other_ = new MinisignKey();
    }
    static void TearDownTestSuite() {
        delete key_;
        delete other_;
    }

    void SetUp() override {
        program_ = dir_ / "Kelmor.AppImage";
        write(program_, kOld);
        // An uncommon mode, so that an install which gave the file default permissions would be
        // noticed.
        fs::permissions(program_, fs::perms(0750));
    }

    // A configuration with which an offered 1.0.2 passes every check: it trusts key_ and the test
    // CA and says that 1.0.1 is running. Tests change a copy in the one respect they are about.
    UpdaterConfig config() const {
        UpdaterConfig c;
        c.endpoints = {server_.url(kManifest)};
        c.public_key = key_->public_key_base64();
        c.current_version = "1.0.1";
        c.user_agent = "Test-Updater/1.0.1";
        c.program_file = program_;
        c.ca_file = kelmor::testing::test_ca().ca_file.string();
        c.release_name = "kelmor-desktop";
        return c;
    }

    // The manifest offers the release at the path, signed with the comment.
    void offer(const std::string& version, const std::string& body, const std::string& comment,
               const MinisignKey& key = *key_) {
        // The signature covers the body given here. A test that wants the download to differ calls
        // offer() first and then serves the release's address again, which leaves the manifest and
        // its signature as they were.
        server_.serve(std::string(kManifest),
                      testing::manifest(version, server_.url(kRelease), key.sign(body, comment)).dump());
        server_.serve(std::string(kRelease), body);
    }

    static MinisignKey* key_;
    static MinisignKey* other_;
    kelmor::testing::TempDir dir_;
    fs::path program_;
    UpdateServer server_;
};
MinisignKey* UpdaterTest::key_ = nullptr;
MinisignKey* UpdaterTest::other_ = nullptr;

// Walks the whole way: check() yields a handle, and download() and install() are called with its
// rid, in that order. The program file is read after each step to show which one changes it.
TEST_F(UpdaterTest, ANewerSignedReleaseIsDownloadedAndReplacesTheProgramFile) {
    offer("1.0.2", kNew, "timestamp:1\tversion:1.0.2");
    Updater updater(config());
    auto found = updater.check(60s);
    ASSERT_TRUE(found) << found.error().message();
    // There are two layers: the outer value tells whether the check worked, the inner one whether
    // it found a newer release.
    ASSERT_TRUE(*found);
    const Release& r = (*found)->release;
    EXPECT_EQ(r.version, "1.0.2");
    EXPECT_EQ(r.notes, "Fixes.");
    EXPECT_EQ(r.pub_date, "2026-12-01T10:00:00Z");
    const auto rid = (*found)->rid;

    // Installing before downloading is refused and touches nothing.
    auto early = updater.install(rid);
    // Refused with an error of its own, and the handle stays usable: the download below uses the
    // same rid.
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().message(), "the update must be downloaded before it is installed");
    EXPECT_EQ(read(program_), kOld);

    auto downloaded = updater.download(rid, 60s);
    ASSERT_TRUE(downloaded) << downloaded.error().message();
    EXPECT_EQ(read(program_), kOld);  // nothing written before install
    auto installed = updater.install(rid);
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(read(program_), kNew);
    // The new file takes over the old one's mode, and no helper file remains in the folder.
    EXPECT_EQ(fs::status(program_).permissions(), fs::perms(0750));
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"Kelmor.AppImage"});
    // One request for the manifest and one for the release: neither the early install nor the
    // finished one asked the server for anything.
    EXPECT_EQ(server_.requested(), (std::vector<std::string>{std::string(kManifest), std::string(kRelease)}));
    EXPECT_EQ(server_.user_agent(), "Test-Updater/1.0.1");

    // The handle is spent: a second install has nothing to install; a closed
    // handle is gone.
    EXPECT_FALSE(updater.install(rid));
    updater.close(rid);
    EXPECT_FALSE(updater.holds(rid));
    auto closed = updater.download(rid, 60s);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), "the update was closed or never found");
}

// The configuration names the link, not the file. Replacing the link itself would turn it into a
// plain file and leave the old program behind it, which the last two checks would show. The offer
// also writes its version as "v1.0.2" while the signature says "1.0.2", so the leading letter must
// not count as a difference.
TEST_F(UpdaterTest, ALinkedProgramIsReplacedBehindItsLink) {
    const fs::path link = dir_ / "kelmor";
    fs::create_symlink(program_, link);
    offer("v1.0.2", kNew, "version:1.0.2");
    auto c = config();
    c.program_file = link;
    Updater updater(c);
    auto found = updater.check(60s);
    ASSERT_TRUE(found && *found);
    ASSERT_TRUE(updater.download((*found)->rid, 60s));
    ASSERT_TRUE(updater.install((*found)->rid));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read(program_), kNew);
}

TEST_F(UpdaterTest, OnlyANewerReleaseIsOffered) {
    // Equal versions, with and without the leading letter, older ones, and a pre-release, which in
    // semantic versioning comes before its release: 1.0.1-rc.1 is older than the running 1.0.1.
    for (const char* version : {"1.0.1", "v1.0.1", "1.0.0", "0.9.9", "1.0.1-rc.1"}) {
        SCOPED_TRACE(version);
        offer(version, kNew, std::string("version:") + version);
        Updater updater(config());
        auto found = updater.check(60s);
        ASSERT_TRUE(found) << found.error().message();
        // Having nothing newer is a successful check with an empty answer, not an error.
        EXPECT_FALSE(*found);
    }
    // A pre-release of a later version is still newer than 1.0.1, so it is offered.
    offer("1.0.2-beta.1", kNew, "version:1.0.2-beta.1");
    Updater updater(config());
    auto found = updater.check(60s);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->release.version, "1.0.2-beta.1");
}

TEST_F(UpdaterTest, AnUntrustedDownloadWritesNothing) {
    // clang-format off
    const struct {
        const char* name;
        // Sets up the server for the case; it runs before the updater is made.
        std::function<void(UpdaterTest&)> arrange;
        // The exact message, or empty where the rest of the text is not fixed and only its
        // beginning is compared.
        std::string error;
        std::string_view code = "invalid";
    } cases[] = {
        {"other key",
         [](UpdaterTest& t) { t.offer("1.0.2", kNew, "version:1.0.2", *other_); },
         "the downloaded update is not trusted: the signature was made with another key"},
        {"other version",
         [](UpdaterTest& t) { t.offer("1.0.2", kNew, "version:1.0.3"); },
         "the downloaded update is not trusted: its signature is for version 1.0.3, not 1.0.2"},
        {"no version",
         [](UpdaterTest& t) { t.offer("1.0.2", kNew, "timestamp:1"); },
         "the downloaded update is not trusted: its signature names no version"},
        // Signed by the same key, of the same version, but not this program's release.
        {"another program's file",
         [](UpdaterTest& t) { t.offer("1.0.2", kNew, "file:other-tool\tversion:1.0.2"); },
         "the downloaded update is not trusted: its signature is for the file other-tool, not "
         "kelmor-desktop-1.0.2-linux-x86_64"},
        {"another target",
         [](UpdaterTest& t) { t.offer("1.0.2", kNew, "target:linux-aarch64\tversion:1.0.2"); },
         "the downloaded update is not trusted: its signature is for linux-aarch64, not linux-x86_64"},
        {"tampered on the server",
         [](UpdaterTest& t) {
             // The signature is made for the plain text, then a longer text is served at the same
             // address, so key and version fit and only the contents do not.
             t.offer("1.0.2", kNew, "version:1.0.2");
             t.server_.serve(std::string(kRelease), kNew + "rm -rf ~\n");
         },
         "the downloaded update is not trusted: the signature does not match the file"},
        {"larger than the cap",
         [](UpdaterTest& t) { t.offer("1.0.2", std::string(5000, 'x'), "version:1.0.2"); },
         "the update is larger than 4096 bytes"},
        {"missing on the server",
         [](UpdaterTest& t) {
             // The manifest stays valid, so the check succeeds and the failure belongs to the
             // download.
             t.offer("1.0.2", kNew, "version:1.0.2");
             t.server_.serve(std::string(kRelease), "gone", 404);
         },
         "the update server answered the update request with HTTP 404", "missing"},
        {"redirected to http",
         [](UpdaterTest& t) {
             // The manifest itself gives an https address; it is the redirect that leads away from
             // https.
             t.offer("1.0.2", kNew, "version:1.0.2");
             t.server_.redirect(std::string(kRelease), "http://127.0.0.1:1/kelmor.AppImage");
         },
         "", "status"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(*this);
        auto cfg = config();
        // Between the sizes in the table: the 5000 bytes of the cap's case exceed it, while the
        // small scripts stay far below and reach the checks of the signature.
        cfg.download_limit = 4096;
        Updater updater(cfg);
        auto found = updater.check(60s);
        // The manifest is good in every case, so a bad release is not noticed before the download.
        ASSERT_TRUE(found && *found);
        auto downloaded = updater.download((*found)->rid, 60s);
        ASSERT_FALSE(downloaded);
        if (!c.error.empty()) EXPECT_EQ(downloaded.error().message(), c.error);
        else
            EXPECT_TRUE(downloaded.error().message().starts_with("could not download the update: "))
                << downloaded.error().message();
        EXPECT_EQ(downloaded.error().code(), c.code);
        // A failed download must not leave anything behind that the handle could install.
        EXPECT_FALSE(updater.install((*found)->rid));
        EXPECT_EQ(read(program_), kOld);
        EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"Kelmor.AppImage"});
    }
}

// A release sent in chunks, with no length, is taken as it comes: to its
// end when it fits, and stopped at the cap without having been held in
// memory when it does not.
TEST_F(UpdaterTest, AReleaseWithNoLengthIsStoppedAtTheCapWithoutBeingHeld) {
    offer("1.0.2", kNew, "version:1.0.2");
    // The same text as in the offer, so its signature still fits; only the way it is sent changes.
    server_.serve_chunked(std::string(kRelease), kNew);
    {
        Updater updater(config());
        auto found = updater.check(60s);
        ASSERT_TRUE(found && *found);
        auto downloaded = updater.download((*found)->rid, 60s);
        ASSERT_TRUE(downloaded) << downloaded.error().message();
        ASSERT_TRUE(updater.install((*found)->rid));
        EXPECT_EQ(read(program_), kNew);
    }

    // The first half installed the new program. The old text is put back so that the checks at the
    // end can tell whether the second half wrote anything.
    write(program_, kOld);
    // 32 MiB, the 33554432 bytes named in the expected message. The body served is 8 MiB longer,
    // 40 MiB in all.
    constexpr std::size_t kCap = std::size_t{32} << 20;
    server_.serve_chunked(std::string(kRelease), std::string(kCap + (std::size_t{8} << 20), 'x'));
    auto cfg = config();
    cfg.download_limit = kCap;
    Updater updater(cfg);
    auto found = updater.check(60s);
    ASSERT_TRUE(found && *found);
    const auto rid = (*found)->rid;
    // Measured in a child process; what the connection itself takes stays
    // well below a quarter of the cap.
    const auto run = kelmor::testing::peak_of([&] {
        // The outcome is returned as text, because that is what comes back from the child as
        // run.said.
        auto downloaded = updater.download(rid, 60s);
        return downloaded ? std::string("downloaded") : downloaded.error().message();
    });
    EXPECT_EQ(run.said, "the update is larger than 33554432 bytes");
    // Comes before the upper bound, which a negative value would otherwise meet without proving
    // anything.
    ASSERT_GE(run.grown, 0);
    // The bound is 8 MiB. Holding the body up to the cap would take 32 MiB and exceed it clearly.
    EXPECT_LT(run.grown, static_cast<int64_t>(kCap / 4)) << "the peak grew by " << (run.grown >> 20) << " MiB";
    // The download above ran in the child, on its copy of the updater. It is repeated here so that
    // this process's handle has gone through the failure too before install() is tried.
    ASSERT_FALSE(updater.download(rid, 60s));
    EXPECT_FALSE(updater.install(rid));
    EXPECT_EQ(read(program_), kOld);
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"Kelmor.AppImage"});
}

// A transfer that stops, and one that never stops but brings a byte a
// second, far below the least speed, both end within one window with the
// same clear error: the trickle would otherwise run into the download's
// whole time-out, or for ever.
TEST_F(UpdaterTest, AStalledTransferEndsWithAClearErrorAndLeavesNothing) {
    // The defaults are checked on a fresh configuration, since the rest of the test runs with a
    // shorter window.
    EXPECT_EQ(UpdaterConfig{}.stall_time, 60s);
    EXPECT_EQ(UpdaterConfig{}.stall_speed, 4096u);
    auto cfg = config();
    // Only the window is shortened; the least speed stays at its default. Both numbers appear in
    // the expected message.
    cfg.stall_time = 1s;
    const struct {
        const char* name;
        // Replaces the release's answer after offer(). The body does not fit the signature, which
        // plays no part because the transfer never completes.
        std::function<void(UpdateServer&)> serve;
    } releases[] = {
        {"stops after its first kilobyte",
         [](UpdateServer& s) { s.serve_chunked(std::string(kRelease), std::string(100000, 'x'), 1000); }},
        {"trickles at a byte a second",
         [](UpdateServer& s) { s.serve_trickling(std::string(kRelease), std::string(100000, 'x'), 1s); }},
    };
    for (const auto& r : releases) {
        SCOPED_TRACE(r.name);
        offer("1.0.2", kNew, "version:1.0.2");
        r.serve(server_);
        Updater updater(cfg);
        auto found = updater.check(60s);
        ASSERT_TRUE(found && *found);
        // The time-out is far longer than the stall window, so it cannot be what ends the
        // transfer.
        auto downloaded = updater.download((*found)->rid, 600s);
        ASSERT_FALSE(downloaded);
        EXPECT_EQ(downloaded.error().message(),
                  "the update stalled: less than 4096 bytes a second arrived for 1 second");
        EXPECT_EQ(downloaded.error().code(), "connection");
        EXPECT_FALSE(updater.install((*found)->rid));
        EXPECT_EQ(read(program_), kOld);
        EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"Kelmor.AppImage"});
    }

    // A manifest that is never answered, and one that trickles.
    server_.hold(std::string(kManifest));
    auto checked = Updater(cfg).check(600s);
    // Let go before the checks, because a failing ASSERT leaves the test at once and the server
    // would still be holding the request.
    server_.let_go(std::string(kManifest));
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(),
              "the update manifest stalled: less than 4096 bytes a second arrived for 1 second");
    // The signature is a mere placeholder: at one byte a second the manifest never arrives whole,
    // so nobody gets to read it.
    server_.serve_trickling(std::string(kManifest), testing::manifest("1.0.2", server_.url(kRelease), "x").dump(), 1s);
    checked = Updater(cfg).check(600s);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(),
              "the update manifest stalled: less than 4096 bytes a second arrived for 1 second");
}

TEST_F(UpdaterTest, AManifestThatCannotBeTrustedOrReadIsAFailedCheck) {
    // A good address and a good signature, so that each manifest built from them is wrong in just
    // the respect its case names.
    const auto release_url = server_.url(kRelease);
    const auto sig = key_->sign(kNew, "version:1.0.2");
    const struct {
        const char* name;
        std::string manifest;
        std::string error;
        // The manifest's size cap for the case. The nested one has 40000 bytes and needs the
        // higher cap, or it would be refused for its size before its depth matters; the 2002 bytes
        // of the case before it are meant to exceed 1024.
        size_t limit = 1024;
        std::string_view code = "invalid";
    } cases[] = {
        {"release over http", testing::manifest("1.0.2", "http://127.0.0.1/kelmor.AppImage", sig).dump(),
         "the update manifest is invalid: the release's address is not https"},
        // Read well, but it has nothing for this platform.
        {"no release for this platform",
         R"({"version":"1.0.2","platforms":{"linux-aarch64":{"url":"https://x/y","signature":"c2ln"}}})",
         "the update manifest has no release for linux-x86_64", 1024, "missing"},
        {"version not semantic", testing::manifest("1.0", release_url, sig).dump(),
         "the update manifest is invalid: the version \"1.0\" is not a semantic version"},
        {"no signature", R"({"version":"1.0.2","platforms":{"linux-x86_64":{"url":")" + release_url + R"("}}})",
         "the update manifest is invalid: the release for linux-x86_64 needs a url and a signature"},
        {"notes not a text", R"({"version":"1.0.2","notes":3,"platforms":{}})",
         "the update manifest is invalid: notes and pub_date must be texts"},
        {"not JSON", "<html>", "the update manifest is invalid: not a JSON object"},
        {"larger than the cap", std::string(2000, ' ') + "{}", "the update manifest is larger than 1024 bytes"},
        {"nested too deeply", std::string(20000, '[') + std::string(20000, ']'),
         "the update manifest is invalid: nested deeper than 512 levels", 65536},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.serve(std::string(kManifest), c.manifest);
        auto cfg = config();
        cfg.manifest_limit = c.limit;
        Updater updater(cfg);
        auto found = updater.check(60s);
        // A bad manifest must be an error; an empty answer would pass for "no newer release".
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().message(), c.error);
        EXPECT_EQ(found.error().code(), c.code);
    }
}

// A check that failed says what failed: a server never reached is the
// connection's; one that answered that nothing is there is a missing
// release, not a connection problem; any other answer is the server's.
TEST_F(UpdaterTest, AFailedCheckIsToldApartByWhatFailed) {
    const struct {
        const char* name;
        // Gets both the fixture and the configuration, because some cases change what the server
        // answers and others what the updater is told.
        std::function<void(UpdaterTest&, UpdaterConfig&)> arrange;
        std::string_view code;
        std::string error;  // the text, or how it starts where curl words it
        // Only the case with a held answer shortens this, as it has to wait the time out.
        std::chrono::milliseconds timeout = 60s;
    } cases[] = {
        {"no server listens",
         [](UpdaterTest&, UpdaterConfig& c) { c.endpoints = {"https://127.0.0.1:1/download/desktop/latest.json"}; },
         "connection", "could not download the update manifest: "},
        {"a server not trusted", [](UpdaterTest&, UpdaterConfig& c) { c.ca_file.clear(); }, "connection",
         "could not download the update manifest: "},
        {"no answer in time", [](UpdaterTest& t, UpdaterConfig&) { t.server_.hold(std::string(kManifest)); },
         "connection", "could not download the update manifest: ", 1s},
        {"not found", [](UpdaterTest& t, UpdaterConfig&) { t.server_.serve(std::string(kManifest), "Not Found", 404); },
         "missing", "the update server answered the update manifest request with HTTP 404"},
        {"gone", [](UpdaterTest& t, UpdaterConfig&) { t.server_.serve(std::string(kManifest), "Gone", 410); },
         "missing", "the update server answered the update manifest request with HTTP 410"},
        {"forbidden", [](UpdaterTest& t, UpdaterConfig&) { t.server_.serve(std::string(kManifest), "Forbidden", 403); },
         "status", "the update server answered the update manifest request with HTTP 403"},
        {"server error", [](UpdaterTest& t, UpdaterConfig&) { t.server_.serve(std::string(kManifest), "Oops", 500); },
         "status", "the update server answered the update manifest request with HTTP 500"},
        {"not a manifest", [](UpdaterTest& t, UpdaterConfig&) { t.server_.serve(std::string(kManifest), "<html>"); },
         "invalid", "the update manifest is invalid: not a JSON object"},
        {"no address", [](UpdaterTest&, UpdaterConfig& c) { c.endpoints.clear(); }, "other",
         "no update address is configured"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts a good manifest back, since an earlier case may have left an error page at that
        // address. Cases that change only the configuration thus fail for that reason alone.
        offer("1.0.2", kNew, "version:1.0.2");
        auto cfg = config();
        // Runs after config() so that its changes to the copy last.
        c.arrange(*this, cfg);
        auto found = Updater(cfg).check(c.timeout);
        // Called in every round, though one case alone holds the request, and before the checks,
        // which may leave the test early.
        server_.let_go(std::string(kManifest));
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().code(), c.code) << found.error().message();
        EXPECT_TRUE(found.error().message().starts_with(c.error)) << found.error().message();
    }
    // Of two addresses, the last one's failure is the check's.
    auto both = config();
    // The first address fails with "connection" and the second with "missing", so the code tells
    // which of the two failures was reported.
    both.endpoints = {"https://127.0.0.1:1/latest.json", server_.url("/missing.json")};
    server_.serve("/missing.json", "Not Found", 404);
    auto found = Updater(both).check(60s);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().code(), "missing") << found.error().message();
}

TEST_F(UpdaterTest, TheServerMustBeTrustedAndTheAddressHttps) {
    offer("1.0.2", kNew, "version:1.0.2");
    auto untrusted = config();
    untrusted.ca_file.clear();  // the system's store, which does not hold the test CA
    // The server offers a good release, so the untrusted certificate is the only thing that can
    // fail here.
    auto found = Updater(untrusted).check(60s);
    ASSERT_FALSE(found);
    EXPECT_TRUE(found.error().message().starts_with("could not download the update manifest: "))
        << found.error().message();

    auto plain = config();
    plain.endpoints = {"http://127.0.0.1:1/download/desktop/latest.json"};
    found = Updater(plain).check(60s);
    ASSERT_FALSE(found);
    // The exact text shows that the address itself was refused. A connection that was tried and
    // failed would give the "could not download" message instead.
    EXPECT_EQ(found.error().message(), "the update manifest address is not https");

    // A second address is tried when the first fails.
    auto fallback = config();
    // Nothing is served at the address put in front, so the good manifest has to come from the
    // second one.
    fallback.endpoints.insert(fallback.endpoints.begin(), server_.url("/missing.json"));
    found = Updater(fallback).check(60s);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_TRUE(*found);
}

TEST_F(UpdaterTest, ASystemWideCopyCannotUpdateItself) {
    // The test's own program lies in a temporary folder and counts as the user's own copy, in
    // contrast to the two system paths.
    EXPECT_EQ(installation_of(program_), Installation::per_user);
    for (const char* system : {"/usr/bin/env", "/bin/sh"}) {
        SCOPED_TRACE(system);
        EXPECT_EQ(installation_of(system), Installation::system);
        // A newer release is on offer, so the refusal cannot come from a lack of one.
        offer("1.0.2", kNew, "version:1.0.2");
        auto c = config();
        c.program_file = system;
        auto found = Updater(c).check(60s);
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().message(), kSystemInstalled);
        EXPECT_EQ(found.error().code(), "system");
    }
    // The refusal comes before any request, so nothing was asked of the server in either round.
    EXPECT_TRUE(server_.requested().empty());
    // A path with no file behind it, or with a folder, gives no kind of installation at all.
    EXPECT_FALSE(installation_of(dir_ / "missing"));
    EXPECT_FALSE(installation_of(dir_.path()));
}

// $APPIMAGE names the image an AppImage's runtime mounted; only an existing
// file given by an absolute path counts.
TEST_F(UpdaterTest, TheRunningProgramIsTheAppImageWhenStartedFromOne) {
    // The value is copied because the pointer from getenv may become invalid once setenv changes
    // the variable.
    const char* before = std::getenv("APPIMAGE");
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    // The test program itself, the answer expected whenever the variable does not count.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const struct {
        // No value stands for an unset variable. The others are an existing file, a relative path,
        // a missing file and a folder; only the first of these is taken.
        std::optional<std::string> appimage;
        fs::path want;
    } cases[] = {
        {std::nullopt, self},         {program_.string(), program_},
        {"Kelmor.AppImage", self},    {(dir_ / "missing.AppImage").string(), self},
        {dir_.path().string(), self},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.appimage.value_or("(unset)"));
        if (c.appimage) ::setenv("APPIMAGE", c.appimage->c_str(), 1);
        else ::unsetenv("APPIMAGE");
        // An EXPECT, so that a failing case still reaches the lines that restore the variable for
        // the tests after this one.
        EXPECT_EQ(running_program_file(), c.want);
    }
    if (saved) ::setenv("APPIMAGE", saved->c_str(), 1);
    else ::unsetenv("APPIMAGE");
}

}  // namespace
}  // namespace kelmor::platform
