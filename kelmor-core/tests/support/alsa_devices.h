// support/alsa_devices.h — ALSA test devices without a sound card: a configuration
// in a temporary folder (ALSA reads $XDG_CONFIG_HOME/alsa/asoundrc) with a
// microphone fed through a FIFO and speakers that write to a file, and a
// feeder that writes the microphone's samples in real time. The machine's own
// ALSA configuration is shut out, so a test sees its devices and no others.
#pragma once

#include "support/temp_dir.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kelmor::testing {

// While it lives, libasound (of this process and of the programs it starts)
// reads the given file instead of alsa.conf: ALSA_CONFIG_PATH names it. The
// file holds alsa.conf's essentials, then `extra`, then loads the `loaded`
// files (as alsa.conf loads /etc/alsa/conf.d, so that their own hooks run)
// and $XDG_CONFIG_HOME/alsa/asoundrc, and nothing of the machine: no
// /etc/alsa/conf.d (where a sound server's plugin adds its device and takes
// over "default"), no /etc/asound.conf, no ~/.asoundrc.
class OwnAlsaConfig {
public:
    explicit OwnAlsaConfig(std::filesystem::path file, const std::string& extra = {},
                           const std::vector<std::filesystem::path>& loaded = {});
    ~OwnAlsaConfig();
    OwnAlsaConfig(const OwnAlsaConfig&) = delete;
    OwnAlsaConfig& operator=(const OwnAlsaConfig&) = delete;

    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path file_;
    std::string old_path_;
    bool had_path_ = false;
};

// A default microphone that overruns on cue (support/overrun_pcm.cpp): the
// tone of sine_s16(440, 0.5, 48000, …), mono at 48000 Hz in real time, with
// nothing lost across its overruns.
struct OverrunMic {
    unsigned every = 0;         // an overrun once the reader took this many frames since the last
    bool back_to_back = false;  // after the first overrun, every restart overruns before a frame
};

// The devices of the configuration:
//   "fifomic"  raw capture from the FIFO, any format (what the reader asks
//              for is what the FIFO's bytes are taken as)
//   "mic48k"   the FIFO as S16_LE, 48000 Hz, 2 channels, converted by plug
//   "default"  capture: plug over "fifomic" (over "null", a device without a
//              clock, when clockless_mic is on; "overrunmic", when
//              overrun_mic is given; "blockmic", when blocking_mic is on);
//              playback: plug over "speaker"
//   "speaker"  playback written to speaker() (a WAV file, raw bytes into a
//              FIFO when speaker_fifo is on, /dev/full when speaker_full is,
//              or a FIFO that nobody reads until the devices go, so that
//              its open blocks, when blocking_speaker is)
//   "overrunmic" with overrun_mic: that microphone
//   "blockmic" with blocking_mic: a microphone whose open blocks, reading a
//              FIFO that nobody writes until the devices go
// All but "speaker", "overrunmic" and "blockmic" are listed by the device hints (they
// are hidden, as a device without a hint block would be listed too).
class AlsaTestDevices {
public:
    struct Options {
        bool configured = true;         // false: no configuration at all (and no card)
        bool speaker_fifo = false;      // the speaker writes raw S16_LE into a FIFO
        bool speaker_full = false;      // the speaker writes into /dev/full: every write fails
        bool clockless_mic = false;     // the default microphone delivers as fast as it is read
        bool blocking_mic = false;      // the default microphone's open blocks
        bool blocking_speaker = false;  // the speaker's open blocks
        std::optional<OverrunMic> overrun_mic = std::nullopt;
    };
    AlsaTestDevices() : AlsaTestDevices(Options{}) {}
    explicit AlsaTestDevices(Options options);
    ~AlsaTestDevices();
    AlsaTestDevices(const AlsaTestDevices&) = delete;
    AlsaTestDevices& operator=(const AlsaTestDevices&) = delete;

    const std::filesystem::path& folder() const { return dir_.path(); }
    // Puts the devices into the ALSA configuration a program started with
    // config_home as its XDG_CONFIG_HOME reads; its path.
    std::filesystem::path copy_to(const std::filesystem::path& config_home) const;
    std::filesystem::path mic_fifo() const { return dir_ / "mic.fifo"; }
    std::filesystem::path speaker() const {
        if (options_.speaker_full) return "/dev/full";
        if (options_.blocking_speaker) return dir_ / "block-speaker.fifo";
        return dir_ / (options_.speaker_fifo ? "speaker.fifo" : "speaker.wav");
    }
    // With overrun_mic: how many overruns it has reported so far.
    size_t overruns_served() const;
    // The microphone FIFO, held open for reading and writing so that opening
    // the device never waits for a writer.
    int mic_fd() const { return mic_fd_; }
    // With speaker_fifo: the speaker FIFO, held open the same way.
    int speaker_fd() const { return speaker_fd_; }

private:
    Options options_;
    TempDir dir_;
    OwnAlsaConfig own_config_;
    std::string old_xdg_;
    bool had_xdg_ = false;
    int mic_fd_ = -1;
    int speaker_fd_ = -1;
};

// While it lives, this process finds no sound server's socket: its runtime
// folder is an empty one of its own (ScopedHome's), and no variable names a
// server elsewhere.
class WithoutSoundServer {
public:
    WithoutSoundServer();
    ~WithoutSoundServer();
    WithoutSoundServer(const WithoutSoundServer&) = delete;
    WithoutSoundServer& operator=(const WithoutSoundServer&) = delete;

private:
    ScopedHome home_;
    std::vector<std::pair<std::string, std::string>> saved_;
};

// Writes interleaved S16 frames into a FIFO in real time, in 10 ms chunks,
// then zeros until stop(): capture from a FIFO is paced only by its writer,
// so it must never run dry while a recording is open. Held up (a stall, a
// full FIFO), it goes on at real time from then on, without catching up.
class FifoFeeder {
public:
    FifoFeeder(int fd, std::vector<int16_t> interleaved, unsigned channels, unsigned rate);
    ~FifoFeeder();
    FifoFeeder(const FifoFeeder&) = delete;
    FifoFeeder& operator=(const FifoFeeder&) = delete;

    // Blocks until every given frame is written.
    void wait_written() const;
    void stop();

private:
    void run();

    int fd_;
    std::vector<int16_t> samples_;
    unsigned channels_;
    unsigned rate_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> written_{false};
    std::thread thread_;
};

// Reads a FIFO in real time, like a sound card: bytes_per_second in 10 ms
// chunks, keeping what it read. The FIFO's own buffer is set to pipe_bytes
// (one page unless told: its writer is held to the pace; a sound server
// that writes a whole cycle at once needs room for it, and a server that
// counts the FIFO's content as its sink's latency gets a deep sink).
class FifoDrainer {
public:
    FifoDrainer(int fd, size_t bytes_per_second, size_t pipe_bytes = 4096);
    ~FifoDrainer();
    FifoDrainer(const FifoDrainer&) = delete;
    FifoDrainer& operator=(const FifoDrainer&) = delete;

    std::vector<uint8_t> bytes() const;
    // How many bytes it would have read by now had the FIFO always been
    // full: its own clock, which runs on while its writer writes nothing.
    size_t clock_bytes() const { return ticks_ * std::max<size_t>(bytes_per_second_ / 100, 1); }
    void stop();

private:
    int fd_;
    size_t bytes_per_second_;
    std::atomic<size_t> ticks_{0};
    mutable std::mutex mutex_;
    std::vector<uint8_t> bytes_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A sine of the given frequency and amplitude (of full scale) as S16, the
// same value on every channel unless invert_second flips channel 2.
std::vector<int16_t> sine_s16(double hz, double amplitude, unsigned rate, double seconds, unsigned channels = 1,
                              bool invert_second = false);

}  // namespace kelmor::testing
