// commands/live.h — live transcription of the running recording: starting it
// when the settings allow, feeding it every 100 ms with what was recorded
// since the last feed while sending the text so far as "live://partial", and
// finishing it into the stop's live text.
// Guarantees: nothing here is reported to the user; a live run is fed only
// while it belongs to the newest recording and the settings still want it;
// locks are taken live first, then recorder, and none is held across a wait.
// Not here: the session itself (dictation/live.h), the recording commands
// that call these (commands/dictation.h).
#pragma once

#include "base/runtime.h"
#include "platform/json_text.h"
#include "services.h"
#include "state.h"
#include "store/settings.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelmor::desktop::commands {

// Sends one event to the page; a failure is dropped.
using Emit = std::function<void(std::string_view event, const platform::JsonText& payload)>;

// What the recording and live commands work with.
struct RecordingContext {
    AppState& state;
    Services& services;
    Emit emit;
    // Asks the page to stop the recording ("dictation://stop"), as when the
    // microphone failed for good; the page's stop then keeps what it took.
    std::function<void()> ask_stop = {};
};

inline constexpr std::chrono::milliseconds kFeedPeriod{100};

// Live transcript on, Mistral, no speaker separation and consent given.
bool live_wanted(const settings::Settings& settings);

namespace live {

// Starts the feeding task for that recording when the settings want it, and
// returns its handle (dropping it leaves the task running).
std::optional<runtime::Task<void>> begin(const RecordingContext& ctx, uint64_t generation);
// The task: key, session, then feeding until the recording is no longer its own.
void stream(const RecordingContext& ctx, uint64_t generation);
// The final text after vocabulary correction, trimmed; nothing when it is
// empty or the session failed or ran out of time.
std::optional<std::string> end(const RecordingContext& ctx, std::unique_ptr<LiveFeed> session);

}  // namespace live

}  // namespace kelmor::desktop::commands
