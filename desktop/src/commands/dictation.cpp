/*
 * Starts and stops the microphone, and sends a held or kept recording. A start fills the recorder
 * slot and raises the generation number; the stop empties the slot and uses that number to tell
 * whether a stored failure or live session belongs to the recording it took. Work on the
 * microphone runs inside blocking(), and the live session is begun and ended outside it. The
 * readers at the top turn the page's JSON into a typed send source or a reason for refusing it.
 */
#include "commands/dictation.h"

#include "base/fsutil.h"
#include "commands/dispatch.h"
#include "platform/bridge.h"

#include <memory>
#include <span>
#include <utility>

namespace kelmor::desktop::commands {

namespace {

using dictation::SendSource;

std::string describe(const json::Json& v) { return platform::detail::describe_value(v); }

// True stands for "pending" and false for "unsent"; read_id uses the answer to decide which type
// the id must have.
Result<bool, std::string> read_kind(const json::Json& v) {
    if (!v.is_string()) return unexpected("invalid type: " + describe(v) + ", expected variant identifier");
    const auto& s = v.get_ref<const std::string&>();
    if (s == "pending") return true;
    if (s == "unsent") return false;
    return unexpected("unknown variant `" + s + "`, expected `pending` or `unsent`");
}

// The unsigned test comes first because an unsigned number also counts as an integer. So 7 is
// accepted, -1 is an invalid value, and 1.5 or "7" is an invalid type.
Result<SendSource, std::string> read_id(bool pending, const json::Json& v) {
    if (pending) {
        if (v.is_number_unsigned()) return SendSource::pending(v.get<uint64_t>());
        if (v.is_number_integer()) return unexpected("invalid value: " + describe(v) + ", expected u64");
        return unexpected("invalid type: " + describe(v) + ", expected u64");
    }
    if (v.is_string()) return SendSource::unsent(v.get<std::string>());
    return unexpected("invalid type: " + describe(v) + ", expected a string");
}

const char* variant_name(bool pending) { return pending ? "SendSource::Pending" : "SendSource::Unsent"; }

}  // namespace

json::OrderedJson StoppedRecording::to_json() const {
    json::OrderedJson j;
    j["id"] = id;
    j["seconds"] = seconds;
    if (live_text) j["liveText"] = *live_text;
    if (failure) j["failure"] = failure->to_json();
    return j;
}

// 24,000 samples at a rate of 16,000 give 1.5; without the casts the division would drop the half.
double seconds_of(size_t samples, uint32_t rate) {
    return rate == 0 ? 0.0 : static_cast<double>(samples) / static_cast<double>(rate);
}

Result<SendSource, std::string> read_send_source(const json::Json& value) {
    if (value.is_object()) {
        const auto kind = value.find("kind");
        if (kind == value.end()) return unexpected(std::string("missing field `kind`"));
        KELMOR_ASSIGN_OR_RETURN(const bool pending, read_kind(*kind));
        const auto id = value.find("id");
        if (id == value.end()) return unexpected(std::string("missing field `id`"));
        return read_id(pending, *id);
    }
    if (value.is_array()) {
        // The kind is read before the length is checked, and the reported length leaves the kind
        // out: ["pending"] fails with length 0 and ["pending", 7, 8] with length 2.
        if (value.empty()) return unexpected(std::string("missing field `kind`"));
        KELMOR_ASSIGN_OR_RETURN(const bool pending, read_kind(value[0]));
        // After the kind, the variant's own members: exactly its id.
        if (value.size() != 2)
            return unexpected("invalid length " + std::to_string(value.size() - 1) + ", expected struct variant " +
                              variant_name(pending) + " with 1 element");
        return read_id(pending, value[1]);
    }
    return unexpected("invalid type: " + describe(value) + ", expected internally tagged enum SendSource");
}

Result<std::optional<runtime::Task<void>>, CommandError> recording_start(const RecordingContext& ctx) {
    const std::optional<std::string> device = ctx.state.settings().dictation.input_device;
    Services& services = ctx.services;
    const Emit emit = ctx.emit;
    const std::function<void()> ask_stop = ctx.ask_stop;
    auto started =
        blocking([&services, &device, emit, ask_stop]() -> Result<std::optional<uint64_t>, audio::AudioError> {
            // The lock is held until the new recording is in the slot, so two starts at once
            // cannot both find it empty. The later one gets an empty optional, which is a success
            // without a live task.
            auto slot = services.recorder.lock();
            if (*slot) return std::optional<uint64_t>();
            const auto on_level = [emit](float level) {
                emit("recording://level", platform::JsonText::trusted(json::format_float(level)));
            };
            // The counter only grows under this lock, so this is the number the
            // recording gets; a failure can come before the start returns.
            const uint64_t generation = services.recording_generation.load() + 1;
            // The page's stop keeps what was recorded and tells the user why.
            const auto on_failed = [&services, ask_stop, generation](const audio::AudioError& error) {
                *services.recording_failure.lock() = RecordingFailure{generation, error};
                // The failure is stored before the stop is asked for, so that stop can find it.
                // Its lock is already released here.
                if (ask_stop) ask_stop();
            };
            // A start that fails returns here, with the slot still empty and the counter
            // unchanged.
            KELMOR_ASSIGN_OR_RETURN(auto recording, services.microphone->start(device, on_level, on_failed));
            services.recording_generation.fetch_add(1);
            *slot = std::move(recording);
            return std::optional<uint64_t>(generation);
        });
    if (!started) return unexpected(std::move(started).error());
    if (!*started) return std::optional<runtime::Task<void>>();
    return live::begin(ctx, **started);
}

Result<StoppedRecording, CommandError> recording_stop(const RecordingContext& ctx) {
    // Carries the live feed out of the blocking job beside the answer, because the feed is ended
    // only after that job is done.
    struct Held {
        StoppedRecording answer;
        std::unique_ptr<LiveFeed> live;
    };
    AppState& state = ctx.state;
    Services& services = ctx.services;
    auto held = blocking([&state, &services]() -> Result<Held, CommandError> {
        std::unique_ptr<ActiveRecording> recorder;
        uint64_t generation = 0;
        {
            // Recorder and number are taken under one lock, so they belong together. The move
            // leaves the slot empty: a second stop gets NotRecording, and the lock is not held
            // while the capture stops.
            auto slot = services.recorder.lock();
            recorder = std::move(*slot);
            generation = services.recording_generation.load();
        }
        if (!recorder) return unexpected(CommandError(CommandError::NotRecording{}));
        auto stopped = recorder->stop();
        recorder.reset();
        // Taken whatever the stop gives: a later recording never inherits it.
        std::optional<RecordingFailure> failure = std::exchange(*services.recording_failure.lock(), std::nullopt);
        // A note left by another recording is dropped: one numbered 4 says nothing about recording
        // 5.
        if (failure && failure->generation != generation) failure.reset();
        const bool wanted = live_wanted(state.settings());
        std::optional<LiveRun> run;
        {
            auto slot = services.live.lock();
            run = std::move(*slot);
            // Moving from an optional leaves it engaged, so without this reset the next stop would
            // find a run whose session is already gone.
            slot->reset();
        }
        std::unique_ptr<LiveFeed> live;
        size_t fed = 0;
        // The session is kept only if it belongs to this recording and the settings still ask for
        // live text at the time of the stop; otherwise it is cancelled.
        if (run && run->generation == generation && wanted) {
            live = std::move(run->session);
            fed = run->fed;
        } else if (run) {
            run->session->cancel();
        }
        run.reset();
        // A dropped session ends its audio and is left to finish by itself.
        if (!stopped) return unexpected(CommandError(std::move(stopped).error()));
        audio::Recording recording = std::move(*stopped);
        // Pushes the tail the session has not had yet: with 48,000 samples and 40,000 fed, the
        // last 8,000. The test keeps the offset within the samples, and the push must come before
        // the recording is moved away below.
        if (live && fed < recording.samples.size())
            live->push(std::span<const float>(recording.samples).subspan(fed), recording.rate);
        // Worked out before the next step, which moves the recording and its samples away.
        const double seconds = seconds_of(recording.samples.size(), recording.rate);
        // Moved, not copied: an hour's WAV is over 100 MB.
        const uint64_t id = services.dictation.hold(std::move(recording).to_wav(), seconds);
        std::optional<CommandError> failed;
        if (failure) failed = CommandError(std::move(failure->error));
        return Held{StoppedRecording{id, seconds, std::nullopt, std::move(failed)}, std::move(live)};
    });
    if (!held) return unexpected(std::move(held).error());
    // The feed is null here when no session was kept.
    held->answer.live_text = live::end(ctx, std::move(held->live));
    return std::move(held->answer);
}

Result<std::vector<audio::InputDevice>, CommandError> audio_devices(Services& services) {
    return blocking([&services] { return services.microphone->devices(); });
}

Result<dictation::SendOutcome, CommandError> dictation_send(AppState& state, Services& services,
                                                            const dictation::SendSource& source) {
    const settings::Settings settings = state.settings();
    // The lock lasts only for this copy, so the interface language can change while the recording
    // is being sent. The copy picks the fallback language and speaker label passed on below.
    const settings::UiLanguage ui = *services.ui_language.lock();
    const auto defaults = dictation::language_defaults(ui);
    auto sent = services.dictation.send(source, settings.dictation, defaults.fallback, defaults.speaker_label,
                                        fsutil::unix_seconds(), settings.data_processing_consent);
    if (!sent) return unexpected(CommandError(std::move(sent).error()));
    return std::move(*sent);
}

}  // namespace kelmor::desktop::commands
