// audio/decode.h — audio files, from disk or memory, into a mono Recording at the
// file's own rate (FFmpeg; Opus through its libopus decoder), or straight
// into the WAV that dictation holds.
// Guarantees: FFmpeg opens only the whitelisted containers and never a
// nested resource (a playlist cannot make it read another file or a URL);
// no size a file claims makes it allocate more than a few times the input's
// length beyond a fixed floor; a file made into the held WAV takes memory
// for its length at 16-bit 16 kHz only, sized once from its packets (or,
// where their numbers tell less than it holds, from a decoding that only
// counts), so the peak stays near what is held, and no more than the
// longest length allows; a file is read as it was when opened; a file that
// needs more memory (or holds more streams than an audio file has) is
// refused by its name; partial audio is never returned with an error;
// nothing is logged.
// Not here: resampling and WAV (recording.h), the audio-file commands.
#pragma once

#include "audio/recording.h"
#include "base/result.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::audio {

// The error of audio-file decoding; message() is the user text.
class DecodeError {
public:
    enum class Kind : uint8_t { Io, Unsupported, NoAudio, Damaged, TooLong, TooLarge };

    static DecodeError io(std::string detail) { return DecodeError(Kind::Io, std::move(detail)); }
    static DecodeError unsupported(std::string detail) { return DecodeError(Kind::Unsupported, std::move(detail)); }
    static DecodeError no_audio() { return DecodeError(Kind::NoAudio, {}); }
    static DecodeError damaged(std::string detail) { return DecodeError(Kind::Damaged, std::move(detail)); }
    // detail: the file's name; longest: the most it may hold, in seconds.
    static DecodeError too_long(std::string file_name, double longest) {
        return DecodeError(Kind::TooLong, std::move(file_name), longest);
    }
    // detail: the file's name ("" for audio in memory). The decoding of the
    // file would take more memory than its size allows it, or it holds more
    // streams than any audio file has.
    static DecodeError too_large(std::string file_name) { return DecodeError(Kind::TooLarge, std::move(file_name)); }

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    std::string message() const;

    bool operator==(const DecodeError&) const = default;

private:
    DecodeError(Kind kind, std::string detail, double longest = 0)
        : kind_(kind), detail_(std::move(detail)), longest_(longest) {}
    Kind kind_;
    std::string detail_;
    double longest_;
};

// The longest audio a file opened for dictation may hold: a long meeting
// or a lecture day fits, and the held WAV stays below 500 MB.
inline constexpr double kLongestFileSeconds = 4 * 3600.0;

// An audio file as dictation holds it.
struct HeldFile {
    std::vector<uint8_t> wav;  // 16-bit PCM, mono, 16000 Hz
    double seconds = 0;        // the audio's length
};

// The containers FFmpeg may open (its demuxer names).
inline constexpr std::string_view kFormatWhitelist =
    "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,ogg,wav,aiff,caf,mp3,flac,aac";

// The file's extension is the format hint.
Result<Recording, DecodeError> decode_file(const std::filesystem::path& path);

// The file made into the held WAV while it is decoded, block by block.
// Audio running past longest (seconds) is refused, before any decoding
// when the container states such a length.
Result<HeldFile, DecodeError> decode_file_to_wav(const std::filesystem::path& path,
                                                 double longest = kLongestFileSeconds);

// hint: the format's usual extension, such as "wav".
Result<Recording, DecodeError> decode_bytes(std::vector<uint8_t> bytes, std::string_view hint);

// decode_bytes with other containers allowed, so that a test can reach the
// refusal of nested opens behind the whitelist.
Result<Recording, DecodeError> decode_bytes_allowing_for_testing(std::vector<uint8_t> bytes, std::string_view hint,
                                                                 std::string_view formats);

}  // namespace kelmor::audio
