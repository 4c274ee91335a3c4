// The recording, send and audio-file commands with a scripted microphone and
// live service: which live run a stop keeps, what the stop answers, and what a
// send or a file leaves held.
#include "commands/dictation.h"
#include "commands/files.h"
#include "commands/live.h"

#include "support/fake_secret_store.h"
#include "support/matchers.h"
#include "support/provider_fake.h"
#include "support/silent_audio.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/ws_fake_server.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <thread>

namespace kelmor::desktop::commands {
namespace {

using namespace std::chrono_literals;
using json::Json;

// What the scripted feed saw, shared with the test after the feed is gone.
struct FeedLog {
    std::mutex mutex;
    // Counts samples, not calls, so a test can compare it with the number of samples it added,
    // however the feeding was split up.
    size_t pushed = 0;
    uint32_t rate = 0;
    bool cancelled = false;
    bool finished = false;
    // Holds either a text or a provider error, so a test can script both outcomes of a finish.
    Result<std::string, providers::ProviderError> final_text = std::string("final words");

    // Puts every field back to its starting value, the scripted final text included. A test that
    // wants another text must set it after this call.
    void reset() {
        std::lock_guard lock(mutex);
        pushed = 0;
        rate = 0;
        cancelled = finished = false;
        final_text = std::string("final words");
    }
    // Reads the count under the lock, because tests poll it while the feeding task may be pushing.
    size_t pushed_now() {
        std::lock_guard lock(mutex);
        return pushed;
    }
};

class ScriptedFeed final : public LiveFeed {
public:
    // The feed shares ownership of the log, so the test can still read it once the commands have
    // destroyed the feed.
    explicit ScriptedFeed(std::shared_ptr<FeedLog> log) : log_(std::move(log)) {}
    void push(std::span<const float> samples, uint32_t rate) override {
        std::lock_guard lock(log_->mutex);
        log_->pushed += samples.size();
        log_->rate = rate;
    }
    // Returns the scripted outcome at once and notes the call. Together with the cancelled flag
    // this tells a test which of the two ends a run was given.
    Result<std::string, providers::ProviderError> finish() override {
        std::lock_guard lock(log_->mutex);
        log_->finished = true;
        return log_->final_text;
    }
    void cancel() override {
        std::lock_guard lock(log_->mutex);
        log_->cancelled = true;
    }

private:
    std::shared_ptr<FeedLog> log_;
};

// Connects at once and gives every session the same log. A test with several runs therefore resets
// the log between them, or the flags of an earlier run would be counted for a later one.
class ScriptedLive final : public LiveService {
public:
    std::shared_ptr<FeedLog> log = std::make_shared<FeedLog>();
    std::atomic<int> starts{0};
    std::string key;
    // The callback of the latest session, kept so that a test can deliver partial text itself, as
    // a service would.
    kelmor::live::PartialText on_text;

    Result<std::unique_ptr<LiveFeed>, providers::ProviderError> start(std::string_view k,
                                                                      kelmor::live::PartialText text) override {
        ++starts;
        // Copied into a string, because the view may point at text that does not outlive the call.
        key = k;
        on_text = std::move(text);
        return std::unique_ptr<LiveFeed>(std::make_unique<ScriptedFeed>(log));
    }
};

// A live service whose first session connects only when the test opens its
// gate; later sessions connect at once. Each session has its own log.
class GatedLive final : public LiveService {
public:
    std::shared_ptr<FeedLog> first = std::make_shared<FeedLog>();
    std::shared_ptr<FeedLog> later = std::make_shared<FeedLog>();
    std::atomic<int> starts{0};

    Result<std::unique_ptr<LiveFeed>, providers::ProviderError> start(std::string_view,
                                                                      kelmor::live::PartialText) override {
        // Increment and comparison are one atomic step, so two sessions starting together cannot
        // both be the first, nor can both miss it.
        const bool is_first = ++starts == 1;
        if (is_first) {
            std::unique_lock lock(mutex_);
            // The predicate covers both orders. If the gate was opened before this wait, it
            // returns at once, and a spurious wake-up goes back to waiting.
            opened_.wait(lock, [&] { return open_; });
        }
        // The log is picked by session, so audio pushed into the wrong session shows up as a count
        // in the wrong log.
        return std::unique_ptr<LiveFeed>(std::make_unique<ScriptedFeed>(is_first ? first : later));
    }
    void open() {
        // The flag changes under the waiter's mutex. Otherwise the notification could fall between
        // the waiter's check and its sleep, and be lost.
        std::lock_guard lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// The sound of the scripted microphone, shared by the test, the microphone and its recordings. It
// is not emptied when a recording starts or stops, so samples added before a start belong to that
// recording, and a second recording has those of the first as well.
struct Captured {
    std::mutex mutex;
    std::vector<float> samples;
    // At this rate 24000 samples are 0.5 seconds and 4800 are 0.1, which is where the seconds in
    // the expected answers come from.
    uint32_t rate = 48000;
    std::optional<audio::AudioError> stop_error;

    void add(size_t n) {
        std::lock_guard lock(mutex);
        samples.insert(samples.end(), n, 0.25f);
    }
};

class ScriptedRecording final : public ActiveRecording {
public:
    explicit ScriptedRecording(std::shared_ptr<Captured> c) : c_(std::move(c)) {}
    Result<audio::Recording, audio::AudioError> stop() override {
        std::lock_guard lock(c_->mutex);
        // A scripted error wins over any samples captured. Without one the caller gets a copy, and
        // the shared samples stay for the next recording.
        if (c_->stop_error) return unexpected(*c_->stop_error);
        return audio::Recording{c_->samples, c_->rate};
    }
    // Gives everything from the index to the end: with 6000 samples and index 4800, the last 1200.
    // An index at or past the end gives an empty vector, since building the range from it would be
    // undefined behaviour.
    std::vector<float> samples_from(size_t index) const override {
        std::lock_guard lock(c_->mutex);
        if (index >= c_->samples.size()) return {};
        return {c_->samples.begin() + static_cast<ptrdiff_t>(index), c_->samples.end()};
    }
    uint32_t rate() const override { return c_->rate; }

private:
    std::shared_ptr<Captured> c_;
};

class ScriptedMicrophone final : public Microphone {
public:
    std::shared_ptr<Captured> captured = std::make_shared<Captured>();
    // Checked before the level is reported and the failure callback is stored, so a refused start
    // leaves neither behind.
    std::optional<audio::AudioError> start_error;
    std::atomic<int> starts{0};
    std::optional<std::string> device;
    audio::FailedCallback fail;  // the running recording's, to fail it as its device would

    Result<std::unique_ptr<ActiveRecording>, audio::AudioError> start(const std::optional<std::string>& d,
                                                                      audio::LevelCallback on_level,
                                                                      audio::FailedCallback on_failed) override {
        // Counts attempts, including those that end in the scripted error.
        ++starts;
        device = d;
        if (start_error) return unexpected(*start_error);
        // One level report, made inside the start itself, so a test can expect exactly one level
        // event without waiting.
        on_level(0.5f);
        fail = std::move(on_failed);
        return std::unique_ptr<ActiveRecording>(std::make_unique<ScriptedRecording>(captured));
    }
    Result<std::vector<audio::InputDevice>, audio::AudioError> devices() override {
        return std::vector<audio::InputDevice>{{"fifomic", "Test microphone", true}};
    }
};

// Runs the real state and services on a temporary directory, with the provider, the secret store,
// the microphone and the live service replaced by fakes. Live transcript is not switched on here,
// so a test that wants a feeding task calls live_on() before start().
class RecordingCommands : public ::testing::Test {
protected:
    RecordingCommands() {
        auto loaded = AppState::load(dir_.path() / "settings.json");
        EXPECT_OK(loaded);
        state_ = std::make_unique<AppState>(std::move(*loaded));
        auto made = Services::create(dir_.path() / "data", provider_.endpoints(), secrets_);
        EXPECT_OK(made);
        services_ = std::move(*made);
        // The fixture keeps its own pointers to both fakes, so a test can go on scripting them
        // after the services have them.
        services_->microphone = mic_;
        services_->live_service = live_;
        // Stored for every test, because a live session needs this key; the test of a missing key
        // erases it again.
        secrets_->put_text(secrets::SecretName::api_key(secrets::KeyGroup::Mistral), "sk-mistral");
    }
    ~RecordingCommands() override {
        // A feeding task still running must not outlive the services.
        if (task_) {
            EXPECT_TRUE(task_->join().has_value());
        }
    }

    // Builds a new context for each command over the same state and services. Its callbacks
    // capture the fixture, so whatever holds them has to end before the fixture does.
    RecordingContext ctx() {
        return {*state_, *services_,
                [this](std::string_view event, const platform::JsonText& payload) {
                    std::lock_guard lock(events_mutex_);
                    events_.emplace_back(std::string(event), payload.str());
                },
                [this] { ++stops_asked_; }};
    }
    // Edits a copy of the current settings and replaces the whole, so fields the edit does not
    // touch keep their values.
    void change(const std::function<void(settings::Settings&)>& edit) {
        auto next = state_->settings();
        edit(next);
        ASSERT_OK(state_->replace_settings(next));
    }
    // Both are needed: the setting that asks for live text and the consent to send audio. With
    // either one missing, a stop cancels the run.
    void live_on() {
        change([](settings::Settings& s) { s.live_transcript = true; });
        ASSERT_OK(state_->set_consent(true));
    }
    // Stores the feeding task if the command returned one. An empty answer, as with live
    // transcript off, leaves task_ as it was.
    void start() {
        auto started = recording_start(ctx());
        ASSERT_OK(started);
        if (*started) task_ = std::move(*started);
    }
    // A failed stop is recorded as a test failure and gives an empty string, so callers can search
    // the result without checking it first.
    std::string stop_json() {
        auto stopped = recording_stop(ctx());
        EXPECT_OK(stopped);
        return stopped ? json::dump_compact(stopped->to_json()) : std::string();
    }
    // A live run of the running recording as if the feeding task had stored it.
    void place_live_run(uint64_t generation, size_t fed = 0) {
        // fed is the number of samples the run already has, and so the index from which the stop
        // goes on feeding.
        services_->live.lock()->emplace(LiveRun{std::make_unique<ScriptedFeed>(live_->log), generation, fed});
    }
    std::vector<std::pair<std::string, std::string>> events() {
        std::lock_guard lock(events_mutex_);
        return events_;
    }

    // Members are destroyed in reverse order, so the services and the state go before the provider
    // and the directory they were built on.
    testing::TempDir dir_;
    testing::ProviderFake provider_;
    std::shared_ptr<testing::FakeSecretStore> secrets_ = std::make_shared<testing::FakeSecretStore>();
    std::shared_ptr<ScriptedMicrophone> mic_ = std::make_shared<ScriptedMicrophone>();
    std::shared_ptr<ScriptedLive> live_ = std::make_shared<ScriptedLive>();
    std::unique_ptr<AppState> state_;
    std::unique_ptr<Services> services_;
    std::optional<runtime::Task<void>> task_;
    // Declared after task_ and therefore destroyed before it. The join in the destructor's body is
    // what keeps a late event from reaching a dead mutex.
    std::mutex events_mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
    std::atomic<int> stops_asked_{0};
};

TEST(LiveFeeding, EveryHundredMilliseconds) { EXPECT_EQ(kFeedPeriod, 100ms); }

TEST_F(RecordingCommands, ASecondStartChangesNothingAndAStopWithoutARecordingFails) {
    change([](settings::Settings& s) { s.dictation.input_device = "fifomic"; });
    start();
    // Succeeds without reaching the microphone, so the attempt count and the generation both stay
    // at 1.
    start();
    EXPECT_EQ(mic_->starts.load(), 1);
    EXPECT_EQ(mic_->device, "fifomic");
    EXPECT_EQ(services_->recording_generation.load(), 1u);
    EXPECT_EQ(events(), (std::vector<std::pair<std::string, std::string>>{{"recording://level", "0.5"}}));

    mic_->captured->add(24000);
    // 24000 samples at 48000 per second are 0.5 seconds. The id is the one under which the
    // recording is now held.
    EXPECT_EQ(stop_json(), R"({"id":1,"seconds":0.5})");
    EXPECT_TRUE(services_->dictation.pending_seconds(1).has_value());
    auto again = recording_stop(ctx());
    ASSERT_FALSE(again);
    EXPECT_EQ(to_reply(again.error()).str(),
              R"({"code":"notRecording","kind":"audio","message":"no recording is running"})");
    // With live transcript off, the stop must not have touched a feed at all.
    EXPECT_FALSE(live_->log->cancelled || live_->log->finished);
}

TEST_F(RecordingCommands, AFailedStartLeavesNothingAndTheNextOneTriesAgain) {
    mic_->start_error = audio::AudioError::busy();
    auto failed = recording_start(ctx());
    ASSERT_FALSE(failed);
    EXPECT_EQ(to_reply(failed.error()).str(),
              R"({"code":"busy","kind":"audio","message":"the microphone is in use by another app"})");
    EXPECT_FALSE(*services_->recorder.lock());
    EXPECT_EQ(services_->recording_generation.load(), 0u);
    mic_->start_error.reset();
    start();
    // Two attempts but generation 1: a start that fails does not use up a generation.
    EXPECT_EQ(services_->recording_generation.load(), 1u);
    EXPECT_EQ(mic_->starts.load(), 2);
}

TEST_F(RecordingCommands, AMicrophoneThatFailsAsksThePageToStopWhoseAnswerSaysWhyAndKeepsTheRecording) {
    start();
    mic_->captured->add(24000);
    EXPECT_EQ(stops_asked_.load(), 0);
    // The failure does not end the recording by itself. It asks for a stop once, and the samples
    // remain until that stop fetches them.
    mic_->fail(audio::AudioError::clockless());
    EXPECT_EQ(stops_asked_.load(), 1);
    // The page's stop holds what was recorded, as after any other, and says why it ended.
    EXPECT_EQ(stop_json(), R"({"id":1,"seconds":0.5,"failure":{"code":"deviceClockless","kind":"audio",)"
                           R"("message":"the microphone failed: it delivers sound faster than real time"}})");
    EXPECT_TRUE(services_->dictation.pending_seconds(1).has_value());

    // The next recording ends well, even when a late word of the first one's
    // device comes while it runs.
    const audio::FailedCallback first = mic_->fail;
    // This start overwrites mic_->fail, which is why the first recording's callback was copied
    // beforehand.
    start();
    first(audio::AudioError::failed("Broken pipe"));
    // No failure in the answer: the late report belonged to the first recording. It is 0.5 seconds
    // again because the shared samples are still there.
    EXPECT_EQ(stop_json(), R"({"id":2,"seconds":0.5})");
    EXPECT_TRUE(services_->dictation.pending_seconds(2).has_value());
}

TEST_F(RecordingCommands, AFailedStopHoldsNothing) {
    start();
    mic_->captured->stop_error = audio::AudioError::failed("the recording thread failed");
    auto stopped = recording_stop(ctx());
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind(), "audio");
    // Neither a held recording nor an active one remains, so a failed stop does not block the next
    // start.
    EXPECT_TRUE(services_->dictation.pending_map()->empty());
    EXPECT_FALSE(*services_->recorder.lock());
}

TEST_F(RecordingCommands, RateZeroIsZeroSeconds) {
    mic_->captured->rate = 0;
    start();
    mic_->captured->add(100);
    // Dividing 100 samples by a rate of 0 would give infinity, which JSON cannot express, so the
    // length has to come out as 0.0.
    EXPECT_EQ(stop_json(), R"({"id":1,"seconds":0.0})");
}

TEST_F(RecordingCommands, TheLiveRunIsFedItsTailAndItsTextBecomesLiveText) {
    live_on();
    // Says that "mad rid" is to be written as "Madrid". The final text below also has outer
    // spaces, so the expected answer shows both the replacement and the trimming.
    change([](settings::Settings& s) { s.dictation.vocabulary = {{"Madrid", {"mad rid"}}}; });
    live_->log->final_text = std::string(" hello mad rid ");
    // Added before the start, so the feeding task has something to push on its first round.
    mic_->captured->add(4800);
    start();
    ASSERT_TRUE(task_);
    ASSERT_TRUE(testing::eventually([&] { return live_->log->pushed_now() >= 4800; }));
    EXPECT_EQ(live_->key, "sk-mistral");
    live_->on_text("hello");
    mic_->captured->add(1200);  // recorded after the last feed
    // 4800 + 1200 samples at 48000 per second are 0.125 seconds.
    EXPECT_EQ(stop_json(), R"({"id":1,"seconds":0.125,"liveText":"hello Madrid"})");
    // The sum of both parts: no sample was left out between the feeding task and the stop, and
    // none was pushed twice.
    EXPECT_EQ(live_->log->pushed_now(), 6000u);
    EXPECT_EQ(live_->log->rate, 48000u);
    EXPECT_TRUE(live_->log->finished);
    EXPECT_FALSE(live_->log->cancelled);
    ASSERT_OK(task_->join());  // the task sees its run taken and ends
    task_.reset();
    // The partial text given to on_text above must have come out as an event, with its payload as
    // a quoted JSON string.
    const auto seen = events();
    EXPECT_NE(std::find(seen.begin(), seen.end(), std::pair<std::string, std::string>{"live://partial", R"("hello")"}),
              seen.end());
}

TEST_F(RecordingCommands, ANewRecordingDuringAStopFeedsNothingIntoTheOldRun) {
    live_on();
    mic_->captured->add(4800);
    start();
    ASSERT_TRUE(task_);
    ASSERT_TRUE(testing::eventually([&] { return live_->log->pushed_now() >= 4800; }));
    // As between a stop's first and last steps: the old recording taken, a
    // new one started, the old live run still stored.
    std::unique_ptr<ActiveRecording> taken;
    {
        auto recorder = services_->recorder.lock();
        taken = std::move(*recorder);
        auto next = std::make_shared<Captured>();
        // Far more than the 4800 already fed. A loop that missed the change of recording would
        // push the other 43200 into the old run.
        next->add(48000);
        *recorder = std::make_unique<ScriptedRecording>(next);
        // Changed while the recorder lock is held, so whoever takes that lock sees the new
        // recording together with its new generation.
        services_->recording_generation = 2;
    }
    // A bounded join, so that a loop which goes on shows up as a failed expectation and not as a
    // test that hangs.
    const bool ended = task_->join_for(10s).has_value();
    services_->live.lock()->reset();  // ends a loop that went on
    EXPECT_TRUE(ended);
    EXPECT_EQ(live_->log->pushed_now(), 4800u);
}

TEST_F(RecordingCommands, ASessionThatConnectsAfterItsRecordingEndedIsDroppedAndTheNextKeepsItsOwn) {
    auto gated = std::make_shared<GatedLive>();
    // Replaced before the start, so the feeding task asks this service for its session.
    services_->live_service = gated;
    gated->later->final_text = std::string("second words");
    live_on();
    mic_->captured->add(4800);
    start();
    // Moved out because the next start() stores its own task in task_, and the first one still has
    // to be joined.
    std::optional<runtime::Task<void>> first_task = std::move(task_);
    task_.reset();
    EXPECT_TRUE(testing::eventually([&] { return gated->starts.load() == 1; }));
    // Stopped and started again while the first session is still connecting.
    EXPECT_EQ(stop_json().find("liveText"), std::string::npos);
    start();
    // Once audio reaches the later log, the second run is known to be stored and feeding while the
    // first session still waits at the gate.
    EXPECT_TRUE(testing::eventually([&] { return gated->later->pushed_now() >= 4800; }));
    gated->open();
    if (first_task) {
        // Joined before the stop, so the late session has been dealt with while the second run was
        // there to be overwritten. Stopping first would prove nothing about that.
        EXPECT_OK(first_task->join());
    }
    const auto stopped = stop_json();
    EXPECT_NE(stopped.find(R"("liveText":"second words")"), std::string::npos) << stopped;
    EXPECT_TRUE(gated->later->finished);
    EXPECT_FALSE(gated->first->finished);
    // The late session was neither finished nor given a single sample of the second recording.
    EXPECT_EQ(gated->first->pushed_now(), 0u);
    EXPECT_EQ(gated->starts.load(), 2);
}

TEST_F(RecordingCommands, LiveTextThatIsOnlyWhiteSpaceOrAFailureIsLeftOut) {
    live_on();
    // The two ways to end without usable text. Neither may make the stop itself fail.
    const Result<std::string, providers::ProviderError> finals[] = {std::string(" \t\n "),
                                                                    unexpected(providers::ProviderError::timeout())};
    for (const auto& final_text : finals) {
        live_->log->reset();
        // Has to follow the reset, which would put the default text back.
        live_->log->final_text = final_text;
        start();
        // Without this wait the stop could come before the session is stored, and the missing live
        // text would then prove nothing.
        ASSERT_TRUE(testing::eventually([&] { return services_->live.lock()->has_value(); }));
        const auto stopped = stop_json();
        EXPECT_EQ(stopped.find("liveText"), std::string::npos) << stopped;
        EXPECT_TRUE(live_->log->finished);
        if (task_) {
            // The round's task has to end before the next round resets the shared log.
            ASSERT_OK(task_->join());
        }
        task_.reset();
    }
}

// The runs are placed by hand while live transcript is off at the start, so
// no feeding task competes with the stop's own checks.
TEST_F(RecordingCommands, EveryLiveConditionChangedBeforeTheStopCancelsTheRun) {
    // Each edit is made after everything has been set up for live text, so it is the single
    // condition that differs. The last entry changes nothing and shows that the run is otherwise
    // kept.
    const std::pair<const char*, std::function<void()>> changes[] = {
        {"live transcript off", [&] { change([](settings::Settings& s) { s.live_transcript = false; }); }},
        {"speakers on", [&] { change([](settings::Settings& s) { s.dictation.speakers = true; }); }},
        {"another provider",
         [&] { change([](settings::Settings& s) { s.dictation.provider = providers::SttProviderId::OpenAi; }); }},
        {"consent declined", [&] { ASSERT_OK(state_->set_consent(false)); }},
        {"consent unset", [&] { ASSERT_OK(state_->set_consent(std::nullopt)); }},
        {"nothing changed", [] {}},
    };
    for (const auto& [what, edit] : changes) {
        SCOPED_TRACE(what);
        live_->log->reset();
        // Started while live transcript is still off, so the run placed next is the only one.
        start();
        place_live_run(services_->recording_generation.load());
        live_on();
        edit();
        // Compared as a string view, because comparing two char pointers would compare addresses
        // and not the words.
        const bool kept = std::string_view(what) == "nothing changed";
        EXPECT_EQ(stop_json().find("liveText") != std::string::npos, kept);
        EXPECT_EQ(live_->log->cancelled, !kept);
        EXPECT_EQ(live_->log->finished, kept);
        // Back to default settings and unset consent, so the next round's start again creates no
        // feeding task.
        change([](settings::Settings& s) { s = settings::Settings(); });
        ASSERT_OK(state_->set_consent(std::nullopt));
    }
    EXPECT_FALSE(task_);
}

TEST_F(RecordingCommands, ALiveRunOfAnEarlierRecordingIsCancelledAndAFullyFedOneGetsNoMore) {
    start();
    // The start made the generation 1, so this run carries 0 and looks like one left over from an
    // earlier recording.
    place_live_run(services_->recording_generation.load() - 1);
    live_on();
    EXPECT_EQ(stop_json().find("liveText"), std::string::npos);
    EXPECT_TRUE(live_->log->cancelled);

    live_->log->reset();
    // Off again before the second start, for the same reason as in the first half: no feeding task
    // may store a run of its own.
    change([](settings::Settings& s) { s.live_transcript = false; });
    start();
    mic_->captured->add(10);
    // The run claims 50 samples although 10 were captured. Its index is past the end, so nothing
    // is pushed, yet the run is still finished and its text used.
    place_live_run(services_->recording_generation.load(), 50);
    live_on();
    EXPECT_NE(stop_json().find("liveText"), std::string::npos);
    EXPECT_EQ(live_->log->pushed_now(), 0u);
    EXPECT_FALSE(task_);
}

TEST_F(RecordingCommands, TheFeedingTaskCancelsItsRunWhenTheSettingsStopWantingIt) {
    live_on();
    start();
    ASSERT_TRUE(task_);
    ASSERT_TRUE(testing::eventually([&] { return services_->live.lock()->has_value(); }));
    change([](settings::Settings& s) { s.live_transcript = false; });
    // No stop has been called yet, so the task must notice the changed setting and end by itself.
    ASSERT_OK(task_->join());
    task_.reset();
    EXPECT_TRUE(live_->log->cancelled);
    EXPECT_FALSE(services_->live.lock()->has_value());
    // The recording goes on without its live run, and a stop still succeeds.
    EXPECT_EQ(stop_json().find("liveText"), std::string::npos);
}

TEST_F(RecordingCommands, WithoutAMistralKeyNoSessionStarts) {
    secrets_->erase(secrets::SecretName::api_key(secrets::KeyGroup::Mistral));
    live_on();
    start();
    // A task is created even without the key. It ends without having asked the live service for a
    // session.
    ASSERT_TRUE(task_);
    ASSERT_OK(task_->join());
    task_.reset();
    EXPECT_EQ(live_->starts.load(), 0);
}

TEST_F(RecordingCommands, AFinalTextThatNeverComesEndsWithinTheBoundAndTheRecordingIsHeld) {
    testing::WsFakeServer server;
    // The server gets the session as far as being ready and then stays silent, so no final text
    // ever arrives.
    server.on_open({testing::WsAction::text(R"({"type":"session.created"})")});
    server.on_message("session.update", {testing::WsAction::text(R"({"type":"session.updated"})")});
    // Every other wait minutes long: only the bound of the end can end it.
    kelmor::live::LiveTimings timings;
    timings.drain = timings.event = timings.close = 10min;
    timings.finish = 300ms;
    // The real live service takes the place of the scripted one here, because the bound under test
    // lies in its timings.
    services_->live_service = realtime_service(server.http_url() + "/v1", timings);
    live_on();
    mic_->captured->add(4800);
    start();
    ASSERT_TRUE(testing::eventually([&] { return services_->live.lock()->has_value(); }));
    const auto begun = std::chrono::steady_clock::now();
    // 4800 samples at 48000 per second are 0.1 seconds. The timeout costs the live text alone, not
    // the recording.
    EXPECT_EQ(stop_json(), R"({"id":1,"seconds":0.1})");
    // Far above the 300 ms bound, so a slow machine passes, and well below the 10 minutes of the
    // other waits, so ending through one of those fails.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 5min);
    EXPECT_TRUE(services_->dictation.pending_seconds(1).has_value());
}

TEST_F(RecordingCommands, AudioDevicesAnswerTheMicrophonesList) {
    auto devices = audio_devices(*services_);
    ASSERT_OK(devices);
    EXPECT_EQ(json::dump_compact(audio::to_json(*devices)),
              R"([{"id":"fifomic","name":"Test microphone","isDefault":true}])");
}

TEST(SendSourceArgument, ObjectAndArrayFormsAndEveryRefusal) {
    // In the object form the order of fields does not matter and unknown ones are ignored. In the
    // array form the kind comes first and the id second.
    const std::pair<const char*, const char*> accepted[] = {
        {R"({"kind":"pending","id":3,"extra":true})", "pending 3"},
        {R"({"id":3,"kind":"pending"})", "pending 3"},
        {R"({"kind":"unsent","id":"20260101-abc"})", "unsent 20260101-abc"},
        {R"(["unsent","20260101-abc"])", "unsent 20260101-abc"},
        {R"(["pending",7])", "pending 7"},
    };
    for (const auto& [text, want] : accepted) {
        SCOPED_TRACE(text);
        auto source = read_send_source(Json::parse(text));
        ASSERT_TRUE(source) << source.error();
        std::string got;
        // Both variants are turned into one string, so the table can state kind and id together.
        if (const auto* p = std::get_if<dictation::SendSource::Pending>(&source->what))
            got = "pending " + std::to_string(p->id);
        else got = "unsent " + std::get<dictation::SendSource::Unsent>(source->what).id;
        EXPECT_EQ(got, want);
    }
    // The kind is taken off an array before its length is counted, so ["pending"] is reported as
    // length 0 and ["unsent","a","b"] as length 2.
    const std::pair<const char*, const char*> refused[] = {
        {R"({"kind":"pending","id":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"kind":"pending","id":"3"})", R"(invalid type: string "3", expected u64)"},
        {R"({"kind":"pending","id":3.5})", "invalid type: floating point `3.5`, expected u64"},
        {R"({"kind":"unsent","id":3})", "invalid type: integer `3`, expected a string"},
        {R"({"kind":"Pending","id":3})", "unknown variant `Pending`, expected `pending` or `unsent`"},
        {R"({"kind":1,"id":3})", "invalid type: integer `1`, expected variant identifier"},
        {R"({"id":3})", "missing field `kind`"},
        {R"({"kind":"pending"})", "missing field `id`"},
        {R"([])", "missing field `kind`"},
        {R"(["pending"])", "invalid length 0, expected struct variant SendSource::Pending with 1 element"},
        {R"(["unsent","a","b"])", "invalid length 2, expected struct variant SendSource::Unsent with 1 element"},
        {R"("pending")", R"(invalid type: string "pending", expected internally tagged enum SendSource)"},
        {R"(3)", "invalid type: integer `3`, expected internally tagged enum SendSource"},
    };
    for (const auto& [text, want] : refused) {
        SCOPED_TRACE(text);
        auto source = read_send_source(Json::parse(text));
        ASSERT_FALSE(source);
        EXPECT_EQ(source.error(), want);
    }
}

// One channel at 16000 samples per second: 0.5 seconds are 8000 zero samples. A fraction of a
// sample is cut off by the cast.
std::vector<uint8_t> silent_wav(double seconds) {
    return audio::Recording{std::vector<float>(static_cast<size_t>(seconds * 16000), 0.0f), 16000}.to_wav();
}

TEST_F(RecordingCommands, ATooShortRecordingIsEmptyBeforeAnyConsentAndIsDropped) {
    const uint64_t id = services_->dictation.hold(silent_wav(0.2), 0.2);
    // No consent has been given, so the answer "empty" and not "needsConsent" shows that the
    // length is checked first.
    auto sent = dictation_send(*state_, *services_, dictation::SendSource::pending(id));
    ASSERT_FALSE(sent);
    EXPECT_EQ(to_reply(sent.error()).str(), R"({"code":"empty","kind":"dictation","message":"nothing was recorded"})");
    EXPECT_FALSE(services_->dictation.pending_seconds(id).has_value());
}

TEST_F(RecordingCommands, WithoutConsentTheRecordingStaysHeldAndASecondSendFindsNothing) {
    const uint64_t id = services_->dictation.hold(silent_wav(1.0), 1.0);
    // Asking for consent is a successful answer, not an error, and the recording stays held for
    // the send that follows.
    auto asked = dictation_send(*state_, *services_, dictation::SendSource::pending(id));
    ASSERT_OK(asked);
    EXPECT_EQ(json::dump_compact(asked->to_json()), R"({"kind":"needsConsent"})");
    EXPECT_TRUE(services_->dictation.pending_seconds(id).has_value());

    ASSERT_OK(state_->set_consent(true));
    provider_.reply(testing::FakeReply::json(R"({"text":"hello"})"));
    auto sent = dictation_send(*state_, *services_, dictation::SendSource::pending(id));
    ASSERT_OK(sent);
    EXPECT_EQ(json::dump_compact(sent->to_json()), R"({"kind":"transcribed","text":"hello"})");
    // The successful send used the recording up, so the same id is no longer found.
    auto again = dictation_send(*state_, *services_, dictation::SendSource::pending(id));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().detail().code, "noRecording");
    // Neither the send without consent nor the repeated one reached the provider.
    EXPECT_EQ(provider_.request_count(), 1u);
}

TEST_F(RecordingCommands, TheSpeakerLabelFollowsThePagesLanguageNotTheSettings) {
    // The settings say German while the page's language is set to Spanish below, so the label in
    // the answer shows which one was used.
    change([](settings::Settings& s) {
        s.dictation.speakers = true;
        s.ui_language = settings::UiLanguage::De;
    });
    ASSERT_OK(state_->set_consent(true));
    *services_->ui_language.lock() = settings::UiLanguage::Es;
    provider_.reply(testing::FakeReply::json(
        R"({"text":"hola que tal","segments":[{"start":0,"end":1,"text":"hola","speaker_id":"speaker_0"},)"
        R"({"start":1,"end":2,"text":"que tal","speaker_id":"speaker_1"}]})"));
    const uint64_t id = services_->dictation.hold(silent_wav(1.0), 1.0);
    auto sent = dictation_send(*state_, *services_, dictation::SendSource::pending(id));
    ASSERT_OK(sent);
    // Searching backwards from position 0 can match at the very start alone, so this tests for a
    // prefix. Labels count from 1: speaker_0 becomes "Persona 1".
    EXPECT_EQ(sent->text().rfind("Persona 1", 0), 0u) << sent->text();
    EXPECT_NE(sent->text().find("Persona 2"), std::string::npos) << sent->text();
    ASSERT_EQ(provider_.request_count(), 1u);
    const auto fields = provider_.request(0).fields();
    // The speakers setting must also reach the provider, as a field of the request.
    EXPECT_NE(std::find(fields.begin(), fields.end(), std::pair<std::string, std::string>{"diarize", "true"}),
              fields.end());
}

TEST(IsAudio, ByTheLastExtensionInAnyCase) {
    // The extension counts in the last path component alone, so "/a.wav/name" has none, while a
    // trailing slash is ignored. A name that is nothing but a dot and letters, such as ".wav", has
    // no extension either.
    const std::pair<const char*, bool> cases[] = {
        {"/a/talk.wav", true},     {"/a/TALK.WAV", true}, {"talk.Opus", true}, {"x.tar.mp3", true},
        {"/a/b.webm", true},       {"/a/b.wave", true},   {"/a/b.m4a", true},  {"/a/b.wma", false},
        {"/a/noextension", false}, {"/a/.wav", false},    {"/a/name.", false}, {"/a.wav/name", false},
        {"/a/b.wav/", true},       {"/a/b.mp3x", false},  {"/a/b.mp", false},
    };
    for (const auto& [path, want] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(is_audio(path), want);
    }
}

TEST_F(RecordingCommands, AudioFilesBecomeHeldRecordingsAndBadOnesHoldNothing) {
    const auto wav = dir_.path() / "talk.WAV";
    {
        const auto bytes = silent_wav(0.5);
        // The stream is a temporary that closes at the end of the statement, so the bytes are on
        // disk before the file is opened below.
        std::ofstream(wav, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Opening the same file twice gives two held recordings, each with its own id.
    auto first = file_open(*services_, wav);
    auto second = file_open(*services_, wav);
    ASSERT_OK(first);
    ASSERT_OK(second);
    EXPECT_EQ(json::dump_compact(first->to_json()), R"({"id":1,"seconds":0.5})");
    EXPECT_EQ(second->id, 2u);

    const auto text = dir_.path() / "notes.mp3";
    // The name passes the extension check, so it is the content that has to be refused.
    std::ofstream(text) << "just some text, not audio\n";
    const auto fifo = dir_.path() / "pipe.wav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto folder = dir_.path() / "folder.ogg";
    // A folder with an audio extension passes the name check too and must fail when it is read.
    std::filesystem::create_directory(folder);
    // Two frames whose header states five hours.
    const auto long_flac = dir_.path() / "all day.flac";
    {
        // 5 * 3600 * 48000 is 864000000 samples per channel, a length the header states although
        // the file itself is tiny. The refusal has to come from the stated length.
        const auto bytes = kelmor::testing::silent_flac(48000, 2, uint64_t{5} * 3600 * 48000);
        std::ofstream(long_flac, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    const struct {
        std::filesystem::path path;
        const char* kind;
        std::optional<std::string> code;
    } refused[] = {
        {dir_.path() / "talk.wma", "file", "notAudio"},
        {text, "file", std::nullopt},
        {dir_.path() / "missing.flac", "file", "fileUnreadable"},
        {fifo, "file", "fileUnreadable"},  // would wait forever for a writer
        {folder, "file", "fileUnreadable"},
        {long_flac, "file", "fileTooLong"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.path);
        auto opened = file_open(*services_, r.path);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind(), r.kind);
        // An entry without a code has its error kind checked and nothing more.
        if (r.code) {
            EXPECT_EQ(opened.error().detail().code, r.code);
        }
    }
    // The two good opens at the top are all that is held; no refused file added an entry.
    EXPECT_EQ(services_->dictation.pending_map()->size(), 2u);
}

TEST_F(RecordingCommands, ACancelledDialogHoldsNothingAndAPickedFilePassesTheNameCheck) {
    // The dialog is passed in as a function, so the test can play the user's choice and check the
    // title it is given.
    const auto cancelled = file_pick(
        *services_,
        [](const std::string& title) -> Result<std::optional<std::filesystem::path>, std::string> {
            EXPECT_EQ(title, "Choose a recording");
            return std::nullopt;
        },
        "Choose a recording");
    ASSERT_OK(cancelled);
    // Cancelling is a success without a recording, not an error.
    EXPECT_FALSE(*cancelled);

    const auto not_local = file_pick(
        *services_,
        [](const std::string&) -> Result<std::optional<std::filesystem::path>, std::string> {
            return unexpected(std::string("the chosen file is not a local file: sftp://host/a.wav"));
        },
        "t");
    ASSERT_FALSE(not_local);
    EXPECT_EQ(
        to_reply(not_local.error()).str(),
        R"({"kind":"app","message":"a background task failed: the chosen file is not a local file: sftp://host/a.wav"})");

    const auto wrong = file_pick(
        *services_,
        [&](const std::string&) -> Result<std::optional<std::filesystem::path>, std::string> {
            // This file is never created. Getting "notAudio" and not "fileUnreadable" shows that
            // the name is checked before the file is opened.
            return std::optional<std::filesystem::path>(dir_.path() / "doc.txt");
        },
        "t");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().detail().code, "notAudio");
    EXPECT_TRUE(services_->dictation.pending_map()->empty());
}

}  // namespace
}  // namespace kelmor::desktop::commands
