// commands/speech.h — the read-aloud commands: reading a text with progress
// events, stopping, pausing and resuming it, and the voices of a provider.
// Guarantees: a reading works on the settings copied when it started; the
// progress event never fails a reading; the voice list needs a stored key
// for every provider (the fixed lists too) and sends no text.
// Not here: the reader itself (core readaloud/reader.h), text_pick.
#pragma once

#include "commands/live.h"
#include "error.h"
#include "readaloud/reader.h"
#include "readaloud/voices.h"
#include "shell.h"

#include <string_view>
#include <vector>

namespace kelmor::desktop::commands {

// Blocks until the reading is over; emits "speech://progress" before each part.
Result<reader::ReadOutcome, CommandError> speech_read(const AppState& state, Services& services, std::string_view text,
                                                      const Emit& emit);
Result<void, CommandError> speech_stop(Services& services);
Result<void, CommandError> speech_pause(Services& services);
Result<void, CommandError> speech_resume(Services& services);
Result<std::vector<tts::VoiceOption>, CommandError> tts_voices(Services& services, tts::TtsProviderId provider);

void register_speech_commands(Shell& shell);

}  // namespace kelmor::desktop::commands
