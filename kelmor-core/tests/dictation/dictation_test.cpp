/*
 * Drives dictation with a scripted speech client, a fake secret store and a temporary folder; the
 * last pipeline test puts the real Mistral client before a fake server. A recording is first held
 * in memory under a number. A send takes it out, checks length, key and consent, and transcribes
 * it; on failure the recording is written to the store of kept recordings, or held again under its
 * number if that fails too. The tests check the answer, where the recording ended up, the calls
 * made and what was printed to stderr.
 */
#include "dictation/dictation.h"

#include "audio/wav.h"
#include "base/fsutil.h"
#include "support/fake_secret_store.h"
#include "support/matchers.h"
#include "support/provider_fake.h"
#include "support/scripted_stt.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <new>

namespace kelmor::dictation {
namespace {

using namespace std::chrono_literals;
using providers::ProviderError;
using providers::SttProviderId;
using secrets::KeyGroup;
using secrets::SecretName;
using testing::NoSpeakers;
using testing::ScriptedStt;
using testing::SttAnswer;

// A fixed time in seconds, so the ids of recordings kept during a send can be written out in the
// expectations.
constexpr uint64_t kNow = 1'700'000'000;
const language::SpokenLanguage kEnglish = language::SpokenLanguage::known("en-US");

// Makes a quiet sine tone of seconds * rate samples: 1.25 s at the default rate gives 20000. The
// step is fixed per sample, so a higher rate changes the pitch, which no test looks at.
std::vector<uint8_t> wav_of(double seconds, uint32_t rate = 16000) {
    std::vector<float> samples(static_cast<size_t>(seconds * rate));
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.25f * static_cast<float>(std::sin(i * 0.05));
    return audio::encode_wav(samples, rate);
}

// GoogleTest builds a new fixture for each test, so held ids start from 1 again and the folder is
// empty.
class DictationTest : public ::testing::Test {
protected:
    // The dictation and the vault of the kept recordings share one secret store, so a fault set on
    // it reaches both the API keys and the key that seals the recordings.
    DictationTest()
        : secrets_(std::make_shared<testing::FakeSecretStore>()),
          stt_(std::make_shared<ScriptedStt>()),
          dictation_(stt_, secrets_,
                     std::make_shared<unsent::UnsentStore>(unsent_folder(),
                                                           vault::Vault(secrets_, SecretName::unsent_key()))) {
        // Each key names its group, as in "sk-mistral", so a test can tell from the recorded call
        // which key was chosen.
        for (const auto group : {KeyGroup::OpenAi, KeyGroup::Google, KeyGroup::Mistral, KeyGroup::ElevenLabs})
            secrets_->put_text(SecretName::api_key(group), "sk-" + std::string(secrets::key_group_name(group)));
    }

    std::filesystem::path unsent_folder() const { return dir_ / "unsent"; }

    // A regular file where the kept recordings' folder belongs makes every
    // attempt to keep one fail.
    void block_keeping() {
        // The folder has to go first, as a file cannot be opened for writing where a directory
        // stands. Recordings kept so far go with it.
        std::filesystem::remove_all(unsent_folder());
        std::ofstream(unsent_folder()) << "in the way";
    }
    // Removes the file but creates no folder. Tests list the store right after this and expect an
    // empty list, not an error.
    void unblock_keeping() { std::filesystem::remove(unsent_folder()); }

    std::vector<unsent::UnsentRecording> kept() {
        // A failed listing marks the test as failed and still returns an empty vector, so callers
        // can go on without a check of their own.
        auto all = dictation_.unsent_store()->list();
        EXPECT_OK(all);
        return all ? *all : std::vector<unsent::UnsentRecording>{};
    }

    std::string keep_now(double seconds, uint64_t created_at = 1000) {
        // Writes straight to the store, past hold and send, so a test can begin with a kept
        // recording. The default time differs from kNow, which tells such a recording from one
        // kept during a send.
        auto added = dictation_.unsent_store()->add(wav_of(seconds), created_at, seconds);
        EXPECT_OK(added);
        return added ? added->id : std::string();
    }

    bool held(uint64_t id) { return dictation_.pending_map()->contains(id); }

    testing::TempDir dir_;
    std::shared_ptr<testing::FakeSecretStore> secrets_;
    std::shared_ptr<ScriptedStt> stt_;
    // Declared after the folder, the secrets and the client because members are initialised in
    // this order and the constructor uses all three. It is also destroyed before them.
    Dictation dictation_;
    settings::DictationSettings settings_;
};

TEST_F(DictationTest, HeldIdsCountFromOneAndAreNeverReused) {
    // Discarding 1 does not free its number: the next recording gets 2. An old id held by a caller
    // therefore cannot come to mean another recording.
    EXPECT_EQ(dictation_.hold(wav_of(1), 1.0), 1u);
    dictation_.discard(1);
    EXPECT_EQ(dictation_.hold(wav_of(2), 2.0), 2u);
    EXPECT_EQ(dictation_.pending_seconds(2), 2.0);
    EXPECT_EQ(dictation_.pending_seconds(1), std::nullopt);

    dictation_.discard(17);  // never held: nothing happens
    EXPECT_ERROR_TEXT(dictation_.take_pending(17), "there is no recording 17");

    // Read before the take, since the map has no entry 2 afterwards. A moved vector hands over its
    // buffer, so the same address shows that the audio was not duplicated.
    const auto* bytes = dictation_.pending_map()->at(2).wav.bytes().data();
    auto taken = dictation_.take_pending(2);
    ASSERT_OK(taken);
    EXPECT_EQ(taken->wav.bytes().data(), bytes);  // moved, not copied
    EXPECT_EQ(taken->seconds, 2.0);
    EXPECT_FALSE(held(2));
    EXPECT_ERROR_TEXT(dictation_.take_pending(2), "there is no recording 2");
}

// The call counts pin down the order of the steps: length, then key, then reading the WAV, then
// the provider. A recording of 0.29 s costs no key lookup, while unreadable bytes are found after
// one lookup and before the provider is called.
TEST_F(DictationTest, TranscribePreparesBeforeThePipeline) {
    struct Case {
        std::string name;
        double seconds;
        std::vector<uint8_t> wav;
        SttProviderId provider = SttProviderId::Mistral;
        std::function<void(testing::FakeSecretStore&)> secrets = nullptr;
        Result<std::string, std::string> want;
        size_t secret_calls;
        size_t stt_calls;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {.name = "under 0.3 s reads no key", .seconds = 0.29, .wav = wav_of(0.29), .want = unexpected(std::string("nothing was recorded")), .secret_calls = 0, .stt_calls = 0},
        {.name = "exactly 0.3 s goes on", .seconds = 0.3, .wav = wav_of(0.3), .want = std::string("text"), .secret_calls = 1, .stt_calls = 1},
        {.name = "Gemini without the Google key",
         .seconds = 1,
         .wav = wav_of(1),
         .provider = SttProviderId::Gemini,
         .secrets = [](testing::FakeSecretStore& s) { s.erase(SecretName::api_key(KeyGroup::Google)); },
         .want = unexpected(std::string("no API key is stored for google")),
         .secret_calls = 1,
         .stt_calls = 0},
        {.name = "a blank key is no key",
         .seconds = 1,
         .wav = wav_of(1),
         .provider = SttProviderId::ElevenLabs,
         .secrets = [](testing::FakeSecretStore& s) { s.put_text(SecretName::api_key(KeyGroup::ElevenLabs), " \n"); },
         .want = unexpected(std::string("no API key is stored for elevenlabs")),
         .secret_calls = 1,
         .stt_calls = 0},
        {.name = "a failing credential store",
         .seconds = 1,
         .wav = wav_of(1),
         .secrets = [](testing::FakeSecretStore& s) { s.fail_all(secrets::SecretError::unavailable("no bus")); },
         .want = unexpected(std::string("no credential store is available on this system: no bus")),
         .secret_calls = 1,
         .stt_calls = 0},
        {.name = "bytes that are not our WAV",
         .seconds = 1,
         .wav = {'R', 'I', 'F', 'F', 0, 0},
         .want = unexpected(std::string("the recording could not be read")),
         .secret_calls = 1,
         .stt_calls = 0},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes what earlier rows did to the store: the failing backend, the erased Google key
        // and the blank ElevenLabs key. The row's own fault is set after that.
        secrets_->heal();
        for (const auto group : {KeyGroup::Google, KeyGroup::Mistral, KeyGroup::ElevenLabs})
            secrets_->put_text(SecretName::api_key(group), "sk-key");
        if (c.secrets) c.secrets(*secrets_);
        // Comes after the setup, so that the counts below cover the lookups made by transcribe
        // alone.
        secrets_->reset_counts();
        // Scripting also starts a new call log: the row at exactly 0.3 s leaves one call, and the
        // row after it expects none.
        stt_->script({std::string("text")});
        settings_.provider = c.provider;
        // The table is const and the Wav takes over its bytes, so a copy is passed in.
        const auto got = dictation_.transcribe(Wav::of(std::vector<uint8_t>(c.wav)), c.seconds, settings_, kEnglish,
                                               "Speaker");
        if (c.want) {
            ASSERT_OK(got);
            EXPECT_EQ(*got, *c.want);
        } else {
            EXPECT_ERROR_TEXT(got, c.want.error());
        }
        EXPECT_EQ(secrets_->total_calls(), c.secret_calls);
        EXPECT_EQ(stt_->calls().size(), c.stt_calls);
    }
}

// Runs the same recording with and without speakers and expects the same text and the same request
// apart from the speakers flag, so both paths must apply the settings alike.
TEST_F(DictationTest, TranscribeBringsAudioTo16kHzAndUsesTheSettings) {
    settings_.models = {{"mistral", "Voxtral-Mini-Transcribe-2507"}};
    settings_.language = language::DictationLanguage(language::SpokenLanguage::known("de-DE"));
    // The provider is told the term "Kelmor"; the variant "kel more" is used afterwards, to
    // correct the returned text.
    settings_.vocabulary = {{.term = "Kelmor", .variants = {"kel more"}, .fuzzy = false}};

    for (const bool speakers : {false, true}) {
        SCOPED_TRACE(speakers ? "speakers on" : "speakers off");
        settings_.speakers = speakers;
        // With speakers on the answer is a list of segments. A single speaker gets no label, so
        // the wanted text is the same in both rounds.
        if (speakers) stt_->script({std::vector<speakers::SpeakerSegment>{{"speaker_0", "hi kel more", 0, 1}}});
        else stt_->script({std::string("hi kel more")});
        const auto got = dictation_.transcribe(Wav::of(wav_of(1.5, 48000)), 1.5, settings_, kEnglish, "Person");
        ASSERT_OK(got);
        EXPECT_EQ(*got, "hi Kelmor");
        const auto call = stt_->calls().at(0);
        EXPECT_EQ(call.speakers, speakers);
        EXPECT_EQ(call.key, "sk-mistral");
        EXPECT_EQ(call.rate, 16000u);
        // Going from 48 to 16 kHz keeps one sample in three: 72000 / 3 = 24000, which is still 1.5
        // s.
        EXPECT_EQ(call.samples, 24000u);  // 72000 samples at 48 kHz
        EXPECT_EQ(call.model, "Voxtral-Mini-Transcribe-2507");
        EXPECT_EQ(call.language, "de-DE");
        EXPECT_EQ(call.terms, std::vector<std::string>{"Kelmor"});
    }
}

// Where the recording is and which id the send names. The two unknown values still create a
// recording but ask for another id, so the rows can also show that the existing one is left alone.
enum class From { Held, Kept, HeldUnknown, KeptUnknown };

// One row of the send table. The defaults describe the plain case, a recording long enough with a
// key stored and a writable folder, so a row names just what differs from it.
struct SendCase {
    std::string name;
    From from;
    // Three states: no value means that the user has not been asked, false that they declined and
    // true that they agreed.
    std::optional<bool> consent;
    std::vector<SttAnswer> script = {};
    double seconds = 4.5;
    bool block_keeping = false;
    bool no_key = false;  // no Mistral key is stored
    // The outcome's JSON, or the error's text.
    Result<std::string, std::string> want;
    // Left empty where the kind is not checked, as in the rows for recordings that are too short.
    std::optional<DictationError::Kind> error_kind = std::nullopt;
    DictationError::Kind kept_for = DictationError::Kind::Provider;  // the reason of a Kept error
    // Compared for From::Held alone; in the other rows the send does not name the held recording.
    bool held_after = false;
    size_t kept_after = 0;
    // An empty text means that stderr must stay empty. Otherwise "{id}" stands for the held id,
    // which is known once the row runs.
    std::string stderr_starts = "";
};

// The rows fix which check wins. For a held recording, too short beats everything, and a missing
// key is reported before consent is asked; a declined one is kept whether or not there is a key. A
// kept recording is not changed by a refusal or a failure: it leaves the store once the provider
// returned text that is not blank.
TEST_F(DictationTest, SendByConsentTranscriptionAndKeeping) {
    const std::string kTimeout = "the provider did not answer in time";
    // The id begins with the time and the length in milliseconds: kNow is 1700000000 and 4.5 s are
    // 4500.
    const std::string kHeldJson =
        R"({"kind":"held","recording":{"id":"1700000000-4500-0","createdAt":1700000000,"seconds":4.5}})";
    // Just the start of the message, because the path of the temporary folder follows it. This is
    // why errors are compared by prefix below.
    const std::string kBlocked = "could not read or write kept recordings in ";
    const std::string kNoKey = "no API key is stored for mistral";
    using Kind = DictationError::Kind;

    // clang-format off
    const std::vector<SendCase> cases = {
        // Held recordings.
        {.name = "too short, no answer", .from = From::Held, .consent = std::nullopt, .seconds = 0.2, .want = unexpected(std::string("nothing was recorded"))},
        {.name = "too short, declined", .from = From::Held, .consent = false, .seconds = 0.2, .want = unexpected(std::string("nothing was recorded"))},
        {.name = "too short, given", .from = From::Held, .consent = true, .seconds = 0.2, .want = unexpected(std::string("nothing was recorded"))},
        {.name = "no answer", .from = From::Held, .consent = std::nullopt, .want = std::string(R"({"kind":"needsConsent"})"), .held_after = true},
        {.name = "declined, kept", .from = From::Held, .consent = false, .want = kHeldJson, .kept_after = 1},
        {.name = "declined, keeping fails", .from = From::Held, .consent = false, .block_keeping = true, .want = unexpected(kBlocked), .error_kind = Kind::StillPending, .held_after = true},
        {.name = "given, text", .from = From::Held, .consent = true, .script = {std::string("hello")}, .want = std::string(R"({"kind":"transcribed","text":"hello"})")},
        {.name = "given, blank text", .from = From::Held, .consent = true, .script = {std::string(" ")}, .want = std::string(R"({"kind":"transcribed","text":""})")},
        {.name = "given, time-out, kept", .from = From::Held, .consent = true, .script = {ProviderError::timeout()}, .want = unexpected(kTimeout), .error_kind = Kind::Kept, .kept_after = 1},
        {.name = "given, time-out, keeping fails", .from = From::Held, .consent = true, .script = {ProviderError::timeout()}, .block_keeping = true, .want = unexpected(kTimeout), .error_kind = Kind::StillPending, .held_after = true, .stderr_starts = "kelmor: could not keep recording {id}: " + kBlocked},
        {.name = "given, unknown id", .from = From::HeldUnknown, .consent = true, .want = unexpected(std::string("there is no recording 99")), .error_kind = Kind::NotPending},
        // Without a key nothing could be sent: that is said before consent is asked.
        {.name = "no answer, no key", .from = From::Held, .consent = std::nullopt, .no_key = true, .want = unexpected(kNoKey), .error_kind = Kind::Kept, .kept_for = Kind::MissingKey, .kept_after = 1},
        {.name = "no answer, no key, keeping fails", .from = From::Held, .consent = std::nullopt, .block_keeping = true, .no_key = true, .want = unexpected(kNoKey), .error_kind = Kind::StillPending, .held_after = true, .stderr_starts = "kelmor: could not keep recording {id}: " + kBlocked},
        {.name = "declined, no key, kept", .from = From::Held, .consent = false, .no_key = true, .want = kHeldJson, .kept_after = 1},
        {.name = "no answer, unknown id", .from = From::HeldUnknown, .consent = std::nullopt, .want = unexpected(std::string("there is no recording 99")), .error_kind = Kind::NotPending},
        // Kept recordings.
        {.name = "kept, no answer", .from = From::Kept, .consent = std::nullopt, .want = std::string(R"({"kind":"needsConsent"})"), .kept_after = 1},
        {.name = "kept, declined", .from = From::Kept, .consent = false, .want = std::string(R"({"kind":"needsConsent"})"), .kept_after = 1},
        {.name = "kept, given, text", .from = From::Kept, .consent = true, .script = {std::string("hello")}, .want = std::string(R"({"kind":"transcribed","text":"hello"})"), .kept_after = 0},
        {.name = "kept, given, blank text stays kept", .from = From::Kept, .consent = true, .script = {std::string("")}, .want = std::string(R"({"kind":"transcribed","text":""})"), .kept_after = 1},
        {.name = "kept, given, failure stays kept", .from = From::Kept, .consent = true, .script = {ProviderError::timeout()}, .want = unexpected(kTimeout), .error_kind = Kind::Provider, .kept_after = 1},
        {.name = "kept, given, unknown id", .from = From::KeptUnknown, .consent = true, .want = unexpected(std::string(R"(no kept recording has the id "5-5-5")")), .error_kind = Kind::Unsent, .kept_after = 1},
        {.name = "kept, no answer, no key", .from = From::Kept, .consent = std::nullopt, .no_key = true, .want = unexpected(kNoKey), .error_kind = Kind::MissingKey, .kept_after = 1},
        {.name = "kept, declined, no key", .from = From::Kept, .consent = false, .no_key = true, .want = unexpected(kNoKey), .error_kind = Kind::MissingKey, .kept_after = 1},
        {.name = "kept, no answer, unknown id", .from = From::KeptUnknown, .consent = std::nullopt, .want = unexpected(std::string("there is no recording 5-5-5")), .error_kind = Kind::NotPending, .kept_after = 1},
    };
    // clang-format on

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one Dictation, so recordings kept by the row before have to go or they
        // would count in kept_after.
        std::filesystem::remove_all(unsent_folder());
        stt_->script(c.script);
        // Rows for kept recordings use up a held id as well. With one id a row the numbers stay
        // far below 99, so that id is unknown throughout the table.
        const uint64_t held_id = dictation_.hold(wav_of(c.seconds), c.seconds);
        std::string kept_id;
        if (c.from == From::Kept || c.from == From::KeptUnknown) {
            dictation_.discard(held_id);
            kept_id = keep_now(c.seconds);
        }
        // Faults are set once the recording is in place: blocking deletes the folder, and a
        // recording kept before it would be lost.
        if (c.block_keeping) block_keeping();
        if (c.no_key) secrets_->erase(SecretName::api_key(KeyGroup::Mistral));
        const SendSource source = c.from == From::Held          ? SendSource::pending(held_id)
                                  : c.from == From::HeldUnknown ? SendSource::pending(99)
                                  : c.from == From::Kept        ? SendSource::unsent(kept_id)
                                                                : SendSource::unsent("5-5-5");

        ::testing::internal::CaptureStderr();
        // The capture spans the send alone, so the text checked below cannot come from the setup
        // of the row.
        const auto got = dictation_.send(source, settings_, kEnglish, "Speaker", kNow, c.consent);
        const std::string err = ::testing::internal::GetCapturedStderr();

        if (c.want) {
            ASSERT_OK(got);
            // The compact form is compared as text, so the names and the order of the members are
            // fixed too, not just their values.
            EXPECT_EQ(json::dump_compact(got->to_json()), *c.want);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_TRUE(got.error().message().starts_with(c.want.error())) << got.error().message();
            if (c.error_kind) {
                EXPECT_EQ(got.error().kind(), *c.error_kind);
            }
            if (got.error().kind() == DictationError::Kind::Kept) {
                EXPECT_EQ(got.error().recording().id, "1700000000-4500-0");
                // A Kept error shows the message of its cause, so the cause's kind is what tells a
                // missing key from a provider failure here.
                EXPECT_EQ(got.error().source().kind(), c.kept_for);
            }
            if (got.error().kind() == DictationError::Kind::StillPending) {
                // The error carries the id under which the recording is held again, so a caller
                // can send it once more.
                EXPECT_EQ(got.error().pending_id(), held_id);
            }
        }
        if (c.from == From::Held) {
            EXPECT_EQ(held(held_id), c.held_after);
        }
        // The faults are lifted before the store is listed, and the key is put back for the rows
        // that follow.
        if (c.block_keeping) unblock_keeping();
        if (c.no_key) secrets_->put_text(SecretName::api_key(KeyGroup::Mistral), "sk-mistral");
        EXPECT_EQ(kept().size(), c.kept_after);
        if (c.stderr_starts.empty()) {
            EXPECT_EQ(err, "");
        } else {
            std::string line = c.stderr_starts;
            line.replace(line.find("{id}"), 4, std::to_string(held_id));
            EXPECT_TRUE(err.starts_with(line)) << err;
            // One newline, at the end: the failed keeping is reported once and on one line.
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
            EXPECT_TRUE(err.ends_with("\n"));
        }
        // Nothing goes to the provider without consent.
        if (c.consent != true) {
            // Declined and not asked both differ from true, so both are covered. The check relies
            // on the call log being new for each row.
            EXPECT_TRUE(stt_->calls().empty());
        }
        // Clears what is still held before the next row. Discarding an id that has already gone
        // does nothing, so no check is needed.
        dictation_.discard(held_id);
    }
}

TEST_F(DictationTest, TooShortIsDroppedForGood) {
    // A recording of 0.2 s is under the limit of 0.3 s. The first send drops it even though the
    // user declined, where a longer one would be kept, so the second send finds nothing under the
    // id.
    const uint64_t id = dictation_.hold(wav_of(0.2), 0.2);
    EXPECT_ERROR_TEXT(dictation_.send(SendSource::pending(id), settings_, kEnglish, "Speaker", kNow, false),
                      "nothing was recorded");
    EXPECT_ERROR_TEXT(dictation_.send(SendSource::pending(id), settings_, kEnglish, "Speaker", kNow, std::nullopt),
                      "there is no recording " + std::to_string(id));
    EXPECT_TRUE(kept().empty());
}

TEST_F(DictationTest, StillPendingRecordingCanBeSentOnceTheCauseIsGone) {
    // Two faults at once: without the key the send fails, and with the folder blocked the
    // recording cannot be kept, so memory is the one place left for it.
    secrets_->erase(SecretName::api_key(KeyGroup::Mistral));
    block_keeping();
    const uint64_t id = dictation_.hold(wav_of(2), 2.0);
    const auto* bytes = dictation_.pending_map()->at(id).wav.bytes().data();

    ::testing::internal::CaptureStderr();
    const auto first = dictation_.send(SendSource::pending(id), settings_, kEnglish, "Speaker", kNow, true);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().kind(), DictationError::Kind::StillPending);
    EXPECT_EQ(first.error().message(), "no API key is stored for mistral");
    // The message passes on the cause's text, and source() gives the cause itself with its key
    // group, so a caller can say which key is missing.
    EXPECT_EQ(first.error().source(), DictationError::missing_key(KeyGroup::Mistral));
    EXPECT_TRUE(err.starts_with("kelmor: could not keep recording " + std::to_string(id) + ": ")) << err;
    // Held again under its id, with the very same bytes.
    EXPECT_EQ(dictation_.pending_map()->at(id).wav.bytes().data(), bytes);

    unblock_keeping();
    secrets_->put_text(SecretName::api_key(KeyGroup::Mistral), "sk-m");
    stt_->script({std::string("at last")});
    // The same id works again, and success removes the recording from memory without writing it to
    // the store.
    const auto second = dictation_.send(SendSource::pending(id), settings_, kEnglish, "Speaker", kNow, true);
    ASSERT_OK(second);
    EXPECT_EQ(second->text(), "at last");
    EXPECT_FALSE(held(id));
    EXPECT_TRUE(kept().empty());
}

TEST_F(DictationTest, AThrowDuringTheSendLosesNoRecording) {
    // The provider client runs out of memory: the held recording is kept.
    stt_->on_call([] { throw std::bad_alloc(); });
    // The hook stays set for the three sends of this test, so each of them meets the same throw
    // and just the place of the recording differs.
    const uint64_t id = dictation_.hold(wav_of(2), 2.0);
    const auto got = dictation_.send(SendSource::pending(id), settings_, kEnglish, "Speaker", kNow, true);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), DictationError::Kind::Kept);
    // The exception reaches the caller as an ordinary error. Its last part is what() of
    // std::bad_alloc, whose wording comes from the standard library.
    EXPECT_EQ(got.error().message(), "a background task failed: std::bad_alloc");
    ASSERT_EQ(kept().size(), 1u);

    // A kept recording stays where it is, and the throw is an error.
    const std::string kept_id = kept().at(0).id;
    // This recording is in the store already, so nothing has to be rescued and the error comes
    // back as it is, without the Kept wrapper.
    const auto from_kept = dictation_.send(SendSource::unsent(kept_id), settings_, kEnglish, "Speaker", kNow, true);
    ASSERT_FALSE(from_kept.has_value());
    EXPECT_EQ(from_kept.error().kind(), DictationError::Kind::Task);
    EXPECT_EQ(kept().size(), 1u);

    // With keeping blocked as well, it is held again under its id.
    block_keeping();
    // A new recording is needed here: blocking the folder has just removed the one kept above.
    const uint64_t again = dictation_.hold(wav_of(2), 2.0);
    ::testing::internal::CaptureStderr();
    const auto still = dictation_.send(SendSource::pending(again), settings_, kEnglish, "Speaker", kNow, true);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(still.has_value());
    EXPECT_EQ(still.error().kind(), DictationError::Kind::StillPending);
    EXPECT_TRUE(held(again));
}

TEST_F(DictationTest, KeptRecordingRemovedElsewhereDuringSendIsReported) {
    const std::string id = keep_now(3);
    stt_->script({std::string("hello")});
    // Runs while the provider has the audio, so the recording is gone by the time the send wants
    // to remove it after success.
    stt_->on_call([&] { ASSERT_OK(dictation_.unsent_store()->remove(id)); });
    ::testing::internal::CaptureStderr();
    const auto got = dictation_.send(SendSource::unsent(id), settings_, kEnglish, "Speaker", kNow, true);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The text has been paid for and is returned all the same; the failed removal goes to stderr
    // and does not turn the send into an error.
    ASSERT_OK(got);
    EXPECT_EQ(got->text(), "hello");
    EXPECT_TRUE(err.starts_with("kelmor: sent " + id + ", but could not remove it: ")) << err;
}

TEST_F(DictationTest, KeptRecordingIsSentWithItsListedLength) {
    settings_.provider = SttProviderId::Google;
    settings_.speakers = true;
    const auto spanish = language_defaults(settings::UiLanguage::Es);
    // The length of 2.5 s is given to the store here and not to send, which has to find it in the
    // store's list by the id.
    const std::string id = keep_now(2.5);
    // The first answer, NoSpeakers, is followed by a second call, and the text of that call
    // becomes the result.
    stt_->script({NoSpeakers{}, std::string("hola")});
    const auto got = dictation_.send(SendSource::unsent(id), settings_, spanish.fallback, spanish.speaker_label, kNow,
                                     true);
    ASSERT_OK(got);
    EXPECT_EQ(got->text(), "hola");
    const auto calls = stt_->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].fallback, "es-ES");
    // No dictation language is set, so the language stays empty and the Spanish default travels
    // separately as the fallback.
    EXPECT_EQ(calls[1].language, std::nullopt);
    // 2.5 s at 16 kHz are 40000 samples, so the second call gets the whole recording again.
    EXPECT_EQ(calls[1].samples, 40000u);
    EXPECT_EQ(calls[1].key, "sk-google");
}

TEST_F(DictationTest, LanguageDefaultsByInterfaceLanguage) {
    // The two values go together into send: the tag as the fallback language and the label as the
    // name for speakers, both in the language of the interface.
    const std::vector<std::tuple<settings::UiLanguage, std::string_view, std::string_view>> cases = {
        {settings::UiLanguage::De, "de-DE", "Person"},
        {settings::UiLanguage::En, "en-US", "Speaker"},
        {settings::UiLanguage::Es, "es-ES", "Persona"},
    };
    for (const auto& [ui, tag, label] : cases) {
        const auto got = language_defaults(ui);
        EXPECT_EQ(got.fallback.tag(), tag);
        EXPECT_EQ(got.speaker_label, label);
    }
}

TEST_F(DictationTest, HeldMapIsFreeWhileTheProviderWorks) {
    stt_->script({std::string("hello")});
    // Filled by the hook after the other thread came back. An assertion that fails inside the hook
    // leaves just the hook, so the test checks this value again at the end.
    std::optional<uint64_t> held_meanwhile;
    stt_->on_call([&] {
        // On another thread, so a lock left held would show as a time-out
        // rather than a hang.
        auto other = std::async(std::launch::async, [&] {
            const uint64_t id = dictation_.hold(wav_of(1), 1.0);
            (void)dictation_.pending_seconds(id);
            return id;
        });
        ASSERT_EQ(other.wait_for(5s), std::future_status::ready);
        held_meanwhile = other.get();
    });
    const uint64_t id = dictation_.hold(wav_of(1), 1.0);
    ASSERT_OK(dictation_.send(SendSource::pending(id), settings_, kEnglish, "Speaker", kNow, true));
    ASSERT_TRUE(held_meanwhile.has_value());
    // The recording made meanwhile is still held, so finishing the first send did not disturb the
    // other entry.
    EXPECT_TRUE(held(*held_meanwhile));
}

// The program ends while a held recording is being transcribed: the ending
// takes it over and keeps it, and whatever the send then gets, it gives
// neither text nor a second copy.
TEST_F(DictationTest, AnEndingTakesOverARecordingBeingTranscribed) {
    struct Case {
        std::string name;
        SttAnswer answer;
        bool keyring_locked = false;  // from the moment the provider has the recording
        size_t kept_after;
    };
    // The first two rows differ in the provider's answer and expect the same outcome, since the
    // ending has already taken the recording. In the third the ending cannot store it, so it goes
    // back to memory.
    const std::vector<Case> cases = {
        {.name = "the text comes after the ending took it", .answer = std::string("late words"), .kept_after = 1},
        {.name = "the send fails after the ending took it", .answer = ProviderError::timeout(), .kept_after = 1},
        {.name = "the keyring locked at the end",
         .answer = std::string("late words"),
         .keyring_locked = true,
         .kept_after = 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(unsent_folder());
        secrets_->heal();
        // Two signals make the order certain: the first says that the provider has the recording,
        // the second lets it answer. A promise can be fulfilled once, so each row makes its own
        // pair.
        std::promise<void> called;
        std::promise<void> release;
        // A shared_future can be copied into the hook; a plain future can only be moved.
        const std::shared_future<void> released = release.get_future().share();
        stt_->on_call([&called, released] {
            called.set_value();
            released.wait();
        });
        stt_->script({c.answer});
        // One per case, as an ending happens once; with a vault that has
        // not read the data key yet.
        Dictation dictation(
            stt_, secrets_,
            std::make_shared<unsent::UnsentStore>(unsent_folder(), vault::Vault(secrets_, SecretName::unsent_key())));
        const uint64_t id = dictation.hold(wav_of(2), 2.0);
        // The send blocks inside the hook until it is released, so it needs a thread of its own
        // while this one plays the ending.
        auto send = std::async(std::launch::async, [&] {
            return dictation.send(SendSource::pending(id), settings_, kEnglish, "Speaker", kNow, true);
        });
        // From here on the recording is with the provider, so the counts below do not depend on
        // timing.
        called.get_future().wait();
        // Out of the held map, still in memory: Quit asks about it.
        EXPECT_FALSE(dictation.pending_map()->contains(id));
        EXPECT_EQ(dictation.in_memory().sending, 1u);
        EXPECT_EQ(dictation.in_memory().total(), 1u);
        // Locked this late because the send reads its API key before it calls the provider; locked
        // earlier, the send would fail for want of the key and not reach the provider.
        if (c.keyring_locked) secrets_->fail_all(secrets::SecretError::keyring(secrets::SecretError::Cause::Locked));

        ::testing::internal::CaptureStderr();
        // The ending runs before the release, so it meets the send halfway. The other way round,
        // the send could finish first and leave nothing to take over.
        const auto at_end = dictation.keep_at_end(kNow, true);
        release.set_value();
        const auto got = send.get();
        const std::string err = ::testing::internal::GetCapturedStderr();

        EXPECT_EQ(at_end.kept, c.kept_after);
        // Even a good answer is withheld: the ending has the recording now, and giving out the
        // text as well would deliver it twice.
        ASSERT_FALSE(got.has_value()) << json::dump_compact(got->to_json());
        EXPECT_EQ(got.error().kind(), DictationError::Kind::NotPending);
        // The store is listed next, and it should not meet the locked keyring. The same healing
        // repeats at the top of the loop for the next row.
        secrets_->heal();
        EXPECT_EQ(kept().size(), c.kept_after);
        // The ending says what it lost; the send says nothing.
        EXPECT_EQ(err, "");
        if (c.keyring_locked) {
            // The ending returns its failure with the reason instead of printing it, so the caller
            // can tell the user what was not kept.
            EXPECT_EQ(at_end.failed, 1u);
            ASSERT_TRUE(at_end.why);
            EXPECT_EQ(at_end.why->diagnostic(), "the keyring is locked");
            // Held again, and it waits.
            EXPECT_TRUE(dictation.pending_map()->contains(id));
            EXPECT_EQ(dictation.in_memory().waiting, 1u);
        } else {
            EXPECT_EQ(at_end.failed, 0u);
            EXPECT_EQ(dictation.in_memory().total(), 0u);
        }
        // The hook refers to this row's promise, which is destroyed at the end of the round, so it
        // is cleared before that.
        stt_->on_call({});
    }
}

TEST_F(DictationTest, AnEndingAfterTheSendHasItsTextKeepsNothingAndNoSendStartsOnceItBegan) {
    stt_->script({std::string("in time")});
    const uint64_t sent = dictation_.hold(wav_of(2), 2.0);
    // Finished before the ending begins, so this recording has left memory and the ending finds
    // nothing to keep for it.
    const auto got = dictation_.send(SendSource::pending(sent), settings_, kEnglish, "Speaker", kNow, true);
    ASSERT_OK(got);
    EXPECT_EQ(got->text(), "in time");

    const uint64_t later = dictation_.hold(wav_of(2), 2.0);
    const auto at_end = dictation_.keep_at_end(kNow, false);
    EXPECT_EQ(at_end.kept, 0u);
    EXPECT_EQ(at_end.failed, 0u);
    EXPECT_TRUE(kept().empty());
    // Held for the user's consent: an ending after Quit does not keep it.
    EXPECT_EQ(dictation_.in_memory().held, 1u);

    // Once the ending has begun, a send would be nobody's to keep.
    const auto refused = dictation_.send(SendSource::pending(later), settings_, kEnglish, "Speaker", kNow, true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), DictationError::Kind::NotPending);
    EXPECT_TRUE(held(later));
    // The one call belongs to the first send.
    EXPECT_EQ(stt_->calls().size(), 1u);
}

// Checks that diagnostic() looks through the wrappers for a keyring problem and words it for the
// user, and that other failures keep their own message.
TEST(DictationErrorTest, DiagnosticsSayAKeyringThatIsThereAsSuch) {
    using secrets::SecretError;
    // Wraps a secret error the way a failed store access does: in a vault error, then an unsent
    // error, then a dictation error. The still_pending row adds one more layer, and the reason is
    // still found.
    const auto sealed = [](SecretError e) { return DictationError(unsent::UnsentError(vault::VaultError(e))); };
    const std::vector<std::pair<DictationError, std::string>> cases = {
        {sealed(SecretError::keyring(SecretError::Cause::Locked)), "the keyring is locked"},
        {sealed(SecretError::closed(SecretError::Keyring::KeePassXc)), "no keyring is open"},
        {SecretError::keyring(SecretError::Cause::Waiting), std::string(secrets::kKeyringWaits)},
        {DictationError::still_pending(sealed(SecretError::keyring(SecretError::Cause::Locked)), 3),
         "the keyring is locked"},
        // None reached at all, and failures of other kinds: their own words.
        {sealed(SecretError::unavailable("no bus")), "no credential store is available on this system: no bus"},
        {sealed(SecretError::refused("no")), "the credential store refused: no"},
        {DictationError(ProviderError::timeout()), "the provider did not answer in time"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.diagnostic(), text);
}

// Follows one recording through the real client, from the held bytes to the HTTP request and back
// to the corrected text.
TEST(DictationEndToEndTest, HeldRecordingThroughTheMistralClient) {
    testing::ProviderFake fake;
    // The answer has blanks around it and a variant spelling; the outcome below shows the blanks
    // trimmed and "kel more" replaced by "Kelmor".
    fake.reply(testing::FakeReply::json(R"({"text":" hello kel more "})"));
    auto secrets = std::make_shared<testing::FakeSecretStore>();
    // The stored key ends in a newline, which must not reach the Authorization header checked
    // below.
    secrets->put_text(SecretName::api_key(KeyGroup::Mistral), "sk-mistral\n");
    testing::TempDir dir;
    Dictation dictation(
        std::make_shared<pipeline::SttClientOf>(providers::Stt(fake.http())), secrets,
        std::make_shared<unsent::UnsentStore>(dir / "unsent", vault::Vault(secrets, SecretName::unsent_key())));
    settings::DictationSettings settings;
    settings.vocabulary = {{.term = "Kelmor", .variants = {"kel more"}, .fuzzy = false}};

    const std::vector<uint8_t> wav = wav_of(1.25);
    // Passes a copy, so the original bytes remain for the comparison with the uploaded file.
    const uint64_t id = dictation.hold(wav, 1.25);
    const auto got = dictation.send(SendSource::pending(id), settings, kEnglish, "Speaker", kNow, true);
    ASSERT_OK(got);
    EXPECT_EQ(json::dump_compact(got->to_json()), R"({"kind":"transcribed","text":"hello Kelmor"})");
    EXPECT_FALSE(dictation.pending_seconds(id).has_value());

    // Asserted first, because the request with index 0 is read next. A count of one also shows
    // that nothing was sent twice.
    ASSERT_EQ(fake.request_count(), 1u);
    const auto seen = fake.request(0);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/mistral/v1/audio/transcriptions");
    EXPECT_EQ(seen.header("Authorization"), "Bearer sk-mistral");
    EXPECT_EQ(seen.header("User-Agent"), "Kelmor-Desktop/1.0.1");
    // The form has to be well formed before its fields are worth comparing, so the test stops here
    // otherwise.
    ASSERT_EQ(seen.multipart_error, "");
    // One part at 16 kHz: the provider gets exactly the held bytes.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"file", std::string(wav.begin(), wav.end())},
        {"model", "voxtral-mini-latest"},
        {"context_bias", "Kelmor"},
    };
    EXPECT_EQ(seen.fields(), want);
    EXPECT_EQ(seen.parts.at(0).filename, "audio.wav");
}

// The wrappers add where the recording is but not a word to the text: the message comes from the
// innermost cause, even with a Kept error inside a StillPending one.
TEST(DictationErrorTest, TextsAndWrappers) {
    const DictationError timeout = ProviderError::timeout();
    const unsent::UnsentRecording recording{"1-2-0", 1, 0.002};
    // clang-format off
    const std::vector<std::pair<DictationError, std::string>> cases = {
        {DictationError::empty(), "nothing was recorded"},
        {DictationError::not_pending("12"), "there is no recording 12"},
        {DictationError::missing_key(KeyGroup::ElevenLabs), "no API key is stored for elevenlabs"},
        {DictationError::unreadable(), "the recording could not be read"},
        {timeout, "the provider did not answer in time"},
        {secrets::SecretError::not_text(), "the stored API key is not text"},
        {runtime::TaskError("boom"), "a background task failed: boom"},
        {DictationError::kept(recording, timeout), "the provider did not answer in time"},
        {DictationError::still_pending(DictationError::kept(recording, timeout), 4), "the provider did not answer in time"},
    };
    // clang-format on
    for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
    EXPECT_EQ(DictationError::kept(recording, timeout).recording(), recording);
    EXPECT_EQ(DictationError::still_pending(timeout, 4).pending_id(), 4u);
    // Two errors with the same cause differ when their ids do, so comparing errors also compares
    // which recording is meant.
    EXPECT_NE(DictationError::still_pending(timeout, 4), DictationError::still_pending(timeout, 5));
}

TEST(DictationOffThreadTest, AThrowingWorkerIsATaskError) {
    // The return type is spelled out because the body just throws, and the compiler would
    // otherwise deduce void.
    const auto got = off_thread([]() -> Result<int, DictationError> { throw std::runtime_error("disk on fire"); });
    ASSERT_FALSE(got.has_value());
    // The throw is folded into the worker's own error type, so callers check one result and not a
    // task result around another.
    EXPECT_EQ(got.error().kind(), DictationError::Kind::Task);
    EXPECT_EQ(got.error().message(), "a background task failed: disk on fire");
}

}  // namespace
}  // namespace kelmor::dictation
