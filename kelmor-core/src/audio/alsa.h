// audio/alsa.h — the little of ALSA that capture and playback share: silencing the
// library's own stderr lines, the device hints, card detection and a PCM
// handle that closes itself.
// Guarantees: every function here returns ALSA's negative error codes as
// they came; callers map them to their own errors in one place each.
// Not here: stream set-up and reading or writing (capture.cpp, playback.cpp).
#pragma once

#include "base/result.h"

#include <alsa/asoundlib.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::audio::alsa {

// Installs a handler that drops libasound's "ALSA lib …" lines. Idempotent;
// every entry point that touches ALSA calls it first.
void silence_library_errors();

struct Hint {
    std::string name;                      // the PCM name, as snd_pcm_open takes it
    std::vector<std::string> description;  // its lines, empty ones left out
    bool input = false;
    bool output = false;
};

// The PCM hints in ALSA's order, "null" left out. Fails with the negative
// error code of snd_device_name_hint.
Result<std::vector<Hint>, int> pcm_hints();

// Whether the kernel knows at least one sound card.
bool has_sound_card();

// What a user is told when a sound server's plugin finds no server.
inline constexpr std::string_view kNoSoundServer = "the sound server is not running";

// snd_strerror's text for a negative ALSA error code, except that the
// plugins' "no server" codes (PipeWire's EHOSTDOWN, PulseAudio's
// ECONNREFUSED) say that the sound server is not running.
std::string error_text(int code);

struct PcmCloser {
    void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmCloser>;

// Opens a PCM without blocking on a busy device (the handle stays in
// non-blocking mode: callers poll).
Result<Pcm, int> open_pcm(const std::string& name, snd_pcm_stream_t stream);

}  // namespace kelmor::audio::alsa
