// Reading aloud from the page's Read aloud view in the program's own window:
// a text typed into the field is sent to the loopback provider fake, whose
// audio arrives at the ALSA test speaker (a FIFO drained in real time), and
// the page's buttons pause, resume and stop it.
#include "support/alsa_devices.h"
#include "support/desktop.h"
#include "support/provider_fake.h"
#include "support/webdriver.h"
#include "support/x_keys.h"

#include "audio/wav.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <thread>
#include <utility>

namespace kelmor::desktop::testing {
namespace {

using nlohmann::json;
using platform::testing::Desktop;
using platform::testing::eventually;
using platform::testing::WebDriver;
using platform::testing::xdotool;
using kelmor::testing::FakeReply;
using kelmor::testing::FakeRequest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kHost = KELMOR_DESKTOP_TEST_HOST;
// The speaker takes 48000 Hz stereo 16-bit from the player.
constexpr size_t kBytesPerSecond = 48000 * 2 * 2;
constexpr double kPartSeconds = 30;
constexpr const char* kSpeech = "/elevenlabs/v1/text-to-speech/";

// A constant level of a quarter of full scale: easy to find in what the
// speaker heard.
FakeReply long_part() {
    FakeReply r;
    const auto wav = audio::encode_wav(std::vector<float>(static_cast<size_t>(kPartSeconds * 24000), 0.25f), 24000);
    r.body.assign(wav.begin(), wav.end());
    r.content_type = "audio/wav";
    return r;
}

// The number of 16-bit samples at the part's level.
size_t samples_at_level(const std::vector<uint8_t>& bytes) {
    size_t n = 0;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        int16_t v;
        std::memcpy(&v, bytes.data() + i, 2);
        if (v >= 8187 && v <= 8196) ++n;
    }
    return n;
}

class ReadAloudWindowTest : public ::testing::Test {
protected:
    ReadAloudWindowTest() : ReadAloudWindowTest({.speaker_fifo = true}, json::object()) {}
    ReadAloudWindowTest(kelmor::testing::AlsaTestDevices::Options speaker, json settings)
        : devices_(speaker), settings_(std::move(settings)) {}

    void SetUp() override {
        // The program reads ALSA's configuration from its own desktop's
        // folders, so the test devices' configuration goes there too.
        const fs::path config = desktop_.home() / "config";
        devices_.copy_to(config);
        fs::create_directories(config / "app.kelmor.desktop");
        json settings = {{"uiLanguage", "en"}, {"speech", {{"provider", "elevenlabs"}}}};
        settings.update(settings_);
        std::ofstream(config / "app.kelmor.desktop" / "settings.json") << settings.dump();

        fake_.answer([](const FakeRequest& r) {
            if (r.target.starts_with(kSpeech)) return long_part();
            return FakeReply::json("[]");  // the key check's model list
        });
        driver_ = std::make_unique<WebDriver>(desktop_);
        auto session = driver_->start_session(kHost, {"--automation", "--provider-root", fake_.root()});
        ASSERT_TRUE(session) << session.error();
        auto shown = driver_->find("nav button[aria-label='Read aloud']");
        ASSERT_TRUE(shown) << shown.error() << driver_->driver().transcript();
    }

    void save_key() {
        // The key as the Settings view stores it.
        auto saved = driver_->execute_async(
            "window.webkit.messageHandlers.kelmor.postMessage({cmd: 'key_save', args: {group: 'elevenlabs', key: "
            "'el-window'}})"
            ".then(reply => arguments[0](JSON.parse(reply).ok));");
        ASSERT_EQ(saved.value_or(json()), true) << (saved ? saved->dump() : saved.error());
    }
    // Into the Read aloud view's field, as a user types.
    void type_text(const std::string& text) {
        click("nav button[aria-label='Read aloud']");
        click("textarea[aria-label='Text to read aloud']");
        // Keys typed before the window has the keyboard focus are lost: type
        // again over whatever arrived until the field holds the text.
        bool typed = false;
        for (int attempt = 0; attempt < 4 && !typed; ++attempt) {
            ASSERT_TRUE(xdotool(desktop_, {"search", "--sync", "--onlyvisible", "--name", "^Kelmor$", "windowfocus",
                                           "--sync", "%1", "key", "ctrl+a", "BackSpace"}));
            ASSERT_TRUE(xdotool(desktop_, {"type", text}));
            typed = eventually([&] { return field_value() == text; }, 10s);
        }
        ASSERT_TRUE(typed) << "the field holds \"" << field_value() << "\"";
    }
    json script(const std::string& body) {
        auto r = driver_->execute(body);
        EXPECT_TRUE(r) << r.error();
        return r ? *r : json();
    }
    void click(const std::string& css) {
        auto found = driver_->find(css);
        ASSERT_TRUE(found) << css << ": " << found.error();
        auto clicked = driver_->click(*found);
        ASSERT_TRUE(clicked) << css << ": " << clicked.error();
    }
    void click_text(const std::string& text) {
        auto found = driver_->execute(
            "return [...document.querySelectorAll('main button')].find(b => b.textContent === arguments[0]) ?? null;",
            json::array({text}));
        ASSERT_TRUE(found && found->is_object()) << text << ": " << (found ? found->dump() : found.error());
        auto clicked = driver_->click(found->begin()->get<std::string>());
        ASSERT_TRUE(clicked) << text << ": " << clicked.error();
    }
    std::string status() {
        return script("return document.querySelector('[data-testid=speech-status]')?.textContent ?? '';")
            .get<std::string>();
    }
    std::string field_value() { return script("return document.querySelector('textarea').value;").get<std::string>(); }
    bool field_read_only() { return script("return document.querySelector('textarea').readOnly;").get<bool>(); }
    std::vector<FakeRequest> speech_requests() const {
        std::vector<FakeRequest> out;
        for (auto& r : fake_.requests())
            if (r.target.starts_with(kSpeech)) out.push_back(r);
        return out;
    }
    // What the speaker heard once it has stopped hearing anything new.
    size_t heard_when_quiet() {
        size_t last = drainer_.bytes().size();
        const bool quiet = eventually(
            [&] {
                std::this_thread::sleep_for(300ms);  // several of the player's periods
                const size_t now = drainer_.bytes().size();
                return std::exchange(last, now) == now;
            },
            30s);
        EXPECT_TRUE(quiet) << "the speaker kept playing";
        return last;
    }

    kelmor::testing::AlsaTestDevices devices_;
    json settings_;  // over the fixture's own
    kelmor::testing::FifoDrainer drainer_{devices_.speaker_fd(), kBytesPerSecond};
    kelmor::testing::ProviderFake fake_;
    Desktop desktop_;
    std::unique_ptr<WebDriver> driver_;
};

TEST_F(ReadAloudWindowTest, ATypedTextIsReadPausedResumedAndStoppedFromThePage) {
    ASSERT_NO_FATAL_FAILURE(save_key());

    const std::string text = "Hello from the window test.";
    ASSERT_NO_FATAL_FAILURE(type_text(text));

    // Consent is not given yet: the view asks, and Allow reads the same text.
    click("main button[aria-label='Read aloud']");
    ASSERT_TRUE(driver_->find("main h2"));
    EXPECT_TRUE(speech_requests().empty());
    click_text("Allow");

    ASSERT_TRUE(eventually([&] { return speech_requests().size() == 1; }, 60s));
    const auto request = speech_requests().front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, std::string(kSpeech) + "NVMIPXVx3xl3ooMXkEpE?output_format=wav_24000");
    EXPECT_EQ(request.header("xi-api-key"), "el-window");
    EXPECT_EQ(request.header("accept"), "audio/wav");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("User-Agent"), "Kelmor-Desktop/1.0.1");
    EXPECT_EQ(request.body,
              R"({"model_id":"eleven_multilingual_v2","text":"Hello from the window test.",)"
              R"("voice_settings":{"similarity_boost":0.75,"stability":0.5,"style":0,"use_speaker_boost":true}})");

    // The part's audio reaches the speaker while the page says it reads.
    ASSERT_TRUE(eventually([&] { return samples_at_level(drainer_.bytes()) > kBytesPerSecond / 4; }, 60s))
        << "the speaker heard " << drainer_.bytes().size() << " bytes";
    EXPECT_EQ(status(), "Reading…");
    EXPECT_TRUE(field_read_only());

    click("main button[aria-label='Pause']");
    ASSERT_TRUE(driver_->find("main button[aria-label='Resume']"));
    EXPECT_EQ(status(), "Paused");
    const size_t paused_at = heard_when_quiet();
    EXPECT_TRUE(field_read_only());

    click("main button[aria-label='Resume']");
    ASSERT_TRUE(driver_->find("main button[aria-label='Pause']"));
    EXPECT_TRUE(eventually([&] { return drainer_.bytes().size() > paused_at + kBytesPerSecond / 4; }, 60s))
        << "nothing was heard after resuming";
    EXPECT_EQ(status(), "Reading…");

    // Stop: the page is idle at once, the sound ends, far before the part would.
    click("main button[aria-label='Stop']");
    EXPECT_EQ(script("return document.querySelector('main button[aria-label=\"Read aloud\"]') !== null;"), true);
    EXPECT_FALSE(field_read_only());
    EXPECT_EQ(status(), "");
    const size_t stopped_at = heard_when_quiet();
    EXPECT_LT(stopped_at, static_cast<size_t>(kPartSeconds / 2 * kBytesPerSecond));
    // The stopped reading's answer shows nothing, and nothing more was asked for.
    EXPECT_EQ(script("return document.querySelector('main [aria-live]').textContent;"), "");
    EXPECT_EQ(speech_requests().size(), 1u);
    EXPECT_EQ(field_value(), text);
}

// A speaker that refuses every write: the first reading after start says
// so on the page instead of going back to idle in silence.
class RefusingSpeakerWindowTest : public ReadAloudWindowTest {
protected:
    RefusingSpeakerWindowTest() : ReadAloudWindowTest({.speaker_full = true}, {{"dataProcessingConsent", true}}) {}
};

TEST_F(RefusingSpeakerWindowTest, TheFirstReadingShowsTheRefusal) {
    ASSERT_NO_FATAL_FAILURE(save_key());
    ASSERT_NO_FATAL_FAILURE(type_text("Hello."));
    click("main button[aria-label='Read aloud']");
    const auto shown = [&] {
        return script("return document.querySelector('[data-testid=speech-error]')?.textContent ?? '';")
            .get<std::string>();
    };
    EXPECT_TRUE(eventually([&] { return !shown().empty(); }, 30s)) << "the page shows no error; status: " << status();
    EXPECT_EQ(shown(),
              "The sound could not be played. Check the sound output in your system settings, then press Read aloud "
              "again.Details: Input/output error");
    EXPECT_EQ(status(), "");
    EXPECT_EQ(speech_requests().size(), 1u);
}

}  // namespace
}  // namespace kelmor::desktop::testing
