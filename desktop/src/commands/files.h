// commands/files.h — audio files as held recordings, exactly as if they had
// been recorded: a path the page has (a dropped file) or one picked in the
// desktop's open dialog.
// Guarantees: a name without one of the audio extensions is refused before
// the file is touched; only a regular file is decoded (a FIFO or a device
// would hold a worker forever); a failure holds nothing.
// Not here: decoding (core audio/decode.h), the dialog (platform/dialog.h).
#pragma once

#include "base/result.h"
#include "commands/dictation.h"
#include "commands/file_dialog.h"
#include "error.h"
#include "services.h"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelmor::desktop::commands {

// The dialog's filter and the name check, in this order.
inline constexpr std::array<std::string_view, 13> kAudioExtensions = {
    "wav", "wave", "aif", "aiff", "flac", "mp3", "m4a", "mp4", "aac", "ogg", "oga", "opus", "webm"};
inline constexpr std::string_view kAudioFilterName = "Audio";

// By the name's last extension alone, ASCII letters in any case.
bool is_audio(const std::filesystem::path& path);

namespace files {
// Runs on the caller's thread (a blocking worker).
Result<StoppedRecording, CommandError> open(Services& services, const std::filesystem::path& path);
}  // namespace files

Result<StoppedRecording, CommandError> file_open(Services& services, const std::filesystem::path& path);
// Nothing when the user cancelled.
Result<std::optional<StoppedRecording>, CommandError> file_pick(Services& services, const PickFile& pick,
                                                                const std::string& title);

}  // namespace kelmor::desktop::commands
