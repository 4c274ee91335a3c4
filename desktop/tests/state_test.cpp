/*
 * Checks AppState against a real settings file in a temporary folder. Tests load the state from a
 * path, change it through replace_settings, set_consent or set_dictation_shortcut, and then
 * compare what the call returned, what the state holds in memory and what the file says. The
 * helpers read and write that file directly, so a test can set up content, damage or a blocked
 * path that AppState did not produce itself.
 */
#include "state.h"

#include "support/matchers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace kelmor::desktop {
namespace {

using settings::Settings;
using testing::TempDir;

// A file that cannot be opened gives an empty string instead of an error, so a missing file shows
// up as a failed comparison in the test that reads it.
std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates the parent folders first, since the fixture only names its path. The temporary stream
// closes at the end of the statement, so the text is in the file before a following load reads it.
void write_text(const std::filesystem::path& p, std::string_view text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Text that does not parse marks the test as failed, yet defaults are returned so that the caller
// can go on to its own comparison.
Settings on_disk(const std::filesystem::path& p) {
    auto s = Settings::from_text(read_text(p));
    EXPECT_TRUE(s.has_value());
    return s ? *s : Settings();
}

class AppStateTest : public ::testing::Test {
protected:
    // Has to stay declared before file_, whose initializer uses it.
    TempDir dir_;
    std::filesystem::path file_ = dir_ / "app.kelmor.desktop" / "settings.json";
};

TEST_F(AppStateTest, ReplacingKeepsConsentAndShortcutAndMakesModelsUsable) {
    write_text(file_, R"({"dataProcessingConsent": true, "dictation": {"shortcut": "Alt+K"}})");
    auto state = AppState::load(file_);
    ASSERT_OK(state);

    Settings next = state->settings();
    next.theme = settings::ThemeMode::Dark;
    // Consent and shortcut are given values that differ from the stored ones; with equal values
    // the test could not tell keeping them from overwriting them.
    next.data_processing_consent = false;
    next.dictation.shortcut = "Ctrl+Q";
    next.dictation.models["google"] = "no-such-model";
    next.dictation.models["elsewhere"] = "kept as it is";
    auto saved = state->replace_settings(next);
    ASSERT_OK(saved);

    Settings want = next;
    want.data_processing_consent = true;
    want.dictation.shortcut = "Alt+K";
    want.dictation.normalize_models();
    EXPECT_EQ(*saved, want);
    // The expected value above went through normalize_models too, so a normalization that did
    // nothing would still match it. The literal names here pin the real outcome: the unusable
    // google model is replaced, the entry for an unknown provider is left alone.
    EXPECT_EQ(saved->dictation.models.at("google"), "latest_long");
    EXPECT_EQ(saved->dictation.models.at("elsewhere"), "kept as it is");
    EXPECT_EQ(state->settings(), want);
    EXPECT_EQ(on_disk(file_), want);
}

TEST_F(AppStateTest, ConsentAndShortcutChangeThroughTheirOwnOperations) {
    auto state = AppState::load(file_);
    ASSERT_OK(state);
    // No file or folder exists yet, so this first save has to create both.
    ASSERT_OK(state->set_consent(true));
    ASSERT_OK(state->set_dictation_shortcut("Super+D"));
    EXPECT_EQ(on_disk(file_).dictation.shortcut, "Super+D");
    ASSERT_OK(state->set_consent(std::nullopt));
    // Not asked: written as null, not left out.
    EXPECT_NE(read_text(file_).find("\"dataProcessingConsent\": null"), std::string::npos) << read_text(file_);
    ASSERT_OK(state->set_dictation_shortcut(std::nullopt));
    const Settings now = state->settings();
    EXPECT_EQ(now.data_processing_consent, std::nullopt);
    EXPECT_EQ(now.dictation.shortcut, std::nullopt);
    EXPECT_EQ(on_disk(file_), now);
}

TEST_F(AppStateTest, AFailedSaveChangesNeitherMemoryNorTheFile) {
    write_text(file_, R"({"theme": "light"})");
    auto state = AppState::load(file_);
    ASSERT_OK(state);
    const Settings before = state->settings();
    // The folder becomes a file: no write can succeed, whoever runs the test.
    const auto folder = file_.parent_path();
    // The rename takes settings.json along, which keeps the original text readable under "moved"
    // for the last check.
    std::filesystem::rename(folder, dir_ / "moved");
    write_text(dir_ / "placeholder", "x");
    std::filesystem::rename(dir_ / "placeholder", folder);

    Settings next = before;
    next.theme = settings::ThemeMode::Dark;
    EXPECT_FALSE(state->replace_settings(next).has_value());
    EXPECT_FALSE(state->set_consent(true).has_value());
    auto failed = state->set_dictation_shortcut("Alt+X");
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().message().find(file_.string()), std::string::npos) << failed.error().message();
    EXPECT_EQ(state->settings(), before);
    EXPECT_EQ(read_text(dir_ / "moved" / "settings.json"), R"({"theme": "light"})");
}

TEST_F(AppStateTest, ADamagedFileIsMovedAsideWithOneLineAndDefaultsApply) {
    const struct {
        const char* taken;  // a name already in the folder
        const char* want;
    } cases[] = {{nullptr, "settings.json.invalid"}, {"settings.json.invalid", "settings.json.invalid-2"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        TempDir dir;
        const auto file = dir / "settings.json";
        write_text(file, "{\"theme\": \"dark\",");
        // In the first case the plain ".invalid" name is free; in the second it is occupied, so
        // the moved file has to get the "-2" suffix.
        if (c.taken) write_text(dir / c.taken, "earlier");
        ::testing::internal::CaptureStderr();
        auto state = AppState::load(file);
        // Fetched before ASSERT_OK, which leaves the test on failure and would otherwise leave
        // stderr captured.
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_OK(state);
        const auto moved = dir / c.want;
        EXPECT_EQ(state->recovered_from(), moved);
        EXPECT_EQ(err,
                  "kelmor: the settings file was invalid and was moved to " + moved.string() + "; defaults apply\n");
        EXPECT_EQ(read_text(moved), "{\"theme\": \"dark\",");
        EXPECT_EQ(state->settings(), Settings());
        EXPECT_FALSE(state->shortcut_registered().load());
    }
}

TEST_F(AppStateTest, AStoredModelAProviderCannotUseIsLoadedUsable) {
    Settings stored;
    stored.dictation.models["google"] = "no-such-model";
    stored.dictation.models["elsewhere"] = "kept as it is";
    // Written straight to the file, bypassing replace_settings, so that the repair seen below can
    // only come from load.
    write_text(file_, json::dump_compact(stored.to_json()));
    auto state = AppState::load(file_);
    ASSERT_OK(state);
    EXPECT_EQ(state->settings().dictation.models.at("google"), "latest_long");
    EXPECT_EQ(state->settings().dictation.models.at("elsewhere"), "kept as it is");
}

TEST_F(AppStateTest, AMissingFileGivesDefaultsAndAnUnreadableOneFails) {
    auto missing = AppState::load(file_);
    ASSERT_OK(missing);
    EXPECT_EQ(missing->recovered_from(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(file_));

    std::filesystem::create_directories(file_);  // a folder cannot be read as the file
    // Unlike damaged text, a path that exists but cannot be read is an error for the caller, not a
    // reason to fall back to defaults.
    auto unreadable = AppState::load(file_);
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error().kind(), settings::SettingsError::Kind::Io);
}

}  // namespace
}  // namespace kelmor::desktop
