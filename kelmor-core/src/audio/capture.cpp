#include "audio/capture.h"

#include "audio/alsa.h"
#include "audio/level.h"
#include "audio/raw_sample.h"
#include "base/report.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <system_error>
#include <thread>

namespace kelmor::audio {
namespace {

constexpr std::string_view kDefaultDevice = "default";
constexpr auto kLevelInterval = std::chrono::milliseconds(50);
constexpr unsigned kPeriodMicros = 10000;   // chunks of about 10 ms
constexpr unsigned kBufferMicros = 200000;  // room for a late wake-up
// Seconds of sound a device may deliver ahead of the clock (what its buffer,
// a server's or a FIFO held when the recording began) before it counts as
// having none.
constexpr double kClocklessSlack = 2.0;
// How long the device list waits for ALSA.
constexpr auto kListWait = std::chrono::milliseconds(3000);

// Preference among the formats a device offers: 16-bit first, as nearly
// every device delivers it without conversion.
// clang-format off
constexpr std::pair<SampleFormat, snd_pcm_format_t> kFormats[] = {
    {SampleFormat::I16, SND_PCM_FORMAT_S16_LE},   {SampleFormat::F32, SND_PCM_FORMAT_FLOAT_LE},
    {SampleFormat::I32, SND_PCM_FORMAT_S32_LE},   {SampleFormat::F64, SND_PCM_FORMAT_FLOAT64_LE},
    {SampleFormat::U16, SND_PCM_FORMAT_U16_LE},   {SampleFormat::U32, SND_PCM_FORMAT_U32_LE},
    {SampleFormat::I8, SND_PCM_FORMAT_S8},        {SampleFormat::U8, SND_PCM_FORMAT_U8},
};
// clang-format on

std::mutex g_restrict_mutex;
std::vector<snd_pcm_format_t> g_restricted;  // empty: no restriction

float to_float(SampleFormat format, const uint8_t* p) {
    switch (format) {
        case SampleFormat::I8: return static_cast<float>(load_raw<int8_t>(p)) * 0x1p-7f;
        case SampleFormat::I16: return static_cast<float>(load_raw<int16_t>(p)) * 0x1p-15f;
        case SampleFormat::I32: return static_cast<float>(load_raw<int32_t>(p)) * 0x1p-31f;
        case SampleFormat::U8: return static_cast<float>(static_cast<int>(load_raw<uint8_t>(p)) - 128) * 0x1p-7f;
        case SampleFormat::U16: return static_cast<float>(static_cast<int>(load_raw<uint16_t>(p)) - 32768) * 0x1p-15f;
        case SampleFormat::U32:
            // u − 2³¹ as a signed 32-bit value is the top bit flipped.
            return static_cast<float>(static_cast<int32_t>(load_raw<uint32_t>(p) ^ 0x80000000u)) * 0x1p-31f;
        case SampleFormat::F32: return load_raw<float>(p);
        case SampleFormat::F64: return static_cast<float>(load_raw<double>(p));
    }
    return 0.0f;
}

// The name a user sees for a format we cannot take: "i24" for signed
// 24-bit, "u20" …, "be" added for big-endian, else ALSA's name in lower case.
std::string format_display_name(snd_pcm_format_t f) {
    if (snd_pcm_format_linear(f) == 1 || snd_pcm_format_float(f) == 1) {
        std::string name = snd_pcm_format_float(f) == 1 ? "f" : snd_pcm_format_signed(f) == 1 ? "i" : "u";
        name += std::to_string(snd_pcm_format_width(f));
        if (snd_pcm_format_big_endian(f) == 1) name += "be";
        return name;
    }
    std::string name = snd_pcm_format_name(f) ? snd_pcm_format_name(f) : "unknown";
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

bool offered(snd_pcm_t* pcm, snd_pcm_hw_params_t* hw, snd_pcm_format_t f) {
    {
        std::lock_guard lock(g_restrict_mutex);
        if (!g_restricted.empty() && std::find(g_restricted.begin(), g_restricted.end(), f) == g_restricted.end()) {
            return false;
        }
    }
    return snd_pcm_hw_params_test_format(pcm, hw, f) == 0;
}

Result<SampleFormat, AudioError> set_format(snd_pcm_t* pcm, snd_pcm_hw_params_t* hw) {
    for (const auto& [ours, theirs] : kFormats) {
        if (!offered(pcm, hw, theirs)) continue;
        if (const int rc = snd_pcm_hw_params_set_format(pcm, hw, theirs); rc < 0) {
            return unexpected(AudioError::from_alsa(rc));
        }
        return ours;
    }
    for (int f = 0; f <= SND_PCM_FORMAT_LAST; ++f) {
        const auto format = static_cast<snd_pcm_format_t>(f);
        if (offered(pcm, hw, format)) {
            return unexpected(
                AudioError::failed("the sample format " + format_display_name(format) + " is not supported"));
        }
    }
    return unexpected(AudioError::failed("the device offers no sample format"));
}

// 48000 Hz when the device allows it, else 44100, else the nearest to 48000.
Result<uint32_t, AudioError> set_rate(snd_pcm_t* pcm, snd_pcm_hw_params_t* hw) {
    for (unsigned rate : {48000u, 44100u}) {
        if (snd_pcm_hw_params_test_rate(pcm, hw, rate, 0) == 0) {
            if (const int rc = snd_pcm_hw_params_set_rate(pcm, hw, rate, 0); rc < 0) {
                return unexpected(AudioError::from_alsa(rc));
            }
            return rate;
        }
    }
    unsigned rate = 48000;
    int dir = 0;
    if (const int rc = snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, &dir); rc < 0) {
        return unexpected(AudioError::from_alsa(rc));
    }
    return rate;
}

struct Stream {
    std::string name;  // the PCM's, as opened
    alsa::Pcm pcm;
    SampleFormat format;
    unsigned channels;
    uint32_t rate;
    snd_pcm_uframes_t period;
};

// The default input device exists when the configuration lists one under
// "default" or the kernel has a sound card for the stock "default".
bool default_input_exists(const std::vector<alsa::Hint>& hints) {
    for (const auto& h : hints) {
        if (h.name == kDefaultDevice && h.input) return true;
    }
    return alsa::has_sound_card();
}

// The microphones that can be opened: a sound server's plugin whose server
// does not run is none.
std::vector<alsa::Hint> usable_inputs(std::vector<alsa::Hint> hints) {
    std::vector<alsa::Hint> out;
    for (auto& h : hints) {
        if (h.input && !h.server_absent) out.push_back(std::move(h));
    }
    return out;
}

bool mentions(std::string_view text, std::string_view word) {  // in any case
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find(word) != std::string::npos;
}

// The name a microphone is listed under: its description without what
// speaks of output only (a sound server's default is described as
// "Default ALSA Output (currently PipeWire Media Server)": it becomes
// "PipeWire Media Server"), else its id.
std::string input_name(const alsa::Hint& h) {
    std::string out;
    for (std::string_view line : h.description) {
        if (mentions(line, "output") && !mentions(line, "input") && !mentions(line, "record") &&
            !mentions(line, "capture")) {
            constexpr std::string_view kCurrently = "(currently ";
            const size_t at = line.find(kCurrently);
            if (at == std::string_view::npos || line.back() != ')') continue;
            line = line.substr(at + kCurrently.size(), line.size() - at - kCurrently.size() - 1);
        }
        if (line.empty()) continue;
        if (!out.empty()) out += ", ";
        out += line;
    }
    return out.empty() ? h.name : out;
}

const alsa::Hint* find_wanted(const std::vector<alsa::Hint>& devices, std::string_view wanted) {
    for (const auto& d : devices) {
        if (d.name == wanted) return &d;
    }
    return nullptr;
}

struct Picked {
    std::string name;
    bool server_absent = false;  // a sound server's plugin is configured, its server gone
};

// The PCM name to open: always one the device list returned (an ALSA name
// is a configuration language, so the stored text is never opened as is).
Result<Picked, AudioError> pick_device(const std::optional<std::string>& wanted) {
    auto hints = alsa::pcm_hints();
    if (!hints) hints.emplace();  // an enumeration error counts as no devices
    const bool absent = alsa::server_absent(*hints, true);
    const std::vector<alsa::Hint> devices = usable_inputs(std::move(*hints));
    if (wanted) {
        if (const alsa::Hint* d = find_wanted(devices, *wanted)) return Picked{d->name, absent};
    }
    if (!default_input_exists(devices)) {
        if (absent) return unexpected(AudioError::without_server());
        return unexpected(AudioError::no_device());
    }
    return Picked{std::string(kDefaultDevice), absent};
}

Result<Stream, AudioError> open_stream(const std::optional<std::string>& wanted) {
    // Asked before the configuration is read: with a hung server's hook not
    // loaded, "default" would be ALSA's own, and no microphone there.
    if (alsa::server_hung()) return unexpected(AudioError::unanswered());
    KELMOR_ASSIGN_OR_RETURN(const Picked picked, pick_device(wanted));
    const std::string& name = picked.name;
    auto opened = alsa::open_pcm(name, SND_PCM_STREAM_CAPTURE);
    if (!opened) {
        // The device that stands in for the missing server's ("default"
        // without PulseAudio running) is not there either.
        if (picked.server_absent && (opened.error() == -ENOENT || opened.error() == -ENODEV))
            return unexpected(AudioError::without_server());
        if (alsa::open_cause(name, opened.error()) == alsa::Cause::NoAnswer)
            return unexpected(AudioError::unanswered());
        return unexpected(AudioError::from_alsa(opened.error()));
    }
    alsa::Pcm pcm = std::move(*opened);

    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    if (const int rc = snd_pcm_hw_params_any(pcm.get(), hw); rc < 0) return unexpected(AudioError::from_alsa(rc));
    if (const int rc = snd_pcm_hw_params_set_access(pcm.get(), hw, SND_PCM_ACCESS_RW_INTERLEAVED); rc < 0) {
        return unexpected(AudioError::from_alsa(rc));
    }
    KELMOR_ASSIGN_OR_RETURN(const SampleFormat format, set_format(pcm.get(), hw));
    unsigned channels = 1;
    if (const int rc = snd_pcm_hw_params_set_channels_near(pcm.get(), hw, &channels); rc < 0) {
        return unexpected(AudioError::from_alsa(rc));
    }
    KELMOR_ASSIGN_OR_RETURN(const uint32_t rate, set_rate(pcm.get(), hw));
    // Chunk sizes are a wish: a device that cannot meet them keeps its own.
    unsigned period_us = kPeriodMicros, buffer_us = kBufferMicros;
    int dir = 0;
    ignore_error(snd_pcm_hw_params_set_buffer_time_near(pcm.get(), hw, &buffer_us, &dir), "a wish");
    ignore_error(snd_pcm_hw_params_set_period_time_near(pcm.get(), hw, &period_us, &dir), "a wish");
    if (const int rc = snd_pcm_hw_params(pcm.get(), hw); rc < 0) return unexpected(AudioError::from_alsa(rc));
    snd_pcm_uframes_t period = 0;
    if (snd_pcm_hw_params_get_period_size(hw, &period, &dir) < 0 || period == 0) period = rate / 100 + 1;
    return Stream{name, std::move(pcm), format, std::max(channels, 1u), rate, period};
}

// A one-way wake-up for the capture loop's poll.
class StopSignal {
public:
    StopSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~StopSignal() {
        if (fd_ >= 0) close(fd_);
    }
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void raise() const {
        const uint64_t one = 1;
        ignore_error(write(fd_, &one, sizeof one), "the loop is gone or already woken");
    }

private:
    int fd_;
};

// Reads chunks into the callback until the stop signal. A stream error is
// reported and recovered from; a device that keeps failing after it
// recovered, or that delivers nothing for the stall time, has failed: that
// is reported once and told to on_failed, and from then on only the stop
// signal is waited for, while what was captured stays in the buffer.
void capture_loop(Stream& s, CaptureCallback& callback, const StopSignal& stop, const std::atomic<bool>& stopping,
                  const FailedCallback& on_failed, const CaptureTimings& timings) {
    using Clock = std::chrono::steady_clock;
    const int count = std::max(snd_pcm_poll_descriptors_count(s.pcm.get()), 0);
    std::vector<pollfd> fds(static_cast<size_t>(count) + 1);
    fds[0] = {stop.fd(), POLLIN, 0};
    const int got = snd_pcm_poll_descriptors(s.pcm.get(), fds.data() + 1, static_cast<unsigned>(count));
    const size_t frame_bytes = sample_bytes(s.format) * s.channels;
    std::vector<uint8_t> chunk(s.period * frame_bytes);
    const int period_ms = std::max(1, static_cast<int>(s.period * 1000 / s.rate));

    bool failed = false;
    bool reported = false;  // this run of errors is on standard error
    unsigned failures = 0;
    auto last_frames = Clock::now();
    const auto give_up = [&](const std::string& text, const AudioError& error) {
        if (failed) return;  // told once
        if (!reported) report("recording error: " + text);
        failed = true;
        // Not after a stop: the owner has moved on (a late call from a
        // device call that hung would reach the next recording's owner).
        if (!on_failed || stopping) return;
        // A device's failure whose sound server went away is the server's.
        if (error.cause() == AudioError::Cause::Device && alsa::server_gone(s.name)) {
            on_failed(AudioError::server_stopped());
            return;
        }
        on_failed(error);
    };
    const auto alsa_failure = [&](int code) { give_up(alsa::error_text(code), AudioError::from_alsa(code)); };
    const auto other_failure = [&](const AudioError& error) { give_up(error.detail(), error); };
    if (got < 0) alsa_failure(got);

    // Waits on the stop signal alone; false once it came.
    const auto pause_for = [&](int ms) { return poll(fds.data(), 1, ms) <= 0 || !fds[0].revents; };

    // A device without a clock (ALSA's null or file devices, a broken
    // plugin) delivers as fast as it is read. A real one delivers no more
    // than the time allows, plus what its buffer or a FIFO held.
    const auto started = Clock::now();
    uint64_t captured = 0;
    const auto too_many = [&] {
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        return static_cast<double>(captured) > s.rate * (kClocklessSlack + 2 * seconds);
    };

    while (true) {
        if (stopping) return;
        int timeout = -1;
        if (!failed) {
            const auto left = timings.stall - (Clock::now() - last_frames);
            if (left <= Clock::duration::zero()) {
                other_failure(AudioError::failed("no sound came from the microphone for " +
                                                 std::to_string(timings.stall.count()) + " ms"));
                continue;
            }
            timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        }
        const int rc = poll(fds.data(), failed ? 1 : fds.size(), timeout);
        if (rc < 0) {
            if (errno == EINTR) continue;
            other_failure(AudioError::failed(std::error_code(errno, std::system_category()).message()));
            continue;
        }
        if (fds[0].revents) return;
        if (failed || rc == 0) continue;
        unsigned short events = 0;
        snd_pcm_sframes_t n = snd_pcm_poll_descriptors_revents(s.pcm.get(), fds.data() + 1,
                                                               static_cast<unsigned>(count), &events);
        if (n == 0) {
            if (events & (POLLIN | POLLERR)) {
                n = snd_pcm_readi(s.pcm.get(), chunk.data(), s.period);
            } else {
                // Woken with nothing to read (a sound server's plugin keeps
                // its descriptor ready until its next cycle): wait for the
                // rest of a period instead of polling again at once.
                const snd_pcm_sframes_t avail = snd_pcm_avail_update(s.pcm.get());
                if (avail >= 0) {
                    const auto missing = s.period - std::min<snd_pcm_uframes_t>(s.period, avail);
                    if (!pause_for(std::max(1, static_cast<int>(missing * 1000 / s.rate)))) return;
                    continue;
                }
                n = avail;
            }
        }
        if (n > 0) {
            if (stopping) return;
            callback(std::span(chunk).first(static_cast<size_t>(n) * frame_bytes));
            failures = 0;
            reported = false;
            last_frames = Clock::now();
            captured += static_cast<uint64_t>(n);
            if (too_many()) other_failure(AudioError::clockless());
            continue;
        }
        if (n == -EAGAIN || n == 0) {
            if (!pause_for(period_ms)) return;
            continue;
        }
        if (!reported) {
            report("recording error: " + alsa::error_text(static_cast<int>(n)));
            reported = true;
        }
        if (++failures > timings.recoveries || snd_pcm_recover(s.pcm.get(), static_cast<int>(n), 1) < 0) {
            alsa_failure(static_cast<int>(n));
        } else {
            ignore_error(snd_pcm_start(s.pcm.get()), "a stream that will not start reports on the next read");
        }
    }
}

using ReadySender = runtime::Sender<Result<uint32_t, AudioError>>;

// What the capture thread and its Recorder share; the thread holds it too,
// so that one left behind in a device call finds it still there.
struct Shared {
    StopSignal stop;
    std::atomic<bool> stopping{false};
    std::shared_ptr<SampleBuffer> buffer = std::make_shared<SampleBuffer>();
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Recording> handed;  // the thread's recording, once its loop ended
    bool taken = false;               // stop took the samples itself
    bool ended = false;               // the thread has let go of the device

    void end() {
        std::lock_guard lock(mutex);
        ended = true;
        changed.notify_all();
    }
};

// The capture thread's body. The recording is handed over before the
// device is let go of: a hung server holds that (snd_pcm_drop waits for
// its answer), and stop must not wait for it.
void run(const std::optional<std::string>& wanted, LevelCallback on_level, const FailedCallback& on_failed,
         const CaptureTimings& timings, const std::shared_ptr<Shared>& shared, ReadySender ready) {
    pthread_setname_np(pthread_self(), "kelmor-capture");
    auto stream = open_stream(wanted);
    if (!stream) {
        ready.send(unexpected(stream.error()));
        return;
    }
    // Not after a stop, as for on_failed.
    LevelCallback level = [&shared, on_level = std::move(on_level)](float l) {
        if (on_level && !shared->stopping) on_level(l);
    };
    CaptureCallback callback(shared->buffer, std::move(level), stream->format, stream->channels);
    callback.encode_at(stream->rate);
    snd_pcm_prepare(stream->pcm.get());
    if (const int rc = snd_pcm_start(stream->pcm.get()); rc < 0) {
        ready.send(unexpected(AudioError::from_alsa(rc)));
        return;
    }
    // The start gave up waiting: nobody records.
    if (!ready.send(stream->rate)) return;
    capture_loop(*stream, callback, shared->stop, shared->stopping, on_failed, timings);
    Recording rec{{}, stream->rate, callback.finish_wav()};
    {
        std::lock_guard lock(shared->mutex);
        if (!shared->taken) {
            {
                std::lock_guard samples(shared->buffer->mutex);
                rec.samples.swap(shared->buffer->samples);
            }
            shared->handed = std::move(rec);
        }
        shared->changed.notify_all();
    }
    snd_pcm_drop(stream->pcm.get());
}

}  // namespace

AudioError AudioError::from_alsa(int code) {
    switch (-code) {
        case EBUSY: return busy();
        case ENODEV:
        case ENOENT:
        case ENXIO: return disconnected();
        case EACCES:
        case EPERM: return denied();
        default: break;
    }
    if (alsa::no_server_code(code)) return without_server();
    return failed(alsa::error_text(code));
}

AudioError AudioError::without_server() {
    return AudioError(Kind::Failed, std::string(alsa::kNoSoundServer), Cause::NoSoundServer);
}

AudioError AudioError::unanswered() { return AudioError(Kind::Failed, std::string(alsa::kNoAnswer), Cause::NoAnswer); }

AudioError AudioError::server_stopped() {
    return AudioError(Kind::Failed, std::string(alsa::kServerStopped), Cause::ServerStopped);
}

AudioError AudioError::clockless() {
    return AudioError(Kind::Failed, "it delivers sound faster than real time", Cause::Clockless);
}

std::string AudioError::message() const {
    switch (kind_) {
        case Kind::NoDevice: return "no microphone was found";
        case Kind::Disconnected: return "the chosen microphone is not connected";
        case Kind::Denied: return "access to the microphone was refused";
        case Kind::Busy: return "the microphone is in use by another app";
        case Kind::Failed: return "the microphone failed: " + detail_;
    }
    return {};
}

json::OrderedJson InputDevice::to_json() const {
    json::OrderedJson j = json::OrderedJson::object();
    j["id"] = id;
    j["name"] = name;
    j["isDefault"] = is_default;
    return j;
}

json::OrderedJson to_json(const std::vector<InputDevice>& devices) {
    json::OrderedJson list = json::OrderedJson::array();
    for (const auto& d : devices) list.push_back(d.to_json());
    return list;
}

Result<std::vector<InputDevice>, AudioError> input_devices() {
    // Before the configuration, as for a start.
    if (alsa::server_hung()) return unexpected(AudioError::unanswered());
    // Loading the configuration may ask a sound server whether it runs.
    auto hints = alsa::within<Result<std::vector<alsa::Hint>, int>>(kListWait, "kelmor-devices", alsa::pcm_hints);
    if (!hints) return unexpected(AudioError::unanswered());
    if (!*hints) return unexpected(AudioError::from_alsa(hints->error()));
    std::vector<alsa::Hint> inputs = usable_inputs(std::move(**hints));
    const bool has_default = default_input_exists(inputs);
    std::vector<InputDevice> out;
    for (auto& h : inputs) {
        const bool is_default = has_default && h.name == kDefaultDevice;
        std::string name = input_name(h);
        out.push_back({std::move(h.name), std::move(name), is_default});
    }
    return out;
}

size_t sample_bytes(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8:
        case SampleFormat::U8: return 1;
        case SampleFormat::I16:
        case SampleFormat::U16: return 2;
        case SampleFormat::I32:
        case SampleFormat::U32:
        case SampleFormat::F32: return 4;
        case SampleFormat::F64: return 8;
    }
    return 1;
}

void mix_to_mono(SampleFormat format, std::span<const uint8_t> interleaved, unsigned channels,
                 std::vector<float>& out) {
    const size_t width = sample_bytes(format);
    const size_t samples = interleaved.size() / width;
    const size_t per_frame = std::max(channels, 1u);
    out.reserve(out.size() + (samples + per_frame - 1) / per_frame);
    for (size_t first = 0; first < samples; first += per_frame) {
        const size_t n = std::min(per_frame, samples - first);
        float sum = 0.0f;
        for (size_t k = 0; k < n; ++k) sum += to_float(format, interleaved.data() + (first + k) * width);
        out.push_back(sum / static_cast<float>(n));
    }
}

CaptureCallback::CaptureCallback(std::shared_ptr<SampleBuffer> buffer, LevelCallback on_level, SampleFormat format,
                                 unsigned channels, Now now)
    : buffer_(std::move(buffer)),
      on_level_(std::move(on_level)),
      format_(format),
      channels_(channels),
      now_(std::move(now)),
      last_report_(now_()) {}

void CaptureCallback::operator()(std::span<const uint8_t> interleaved) {
    mono_.clear();
    mix_to_mono(format_, interleaved, channels_, mono_);
    const float l = level(mono_);
    peak_ = std::fmax(peak_, l);  // a NaN level leaves the peak as it was
    const auto now = now_();
    if (now - last_report_ >= kLevelInterval) {
        if (on_level_) on_level_(peak_);
        peak_ = 0.0f;
        last_report_ = now;
    }
    if (wav_) wav_->push(mono_);  // outside the lock: readers never wait for it
    std::lock_guard lock(buffer_->mutex);
    buffer_->samples.insert(buffer_->samples.end(), mono_.begin(), mono_.end());
}

std::vector<uint8_t> CaptureCallback::finish_wav() {
    if (!wav_) return {};
    std::vector<uint8_t> out = wav_->finish();
    wav_.reset();
    return out;
}

struct Recorder::State {
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    std::thread thread;
    uint32_t rate = 0;
    std::chrono::milliseconds quit{0};

    // Raises the stop and waits for the thread to let go of the device, as
    // long as quit; one held in the device is left behind.
    void end_thread() {
        shared->stopping = true;
        shared->stop.raise();
        if (!thread.joinable()) return;
        bool ended = false;
        {
            std::unique_lock lock(shared->mutex);
            ended = shared->changed.wait_for(lock, quit, [&] { return shared->ended; });
        }
        if (ended) {
            thread.join();
            return;
        }
        report("recording: the microphone does not answer; leaving it behind");
        thread.detach();
    }
};

Recorder::Recorder(std::unique_ptr<State> state) : state_(std::move(state)) {}
Recorder::Recorder(Recorder&&) noexcept = default;
Recorder& Recorder::operator=(Recorder&& other) noexcept {
    if (this != &other) {
        if (state_) state_->end_thread();
        state_ = std::move(other.state_);
    }
    return *this;
}
Recorder::~Recorder() {
    if (state_) state_->end_thread();
}

Result<Recorder, AudioError> Recorder::start(const std::optional<std::string>& wanted, LevelCallback on_level,
                                             FailedCallback on_failed, CaptureTimings timings) {
    auto state = std::make_unique<State>();
    state->quit = timings.quit;
    if (!state->shared->stop.valid()) {
        return unexpected(AudioError::failed(std::error_code(errno, std::system_category()).message()));
    }
    auto [ready_tx, ready_rx] = runtime::channel<Result<uint32_t, AudioError>>();
    try {
        state->thread = std::thread([shared = state->shared, wanted, on_level = std::move(on_level),
                                     on_failed = std::move(on_failed), timings, ready = std::move(ready_tx)]() mutable {
            try {
                run(wanted, std::move(on_level), on_failed, timings, shared, std::move(ready));
            } catch (...) {  // the thread failed; a pending ready sender closes
            }
            shared->end();
        });
    } catch (const std::system_error& e) {
        return unexpected(AudioError::failed(e.code().message()));
    }
    // A device that does not open within the bound is left to the thread,
    // which closes it if it ever opens.
    runtime::Received<Result<uint32_t, AudioError>> first = ready_rx.recv_for(timings.open);
    if (first.status == runtime::RecvStatus::timed_out) {
        state->end_thread();
        // Without a sound server nothing but the device can hold the open.
        if (!alsa::server_present()) return unexpected(AudioError::failed(std::string(alsa::kDeviceNoAnswer)));
        return unexpected(AudioError::unanswered());
    }
    if (!first.item) {
        state->end_thread();
        return unexpected(AudioError::failed("the recording thread ended early"));
    }
    if (!*first.item) {
        state->end_thread();
        return unexpected(std::move(*first.item).error());
    }
    state->rate = **first.item;
    return Recorder(std::move(state));
}

Result<Recording, AudioError> Recorder::stop() {
    if (!state_ || !state_->thread.joinable())
        return unexpected(AudioError::failed("the recording was already stopped"));
    Shared& shared = *state_->shared;
    shared.stopping = true;
    shared.stop.raise();
    std::optional<Recording> rec;
    {
        std::unique_lock lock(shared.mutex);
        shared.changed.wait_for(lock, state_->quit, [&] { return shared.handed || shared.ended; });
        if (shared.handed) {
            rec = std::move(shared.handed);
            shared.handed.reset();
        } else if (!shared.ended) {
            // The thread is held in a device call: the samples are taken
            // here, and the held WAV is made from them later.
            shared.taken = true;
            std::lock_guard samples(shared.buffer->mutex);
            rec = Recording{std::move(shared.buffer->samples), state_->rate};
            shared.buffer->samples.clear();
        }
    }
    state_->end_thread();
    if (!rec) return unexpected(AudioError::failed("the recording thread failed"));
    return std::move(*rec);
}

std::vector<float> Recorder::samples_from(size_t index) const {
    if (!state_) return {};
    std::lock_guard lock(state_->shared->buffer->mutex);
    const auto& all = state_->shared->buffer->samples;
    if (index >= all.size()) return {};
    return {all.begin() + static_cast<ptrdiff_t>(index), all.end()};
}

uint32_t Recorder::rate() const { return state_ ? state_->rate : 0; }

Result<std::optional<uint64_t>, AudioError> start_recording(RecorderSlot& slot, runtime::Generation& generation,
                                                            const std::optional<std::string>& wanted,
                                                            LevelCallback on_level) {
    std::lock_guard lock(slot.mutex);
    if (slot.recorder) return std::optional<uint64_t>();
    KELMOR_ASSIGN_OR_RETURN(Recorder recorder, Recorder::start(wanted, std::move(on_level)));
    const uint64_t number = generation.bump();
    slot.recorder.reset();
    slot.recorder.emplace(std::move(recorder));
    return std::optional<uint64_t>(number);
}

void restrict_capture_formats_for_testing(std::vector<std::string> alsa_format_names) {
    std::lock_guard lock(g_restrict_mutex);
    g_restricted.clear();
    for (const auto& n : alsa_format_names) {
        const snd_pcm_format_t f = snd_pcm_format_value(n.c_str());
        if (f != SND_PCM_FORMAT_UNKNOWN) g_restricted.push_back(f);
    }
}

}  // namespace kelmor::audio
