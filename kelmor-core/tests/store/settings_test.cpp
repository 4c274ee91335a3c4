/*
 * Checks how settings are read from text, written back and kept in a file. The top level is read
 * strictly, with exact error texts, while the members inside the sections fall back to their
 * defaults one by one. SettingsStore builds on that: load reports a bad file, load_or_recover
 * moves it aside and returns defaults, and save replaces the file by way of a temporary one. The
 * store tests share a fixture with a temporary folder and compare the files byte for byte, because
 * no user data may be lost on the way.
 */
#include "store/settings.h"

#include "support/matchers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace kelmor::settings {
namespace {

using json::Json;
namespace fs = std::filesystem;
using namespace std::string_view_literals;

// Unknown members are ignored, and "Theme" is unknown because case counts. A repeated known member
// is refused even when both values agree, but repeats among unknown members or inside a section
// pass. An array fills the fields by position, up to ten, and may stop early. The liveTranscript
// member is the lenient exception at this level. For historyLimit, 70000 fails the 16-bit range
// first, while 100 passes it and then fails the list of allowed limits; 25.0 is refused for its
// form although it is whole.
TEST(SettingsReading, TopLevelIsStrict) {
    // clang-format off
    const struct {
        // A view keeps its length, so the two rows with a NUL reach the parser complete; they need
        // the sv suffix, since a plain literal would be cut at the NUL. The text before it is 16
        // bytes long, hence "byte 17" counted from one.
        std::string_view text;
        const char* error;  // nullptr: reads
    } cases[] = {
        {R"({})", nullptr},
        {R"([])", nullptr},
        {R"({"uiLanguage": null})", nullptr},
        {R"({"uiLanguage": "es"})", nullptr},
        {R"({"uiLanguage": {"de": null}})", nullptr},
        {R"({"uiLanguage": "fr"})", R"(invalid value for "uiLanguage": expected null or one of "de", "en", "es", got "fr")"},
        {R"({"uiLanguage": "DE"})", R"(invalid value for "uiLanguage": expected null or one of "de", "en", "es", got "DE")"},
        {R"({"uiLanguage": {"de": 1}})", R"(invalid value for "uiLanguage": expected null or one of "de", "en", "es", got an object)"},
        {R"({"theme": "Dark"})", R"(invalid value for "theme": expected one of "system", "light", "dark", got "Dark")"},
        {R"({"theme": null})", R"(invalid value for "theme": expected one of "system", "light", "dark", got null)"},
        {R"({"historyEnabled": 1})", R"(invalid value for "historyEnabled": expected true or false, got 1)"},
        {R"({"historyLimit": 0})", nullptr},
        {R"({"historyLimit": 100})", "history limit must be 0, 10, 25 or 50, got 100"},
        {R"({"historyLimit": 70000})", R"(invalid value for "historyLimit": expected an integer from 0 to 65535, got 70000)"},
        {R"({"historyLimit": 25.0})", R"(invalid value for "historyLimit": expected an integer from 0 to 65535, got 25.0)"},
        {R"({"historyLimit": -10})", R"(invalid value for "historyLimit": expected an integer from 0 to 65535, got -10)"},
        {R"({"historyLimit": "25"})", R"(invalid value for "historyLimit": expected an integer from 0 to 65535, got "25")"},
        {R"({"lastUpdateCheck": null})", nullptr},
        {R"({"lastUpdateCheck": 18446744073709551615})", nullptr},
        {R"({"lastUpdateCheck": -1})", R"(invalid value for "lastUpdateCheck": expected null or an integer from 0 to 18446744073709551615, got -1)"},
        {R"({"lastUpdateCheck": 1.5})", R"(invalid value for "lastUpdateCheck": expected null or an integer from 0 to 18446744073709551615, got 1.5)"},
        {R"({"liveTranscript": "yes"})", nullptr},
        {R"({"liveTranscript": null})", nullptr},
        {R"({"dataProcessingConsent": "yes"})", R"(invalid value for "dataProcessingConsent": expected null or true or false, got "yes")"},
        {R"({"dataProcessingConsent": null})", nullptr},
        {R"({"Theme": "nonsense", "extra": [1, 2]})", nullptr},
        {R"({"extra": [1, 2})", "*"},
        {R"({"theme": "dark", "theme": "dark"})", R"(duplicate member "theme" in Settings)"},
        {R"({"extra": 1, "extra": 2, "dictation": {"speakers": true, "speakers": false}})", nullptr},
        {R"({} x)", "*"},
        {"{} \t\r\n", nullptr},
        {R"([null, null, true, 25, null, null, null, null, false, null, 1])", "invalid length 11, expected struct Settings with at most 10 elements"},
        {R"([null, "dark"])", nullptr},
        {R"([null, "Dark"])", R"(invalid value for "theme": expected one of "system", "light", "dark", got "Dark")"},
        {R"("settings")", "invalid type: a string, expected struct Settings"},
        {R"(null)", "invalid type: null, expected struct Settings"},
        {R"({"speech": {"speed": NaN}})", "*"},
        {"\xEF\xBB\xBF{}", "*"},
        {"{\"shortcut\": \"\xFF\"}", "*"},
        {"", "*"},
        // A raw NUL would otherwise end the text early and what follows be lost at the next save.
        {"{\"theme\":\"dark\"}\0{\"historyLimit\": 7}"sv, "invalid JSON: a NUL byte at byte 17"},
        {"{\"theme\":\"dark\"}\0"sv, "*"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = Settings::from_text(c.text);
        if (c.error == nullptr) {
            EXPECT_OK(got);
        } else {
            // ASSERT leaves the whole test, so the rows after a failing one do not run; error()
            // may only be asked for when there is no value.
            ASSERT_FALSE(got);
            // "*" stands for any parser message. rfind with position 0 can match only at the
            // start, so this is a prefix test.
            if (std::string_view(c.error) == "*")
                EXPECT_EQ(got.error().message().rfind("invalid JSON: ", 0), 0u) << got.error().message();
            else EXPECT_EQ(got.error().message(), c.error);
        }
    }
}

TEST(SettingsReading, ValuesThatRead) {
    auto s = Settings::from_text(R"({"uiLanguage": {"es": null}, "historyLimit": 0, "lastUpdateCheck": 1700000000,
        "liveTranscript": "yes", "dataProcessingConsent": false, "Theme": "dark"})");
    ASSERT_OK(s);
    // An object with the name as its single key and null as its value means the same as the plain
    // string "es".
    EXPECT_EQ(s->ui_language, UiLanguage(UiLanguage::Es));
    EXPECT_EQ(s->history_limit, HistoryLimit::Unlimited);
    // Zero means no limit, so there is no maximum to return, rather than a maximum of zero
    // entries.
    EXPECT_EQ(s->history_limit.max_entries(), std::nullopt);
    EXPECT_EQ(s->last_update_check, 1700000000u);
    // "yes" is not a boolean and reads as false without an error.
    EXPECT_FALSE(s->live_transcript);
    EXPECT_EQ(s->data_processing_consent, false);
    // The text only held "Theme", so the theme keeps its default.
    EXPECT_EQ(s->theme, ThemeMode::System);

    // By position, null goes to the UI language and "dark" to the theme; the remaining fields keep
    // their defaults.
    s = Settings::from_text(R"([null, "dark"])");
    ASSERT_OK(s);
    Settings want;
    want.theme = ThemeMode::Dark;
    EXPECT_EQ(*s, want);
    EXPECT_EQ(Settings::from_text("{}").value(), Settings());
    EXPECT_EQ(Settings::from_text("[]").value(), Settings());
    EXPECT_TRUE(Settings::from_text(R"({"liveTranscript": true})")->live_transcript);
}

TEST(SettingsReading, SectionsAreLenient) {
    auto s = Settings::from_text(R"({"dictation": 5, "ai": "x", "speech": [1]})");
    ASSERT_OK(s);
    // A section of the wrong type counts as an empty one, and the rest of the settings still load.
    EXPECT_EQ(*s, Settings());

    s = Settings::from_text(R"({"dictation": {"copyAfter": "always", "speakers": true, "inputDevice": 3,
        "inputDeviceName": "USB mic", "shortcut": null, "language": "pt-br", "provider": "OpenAI"}})");
    ASSERT_OK(s);
    // Only three members survive. "always", 3 and "OpenAI" are dropped one by one, the last
    // because provider names are case-sensitive; "pt-br", by contrast, is matched without regard
    // to case and becomes "pt-BR".
    DictationSettings want;
    want.speakers = true;
    want.input_device_name = "USB mic";
    want.language = language::DictationLanguage(language::SpokenLanguage::known("pt-BR"));
    EXPECT_EQ(s->dictation, want);

    // The values are raw JSON that is spliced into the text below, so strings bring their own
    // quotes. Off is the fallback for a wrong case, a wrong type or null.
    const std::pair<const char*, CopyAfter> copy_cases[] = {
        {R"("field")", CopyAfter::Field},
        {R"({"dictation": null})", CopyAfter::Dictation},
        {R"("Field")", CopyAfter::Off},
        {"null", CopyAfter::Off},
        {"1", CopyAfter::Off},
    };
    for (const auto& [value, want_copy] : copy_cases) {
        SCOPED_TRACE(value);
        const auto r =
            Settings::from_text(std::string(R"({"dictation": {"speakers": true, "copyAfter": )") + value + "}}");
        ASSERT_OK(r);
        EXPECT_EQ(r->dictation.copy_after, want_copy);
        // The neighbouring member must survive a bad copyAfter, since the fallback is per member
        // and not per section.
        EXPECT_TRUE(r->dictation.speakers);
    }

    // A member repeated inside a section: the later value holds.
    s = Settings::from_text(
        R"({"dictation": {"speakers": true, "speakers": false, "shortcut": "a", "shortcut": "b"}})");
    ASSERT_OK(s);
    EXPECT_FALSE(s->dictation.speakers);
    EXPECT_EQ(s->dictation.shortcut, "b");

    // The page's value is read by the same rules.
    auto page = Settings::from_json(Json::parse(R"({"speech": {"speed": 0.3}, "historyLimit": 50})"));
    ASSERT_OK(page);
    // Speed is held as a float, so the expected value needs the f suffix: the double 0.3 is a
    // different number.
    EXPECT_EQ(page->speech.speed, 0.3f);
    EXPECT_EQ(page->history_limit, HistoryLimit::Fifty);
    EXPECT_ERROR_TEXT(Settings::from_json(Json::parse(R"({"historyLimit": 7})")),
                      "history limit must be 0, 10, 25 or 50, got 7");
}

TEST(SettingsReading, UiLanguageAsArgument) {
    EXPECT_EQ(read_ui_language("de").value(), UiLanguage::De);
    EXPECT_EQ(read_ui_language(Json{{"en", nullptr}}).value(), UiLanguage::En);
    // As an argument, null is an error, although the settings file accepts it for "uiLanguage".
    // The expected list therefore does not mention null.
    EXPECT_ERROR_TEXT(read_ui_language(nullptr), R"(invalid UI language: expected one of "de", "en", "es", got null)");
    EXPECT_FALSE(read_ui_language("EN"));
}

TEST(HistoryLimit, TryFrom) {
    // 0 is the one number that does not become its own maximum. The values refused below fit into
    // 16 bits, so it is the list of allowed limits that rejects them, not the range.
    const std::pair<uint16_t, std::optional<size_t>> ok[] = {{0, std::nullopt}, {10, 10}, {25, 25}, {50, 50}};
    for (const auto& [n, max] : ok) {
        auto got = HistoryLimit::try_from(n);
        ASSERT_OK(got);
        EXPECT_EQ(got->number(), n);
        EXPECT_EQ(got->max_entries(), max);
    }
    EXPECT_ERROR_TEXT(HistoryLimit::try_from(1), "history limit must be 0, 10, 25 or 50, got 1");
    EXPECT_ERROR_TEXT(HistoryLimit::try_from(65535), "history limit must be 0, 10, 25 or 50, got 65535");
    EXPECT_EQ(HistoryLimit().number(), 25);
}

TEST(SettingsWriting, DefaultFileBytes) {
    // Pins the file form to the byte: member order, two-space indent, null for unset values, 1.0
    // rather than 1 for the speed, and no newline at the end. Any change here alters the files
    // users have on disk.
    const std::string want = R"({
  "uiLanguage": null,
  "theme": "system",
  "historyEnabled": true,
  "historyLimit": 25,
  "lastUpdateCheck": null,
  "dictation": {
    "provider": "mistral",
    "models": {},
    "language": "auto",
    "inputDevice": null,
    "inputDeviceName": null,
    "vocabulary": [],
    "speakers": false,
    "shortcut": null,
    "copyAfter": "off"
  },
  "ai": {
    "provider": "mistral",
    "models": {},
    "responseLanguage": "auto",
    "autoSummary": true
  },
  "speech": {
    "provider": "mistral",
    "voices": {},
    "speed": 1.0
  },
  "liveTranscript": false,
  "dataProcessingConsent": null
})";
    EXPECT_EQ(Settings().to_pretty_text(), want);
    EXPECT_EQ(Settings::from_text(want).value(), Settings());
    // Sixty characters reach just into the fourth member name, enough to show the same order
    // without blanks.
    EXPECT_EQ(Settings().to_compact_text().substr(0, 60),
              R"({"uiLanguage":null,"theme":"system","historyEnabled":true,"h)");
}

TEST(SettingsWriting, RoundTripChangesOnlyTheForm) {
    // Irregular on purpose: members out of order, unknown ones, the object form of "theme", a
    // language in the wrong case and values of the wrong type.
    const std::string file = R"({"dataProcessingConsent": true, "theme": {"dark": null}, "junk": {"a": 1},
  "speech": {"speed": 0.3, "voices": {"openai": "nova", "elevenlabs": "x\"y"}, "provider": "openai"},
  "dictation": {"language": "de-de", "vocabulary": [{"fuzzy": false, "term": "Kelmor", "x": 1}, "bad"],
                "models": {"openai": "whisper-ish", "Custom": "", "mistral": 5}, "provider": "google",
                "copyAfter": "field", "inputDevice": "hw:1,0", "shortcut": "Alt+Space"},
  "ai": {"autoSummary": 0, "responseLanguage": "de", "models": {"anthropic": "claude-x"}},
  "historyLimit": 10, "uiLanguage": "de", "lastUpdateCheck": 42, "liveTranscript": true})";
    auto s = Settings::from_text(file);
    ASSERT_OK(s);
    // What changes: "junk", "x", the "bad" term and the numeric model are gone, the language is
    // "de-DE", keys are sorted by byte so "Custom" precedes "openai", and missing members appear
    // with their defaults. autoSummary was 0, not a boolean, so it returns to true. The speed
    // stays 0.3 and does not turn into the longer decimal expansion of the float.
    const std::string want = R"({"uiLanguage":"de","theme":"dark","historyEnabled":true,"historyLimit":10,)"
                             R"("lastUpdateCheck":42,"dictation":{"provider":"google",)"
                             R"("models":{"Custom":"","openai":"whisper-ish"},"language":"de-DE",)"
                             R"("inputDevice":"hw:1,0","inputDeviceName":null,)"
                             R"("vocabulary":[{"term":"Kelmor","variants":[],"fuzzy":false}],"speakers":false,)"
                             R"("shortcut":"Alt+Space","copyAfter":"field"},)"
                             R"("ai":{"provider":"mistral","models":{"anthropic":"claude-x"},"responseLanguage":"de",)"
                             R"("autoSummary":true},"speech":{"provider":"openai",)"
                             R"("voices":{"elevenlabs":"x\"y","openai":"nova"},"speed":0.3},)"
                             R"("liveTranscript":true,"dataProcessingConsent":true})";
    EXPECT_EQ(s->to_compact_text(), want);
    // The second pass starts from the pretty text. Equal values and equal compact text show that
    // reading our own output changes nothing more.
    auto again = Settings::from_text(s->to_pretty_text());
    ASSERT_OK(again);
    EXPECT_EQ(*again, *s);
    EXPECT_EQ(again->to_compact_text(), want);
}

TEST(DictationSettings, ModelAndNormalizeModels) {
    DictationSettings d;
    // Without an entry for the provider, model() answers with that provider's default; an entry
    // for one provider has no effect on another.
    EXPECT_EQ(d.model(providers::SttProviderId::Google), "latest_long");
    d.models = {{"google", "latest_short"}};
    EXPECT_EQ(d.model(providers::SttProviderId::Google), "latest_short");
    EXPECT_EQ(d.model(providers::SttProviderId::OpenAi), "gpt-transcribe");

    d.models = {{"openai", ""},   {"gemini", "x"},
                {"Custom", ""},   {"mistral", "voxtral-mini-transcribe-2507"},
                {"Mistral", "x"}, {"elevenlabs", "scribe_v1"}};
    // Works in place. An empty model or one not accepted for its provider is replaced, so ""
    // becomes "gpt-transcribe" and "scribe_v1" becomes "scribe_v2". Keys that name no provider,
    // such as "Custom" or the capitalised "Mistral", are left alone, and providers without an
    // entry do not gain one.
    d.normalize_models();
    const StringMap want = {{"openai", "gpt-transcribe"},
                            {"gemini", "gemini-3.5-flash-lite"},
                            {"Custom", ""},
                            {"mistral", "voxtral-mini-transcribe-2507"},
                            {"Mistral", "x"},
                            {"elevenlabs", "scribe_v2"}};
    EXPECT_EQ(d.models, want);
}

// The leading colons in ::testing::Test are needed: inside kelmor, plain testing means
// kelmor::testing, where TempDir comes from.
class SettingsStoreTest : public ::testing::Test {
protected:
    // Binary mode and a view of known length put the bytes on disk as they are, NULs included. The
    // stream is a temporary, so the file is closed before the next statement runs.
    void write(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }
    // A failed read returns its message in angle brackets, so that the comparison fails and shows
    // the reason.
    std::string read(const fs::path& p) {
        auto r = fsutil::read_file(p);
        return r ? *r : "<" + r.error().message() + ">";
    }
    // Order matters: members are initialised from top to bottom, so the folder must come before
    // the path and the path before the store.
    testing::TempDir dir;
    fs::path file = dir / "settings.json";
    SettingsStore store{file};
};

TEST_F(SettingsStoreTest, MissingFileGivesDefaultsAndWritesNothing) {
    auto r = store.load_or_recover();
    ASSERT_OK(r);
    EXPECT_EQ(r->kind, LoadOutcome::Kind::Missing);
    EXPECT_EQ(r->settings, Settings());
    // Defaults are returned but not saved; the folder stays empty until somebody calls save.
    EXPECT_TRUE(fs::is_empty(dir.path()));
    auto plain = store.load();
    ASSERT_OK(plain);
    // Here the load succeeded and its result is empty, which is how load() tells a missing file
    // from a bad one.
    EXPECT_FALSE(*plain);
}

// Damage covers more than broken syntax: "null" and a limit of 7 are proper JSON, but the strict
// top level refuses them. In the shortcut row, 0xC3 opens a two-byte character that 0x28 cannot
// complete.
TEST_F(SettingsStoreTest, DamagedFilesAreMovedAside) {
    // clang-format off
    const std::string_view damaged[] = {
        "", "null", R"({"historyLimit": 7})", "\xEF\xBB\xBF{}", "{} trailing", "{\"shortcut\": \"\xC3\x28\"}",
        R"({"speech": {"speed": NaN}})", R"({"speech": {"speed": 1,}})", R"({"theme": "dark", "theme": "light"})",
        "{\"theme\":\"dark\"}\0{\"historyLimit\": 25}"sv,
    };
    // clang-format on
    for (const std::string_view bytes : damaged) {
        SCOPED_TRACE(bytes);
        // A fresh folder per row keeps the name settings.json.invalid free; in a shared one, the
        // second row would end up at a numbered name.
        testing::TempDir d;
        const SettingsStore s(d / "settings.json");
        write(d / "settings.json", bytes);
        // Plain load() only reports the problem. The file must still be in place for
        // load_or_recover to move it afterwards.
        auto invalid = s.load();
        ASSERT_FALSE(invalid);
        EXPECT_EQ(invalid.error().kind(), SettingsError::Kind::Invalid);

        auto r = s.load_or_recover();
        ASSERT_OK(r);
        EXPECT_EQ(r->kind, LoadOutcome::Kind::Recovered);
        EXPECT_EQ(r->settings, Settings());
        EXPECT_EQ(r->moved_to, d / "settings.json.invalid");
        EXPECT_FALSE(fs::exists(d / "settings.json"));
        EXPECT_EQ(read(d / "settings.json.invalid"), bytes);  // nothing of the old file is lost
    }
}

TEST_F(SettingsStoreTest, RecoveryTakesTheFirstFreeName) {
    fs::create_directory(dir / "settings.json.invalid");  // a folder counts as taken
    // Out of sequence on purpose: the search counts up and must step over this name when it gets
    // there.
    write(dir / "settings.json.invalid-5", "older");
    write(file, "{");
    auto r = store.load_or_recover();
    ASSERT_OK(r);
    // The folder holds the plain name, and numbering starts at 2.
    EXPECT_EQ(r->moved_to, dir / "settings.json.invalid-2");

    // The previous recovery now occupies -2, so this one gets -3.
    write(file, "[1");
    r = store.load_or_recover();
    ASSERT_OK(r);
    EXPECT_EQ(r->moved_to, dir / "settings.json.invalid-3");
    EXPECT_EQ(read(dir / "settings.json.invalid-3"), "[1");
    EXPECT_EQ(read(dir / "settings.json.invalid-5"), "older");

    // A dangling link is taken too: nothing at a name is ever replaced.
    fs::create_symlink(dir / "nowhere", dir / "settings.json.invalid-4");
    write(file, "x");
    r = store.load_or_recover();
    ASSERT_OK(r);
    EXPECT_EQ(r->moved_to, dir / "settings.json.invalid-6");
}

// Leniency protects the file here: if a bad section counted as damage, the valid theme would be
// moved away along with it.
TEST_F(SettingsStoreTest, GarbageSectionsLoadWithoutMoving) {
    write(file, R"({"dictation": 5, "ai": "x", "speech": {"speed": "fast"}, "theme": "light"})");
    auto r = store.load_or_recover();
    ASSERT_OK(r);
    EXPECT_EQ(r->kind, LoadOutcome::Kind::Loaded);
    Settings want;
    want.theme = ThemeMode::Light;
    EXPECT_EQ(r->settings, want);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_FALSE(fs::exists(dir / "settings.json.invalid"));
}

TEST_F(SettingsStoreTest, FolderInPlaceOfTheFileIsAnIoError) {
    fs::create_directory(file);
    auto r = store.load_or_recover();
    ASSERT_FALSE(r);
    // A read failure says nothing about the content, so it is returned as an error. Treating it as
    // damage would rename the folder and hide the real problem behind defaults.
    EXPECT_EQ(r.error().kind(), SettingsError::Kind::Io);
    EXPECT_EQ(r.error().message(), "could not read or write the settings file " + file.string() + ": Is a directory");
    EXPECT_TRUE(fs::is_directory(file));
    EXPECT_FALSE(fs::exists(dir / "settings.json.invalid"));

    // Saving over a folder fails the same way and leaves it alone.
    auto saved = store.save(Settings());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), SettingsError::Kind::Io);
    EXPECT_TRUE(fs::is_directory(file));
}

TEST_F(SettingsStoreTest, SaveWritesTheFileFormAndLoadsBack) {
    Settings s;
    s.speech.speed = 0.3f;
    s.dictation.vocabulary = {{"Kelmor", {"kelmer"}, true}};
    s.ui_language = UiLanguage::De;
    ASSERT_OK(store.save(s));
    // The file must equal to_pretty_text() exactly, with nothing added by the store.
    EXPECT_EQ(read(file), s.to_pretty_text());
    // No temporary file may remain after a successful save.
    EXPECT_FALSE(fs::exists(dir / "settings.json.tmp"));
    auto r = store.load_or_recover();
    ASSERT_OK(r);
    EXPECT_EQ(r->kind, LoadOutcome::Kind::Loaded);
    // Full equality includes the speed, so 0.3f survives the trip through decimal text.
    EXPECT_EQ(r->settings, s);

    // A folder that does not exist yet is created by the first save.
    const SettingsStore nested(dir / "app.kelmor.desktop" / "settings.json");
    ASSERT_OK(nested.save(Settings()));
    EXPECT_EQ(read(dir / "app.kelmor.desktop" / "settings.json"), Settings().to_pretty_text());
}

TEST_F(SettingsStoreTest, SaveGoesThroughTheTemporaryFile) {
    // A first save provides the content that the failed one must leave untouched.
    ASSERT_OK(store.save(Settings()));
    const std::string before = read(file);
    // With a folder at the temporary name nothing can be written, not even
    // straight into the file.
    fs::create_directory(dir / "settings.json.tmp");
    Settings changed;
    changed.theme = ThemeMode::Dark;
    auto saved = store.save(changed);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), SettingsError::Kind::Io);
    // The message names the settings file, although the obstacle is the folder at the temporary
    // name.
    EXPECT_EQ(saved.error().message(),
              "could not read or write the settings file " + file.string() + ": Is a directory");
    // Falling back to a direct write would pass unnoticed without this check, and a crash in the
    // middle of such a write could leave half a file.
    EXPECT_EQ(read(file), before);
}

TEST(SettingsError, TextsAndDebugForm) {
    // 0xFF is not valid UTF-8, while paths on Linux may hold any byte but NUL. Both text forms
    // replace it with U+FFFD, the bytes EF BF BD, so that messages stay valid text.
    const fs::path p = "/x/\xFF/settings.json";
    const auto io = SettingsError::io(p, fsutil::IoError(EACCES));
    EXPECT_EQ(io.message(),
              "could not read or write the settings file /x/\xEF\xBF\xBD/settings.json: Permission denied");
    // Escapes are not processed in raw strings, so the three replacement bytes sit in an ordinary
    // literal between two raw ones.
    EXPECT_EQ(io.debug(), R"(Io { path: "/x/)"
                          "\xEF\xBF\xBD"
                          R"(/settings.json", source: "Permission denied" })");
    const auto invalid = SettingsError::invalid("s.json", json::JsonError("invalid JSON: x"));
    EXPECT_EQ(invalid.message(), "the settings file s.json is not valid: invalid JSON: x");
    // The debug form names the kind and quotes path and source separately, whereas message() joins
    // them into one sentence.
    EXPECT_EQ(invalid.debug(), R"(Invalid { path: "s.json", source: "invalid JSON: x" })");
}

}  // namespace
}  // namespace kelmor::settings
