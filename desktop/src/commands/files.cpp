/*
 * Checks and decodes an audio file and holds it as a recording, answering its id and length.
 * file_open starts from a known path and file_pick from the dialog; each is one job on the
 * blocking pool that ends in files::open. There the name is checked first, then the file type, and
 * only a finished WAV is handed to services.dictation.
 */
#include "commands/files.h"

#include "audio/decode.h"
#include "commands/dispatch.h"

#include <system_error>
#include <utility>

namespace kelmor::desktop::commands {

namespace {

// Folds only A to Z, so the result does not depend on the locale; other bytes must be equal.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

// "/music/Take.1.MP3/" loses its last slash and then its folder; the last dot of "Take.1.MP3"
// gives "MP3", which matches "mp3". "take." leaves an empty extension, which matches nothing.
bool is_audio(const std::filesystem::path& path) {
    std::string_view name = path.native();
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (name == "..") return false;
    const auto dot = name.rfind('.');
    // A leading dot alone names a hidden file, not an extension.
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string_view extension = name.substr(dot + 1);
    for (const auto known : kAudioExtensions)
        if (equals_ascii_nocase(extension, known)) return true;
    return false;
}

namespace files {

Result<StoppedRecording, CommandError> open(Services& services, const std::filesystem::path& path) {
    if (!is_audio(path)) return unexpected(CommandError(CommandError::NotAudio{}));
    std::error_code ec;
    // status follows symbolic links, so a link to a regular file passes. If the query itself
    // fails, the path still goes on to the decoder, which then decides the answer.
    const auto status = std::filesystem::status(path, ec);
    if (!ec && status.type() != std::filesystem::file_type::regular)
        return unexpected(CommandError(audio::DecodeError::io("not a regular file")));
    // Made into the held WAV while decoding: a long file at 48 kHz would
    // otherwise be held as floats first, six times the WAV's size.
    auto held = audio::decode_file_to_wav(path);
    if (!held) return unexpected(CommandError(std::move(held).error()));
    const uint64_t id = services.dictation.hold(std::move(held->wav), held->seconds);
    return StoppedRecording{id, held->seconds, std::nullopt, std::nullopt};
}

}  // namespace files

Result<StoppedRecording, CommandError> file_open(Services& services, const std::filesystem::path& path) {
    // path can be captured by reference because blocking() joins the job before it returns.
    return blocking([&services, &path] { return files::open(services, path); });
}

Result<std::optional<StoppedRecording>, CommandError> file_pick(Services& services, const PickFile& pick,
                                                                const std::string& title) {
    return blocking([&]() -> Result<std::optional<StoppedRecording>, CommandError> {
        auto picked = pick(title);
        if (!picked) return unexpected(CommandError(CommandError::Task{std::move(picked).error()}));
        if (!*picked) return std::optional<StoppedRecording>();
        // files::open and not file_open: this job already occupies a blocking worker, and
        // file_open would make it wait for a second one.
        KELMOR_ASSIGN_OR_RETURN(auto held, files::open(services, **picked));
        return std::optional<StoppedRecording>(std::move(held));
    });
}

}  // namespace kelmor::desktop::commands
