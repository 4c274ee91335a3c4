/*
 * Runs a live transcript beside a recording. begin spawns stream as a task of its own; stream
 * opens a session, stores it in services.live and pushes new samples into it until the recording
 * or the settings end the run. The generation ties the task to one recording: once
 * services.recording_generation holds another number, the task leaves without feeding again. end
 * is given the session by its caller and turns it into the final text.
 */
#include "commands/live.h"

#include "base/text.h"
#include "dictation/vocabulary.h"
#include "store/secrets.h"

#include <thread>
#include <utility>

namespace kelmor::desktop::commands {

bool live_wanted(const settings::Settings& settings) {
    return settings.live_transcript && settings.dictation.provider == providers::SttProviderId::Mistral &&
           !settings.dictation.speakers && settings.data_processing_consent == true;
}

namespace live {

std::optional<runtime::Task<void>> begin(const RecordingContext& ctx, uint64_t generation) {
    if (!live_wanted(ctx.state.settings())) return std::nullopt;
    return runtime::spawn([ctx, generation] { stream(ctx, generation); });
}

void stream(const RecordingContext& ctx, uint64_t generation) {
    Services& services = ctx.services;
    auto key =
        runtime::off_thread([&services] { return secrets::api_key(*services.secrets, secrets::KeyGroup::Mistral); });
    if (!key || !*key || !**key) return;

    const Emit emit = ctx.emit;
    auto started = services.live_service->start(
        (***key).text(), [emit](std::string_view text) { emit("live://partial", platform::JsonText::string(text)); });
    if (!started) return;
    std::unique_ptr<LiveFeed> late;  // dropped after the locks are released
    {
        // Opening the session takes time, so the recording may have stopped or been replaced
        // meanwhile. Both locks are held across the check and the store, so the run is stored
        // against the same recorder and generation that were checked.
        auto live = services.live.lock();
        auto recorder = services.recorder.lock();
        if (!*recorder || services.recording_generation.load() != generation) {
            late = std::move(*started);
        } else {
            live->reset();
            live->emplace(LiveRun{std::move(*started), generation, 0});
        }
    }
    if (late) return;

    for (;;) {
        std::this_thread::sleep_for(kFeedPeriod);
        const bool wanted = live_wanted(ctx.state.settings());
        std::unique_ptr<LiveFeed> unwanted;
        {
            auto live = services.live.lock();
            if (!*live || (*live)->generation != generation || services.recording_generation.load() != generation)
                return;
            if (!wanted) {
                // Moved out under the lock and cancelled below, after the lock is released.
                unwanted = std::move((*live)->session);
                live->reset();
            } else {
                auto recorder = services.recorder.lock();
                if (!*recorder) return;  // just stopped: the run is the stop's now
                // With fed at 4800 and 1600 newer samples, this round pushes those 1600 and fed
                // becomes 6400, where the next round starts.
                const std::vector<float> fresh = (*recorder)->samples_from((*live)->fed);
                (*live)->fed += fresh.size();
                (*live)->session->push(fresh, (*recorder)->rate());
            }
        }
        if (unwanted) {
            unwanted->cancel();
            return;
        }
    }
}

std::optional<std::string> end(const RecordingContext& ctx, std::unique_ptr<LiveFeed> session) {
    if (!session) return std::nullopt;
    auto text = session->finish();
    session.reset();
    if (!text) return std::nullopt;
    const auto settings = ctx.state.settings();
    const std::string corrected = vocabulary::apply_vocabulary(*text, settings.dictation.vocabulary);
    const std::string_view trimmed = text::trim(corrected);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace live

}  // namespace kelmor::desktop::commands
