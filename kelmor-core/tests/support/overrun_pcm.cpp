// support/overrun_pcm.cpp — an ALSA capture device for the tests that overruns
// on cue: a module that libasound loads from the test devices' configuration
// (`type kelmor_overrun`), never linked into a test. Mono S16_LE at 48000 Hz,
// paced by the wall clock, delivering the tone of sine_s16(440, 0.5, 48000, …)
// without a gap across restarts. Once the reader has taken `every` frames
// since the stream was prepared, it reports an overrun; with `back_to_back`,
// every run after the first overrun overruns at once, before a frame. Each
// overrun served adds one byte to the file `served`, so that a test waits for
// them. A reader that falls behind by a whole buffer loses nothing: the
// device waits for it, as only the overruns on cue are under test.
#include "base/result.h"

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <fcntl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <numbers>
#include <string>
#include <string_view>

namespace {

using kelmor::ignore_error;

constexpr unsigned kRate = 48000;
constexpr double kHz = 440;
constexpr double kAmplitude = 0.5;
constexpr long kPeriodNanos = 10'000'000;  // the poll wakes about every 10 ms

struct Device {
    snd_pcm_ioplug_t io{};
    std::string served;
    snd_pcm_uframes_t every = 0;
    bool back_to_back = false;
    bool overran_once = false;
    bool overrun = false;  // this run has overrun; until the next prepare
    uint64_t started_ns = 0;
    uint64_t sent = 0;  // frames of the tone delivered so far
    int timer = -1;
};

Device& device(snd_pcm_ioplug_t* io) { return *static_cast<Device*>(io->private_data); }

uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

void arm(const Device& d, long nanos) {
    itimerspec period{};
    period.it_value.tv_nsec = nanos;
    period.it_interval.tv_nsec = nanos;
    ignore_error(timerfd_settime(d.timer, 0, &period, nullptr), "a valid timer and time");
}

void serve(Device& d) {
    d.overrun = true;
    d.overran_once = true;
    const int fd = open(d.served.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ignore_error(write(fd, "x", 1), "a test that waits for it fails by itself");
    close(fd);
}

int start(snd_pcm_ioplug_t* io) {
    Device& d = device(io);
    d.started_ns = now_ns();
    arm(d, kPeriodNanos);
    return 0;
}

int stop(snd_pcm_ioplug_t* io) {
    arm(device(io), 0);
    return 0;
}

int prepare(snd_pcm_ioplug_t* io) {
    Device& d = device(io);
    d.overrun = false;
    d.started_ns = now_ns();
    return 0;
}

// The position in the buffer: what the clock allows since the start, held
// short of a full buffer ahead of the reader and of the next overrun.
snd_pcm_sframes_t pointer(snd_pcm_ioplug_t* io) {
    Device& d = device(io);
    if (d.overrun) return -EPIPE;
    const snd_pcm_uframes_t read = io->appl_ptr;  // since the prepare
    if ((d.back_to_back && d.overran_once) || read >= d.every) {
        serve(d);
        return -EPIPE;
    }
    const uint64_t micros = (now_ns() - d.started_ns) / 1000;
    const uint64_t due = micros * kRate / 1'000'000;
    const uint64_t at = std::min<uint64_t>({due, read + io->buffer_size - 1, d.every});
    return static_cast<snd_pcm_sframes_t>(at % io->buffer_size);
}

snd_pcm_sframes_t transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                           snd_pcm_uframes_t size) {
    Device& d = device(io);
    auto* base = static_cast<unsigned char*>(areas[0].addr);
    for (snd_pcm_uframes_t k = 0; k < size; ++k) {
        const uint64_t i = d.sent++;
        // As sine_s16 makes it, to the bit.
        const auto v =
            static_cast<int16_t>(std::lround(kAmplitude * 32767 * std::sin(2 * std::numbers::pi * kHz * i / kRate)));
        std::memcpy(base + (areas[0].first + (offset + k) * areas[0].step) / 8, &v, sizeof v);
    }
    return static_cast<snd_pcm_sframes_t>(size);
}

int poll_revents(snd_pcm_ioplug_t* io, pollfd* pfd, unsigned nfds, unsigned short* revents) {
    uint64_t expirations = 0;
    ignore_error(read(device(io).timer, &expirations, sizeof expirations), "not yet expired: nothing to clear");
    *revents = nfds > 0 ? pfd[0].revents & (POLLIN | POLLERR | POLLNVAL) : 0;
    return 0;
}

int close_device(snd_pcm_ioplug_t* io) {
    std::unique_ptr<Device> d(&device(io));
    close(d->timer);
    return 0;
}

snd_pcm_ioplug_callback_t callbacks() {
    snd_pcm_ioplug_callback_t c{};
    c.start = start;
    c.stop = stop;
    c.pointer = pointer;
    c.transfer = transfer;
    c.close = close_device;
    c.prepare = prepare;
    c.poll_revents = poll_revents;
    return c;
}

const snd_pcm_ioplug_callback_t kCallbacks = callbacks();

int configure(Device& d, snd_config_t* conf) {
    snd_config_iterator_t i = nullptr, next = nullptr;
    snd_config_for_each(i, next, conf) {
        snd_config_t* n = snd_config_iterator_entry(i);
        const char* id = nullptr;
        if (snd_config_get_id(n, &id) < 0) continue;
        const std::string_view key = id;
        if (key == "comment" || key == "type" || key == "hint") continue;
        if (key == "served") {
            const char* s = nullptr;
            if (snd_config_get_string(n, &s) < 0) return -EINVAL;
            d.served = s;
        } else if (key == "every") {
            long v = 0;
            if (snd_config_get_integer(n, &v) < 0 || v <= 0) return -EINVAL;
            d.every = static_cast<snd_pcm_uframes_t>(v);
        } else if (key == "back_to_back") {
            const int b = snd_config_get_bool(n);
            if (b < 0) return -EINVAL;
            d.back_to_back = b != 0;
        } else {
            return -EINVAL;
        }
    }
    return d.served.empty() || d.every == 0 ? -EINVAL : 0;
}

int constrain(snd_pcm_ioplug_t* io) {
    const unsigned access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    const unsigned format[] = {SND_PCM_FORMAT_S16_LE};
    int err = 0;
    if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, access)) < 0) return err;
    if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, format)) < 0) return err;
    if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 1)) < 0) return err;
    if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, kRate, kRate)) < 0) return err;
    // From 1 ms to 1 s of two-byte frames.
    if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 2 * kRate / 1000, 2 * kRate)) < 0)
        return err;
    if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 4 * kRate / 1000, 4 * kRate)) < 0)
        return err;
    return snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024);
}

}  // namespace

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(kelmor_overrun) {
    (void)root;
    if (stream != SND_PCM_STREAM_CAPTURE) return -EINVAL;
    auto d = std::make_unique<Device>();
    if (const int err = configure(*d, conf); err < 0) return err;
    d->timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (d->timer < 0) return -errno;
    d->io.version = SND_PCM_IOPLUG_VERSION;
    d->io.name = "Kelmor test microphone that overruns";
    d->io.callback = &kCallbacks;
    d->io.private_data = d.get();
    d->io.poll_fd = d->timer;
    d->io.poll_events = POLLIN;
    if (const int err = snd_pcm_ioplug_create(&d->io, name, stream, mode); err < 0) {
        close(d->timer);
        return err;
    }
    Device* owned = d.release();  // the close callback deletes it from here on
    if (const int err = constrain(&owned->io); err < 0) {
        snd_pcm_ioplug_delete(&owned->io);
        return err;
    }
    *pcmp = owned->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(kelmor_overrun)
}
