// audio/decode.h — audio files, from disk or memory, into a mono Recording at the
// file's own rate (FFmpeg; Opus through its libopus decoder).
// Guarantees: FFmpeg opens only the whitelisted containers and never a
// nested resource (a playlist cannot make it read another file or a URL);
// no size a file claims makes it allocate more than a few times the input's
// length beyond a fixed floor; partial audio is never returned with an
// error; nothing is logged.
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
    enum class Kind : uint8_t { Io, Unsupported, NoAudio, Damaged };

    static DecodeError io(std::string detail) { return DecodeError(Kind::Io, std::move(detail)); }
    static DecodeError unsupported(std::string detail) { return DecodeError(Kind::Unsupported, std::move(detail)); }
    static DecodeError no_audio() { return DecodeError(Kind::NoAudio, {}); }
    static DecodeError damaged(std::string detail) { return DecodeError(Kind::Damaged, std::move(detail)); }

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    std::string message() const;

    bool operator==(const DecodeError&) const = default;

private:
    DecodeError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

// The containers FFmpeg may open (its demuxer names).
inline constexpr std::string_view kFormatWhitelist = "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,ogg,wav,aiff,caf,mp3,flac,aac";

// The file's extension is the format hint.
Result<Recording, DecodeError> decode_file(const std::filesystem::path& path);

// hint: the format's usual extension, such as "wav".
Result<Recording, DecodeError> decode_bytes(std::vector<uint8_t> bytes, std::string_view hint);

// decode_bytes with other containers allowed, so that a test can reach the
// refusal of nested opens behind the whitelist.
Result<Recording, DecodeError> decode_bytes_allowing_for_testing(std::vector<uint8_t> bytes, std::string_view hint,
                                                                 std::string_view formats);

}  // namespace kelmor::audio
