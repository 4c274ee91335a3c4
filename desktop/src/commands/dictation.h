// commands/dictation.h — the recording and dictation commands: starting and
// stopping the microphone with its level events, the input-device list, the
// stopped recording's answer, and sending a held or kept recording.
// Guarantees: one recording at a time (a second start changes nothing); a
// stopped recording is held before its live text is awaited, so its id
// exists however that ends; no failure of live transcription fails a stop;
// a capture that failed by itself is told by its own stop only, beside what
// it recorded; an unfit send source is refused before anything runs.
// Not here: capture and holding (core audio/, dictation/), live feeding
// (commands/live.h), audio files (commands/files.h).
#pragma once

#include "base/json.h"
#include "base/result.h"
#include "base/runtime.h"
#include "commands/live.h"
#include "dictation/dictation.h"
#include "error.h"
#include "shell.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelmor::desktop::commands {

// The answer of recording_stop, file_open and file_pick.
struct StoppedRecording {
    uint64_t id = 0;
    double seconds = 0;
    std::optional<std::string> live_text;  // left out of the JSON when absent
    // Why the capture ended before the stop; only recording_stop sets it.
    std::optional<CommandError> failure;  // left out of the JSON when absent

    json::OrderedJson to_json() const;  // {"id", "seconds", "liveText", "failure"}
};

// Samples over rate; 0 when the rate is 0.
double seconds_of(size_t samples, uint32_t rate);

// The "source" argument: {"kind", "id"} in any order (other members
// ignored), or ["kind", id]. The error is the reader's reason.
Result<dictation::SendSource, std::string> read_send_source(const json::Json& value);

// Answers the live task it started, if any (the command drops it).
Result<std::optional<runtime::Task<void>>, CommandError> recording_start(const RecordingContext& ctx);
Result<StoppedRecording, CommandError> recording_stop(const RecordingContext& ctx);
Result<std::vector<audio::InputDevice>, CommandError> audio_devices(Services& services);
Result<dictation::SendOutcome, CommandError> dictation_send(AppState& state, Services& services,
                                                            const dictation::SendSource& source);

// The recording, send, audio-device and audio-file commands.
void register_recording_commands(Shell& shell);

}  // namespace kelmor::desktop::commands
