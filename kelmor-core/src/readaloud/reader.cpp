/*
 * Speaks a text by cutting it into parts, synthesising them in order, queueing the samples on a
 * playback and polling until that has run out. A reading is known by a generation number and a
 * cancel token, which begin() replaces together under the mutex. The token ends waits and joins;
 * the number is asked again where sound is about to be queued or judged. Stopping is an outcome,
 * not an error, so cancelled steps are told apart from failed ones before their errors are looked
 * at.
 */
#include "readaloud/reader.h"

#include "base/text.h"
#include "readaloud/speech_parts.h"

#include <utility>

namespace kelmor::reader {

using providers::ProviderError;
using tts::TtsProviderId;

json::OrderedJson ReadProgress::to_json() const {
    json::OrderedJson out = json::OrderedJson::object();
    out["part"] = part;
    out["parts"] = parts;
    return out;
}

json::OrderedJson to_json(ReadOutcome outcome) {
    json::OrderedJson out = json::OrderedJson::object();
    switch (outcome) {
        case ReadOutcome::Done: out["kind"] = "done"; break;
        case ReadOutcome::Stopped: out["kind"] = "stopped"; break;
        case ReadOutcome::NeedsConsent: out["kind"] = "needsConsent"; break;
    }
    return out;
}

std::string SpeechError::message() const {
    struct Visitor {
        std::string operator()(const NoText&) const { return "there is no text"; }
        std::string operator()(const ConsentDeclined&) const { return "sending to a service is declined"; }
        std::string operator()(const MissingKey& e) const {
            return "no API key is stored for " + std::string(secrets::key_group_name(e.group));
        }
        std::string operator()(const ProviderError& e) const { return e.message(); }
        std::string operator()(const Playback& e) const { return "no output device could be opened: " + e.text; }
        std::string operator()(const secrets::SecretError& e) const { return e.message(); }
        std::string operator()(const Task& e) const { return "a background task failed: " + e.cause; }
        std::string operator()(const Unheard& e) const {
            return e.refusal ? "the output device refused the sound: " + *e.refusal
                             : "the output device played nothing";
        }
    };
    // Each alternative of the variant needs its overload here and in code(); one added without it
    // does not compile.
    return std::visit(Visitor{}, error_);
}

std::optional<audio::PlaybackError::Cause> SpeechError::sound_cause() const {
    if (const auto* p = std::get_if<Playback>(&error_)) return p->cause;
    if (const auto* u = std::get_if<Unheard>(&error_)) return u->cause;
    return std::nullopt;
}

std::optional<std::string> SpeechError::code() const {
    using Cause = audio::PlaybackError::Cause;
    // These two causes outrank the kind of error: a Playback with NoSoundServer gives
    // playbackNoSoundServer, not the plain playback below. For an error without a cause the empty
    // optional equals neither, and the visitor decides.
    if (sound_cause() == Cause::NoSoundServer) return "playbackNoSoundServer";
    if (sound_cause() == Cause::NoAnswer) return "playbackNoAnswer";
    struct Visitor {
        std::optional<std::string> operator()(const NoText&) const { return "emptyText"; }
        std::optional<std::string> operator()(const ConsentDeclined&) const { return "consentDeclined"; }
        std::optional<std::string> operator()(const MissingKey&) const { return "missingKey"; }
        std::optional<std::string> operator()(const ProviderError& e) const { return std::string(e.code()); }
        std::optional<std::string> operator()(const Playback&) const { return "playback"; }
        std::optional<std::string> operator()(const secrets::SecretError& e) const { return std::string(e.code()); }
        std::optional<std::string> operator()(const Task&) const { return std::nullopt; }
        std::optional<std::string> operator()(const Unheard&) const { return "playback"; }
    };
    return std::visit(Visitor{}, error_);
}

tts::PartLimit part_limit(TtsProviderId provider) {
    switch (provider) {
        case TtsProviderId::OpenAi: return {1500, std::nullopt};
        case TtsProviderId::Google: return {2500, 4800};
        case TtsProviderId::Gemini:
        case TtsProviderId::ElevenLabs:
        case TtsProviderId::Mistral: break;
    }
    return {2500, std::nullopt};
}

// tts_ is given timings.realtime before timings is moved, because members are initialised in the
// order the class declares them. Declaring timings_ ahead of tts_ would read a moved-from object.
Reader::Reader(providers::Http http, secrets::SharedSecretStore secrets, ReaderTimings timings,
               std::shared_ptr<audio::Playback> playback)
    : tts_(std::move(http), timings.realtime),
      secrets_(std::move(secrets)),
      playback_(std::move(playback)),
      timings_(std::move(timings)) {}

Reader::Started Reader::begin() {
    Started started;
    runtime::CancelToken ended;
    {
        // Number and token change under one lock, so two concurrent calls cannot end up with a
        // mixed pair. With generation_ at 4 the new reading is 5, and the one holding 4 is stale
        // from here on.
        std::lock_guard lock(mutex_);
        started.number = ++generation_;
        ended = std::exchange(stop_signal_, runtime::CancelToken());
        started.stopped = stop_signal_;
    }
    // Outside the lock, so that code woken by the cancel can call is_stale() without waiting for
    // this thread.
    ended.cancel();
    // Only after the number moved on: an append that looked before is
    // emptied here, one that looks after queues nothing.
    playback_->stop();
    return started;
}

uint64_t Reader::stop() { return begin().number; }

void Reader::pause() { playback_->pause(); }

void Reader::resume() { playback_->resume(); }

bool Reader::is_stale(uint64_t reading) const {
    std::lock_guard lock(mutex_);
    return generation_ != reading;
}

Result<secrets::ApiKey, SpeechError> Reader::key(secrets::KeyGroup group) const {
    // The result has three layers, peeled in order: the task may fail, the store may report an
    // error, and the store may hold no key. The task has its own copy of secrets_ and does not
    // touch the Reader.
    auto found = runtime::off_thread([store = secrets_, group] { return secrets::api_key(*store, group); });
    if (!found) return unexpected(SpeechError(std::move(found).error()));
    if (!*found) return unexpected(SpeechError(found->error()));
    if (!**found) return unexpected(SpeechError(SpeechError::MissingKey{group}));
    return std::move(***found);
}

Result<std::optional<tts::Voiced>, SpeechError> Reader::synthesize_part(
    const SpeechSettings& settings, const std::string& part, const std::string& voice, const secrets::ApiKey& key,
    tts::Stitching& stitching, const runtime::CancelToken& stopped) const {
    using Attempt = std::pair<Result<tts::Voiced, ProviderError>, tts::Stitching>;
    size_t waits_used = 0;
    for (;;) {
        // On a task of its own with its own copies, so that a stop can leave
        // it behind at once; the token abandons its request.
        auto task = runtime::spawn([tts = tts_, provider = settings.provider, part, voice, speed = settings.speed, key,
                                    stitching, stopped]() mutable -> Attempt {
            auto voiced = tts.synthesize(provider, part, voice, speed, key, stitching, stopped);
            // The task changed its own copy of stitching, so that has to travel back with the
            // result.
            return {std::move(voiced), std::move(stitching)};
        });
        auto done = task.join(stopped);
        if (!done) return std::optional<tts::Voiced>();
        if (!*done) return unexpected(SpeechError(std::move(*done).error()));
        Attempt attempt = std::move(**done);
        // A cancelled synthesis can come back as a network error; without this check a stop would
        // be reported or retried as a failure.
        if (stopped.cancelled()) return std::optional<tts::Voiced>();
        if (attempt.first) {
            // Taken over on success alone: a retry starts from the stitching the previous part
            // left, not from a failed attempt's.
            stitching = std::move(attempt.second);
            return std::optional<tts::Voiced>(std::move(*attempt.first));
        }
        ProviderError error = std::move(attempt.first).error();
        // With the default waits of 5, 20 and 40 seconds a part gets up to four attempts: the
        // fourth failure finds waits_used at 3 and is returned. With no waits the first failure is
        // final.
        if (!error.worth_retrying() || waits_used == timings_.retry_waits.size())
            return unexpected(SpeechError(std::move(error)));
        if (stopped.wait_for(timings_.retry_waits[waits_used++])) return std::optional<tts::Voiced>();
    }
}

Result<ReadOutcome, SpeechError> Reader::read(const SpeechSettings& settings, std::optional<bool> consent,
                                              std::string_view text, const Progress& progress) {
    const std::string_view trimmed = text::trim(text);
    if (trimmed.empty()) return unexpected(SpeechError(SpeechError::NoText{}));
    if (!consent) return ReadOutcome::NeedsConsent;
    // These checks have to stay ahead of begin(), which silences whatever is playing.
    if (!*consent) return unexpected(SpeechError(SpeechError::ConsentDeclined{}));

    const Started reading = begin();
    const runtime::CancelToken& stopped = reading.stopped;
    const TtsProviderId provider = settings.provider;
    KELMOR_ASSIGN_OR_RETURN(const secrets::ApiKey key, this->key(secrets::key_group(provider)));

    const tts::PartLimit limit = part_limit(provider);
    const std::vector<std::string> parts = speech_parts::split_to_fit(
        trimmed, [&limit](std::string_view p) { return limit.fits(p); });

    auto voice = tts_.resolve_voice(provider, settings.voice(provider), key, trimmed, stopped);
    // The stop is tested before the error, since a cancelled lookup may fail as well.
    if (stopped.cancelled()) return ReadOutcome::Stopped;
    if (!voice) return unexpected(SpeechError(std::move(voice).error()));

    tts::Stitching stitching;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (is_stale(reading.number)) return ReadOutcome::Stopped;
        if (progress) progress(ReadProgress{i + 1, parts.size()});
        KELMOR_ASSIGN_OR_RETURN(auto voiced, synthesize_part(settings, parts[i], *voice, key, stitching, stopped));
        if (!voiced) return ReadOutcome::Stopped;
        auto queued = runtime::off_thread(
            [this, number = reading.number, samples = std::move(voiced->samples), rate = voiced->rate]() mutable {
                // The predicate goes along with the samples so that staleness is judged at the
                // append. A check made before the call would leave a gap in which stop() empties
                // the queue and old sound is then added.
                return playback_->append_if(std::move(samples), rate, [this, number] { return !is_stale(number); });
            });
        if (!queued) return unexpected(SpeechError(std::move(queued).error()));
        if (!*queued)
            return unexpected(SpeechError(SpeechError::Playback{queued->error().message(), queued->error().cause()}));
        if (!**queued) return ReadOutcome::Stopped;
        // A device that refuses the sound would refuse the rest too: ask for
        // no more, and fail once what is queued has run out.
        if (playback_->heard().refusal) break;
    }
    for (;;) {
        if (playback_->finished()) {
            // A stop also empties the queue, so a finished playback is no proof that this reading
            // was heard.
            if (is_stale(reading.number)) return ReadOutcome::Stopped;
            // Read before the number again: a stop in between empties this.
            audio::Heard heard = playback_->heard();
            if (is_stale(reading.number)) return ReadOutcome::Stopped;
            // No frames without a refusal is a failure too; otherwise a silent device would pass
            // as Done.
            if (heard.refusal || heard.frames == 0) {
                return unexpected(SpeechError(SpeechError::Unheard{std::move(heard.refusal), heard.cause}));
            }
            return ReadOutcome::Done;
        }
        // The wait doubles as the stop check. With the default poll of 200 ms, Done can come about
        // that much after the sound ends.
        if (stopped.wait_for(timings_.poll)) return ReadOutcome::Stopped;
    }
}

}  // namespace kelmor::reader
