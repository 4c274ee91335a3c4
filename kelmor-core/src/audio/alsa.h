// audio/alsa.h — the little of ALSA that capture and playback share: silencing the
// library's own stderr lines, the device hints (with the sound servers whose
// plugin is configured but whose server does not run), the sound servers'
// sockets probed for a hung or a gone server, card detection, a
// PCM handle that closes itself, and a bounded wait for a device call.
// Guarantees: every function here returns ALSA's negative error codes as
// they came; callers map them to their own errors in one place each; a call
// made through within() never holds its caller longer than the bound.
// Not here: stream set-up and reading or writing (capture.cpp, playback.cpp).
#pragma once

#include "base/result.h"
#include "base/runtime.h"

#include <alsa/asoundlib.h>
#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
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
    // A sound server's plugin (PipeWire's, PulseAudio's) whose server does
    // not run: opening it cannot work.
    bool server_absent = false;
};

// The PCM hints in ALSA's order, "null" left out. Fails with the negative
// error code of snd_device_name_hint.
Result<std::vector<Hint>, int> pcm_hints();

// Whether a sound server's plugin for that direction is among the hints
// while its server does not run: a device that cannot be opened then fails
// for the missing server.
bool server_absent(const std::vector<Hint>& hints, bool input);

// Whether a sound server's socket is there and takes no connection: a hung
// server's listen queue is full. Its plugin then fails at once, and the
// configuration's hook that makes "default" the server's no longer loads.
// Asked without blocking.
bool server_hung();

// Whether a sound server's socket is there, taking connections or hung: a
// device call that outlasts its bound is then the server's, not the device's.
bool server_present();

// Whether the named PCM is a sound server's plugin whose server is gone
// (its socket refuses, or is not there).
bool server_gone(const std::string& pcm);

// Whether the kernel knows at least one sound card.
bool has_sound_card();

// What a user is told when a sound server's plugin finds no server.
inline constexpr std::string_view kNoSoundServer = "the sound server is not running";
// What a user is told when a device call does not return within its bound
// while a sound server runs (a hung one, or one stuck on a device).
inline constexpr std::string_view kNoAnswer = "the sound server does not answer";
// The same without a sound server: the device itself holds the call.
inline constexpr std::string_view kDeviceNoAnswer = "the device does not answer";
// What a user is told when the sound server of a running stream went away.
inline constexpr std::string_view kServerStopped = "the sound server stopped";

// Why a device call failed, where the user has something to do about it
// other than choose another device.
enum class Cause : uint8_t { Device, NoSoundServer, NoAnswer };

// The plugins' "no server" codes: PipeWire's EHOSTDOWN, PulseAudio's
// ECONNREFUSED.
bool no_server_code(int code);

// snd_strerror's text for a negative ALSA error code, except that the
// plugins' "no server" codes say that the sound server is not running.
std::string error_text(int code);

// The cause of a failure to open the named PCM: a "no server" code is
// NoSoundServer, except that a sound server's plugin that finds "no server"
// while the server's socket takes connections has met a server that does
// not answer (a hung one, whose backlog is full, is refused at once).
Cause open_cause(const std::string& pcm, int code);

struct PcmCloser {
    void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmCloser>;

// Opens a PCM without blocking on a busy device (the handle stays in
// non-blocking mode: callers poll).
Result<Pcm, int> open_pcm(const std::string& name, snd_pcm_stream_t stream);

// Runs the call on a thread of its own (named so) and waits for it for as
// long as the bound: a hung sound server holds whoever calls into its
// plugin, even for the configuration (a hook asks the server whether it
// runs). A call that does not return in time is left to end by itself, its
// result dropped; nothing then.
template <typename T>
std::optional<T> within(std::chrono::milliseconds bound, const char* thread_name, std::function<T()> call) {
    auto [tx, rx] = runtime::channel<T>();
    try {
        std::thread([tx = std::move(tx), call = std::move(call), thread_name]() {
            pthread_setname_np(pthread_self(), thread_name);
            try {
                tx.send(call());
            } catch (...) {  // the channel closes: nothing is returned
            }
        }).detach();
    } catch (const std::system_error&) {
        return call();  // no thread to be had: the caller's own
    }
    return std::move(rx.recv_for(bound).item);
}

}  // namespace kelmor::audio::alsa
