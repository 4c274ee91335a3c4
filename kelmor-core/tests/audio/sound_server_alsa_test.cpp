// Capture and playback through a real sound server (a private PipeWire
// session reached through pipewire-alsa, or a PulseAudio server through its
// ALSA plugin, as on a Debian desktop), and what happens when that server
// goes away or hangs in the middle: no spinning thread, no growing memory,
// the failure told, the recording kept, a prompt end, no caller held by a
// device that does not answer; and what a user is told without one, and
// under which names it is listed.
#include "audio/capture.h"
#include "audio/playback.h"

#include "support/alsa_devices.h"
#include "support/matchers.h"
#include "support/signal.h"
#include "support/sound_server.h"
#include "support/wait.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <thread>

namespace kelmor::audio {

void PrintTo(const InputDevice& d, std::ostream* os) {
    *os << "{" << d.id << ", " << d.name << (d.is_default ? ", default}" : "}");
}

namespace {

using kelmor::testing::FifoDrainer;
using kelmor::testing::SoundServer;
using kelmor::testing::eventually;
using kelmor::testing::thread_count;
using kelmor::testing::thread_cpu_seconds;
using Kind = SoundServer::Kind;
using namespace std::chrono_literals;

const auto kYes = [] { return true; };
constexpr size_t kMiB = 1 << 20;

std::vector<float> tone(double seconds, uint32_t rate) {
    std::vector<float> v(static_cast<size_t>(seconds * rate));
    for (size_t i = 0; i < v.size(); ++i) v[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440 * i / rate));
    return v;
}

// The CPU time the named thread takes in a second of wall time: a thread
// that waits takes a few hundredths, one that spins most of the second.
double cpu_share(const std::string& thread) {
    const double before = thread_cpu_seconds(thread);
    std::this_thread::sleep_for(1s);
    return thread_cpu_seconds(thread) - before;
}
constexpr double kSpinning = 0.25;

// Whether destroying the object ends within the bound; one that hangs is
// left behind on its own thread, so that the test fails instead of hanging.
template <typename T>
bool destroyed_within(std::unique_ptr<T> object, std::chrono::milliseconds bound) {
    std::promise<void> done;
    auto ended = done.get_future();
    std::thread([object = std::move(object), done = std::move(done)]() mutable {
        object.reset();
        done.set_value();
    }).detach();
    return ended.wait_for(bound) == std::future_status::ready;
}

// A call on a thread of its own, so that a test can see whether it answers
// while the server hangs; joined at the end (let the server go on first).
template <typename T>
class Call {
public:
    explicit Call(std::function<T()> f) {
        std::packaged_task<T()> task(std::move(f));
        result_ = task.get_future();
        thread_ = std::thread(std::move(task));
    }
    ~Call() { thread_.join(); }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    bool answered_within(std::chrono::milliseconds bound) {
        return result_.wait_for(bound) == std::future_status::ready;
    }
    T get() { return result_.get(); }

private:
    std::future<T> result_;
    std::thread thread_;
};

// The speaker's left channel, from its S16_LE stereo bytes.
std::vector<float> left_channel(const std::vector<uint8_t>& bytes) {
    std::vector<float> left;
    for (size_t i = 0; i + 3 < bytes.size(); i += 4) {
        int16_t v;
        std::memcpy(&v, bytes.data() + i, 2);
        left.push_back(static_cast<float>(v) / 32768.0f);
    }
    return left;
}

// What the failed callback was told.
struct Told {
    std::mutex mutex;
    std::vector<std::string> texts;
    FailedCallback callback() {
        return [this](const AudioError& e) {
            std::lock_guard lock(mutex);
            texts.push_back(e.message());
        };
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return texts.size();
    }
    std::string first() {
        std::lock_guard lock(mutex);
        return texts.empty() ? std::string() : texts.front();
    }
};

// What reached the speaker, in its frames (the sink's own clock): where the
// sound began and ended, and how much silence lay between.
struct SinkSound {
    size_t first = 0, last = 0;  // the first and the last frame of sound
    size_t silent = 0;           // frames of silence between them
    bool any = false;
    size_t frames() const { return any ? last + 1 - first - silent : 0; }
};

SinkSound sink_sound(const std::vector<float>& left) {
    SinkSound s;
    size_t quiet = 0;
    for (size_t i = 0; i < left.size(); ++i) {
        // A 440 Hz tone at half scale is this quiet for less than a sample.
        if (std::fabs(left[i]) <= 0.01f) {
            ++quiet;
            continue;
        }
        // Runs shorter than a millisecond are the tone's own zero crossings.
        if (!s.any) {
            s.first = i;
        } else if (quiet >= 48) {
            s.silent += quiet;
        }
        s.any = true;
        quiet = 0;
        s.last = i;
    }
    return s;
}

constexpr double kSinkRate = SoundServer::kRate;
constexpr size_t kSinkFrameBytes = SoundServer::kSpeakerChannels * 2;

// The speaker's FIFO drained at the sink's own pace: frames consumed so far.
size_t consumed(const FifoDrainer& drainer) { return drainer.bytes().size() / kSinkFrameBytes; }

// Waits until the sink's clock has run that long (whether or not the server
// writes into it meanwhile).
void let_the_sink_run(const FifoDrainer& drainer, double seconds) {
    const size_t until = drainer.clock_bytes() + static_cast<size_t>(seconds * kSinkRate) * kSinkFrameBytes;
    eventually([&] { return drainer.clock_bytes() >= until; });
}

// How a reading is played: on PipeWire at a quantum (0: its own choice),
// on PulseAudio into a sink that holds that much sound.
struct Setting {
    Kind kind;
    unsigned quantum = 0;
    size_t sink_bytes = 4096;  // the speaker FIFO's size
    const char* name = "";
};

// PipeWire writes a whole cycle into the FIFO at once, which must have room
// for it; that FIFO is a sink PipeWire knows nothing of, up to a cycle deep.
// PulseAudio's pipe sink counts what its FIFO holds as its latency:
// 32 KiB are 170 ms.
const Setting kSettings[] = {
    {Kind::PipeWire, 0, 1 << 17, "PipeWire at its own quantum"},
    {Kind::PipeWire, 4096, 1 << 17, "PipeWire at quantum 4096"},
    {Kind::PipeWire, 8192, 1 << 17, "PipeWire at quantum 8192"},
    {Kind::PulseAudio, 0, 1 << 15, "PulseAudio with a sink 170 ms deep"},
};

// The sound the sink holds that the server does not know of, in frames.
size_t unknown_depth(const Setting& s) { return s.kind == Kind::PipeWire ? std::max(s.quantum, 2048u) : 0; }

class SoundServerAlsa : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        if (auto why = SoundServer::unavailable(GetParam()))
            GTEST_SKIP() << "no " << SoundServer::name(GetParam()) << " test here: " << *why;
        server_ = std::make_unique<SoundServer>(GetParam());
    }
    void start() {
        auto failed = server_->start();
        ASSERT_FALSE(failed) << *failed;
    }
    // Runs the body once for each setting of this server's kind, each on a
    // server started afresh, with its speaker drained at the sink's pace.
    void in_each_setting(const std::function<void(const Setting&, FifoDrainer&)>& body) {
        for (const Setting& setting : kSettings) {
            if (setting.kind != GetParam()) continue;
            SCOPED_TRACE(setting.name);
            ASSERT_NO_FATAL_FAILURE(start());
            ASSERT_TRUE(!setting.quantum || server_->force_quantum(setting.quantum));
            FifoDrainer drainer(server_->speaker_fd(), kSinkRate * kSinkFrameBytes, setting.sink_bytes);
            body(setting, drainer);
            if (HasFatalFailure()) return;
        }
    }
    std::unique_ptr<SoundServer> server_;
};

TEST_P(SoundServerAlsa, RecordsTheMicrophoneAndPlaysToTheSpeaker) {
    start();
    const auto feeder = server_->feed_tone(60);
    Told told;
    auto recorder = Recorder::start(server_->mic_device(), {}, told.callback());
    ASSERT_OK(recorder);
    EXPECT_EQ(recorder->rate(), 48000u);
    // Longer than the stall limit: the frames that keep coming keep it running.
    ASSERT_TRUE(eventually([&] { return recorder->samples_from(4 * 48000).size() > 0 || told.count() > 0; }));
    EXPECT_EQ(told.count(), 0u) << told.first();
    // Waiting for the server's next period, not polling it in a loop.
    EXPECT_LT(cpu_share("kelmor-capture"), kSpinning);
    auto recording = recorder->stop();
    ASSERT_OK(recording);
    EXPECT_NEAR(kelmor::testing::steady_tone_frequency(recording->samples, recording->rate), 440.0, 2.0);
    EXPECT_NEAR(kelmor::testing::peak(kelmor::testing::middle(recording->samples)), 0.5f, 0.05f);

    FifoDrainer drainer(server_->speaker_fd(), 2 * SoundServer::kRate * SoundServer::kSpeakerChannels * 2);
    Playback playback;
    ASSERT_OK(playback.append_if(tone(0.5, 16000), 16000, kYes));
    ASSERT_TRUE(eventually([&] { return playback.finished(); }));
    EXPECT_NEAR(static_cast<double>(playback.heard().frames), 0.5 * 48000, 48.0);
    EXPECT_EQ(playback.heard().refusal, std::nullopt);
    // The speaker got the tone: samples at its peak, on both channels.
    EXPECT_NEAR(kelmor::testing::peak(left_channel(drainer.bytes())), 0.5f, 0.05f);
}

TEST_P(SoundServerAlsa, ARecordingWhoseServerDiesIsToldOnceAndKeepsWhatWasRecorded) {
    start();
    const auto feeder = server_->feed_tone(60);
    Told told;
    auto recorder = Recorder::start(server_->mic_device(), {}, told.callback());
    ASSERT_OK(recorder);
    ASSERT_TRUE(eventually([&] { return recorder->samples_from(0).size() >= 48000; }));

    server_->kill_server();
    const size_t recorded = recorder->samples_from(0).size();
    ASSERT_TRUE(eventually([&] { return told.count() > 0; }, 10s)) << "the failure was not told";
    const size_t memory = kelmor::testing::resident_bytes();
    EXPECT_LT(cpu_share("kelmor-capture"), kSpinning);
    EXPECT_LT(kelmor::testing::resident_bytes(), memory + 32 * kMiB);
    EXPECT_EQ(told.count(), 1u);
    // The server's, not the microphone's.
    EXPECT_EQ(told.first(), "the microphone failed: the sound server stopped");

    // Stop still answers, with everything captured before the server went.
    auto recording = recorder->stop();
    ASSERT_OK(recording);
    EXPECT_GE(recording->samples.size(), recorded);
    EXPECT_NEAR(
        kelmor::testing::steady_tone_frequency(
            std::vector<float>(recording->samples.begin(), recording->samples.begin() + 48000), recording->rate),
        440.0, 2.0);
}

TEST_P(SoundServerAlsa, ARecordingWhoseServerHangsIsGivenUpAtTheStallLimitAndStopsAtOnce) {
    start();
    const auto feeder = server_->feed_tone(60);
    Told told;
    auto recorder = Recorder::start(server_->mic_device(), {}, told.callback());
    ASSERT_OK(recorder);
    ASSERT_TRUE(eventually([&] { return recorder->samples_from(0).size() >= 48000; }));

    server_->hang();
    const size_t recorded = recorder->samples_from(0).size();
    const bool given_up = eventually([&] { return told.count() > 0; }, 10s);
    // Stop answers with the recording although the device does not.
    Call<Result<Recording, AudioError>> stopping([&] { return recorder->stop(); });
    const bool answered = stopping.answered_within(5s);
    const size_t capture_threads = thread_count("kelmor-capture");
    server_->resume();
    ASSERT_TRUE(given_up) << "the hung server was not given up";
    EXPECT_EQ(told.first(), "the microphone failed: no sound came from the microphone for 2000 ms");
    ASSERT_TRUE(answered) << "stop waits for the hung server";
    auto recording = stopping.get();
    ASSERT_OK(recording);
    EXPECT_GE(recording->samples.size(), recorded);
    EXPECT_EQ(told.count(), 1u);
    // PulseAudio's plugin holds the capture thread in the server while it
    // lets go of the device: it was left behind, and once the server goes
    // on it ends by itself.
    if (GetParam() == Kind::PulseAudio) {
        EXPECT_EQ(capture_threads, 1u);
    } else {
        EXPECT_LE(capture_threads, 1u);
    }
    EXPECT_TRUE(eventually([] { return thread_count("kelmor-capture") == 0; }, 60s));
}

TEST_P(SoundServerAlsa, WhileTheServerHangsAStartAndAReadingFailAndNothingWaitsForThem) {
    start();
    server_->hang();
    // The reading first, while the server's listen queue has room: its
    // open waits for the server then.
    auto playback = std::make_shared<Playback>();
    Call<Result<bool, PlaybackError>> appending([&] { return playback->append_if(tone(0.5, 16000), 16000, kYes); });
    // Stop, pause and finished answer while the device is being opened.
    ASSERT_TRUE(eventually([] { return thread_count("kelmor-playback") > 0; }, 10s));
    Call<Result<std::vector<InputDevice>, AudioError>> listing([] { return input_devices(); });
    Told told;
    Call<Result<Recorder, AudioError>> starting(
        [&] { return Recorder::start(server_->mic_device(), {}, told.callback()); });
    Call<bool> controls([&] {
        playback->pause();
        playback->resume();
        playback->stop();
        return playback->finished();
    });
    const bool controls_answered = controls.answered_within(5s);
    const bool listed = listing.answered_within(10s);
    const bool started = starting.answered_within(10s);
    const bool appended = appending.answered_within(10s);
    auto recorder = started ? starting.get() : unexpected(AudioError::no_device());
    // PipeWire's plugin opens a stream without its server's answer: the
    // stall gives that recording up.
    const bool given_up = !recorder || eventually([&] { return told.count() > 0; }, 10s);
    auto queued = appended ? appending.get() : unexpected(PlaybackError("unanswered"));
    // And the reading that its plugin opened ends refused.
    const bool refused = !queued ||
                         (eventually([&] { return playback->finished(); }, 10s) && playback->heard().refusal);
    server_->resume();

    EXPECT_TRUE(controls_answered) << "stop, pause or finished waits for the device";
    EXPECT_TRUE(listed) << "the device list waits for the hung server";
    ASSERT_TRUE(started) << "a start waits for the hung server";
    ASSERT_TRUE(appended) << "a reading waits for the hung server";
    if (GetParam() == Kind::PulseAudio) {
        EXPECT_ERROR_TEXT(recorder, "the microphone failed: the sound server does not answer");
    } else if (!recorder) {
        EXPECT_EQ(recorder.error().message(), "the microphone failed: the sound server does not answer");
    }
    if (!recorder) {
        EXPECT_EQ(recorder.error().cause(), AudioError::Cause::NoAnswer);
    }
    EXPECT_TRUE(given_up) << "a recording on the hung server goes on";
    if (GetParam() == Kind::PulseAudio) {
        EXPECT_ERROR_TEXT(queued, "the sound server does not answer");
    } else if (!queued) {
        EXPECT_EQ(queued.error().message(), "the sound server does not answer");
    }
    if (!queued) {
        EXPECT_EQ(queued.error().cause(), PlaybackError::Cause::NoAnswer);
    }
    EXPECT_TRUE(refused) << "a reading on the hung server goes on";
    if (recorder) ASSERT_OK(recorder->stop());
    // The device threads still held were left behind, and end by themselves.
    EXPECT_TRUE(
        eventually([] { return thread_count("kelmor-playback") == 0 && thread_count("kelmor-capture") == 0; }, 60s));
    EXPECT_TRUE(destroyed_within(std::make_unique<Playback>(), 5s));
}

// A hung PulseAudio reads as hung for as long as it hangs. Its listen
// queue fills after the first tries; from then on its plugin fails at once
// and the hook that makes "default" the server's no longer loads, yet every
// call in a row still says that the server does not answer.
TEST_P(SoundServerAlsa, WhileTheServerHangsEveryCallInARowSaysItDoesNotAnswer) {
    if (GetParam() != Kind::PulseAudio) GTEST_SKIP() << "PipeWire's plugin opens a stream without its server's answer";
    start();
    // Short bounds: the first calls wait for them.
    CaptureTimings capture;
    capture.open = 1000ms;
    PlaybackTimings playback;
    playback.open = 1000ms;
    struct Outcome {
        std::string text;  // the error's, or "ok"
        bool no_answer = false;
    };
    const auto outcome = [](const auto& result) {
        if (result) return Outcome{"ok"};
        return Outcome{result.error().message(),
                       result.error().cause() == std::decay_t<decltype(result.error())>::Cause::NoAnswer};
    };
    const struct {
        const char* name;
        std::function<Outcome()> call;
    } rows[] = {
        {"a start", [&] { return outcome(Recorder::start(server_->mic_device(), {}, {}, capture)); }},
        {"another start", [&] { return outcome(Recorder::start(server_->mic_device(), {}, {}, capture)); }},
        {"a reading's first part",
         [&] { return outcome(Playback(resample, playback).append_if(tone(0.1, 16000), 16000, kYes)); }},
        {"the device list", [&] { return outcome(input_devices()); }},
    };
    server_->hang();
    // Twice over: the second time the queue is full, and the configuration
    // is read afresh (as libasound does once a file of it changed).
    for (int round = 0; round < 2; ++round) {
        if (round) snd_config_update_free_global();
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (round ? ", once more" : ""));
            Call<Outcome> call(row.call);
            ASSERT_TRUE(call.answered_within(10s)) << "waits for the hung server";
            const Outcome got = call.get();
            EXPECT_TRUE(got.no_answer) << got.text;
            EXPECT_TRUE(got.text.ends_with("the sound server does not answer")) << got.text;
        }
    }
    server_->resume();
    EXPECT_TRUE(
        eventually([] { return thread_count("kelmor-playback") == 0 && thread_count("kelmor-capture") == 0; }, 60s));
}

TEST_P(SoundServerAlsa, AReadingWhoseServerDiesEndsRefusedAndTheNextOnePlaysAfterARestart) {
    start();
    FifoDrainer drainer(server_->speaker_fd(), 2 * SoundServer::kRate * SoundServer::kSpeakerChannels * 2);
    auto playback = std::make_unique<Playback>();
    ASSERT_OK(playback->append_if(tone(20, 16000), 16000, kYes));
    ASSERT_TRUE(eventually([&] { return playback->heard().frames >= 24000; }));

    server_->kill_server();
    ASSERT_TRUE(eventually([&] { return playback->finished(); }, 10s)) << "the reading does not end";
    EXPECT_EQ(playback->heard().refusal, "the sound server is not running");
    EXPECT_EQ(playback->heard().cause, PlaybackError::Cause::NoSoundServer);
    // The device is let go: its thread neither spins nor grows the memory.
    const size_t memory = kelmor::testing::resident_bytes();
    EXPECT_LT(cpu_share("kelmor-playback"), kSpinning);
    EXPECT_LT(kelmor::testing::resident_bytes(), memory + 32 * kMiB);

    // The next reading opens the device afresh, on the server started again.
    start();
    playback->stop();
    EXPECT_EQ(playback->heard(), Heard{});
    ASSERT_OK(playback->append_if(tone(0.5, 16000), 16000, kYes));
    ASSERT_TRUE(eventually([&] { return playback->finished(); }));
    EXPECT_EQ(playback->heard().refusal, std::nullopt);
    EXPECT_NEAR(static_cast<double>(playback->heard().frames), 0.5 * 48000, 48.0);
    EXPECT_TRUE(destroyed_within(std::move(playback), 5s));
}

TEST_P(SoundServerAlsa, AServerRestartedBetweenReadingsIsFoundByTheNext) {
    start();
    FifoDrainer drainer(server_->speaker_fd(), 2 * SoundServer::kRate * SoundServer::kSpeakerChannels * 2);
    Playback playback;
    ASSERT_OK(playback.append_if(tone(0.2, 16000), 16000, kYes));
    ASSERT_TRUE(eventually([&] { return playback.finished(); }));

    start();  // ends the running server first, as a restart does
    playback.stop();
    ASSERT_OK(playback.append_if(tone(0.5, 16000), 16000, kYes));
    ASSERT_TRUE(eventually([&] { return playback.finished(); }));
    EXPECT_EQ(playback.heard().refusal, std::nullopt);
    EXPECT_NEAR(static_cast<double>(playback.heard().frames), 0.5 * 48000, 48.0);
}

TEST_P(SoundServerAlsa, AServerThatHangsEndsTheReadingAndQuitDoesNotWaitForIt) {
    start();
    FifoDrainer drainer(server_->speaker_fd(), 2 * SoundServer::kRate * SoundServer::kSpeakerChannels * 2);
    PlaybackTimings timings;
    timings.stall = 500ms;
    timings.quit = 200ms;
    auto playback = std::make_unique<Playback>(resample, timings);
    ASSERT_OK(playback->append_if(tone(20, 16000), 16000, kYes));
    ASSERT_TRUE(eventually([&] { return playback->heard().frames >= 24000; }));

    server_->hang();
    const bool ended = eventually([&] { return playback->finished(); }, 10s);
    const bool refused = playback->heard().refusal.has_value();
    const bool destroyed = destroyed_within(std::move(playback), 5s);
    const size_t playback_threads = thread_count("kelmor-playback");
    server_->resume();
    ASSERT_TRUE(ended) << "the reading does not end";
    EXPECT_TRUE(refused);
    EXPECT_TRUE(destroyed) << "destroying the player waits for the device";
    // PulseAudio's plugin holds the device thread in the server as it closes:
    // it was left behind.
    if (GetParam() == Kind::PulseAudio) {
        EXPECT_EQ(playback_threads, 1u);
    }
    EXPECT_TRUE(eventually([] { return thread_count("kelmor-playback") == 0; }, 60s));
}

TEST_P(SoundServerAlsa, TheServerIsListedOnlyWhileItRuns) {
    // Its plugin's configuration names it whether or not it runs.
    auto none = input_devices();
    ASSERT_OK(none);
    EXPECT_EQ(*none, std::vector<InputDevice>{});

    start();
    auto list = input_devices();
    ASSERT_OK(list);
    if (GetParam() == Kind::PipeWire) {
        EXPECT_EQ(*list, (std::vector<InputDevice>{
                             {"pipewire", "PipeWire Sound Server", false},
                             {"default", "PipeWire Media Server", true},
                         }));
    } else {
        EXPECT_EQ(*list, (std::vector<InputDevice>{{"pulse", "PulseAudio Sound Server", false}}));
    }

    server_->kill_server();
    auto gone = input_devices();
    ASSERT_OK(gone);
    EXPECT_EQ(*gone, std::vector<InputDevice>{});
}

TEST_P(SoundServerAlsa, WithoutAServerTheErrorsSayItIsNotRunning) {
    for (const std::optional<std::string>& wanted :
         {std::optional<std::string>(), std::optional(server_->mic_device())}) {
        const auto started = Recorder::start(wanted, {});
        EXPECT_ERROR_TEXT(started, "the microphone failed: the sound server is not running");
        EXPECT_EQ(started.error().cause(), AudioError::Cause::NoSoundServer);
    }
    Playback playback;
    const auto queued = playback.append_if(tone(0.1, 16000), 16000, kYes);
    EXPECT_ERROR_TEXT(queued, "the sound server is not running");
    EXPECT_EQ(queued.error().cause(), PlaybackError::Cause::NoSoundServer);
}

TEST_P(SoundServerAlsa, APartQueuedAcrossAReopenAtAnotherRatePlaysAtTheNewRate) {
    if (GetParam() != Kind::PipeWire) GTEST_SKIP() << "the rate of the device is set through PipeWire's plugin";
    start();
    FifoDrainer drainer(server_->speaker_fd(), 2 * SoundServer::kRate * SoundServer::kSpeakerChannels * 2);
    // The resampler of the second part waits until the device it was meant
    // for has been given up and let go.
    std::atomic<int> calls{0};
    std::promise<void> resampling;
    std::promise<void> let_go;
    std::shared_future<void> may_go_on = let_go.get_future().share();
    Playback playback([&](std::span<const float> samples, uint32_t from, uint32_t to) {
        if (++calls == 2) {
            resampling.set_value();
            may_go_on.wait_for(20s);
        }
        return resample(samples, from, to);
    });
    ASSERT_OK(playback.append_if(tone(20, 16000), 16000, kYes));
    ASSERT_TRUE(eventually([&] { return playback.heard().frames >= 4800; }));
    server_->kill_server();
    ASSERT_TRUE(eventually([&] { return playback.finished(); }, 10s));
    ASSERT_TRUE(playback.heard().refusal);

    // The server comes back with a device that takes 24000 Hz only.
    std::filesystem::create_directories(server_->folder() / "config/alsa");
    std::ofstream(server_->folder() / "config/alsa/asoundrc")
        << "pcm.!default { type pipewire playback_node \"-1\" capture_node \"-1\" rate 24000 }\n";
    snd_config_update_free_global();
    start();
    auto appended = std::async(std::launch::async, [&] { return playback.append_if(tone(0.5, 16000), 16000, kYes); });
    ASSERT_EQ(resampling.get_future().wait_for(20s), std::future_status::ready);
    playback.stop();  // lets go of the device given up
    let_go.set_value();
    const auto queued = appended.get();
    ASSERT_OK(queued);
    EXPECT_TRUE(*queued);
    ASSERT_TRUE(eventually([&] { return playback.finished(); }));
    EXPECT_EQ(playback.heard().refusal, std::nullopt);
    EXPECT_NEAR(static_cast<double>(playback.heard().frames), 0.5 * 24000, 48.0);
}

TEST_P(SoundServerAlsa, APartPlaysWholeAtItsOwnSpeedAndFinishesOnceTheSinkHasPlayedIt) {
    in_each_setting([&](const Setting& setting, FifoDrainer& drainer) {
        Playback playback;
        ASSERT_OK(playback.append_if(tone(3, 16000), 16000, kYes));
        ASSERT_TRUE(eventually([&] { return playback.finished(); }, 30s, 1ms));
        const size_t at_finished = consumed(drainer);
        let_the_sink_run(drainer, 0.6);

        const SinkSound heard = sink_sound(left_channel(drainer.bytes()));
        // Whole, without gaps, and as long on the sink's clock as the part.
        EXPECT_NEAR(static_cast<double>(heard.frames()), 3 * kSinkRate, 0.01 * kSinkRate);
        EXPECT_LT(static_cast<double>(heard.silent), 0.02 * kSinkRate);
        EXPECT_NEAR(static_cast<double>(heard.last - heard.first), 3 * kSinkRate, 0.03 * kSinkRate);
        // Finished once the sink has played the last of it, and not long after.
        EXPECT_GE(static_cast<double>(at_finished + unknown_depth(setting)), heard.last - 0.02 * kSinkRate);
        EXPECT_LE(static_cast<double>(at_finished), heard.last + 0.5 * kSinkRate);
        EXPECT_EQ(playback.heard().refusal, std::nullopt);
        EXPECT_NEAR(static_cast<double>(playback.heard().frames), 3 * kSinkRate, 48.0);
    });
}

TEST_P(SoundServerAlsa, PauseResumeAndStopAreHeardAtOnceOnAnyQuantum) {
    in_each_setting([&](const Setting& setting, FifoDrainer& drainer) {
        // At most this much sound reaches the sink after a button, in its frames.
        const double prompt = 0.3 * kSinkRate + static_cast<double>(unknown_depth(setting));
        Playback playback;
        const auto sound_so_far = [&] { return sink_sound(left_channel(drainer.bytes())); };

        // Paused before the first part (no device yet: only the flag can
        // carry the pause), the part waits for resume.
        playback.pause();
        ASSERT_OK(playback.append_if(tone(0.3, 16000), 16000, kYes));
        let_the_sink_run(drainer, 0.6);
        EXPECT_EQ(sound_so_far().frames(), 0u);
        EXPECT_FALSE(playback.finished());
        playback.resume();
        ASSERT_TRUE(eventually([&] { return playback.finished(); }, 30s, 1ms));
        let_the_sink_run(drainer, 0.6);
        EXPECT_NEAR(static_cast<double>(sound_so_far().frames()), 0.3 * kSinkRate, 0.02 * kSinkRate);

        ASSERT_OK(playback.append_if(tone(3, 16000), 16000, kYes));
        ASSERT_TRUE(eventually([&] { return sound_so_far().frames() >= 0.8 * kSinkRate; }, 10s, 20ms));
        playback.pause();
        const size_t at_pause = consumed(drainer);
        // A part appended while paused waits for resume too.
        ASSERT_OK(playback.append_if(tone(0.5, 16000), 16000, kYes));
        let_the_sink_run(drainer, 1.0);
        const SinkSound paused = sound_so_far();
        EXPECT_LE(static_cast<double>(paused.last), at_pause + prompt);
        EXPECT_FALSE(playback.finished());

        playback.resume();
        const size_t at_resume = consumed(drainer);
        ASSERT_TRUE(eventually([&] { return sound_so_far().last > at_resume; }, 10s, 20ms));
        EXPECT_LE(static_cast<double>(sound_so_far().last), at_resume + prompt + 0.1 * kSinkRate);
        ASSERT_TRUE(eventually([&] { return playback.finished(); }, 30s, 1ms));
        let_the_sink_run(drainer, 0.6);
        // Nothing was lost across the pause: all three parts, whole.
        EXPECT_NEAR(static_cast<double>(sound_so_far().frames()), 3.8 * kSinkRate, 0.02 * kSinkRate);

        // Stop cuts a long part, and the next part plays at once, also
        // after a pause.
        const size_t before = sound_so_far().frames();
        ASSERT_OK(playback.append_if(tone(3, 16000), 16000, kYes));
        ASSERT_TRUE(eventually([&] { return sound_so_far().frames() >= before + 0.5 * kSinkRate; }, 10s, 20ms));
        playback.pause();
        playback.stop();
        EXPECT_TRUE(playback.finished());
        const size_t at_stop = consumed(drainer);
        let_the_sink_run(drainer, 1.0);
        EXPECT_LE(static_cast<double>(sound_so_far().last), at_stop + prompt);
        const size_t after_stop = sound_so_far().frames();
        ASSERT_OK(playback.append_if(tone(0.5, 16000), 16000, kYes));
        ASSERT_TRUE(eventually([&] { return playback.finished(); }, 30s, 1ms));
        let_the_sink_run(drainer, 0.6);
        EXPECT_NEAR(static_cast<double>(sound_so_far().frames() - after_stop), 0.5 * kSinkRate, 0.02 * kSinkRate);
    });
}

INSTANTIATE_TEST_SUITE_P(PipeWire, SoundServerAlsa, ::testing::Values(Kind::PipeWire));
INSTANTIATE_TEST_SUITE_P(PulseAudio, SoundServerAlsa, ::testing::Values(Kind::PulseAudio));

}  // namespace
}  // namespace kelmor::audio
