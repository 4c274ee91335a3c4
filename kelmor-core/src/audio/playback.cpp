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

constexpr unsigned kPeriodMicros = 20000;
constexpr unsigned kBufferMicros = 100000;  // how much is queued in the device
constexpr auto kDrainPoll = std::chrono::milliseconds(5);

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
};

PlaybackError alsa_error(int rc) { return PlaybackError(alsa::error_text(rc)); }

Result<Device, PlaybackError> open_default_output() {
    auto opened = alsa::open_pcm("default", SND_PCM_STREAM_PLAYBACK);
    if (!opened) return unexpected(alsa_error(opened.error()));
    alsa::Pcm pcm = std::move(*opened);
    // Opened without blocking so a busy device fails at once; written blocking.
    if (const int rc = snd_pcm_nonblock(pcm.get(), 0); rc < 0) return unexpected(alsa_error(rc));

    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    if (const int rc = snd_pcm_hw_params_any(pcm.get(), hw); rc < 0) return unexpected(alsa_error(rc));
    if (const int rc = snd_pcm_hw_params_set_access(pcm.get(), hw, SND_PCM_ACCESS_RW_INTERLEAVED); rc < 0) {
        return unexpected(alsa_error(rc));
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
        return unexpected(alsa_error(rc));
    }
    unsigned channels = 2, rate = 48000, period_us = kPeriodMicros, buffer_us = kBufferMicros;
    int dir = 0;
    if (const int rc = snd_pcm_hw_params_set_channels_near(pcm.get(), hw, &channels); rc < 0) {
        return unexpected(alsa_error(rc));
    }
    if (const int rc = snd_pcm_hw_params_set_rate_near(pcm.get(), hw, &rate, &dir); rc < 0) {
        return unexpected(alsa_error(rc));
    }
    ignore_error(snd_pcm_hw_params_set_buffer_time_near(pcm.get(), hw, &buffer_us, &dir), "a wish");
    ignore_error(snd_pcm_hw_params_set_period_time_near(pcm.get(), hw, &period_us, &dir), "a wish");
    if (const int rc = snd_pcm_hw_params(pcm.get(), hw); rc < 0) return unexpected(alsa_error(rc));
    snd_pcm_uframes_t period = 0;
    if (snd_pcm_hw_params_get_period_size(hw, &period, &dir) < 0 || period == 0) period = rate / 50 + 1;

    // Start with the first frame written: a short last part must not wait
    // for a threshold it never reaches.
    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    if (snd_pcm_sw_params_current(pcm.get(), sw) == 0) {
        ignore_error(snd_pcm_sw_params_set_start_threshold(pcm.get(), sw, 1), "a wish");
        ignore_error(snd_pcm_sw_params(pcm.get(), sw), "a wish");
    }
    return Device{std::move(pcm), format, std::max(channels, 1u), rate, period};
}

}  // namespace

// Shared between the callers (through Playback) and the device thread.
class Playback::Player {
public:
    explicit Player(uint32_t rate) : rate_(rate) {}

    uint32_t rate() const { return rate_; }

    void queue(std::shared_ptr<const std::vector<float>> samples) {
        std::lock_guard lock(mutex_);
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
    void quit() {
        std::lock_guard lock(mutex_);
        quit_ = true;
        wake_.notify_all();
    }

    // The device thread's loop: until quit, writes the queue to the device
    // one period at a time.
    void run(Device& d) {
        std::vector<float> mono(d.period);
        std::vector<uint8_t> out(d.period * d.channels * d.format.bytes);
        while (true) {
            size_t n = 0;
            bool flush = false;
            uint64_t epoch = 0;
            {
                std::unique_lock lock(mutex_);
                const auto ready = [&] { return quit_ || flush_ || (!paused_ && !sources_.empty()); };
                if (heard_at_.empty()) wake_.wait(lock, ready);
                else wake_.wait_for(lock, kDrainPoll, ready);
                if (quit_) return;
                flush = std::exchange(flush_, false);
                if (!flush) forget_heard(d.pcm.get());
                if (!paused_) n = take(mono);
                epoch = epoch_;
            }
            if (flush) {
                snd_pcm_drop(d.pcm.get());
                snd_pcm_prepare(d.pcm.get());
            }
            if (n > 0) write(d, mono.data(), n, out, epoch);
        }
    }

private:
    // Fills mono from the queue; a source taken to its end waits in
    // heard_at_ until the device has played its last frame.
    size_t take(std::vector<float>& mono) {
        size_t n = 0;
        while (n < mono.size() && !sources_.empty()) {
            const auto& s = *sources_.front();
            const size_t k = std::min(mono.size() - n, s.size() - position_);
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

    void forget_heard(snd_pcm_t* pcm) {
        if (heard_at_.empty()) return;
        snd_pcm_sframes_t delay = 0;
        // An underrun (or any failure to tell) means all was played.
        const uint64_t played = snd_pcm_delay(pcm, &delay) < 0 || delay <= 0
                                    ? written_
                                    : written_ - std::min<uint64_t>(written_, static_cast<uint64_t>(delay));
        while (!heard_at_.empty() && heard_at_.front() <= played) heard_at_.pop_front();
    }

    // Counts what the device took into heard_, unless a stop came since the
    // frames were taken (epoch): they belong to a reading that is over.
    void write(Device& d, const float* mono, size_t n, std::vector<uint8_t>& out, uint64_t epoch) {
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
        size_t done = 0;
        std::optional<std::string> refused;
        while (done < n) {
            const snd_pcm_sframes_t rc = snd_pcm_writei(
                d.pcm.get(), out.data() + done * d.channels * d.format.bytes, n - done);
            if (rc > 0) {
                done += static_cast<size_t>(rc);
            } else if (rc == -EAGAIN) {
                snd_pcm_wait(d.pcm.get(), 100);
            } else if (snd_pcm_recover(d.pcm.get(), static_cast<int>(rc), 1) < 0) {
                refused = alsa::error_text(static_cast<int>(rc));
                break;  // the chunk is lost; the next one tries again
            }
        }
        std::lock_guard lock(mutex_);
        written_ += n;  // counted whole, so heard_at_ marks stay in step
        if (epoch != epoch_) return;
        heard_.frames += done;
        // Once per reading: a device that refuses everything refuses every period.
        if (refused && !heard_.refusal) {
            report("playback error: " + *refused);
            heard_.refusal = std::move(refused);
        }
    }

    const uint32_t rate_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<const std::vector<float>>> sources_;
    size_t position_ = 0;
    std::deque<uint64_t> heard_at_;  // written-frame counts at which a part ends
    uint64_t written_ = 0;
    uint64_t epoch_ = 0;  // raised by every clear
    Heard heard_;         // of this epoch
    bool paused_ = false;
    bool flush_ = false;
    bool quit_ = false;
};

// The open output: the device thread and its player. Destroying it ends
// the thread, which releases the device.
struct Playback::Output {
    std::shared_ptr<Player> player;
    std::thread thread;
    ~Output() {
        if (player) player->quit();
        if (thread.joinable()) thread.join();
    }
};

namespace {

using Ready = Result<std::shared_ptr<Playback::Player>, PlaybackError>;

}  // namespace

Playback::Playback(Resampler resampler) : resampler_(std::move(resampler)) {}
Playback::~Playback() = default;

std::shared_ptr<Playback::Player> Playback::player() const {
    std::lock_guard lock(mutex_);
    return output_ ? output_->player : nullptr;
}

Result<void, PlaybackError> Playback::open_if_closed() {
    if (output_) return {};
    auto [ready_tx, ready_rx] = runtime::channel<Ready>();
    auto output = std::make_unique<Output>();
    try {
        output->thread = std::thread([ready = std::move(ready_tx)]() mutable {
            pthread_setname_np(pthread_self(), "kelmor-playback");
            auto device = open_default_output();
            if (!device) {
                ready.send(unexpected(device.error()));
                return;
            }
            auto player = std::make_shared<Player>(device->rate);
            ready.send(player);
            player->run(*device);
        });
    } catch (const std::system_error& e) {
        return unexpected(PlaybackError(e.code().message()));
    }
    std::optional<Ready> got = ready_rx.recv();
    if (!got) return unexpected(PlaybackError("receiving on a closed channel"));
    if (!*got) return unexpected(std::move(*got).error());  // the thread has ended; ~Output joins it
    output->player = std::move(**got);
    output_ = std::move(output);
    return {};
}

void Playback::queue(std::vector<float> samples) {
    if (paused_) output_->player->set_paused(true);
    output_->player->queue(std::make_shared<const std::vector<float>>(std::move(samples)));
}

Result<bool, PlaybackError> Playback::append_if(std::vector<float> samples, uint32_t rate,
                                                const std::function<bool()>& condition) {
    if (rate == 0) return false;
    uint32_t device_rate = 0;
    {
        std::lock_guard lock(mutex_);
        if (!condition()) return false;
        KELMOR_TRY(open_if_closed());
        device_rate = output_->player->rate();
        if (rate == device_rate) {
            queue(std::move(samples));
            return true;
        }
    }
    // Resampling a long part takes a while; stop, pause and finished must
    // not wait for it.
    std::vector<float> resampled = resampler_(samples, rate, device_rate);
    std::lock_guard lock(mutex_);
    // A stop may have come in the meantime: the condition decides again,
    // under the lock that stop takes.
    if (!condition()) return false;
    queue(std::move(resampled));
    return true;
}

void Playback::stop() {
    paused_ = false;
    std::lock_guard lock(mutex_);
    if (output_) output_->player->clear();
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
