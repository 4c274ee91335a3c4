#include "audio/playback.h"

#include "audio/alsa.h"
#include "audio/resample.h"
#include "base/report.h"
#include "base/runtime.h"

#include <pthread.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace kelmor::audio {
namespace {

// A sound server's graph takes a whole cycle from the buffer at once (8192
// frames, 170 ms, on a forced large quantum), and its ALSA plugin moves no
// more than a period a cycle: the buffer holds that cycle nearly three
// times over, and a period is a quarter of it.
constexpr unsigned kBufferMicros = 500000;
constexpr unsigned kPeriodMicros = kBufferMicros / 4;
constexpr int kWaitMillis = 50;  // one wait for room in the device
// Once the last part is written, silence keeps the device this full
// (of its buffer) until the part has been heard: a device left to run dry
// tells no delay (PulseAudio's plugin) or holds back its last frames
// (PipeWire's), while its sink may still hold a quarter of a second of
// sound (a Bluetooth one). A part queued meanwhile waits behind that much.
constexpr double kTailFill = 0.5;

struct DeviceFormat {
    snd_pcm_format_t format;
    size_t bytes;
};

struct Device {
    alsa::Pcm pcm;
    DeviceFormat format;
    unsigned channels;
    uint32_t rate;
    snd_pcm_uframes_t period;
    snd_pcm_uframes_t buffer;
    bool can_pause;
};

// A failed open names the missing sound server where one's plugin is
// configured and its server does not run ("default" is then ALSA's own,
// without PulseAudio's, and there is no card behind it).
PlaybackError open_error(int rc) {
    if (auto hints = alsa::pcm_hints(); hints && alsa::server_absent(*hints, false))
        return PlaybackError::without_server();
    switch (alsa::open_cause("default", rc)) {
        case alsa::Cause::NoSoundServer: return PlaybackError::without_server();
        case alsa::Cause::NoAnswer: return PlaybackError::unanswered();
        case alsa::Cause::Device: break;
    }
    return PlaybackError::from_alsa(rc);
}

Result<Device, PlaybackError> open_default_output() {
    // Asked before the configuration is read: with a hung server's hook not
    // loaded, "default" would be ALSA's own, without a card behind it.
    if (alsa::server_hung()) return unexpected(PlaybackError::unanswered());
    // Opened without blocking, and written so: a device that stops taking
    // sound must not hold its thread in a write.
    auto opened = alsa::open_pcm("default", SND_PCM_STREAM_PLAYBACK);
    if (!opened) return unexpected(open_error(opened.error()));
    alsa::Pcm pcm = std::move(*opened);

    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    if (const int rc = snd_pcm_hw_params_any(pcm.get(), hw); rc < 0) return unexpected(PlaybackError::from_alsa(rc));
    if (const int rc = snd_pcm_hw_params_set_access(pcm.get(), hw, SND_PCM_ACCESS_RW_INTERLEAVED); rc < 0) {
        return unexpected(PlaybackError::from_alsa(rc));
    }
    DeviceFormat format{SND_PCM_FORMAT_UNKNOWN, 0};
    // 16-bit first: speech arrives as 16-bit PCM, so nothing is lost, and
    // every device and plugin takes it.
    for (const DeviceFormat f : {DeviceFormat{SND_PCM_FORMAT_S16_LE, 2}, DeviceFormat{SND_PCM_FORMAT_FLOAT_LE, 4}}) {
        if (snd_pcm_hw_params_test_format(pcm.get(), hw, f.format) == 0) {
            format = f;
            break;
        }
    }
    if (format.bytes == 0) return unexpected(PlaybackError("the output takes neither 16-bit nor float samples"));
    if (const int rc = snd_pcm_hw_params_set_format(pcm.get(), hw, format.format); rc < 0) {
        return unexpected(PlaybackError::from_alsa(rc));
    }
    unsigned channels = 2, rate = 48000, period_us = kPeriodMicros, buffer_us = kBufferMicros;
    int dir = 0;
    if (const int rc = snd_pcm_hw_params_set_channels_near(pcm.get(), hw, &channels); rc < 0) {
        return unexpected(PlaybackError::from_alsa(rc));
    }
    if (const int rc = snd_pcm_hw_params_set_rate_near(pcm.get(), hw, &rate, &dir); rc < 0) {
        return unexpected(PlaybackError::from_alsa(rc));
    }
    ignore_error(snd_pcm_hw_params_set_buffer_time_near(pcm.get(), hw, &buffer_us, &dir), "a wish");
    ignore_error(snd_pcm_hw_params_set_period_time_near(pcm.get(), hw, &period_us, &dir), "a wish");
    if (const int rc = snd_pcm_hw_params(pcm.get(), hw); rc < 0) return unexpected(PlaybackError::from_alsa(rc));
    snd_pcm_uframes_t period = 0, buffer = 0;
    if (snd_pcm_hw_params_get_period_size(hw, &period, &dir) < 0 || period == 0) period = rate / 8 + 1;
    if (snd_pcm_hw_params_get_buffer_size(hw, &buffer) < 0 || buffer < period) buffer = period;
    const bool can_pause = snd_pcm_hw_params_can_pause(hw) == 1;

    // Start with the first frame written: a short last part must not wait
    // for a threshold it never reaches.
    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    if (snd_pcm_sw_params_current(pcm.get(), sw) == 0) {
        ignore_error(snd_pcm_sw_params_set_start_threshold(pcm.get(), sw, 1), "a wish");
        ignore_error(snd_pcm_sw_params(pcm.get(), sw), "a wish");
    }
    return Device{std::move(pcm), format, std::max(channels, 1u), rate, period, buffer, can_pause};
}

// Whether one write got through, and if not what the device said.
struct Written {
    size_t frames = 0;
    std::optional<std::string> refusal;                         // the device gave up
    PlaybackError::Cause cause = PlaybackError::Cause::Device;  // why, when it gave up
    bool stalled = false;                                       // by taking nothing, not by failing
};

}  // namespace

// Shared between the callers (through Playback) and the device thread.
class Playback::Player {
public:
    Player(uint32_t rate, PlaybackTimings timings) : rate_(rate), timings_(timings) {}

    uint32_t rate() const { return rate_; }

    void queue(std::shared_ptr<const std::vector<float>> samples) {
        std::lock_guard lock(mutex_);
        if (given_up_) return;  // heard() tells why
        sources_.push_back(std::move(samples));
        wake_.notify_all();
    }
    // Empties the queue, drops what the device holds and plays on.
    void clear() {
        std::lock_guard lock(mutex_);
        ++epoch_;
        heard_ = {};
        sources_.clear();
        position_ = 0;
        heard_at_.clear();
        paused_ = false;
        flush_ = true;
        interrupt_ = true;
        wake_.notify_all();
    }
    void set_paused(bool paused) {
        std::lock_guard lock(mutex_);
        paused_ = paused;
        wake_.notify_all();
    }
    // Parts queued, playing, or written but not yet heard.
    size_t len() const {
        std::lock_guard lock(mutex_);
        return sources_.size() + heard_at_.size();
    }
    Heard heard() const {
        std::lock_guard lock(mutex_);
        return heard_;
    }
    // The device failed for good: nothing more is played on it.
    bool given_up() const {
        std::lock_guard lock(mutex_);
        return given_up_;
    }
    void quit() {
        std::lock_guard lock(mutex_);
        quit_ = true;
        interrupt_ = true;
        wake_.notify_all();
    }

    // The device thread's loop: until quit, keeps the device's buffer full
    // from the queue, then with silence until the last part has been heard.
    // Returns when quit or when the device is given up.
    void run(Device& d) {
        std::vector<float> mono(d.buffer);
        bool held = false;  // the pause applied to the device
        // When the device last took or played a frame (or was last idle).
        auto last_taken = Clock::now();
        uint64_t last_played = 0;
        while (true) {
            bool flush = false, paused = false, tail = false;
            {
                std::unique_lock lock(mutex_);
                const auto busy = [&] {
                    return quit_ || flush_ || paused_ != held ||
                           (!paused_ && (!sources_.empty() || !heard_at_.empty()));
                };
                if (!busy()) {
                    wake_.wait(lock, busy);
                    last_taken = Clock::now();
                }
                if (quit_) return;
                flush = std::exchange(flush_, false);
                interrupt_ = false;
                paused = paused_;
            }
            if (flush) {
                snd_pcm_drop(d.pcm.get());
                snd_pcm_prepare(d.pcm.get());
                held = false;
            }
            if (paused != held) {
                // A device that cannot pause plays out its buffer.
                if (d.can_pause && snd_pcm_state(d.pcm.get()) != SND_PCM_STATE_PREPARED)
                    ignore_error(snd_pcm_pause(d.pcm.get(), paused ? 1 : 0), "it plays on, or stays still");
                held = paused;
                last_taken = Clock::now();
            }
            if (paused) continue;
            // Asked of the device outside the lock: stop and finished never
            // wait for a device call.
            const snd_pcm_sframes_t avail = snd_pcm_avail_update(d.pcm.get());
            const uint64_t played = played_frames(d, avail);
            if (played != last_played) {
                last_played = played;
                last_taken = Clock::now();
            }
            uint64_t epoch = 0;
            size_t n = 0, sound = 0;  // frames to write, of which sound
            {
                std::lock_guard lock(mutex_);
                if (flush_ || paused_) continue;  // handled first, on the next round
                forget_heard(played);
                epoch = epoch_;
                if (sources_.empty() && heard_at_.empty()) {
                    tail = true;  // all heard: what the device holds is silence
                } else if (avail < 0 || static_cast<snd_pcm_uframes_t>(avail) >= d.period) {
                    const size_t room = avail < 0 ? d.period : std::min<size_t>(d.buffer, avail);
                    n = sound = take(mono, room);
                    // Silence only once the device has had the last frame
                    // and still says it has not played it.
                    if (n == 0) {
                        const size_t fill = d.buffer -
                                            std::min<size_t>(d.buffer, std::max<snd_pcm_sframes_t>(avail, 0));
                        const auto wanted = static_cast<size_t>(kTailFill * static_cast<double>(d.buffer));
                        n = std::min(room, wanted > fill ? wanted - fill : 0);
                        std::fill_n(mono.begin(), n, 0.0f);
                    }
                }
            }
            // All heard: the silence left in the device plays out (a drop
            // could cut what a device's delay did not count yet).
            if (tail) continue;
            if (n == 0) {
                // Full enough: waiting for room, or for the last part to be
                // heard; a device that neither takes nor plays has stalled.
                if (Clock::now() - last_taken >= timings_.stall) {
                    if (count({0, "it stopped taking sound", PlaybackError::Cause::Device, true}, 0, 0, epoch)) return;
                    continue;
                }
                if (waits_for_room()) {
                    snd_pcm_wait(d.pcm.get(), kWaitMillis);
                } else {
                    std::unique_lock lock(mutex_);
                    wake_.wait_for(lock, std::chrono::milliseconds(kWaitMillis / 5),
                                   [&] { return quit_ || flush_ || paused_ || !sources_.empty(); });
                }
                continue;
            }
            Written w = write(d, mono.data(), n);
            // A device that hangs is not opened again: the open would hang too.
            if (w.refusal && !w.stalled && reopen(epoch, d, w)) w = write(d, mono.data(), n);
            if (w.frames > 0) last_taken = Clock::now();
            if (count(w, n, sound, epoch)) return;
        }
    }

private:
    using Clock = std::chrono::steady_clock;

    // Sound waits to be written (not only the last part to be heard).
    bool waits_for_room() const {
        std::lock_guard lock(mutex_);
        return !sources_.empty();
    }

    // Fills up to room frames of mono from the queue; a source taken to its
    // end waits in heard_at_ until the device has played its last frame.
    size_t take(std::vector<float>& mono, size_t room) {
        size_t n = 0;
        while (n < room && !sources_.empty()) {
            const auto& s = *sources_.front();
            const size_t k = std::min(room - n, s.size() - position_);
            // An empty part's data() may be null.
            if (k > 0) std::memcpy(mono.data() + n, s.data() + position_, k * sizeof(float));
            n += k;
            position_ += k;
            if (position_ == s.size()) {
                heard_at_.push_back(written_ + n);
                sources_.pop_front();
                position_ = 0;
            }
        }
        return n;
    }

    // How many of the written frames have been played: those written less
    // the device's delay, which counts what its sound server and its sink
    // still hold, and is at least what its buffer holds (PulseAudio's plugin
    // tells none until the server first answers). An underrun (or any
    // failure to tell) means all of them.
    uint64_t played_frames(const Device& d, snd_pcm_sframes_t avail) const {
        uint64_t written = 0;
        {
            std::lock_guard lock(mutex_);
            if (heard_at_.empty()) return 0;
            written = written_;
        }
        // After an underrun all of it has been played; PulseAudio's plugin
        // keeps telling the delay it had before.
        if (snd_pcm_state(d.pcm.get()) == SND_PCM_STATE_XRUN) return written;
        snd_pcm_sframes_t delay = 0;
        if (snd_pcm_delay(d.pcm.get(), &delay) < 0) return written;
        if (avail >= 0 && static_cast<snd_pcm_uframes_t>(avail) < d.buffer)
            delay = std::max<snd_pcm_sframes_t>(delay, static_cast<snd_pcm_sframes_t>(d.buffer) - avail);
        if (delay <= 0) return written;
        return written - std::min<uint64_t>(written, static_cast<uint64_t>(delay));
    }

    void forget_heard(uint64_t played) {
        while (!heard_at_.empty() && heard_at_.front() <= played) heard_at_.pop_front();
    }

    // Writes n mono frames (what the device has room for), waiting for room
    // for as long as it takes sound; gives up on a device that refuses, that
    // keeps failing after it recovered, or that takes nothing for the stall
    // time. A stop or quit ends the wait (the rest is dropped).
    Written write(Device& d, const float* mono, size_t n) {
        std::vector<uint8_t>& out = bytes_;
        out.resize(n * d.channels * d.format.bytes);
        uint8_t* p = out.data();
        for (size_t i = 0; i < n; ++i) {
            for (unsigned c = 0; c < d.channels; ++c) {
                if (d.format.format == SND_PCM_FORMAT_FLOAT_LE) {
                    std::memcpy(p, &mono[i], 4);
                } else {
                    const float x = std::fmin(std::fmax(mono[i], -1.0f), 1.0f);
                    const auto v = static_cast<int16_t>(std::lround(x * 32767.0f));
                    std::memcpy(p, &v, 2);
                }
                p += d.format.bytes;
            }
        }
        Written w;
        unsigned failures = 0;
        auto last_taken = Clock::now();
        while (w.frames < n && !interrupt_) {
            const snd_pcm_sframes_t rc = snd_pcm_writei(
                d.pcm.get(), out.data() + w.frames * d.channels * d.format.bytes, n - w.frames);
            if (rc > 0) {
                w.frames += static_cast<size_t>(rc);
                failures = 0;
                last_taken = Clock::now();
                continue;
            }
            if (Clock::now() - last_taken >= timings_.stall) {
                w.refusal = "it stopped taking sound";
                w.stalled = true;
                break;
            }
            if (rc == -EAGAIN || rc == 0) {
                snd_pcm_wait(d.pcm.get(), kWaitMillis);
            } else if (++failures > timings_.recoveries || snd_pcm_recover(d.pcm.get(), static_cast<int>(rc), 1) < 0) {
                const PlaybackError refused = PlaybackError::from_alsa(static_cast<int>(rc));
                w.refusal = refused.message();
                w.cause = refused.cause();
                break;
            }
        }
        return w;
    }

    // A device that gave up is closed and opened once more. One that failed
    // before it took anything since the last stop may only have lost its
    // sound server in the meantime (a restart): the reading goes on on the
    // fresh one, which is then in d. Otherwise the fresh one only tells
    // whether the server is gone, which says more than the failed write.
    bool reopen(uint64_t epoch, Device& d, Written& w) {
        bool go_on = false;
        {
            std::lock_guard lock(mutex_);
            go_on = epoch == epoch_ && heard_.frames == 0 && w.frames == 0 && reopened_epoch_ != epoch;
            reopened_epoch_ = epoch;
        }
        d.pcm.reset();
        auto fresh = open_default_output();
        if (!fresh) {
            if (fresh.error().cause() == PlaybackError::Cause::NoSoundServer) {
                w.refusal = fresh.error().message();
                w.cause = fresh.error().cause();
            }
            return false;
        }
        if (!go_on || fresh->rate != rate_) return false;
        d = std::move(*fresh);
        return true;
    }

    // Counts what the device took of the first sound frames (the rest was
    // silence) into heard_, unless a stop came since the
    // frames were taken (epoch): they belong to a reading that is over. A
    // refusal gives the device up: true when the thread is to end.
    bool count(const Written& w, size_t n, size_t sound, uint64_t epoch) {
        std::lock_guard lock(mutex_);
        written_ += n;  // counted whole, so heard_at_ marks stay in step
        if (epoch == epoch_) heard_.frames += std::min(w.frames, sound);
        if (!w.refusal) return false;
        // Once: a device that refuses is closed and refuses nothing more.
        report("playback error: " + *w.refusal);
        if (epoch == epoch_) {
            heard_.refusal = *w.refusal;
            heard_.cause = w.cause;
        }
        given_up_ = true;
        sources_.clear();
        position_ = 0;
        heard_at_.clear();
        return true;
    }

    const uint32_t rate_;
    const PlaybackTimings timings_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<const std::vector<float>>> sources_;
    size_t position_ = 0;
    std::deque<uint64_t> heard_at_;  // written-frame counts at which a part ends
    uint64_t written_ = 0;
    uint64_t epoch_ = 0;  // raised by every clear
    uint64_t reopened_epoch_ = UINT64_MAX;
    Heard heard_;  // of this epoch
    bool paused_ = false;
    bool flush_ = false;
    bool quit_ = false;
    bool given_up_ = false;
    std::atomic<bool> interrupt_{false};  // a stop or quit: a waiting write ends
    std::vector<uint8_t> bytes_;          // the device thread's own
};

// The open output: the device thread and its player. Destroying it ends
// the thread, which releases the device; a thread stuck in the device is
// waited for only as long as the timings say, then left to end by itself.
struct Playback::Output {
    std::shared_ptr<Player> player;
    std::thread thread;
    std::shared_ptr<runtime::Receiver<bool>> ended;  // closes when the thread ends
    std::chrono::milliseconds quit{0};
    ~Output() {
        if (player) player->quit();
        if (!thread.joinable()) return;
        if (ended && ended->recv_for(quit).status == runtime::RecvStatus::timed_out) {
            report("playback: the output device does not answer; leaving it behind");
            thread.detach();
            return;
        }
        thread.join();
    }
};

namespace {

using Ready = Result<std::shared_ptr<Playback::Player>, PlaybackError>;

}  // namespace

PlaybackError PlaybackError::without_server() {
    return PlaybackError(std::string(alsa::kNoSoundServer), Cause::NoSoundServer);
}

PlaybackError PlaybackError::unanswered() { return PlaybackError(std::string(alsa::kNoAnswer), Cause::NoAnswer); }

PlaybackError PlaybackError::from_alsa(int code) {
    return PlaybackError(alsa::error_text(code), alsa::no_server_code(code) ? Cause::NoSoundServer : Cause::Device);
}

Playback::Playback(Resampler resampler, PlaybackTimings timings)
    : resampler_(std::move(resampler)), timings_(timings) {}
Playback::~Playback() = default;

std::shared_ptr<Playback::Player> Playback::player() const {
    std::lock_guard lock(mutex_);
    return output_ ? output_->player : nullptr;
}

Result<std::unique_ptr<Playback::Output>, PlaybackError> Playback::open_output() const {
    auto [ready_tx, ready_rx] = runtime::channel<Ready>();
    auto [ended_tx, ended_rx] = runtime::channel<bool>();
    auto output = std::make_unique<Output>();
    output->quit = timings_.quit;
    output->ended = std::make_shared<runtime::Receiver<bool>>(std::move(ended_rx));
    try {
        output->thread =
            std::thread([ready = std::move(ready_tx), ended = std::move(ended_tx), timings = timings_]() mutable {
                const auto done = std::move(ended);  // dropped last: the channel closes when all is over
                pthread_setname_np(pthread_self(), "kelmor-playback");
                auto device = open_default_output();
                if (!device) {
                    ready.send(unexpected(device.error()));
                    return;
                }
                auto player = std::make_shared<Player>(device->rate, timings);
                // Nobody waits any more: the device is let go of at once.
                if (!ready.send(player)) return;
                player->run(*device);
            });
    } catch (const std::system_error& e) {
        return unexpected(PlaybackError(e.code().message()));
    }
    runtime::Received<Ready> got = ready_rx.recv_for(timings_.open);
    if (got.status == runtime::RecvStatus::timed_out) {
        report("playback: the output device does not answer; leaving it behind");
        output->thread.detach();
        // Without a sound server nothing but the device can hold the open.
        if (!alsa::server_present()) return unexpected(PlaybackError(std::string(alsa::kDeviceNoAnswer)));
        return unexpected(PlaybackError::unanswered());
    }
    if (!got.item) return unexpected(PlaybackError("receiving on a closed channel"));
    if (!*got.item) return unexpected(std::move(*got.item).error());  // the thread has ended; ~Output joins it
    output->player = std::move(**got.item);
    return output;
}

void Playback::queue(std::vector<float> samples) {
    if (paused_) output_->player->set_paused(true);
    output_->player->queue(std::make_shared<const std::vector<float>>(std::move(samples)));
}

Result<bool, PlaybackError> Playback::append_if(std::vector<float> samples, uint32_t rate,
                                                const std::function<bool()>& condition) {
    if (rate == 0) return false;
    // One append at a time opens the device; stop, pause and finished never
    // take this lock.
    std::lock_guard appending(append_mutex_);
    // Devices let go of are waited for outside the lock, as in stop().
    std::vector<std::unique_ptr<Output>> given_up;
    std::vector<float> part;  // the samples at part_rate, once resampled
    uint32_t part_rate = 0;
    // Each round either queues, or opens the device, or resamples for the
    // device there is; the condition is asked under the lock that stop
    // takes every time, as a stop may come while either runs.
    while (true) {
        uint32_t device_rate = 0;
        {
            std::lock_guard lock(mutex_);
            if (!condition()) return false;
            if (auto output = let_go_if_given_up()) given_up.push_back(std::move(output));
            if (output_) {
                device_rate = output_->player->rate();
                if (device_rate == rate) {
                    queue(std::move(samples));
                    return true;
                }
                if (device_rate == part_rate) {
                    queue(std::move(part));
                    return true;
                }
            }
        }
        if (device_rate == 0) {
            // Opened outside the lock: a device that takes its time (a hung
            // sound server) holds no stop, pause or finished.
            KELMOR_ASSIGN_OR_RETURN(std::unique_ptr<Output> output, open_output());
            std::lock_guard lock(mutex_);
            output_ = std::move(output);
            continue;
        }
        // Resampling a long part takes a while; stop, pause and finished
        // must not wait for it either.
        part = resampler_(samples, rate, device_rate);
        part_rate = device_rate;
    }
}

std::unique_ptr<Playback::Output> Playback::let_go_if_given_up() {
    // Given up during a reading that is over (its refusal was told then).
    if (output_ && output_->player->given_up() && !output_->player->heard().refusal) return std::move(output_);
    return nullptr;
}

void Playback::stop() {
    paused_ = false;
    std::unique_ptr<Output> given_up;
    {
        std::lock_guard lock(mutex_);
        if (!output_) return;
        output_->player->clear();
        if (output_->player->given_up()) given_up = std::move(output_);
    }
    // Its thread has ended or is closing the device: waited for outside the lock.
}

void Playback::pause() {
    paused_ = true;
    if (auto p = player()) p->set_paused(true);
}

void Playback::resume() {
    paused_ = false;
    if (auto p = player()) p->set_paused(false);
}

bool Playback::finished() const {
    const auto p = player();
    return !p || p->len() == 0;
}

Heard Playback::heard() const {
    const auto p = player();
    return p ? p->heard() : Heard{};
}

}  // namespace kelmor::audio
