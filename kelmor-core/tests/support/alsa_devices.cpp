/*
 * Builds an ALSA setup in a temporary folder, points libasound at it through ALSA_CONFIG_PATH and
 * XDG_CONFIG_HOME, and puts both variables back on destruction. OwnAlsaConfig writes the
 * replacement alsa.conf, whose load hook later pulls in the asoundrc that AlsaTestDevices writes.
 * Because libasound caches its configuration, each change of the variables is followed by a call
 * that drops the cache. FifoFeeder and FifoDrainer each run a thread on a descriptor they are
 * given and do not close, so it has to stay open until they have stopped.
 */
#include "support/alsa_devices.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <stdexcept>

namespace kelmor::testing {
namespace {

// KELMOR_OVERRUN_PCM has to be a string literal macro, as it is joined to its neighbours at
// compile time. The served path is the file whose size overruns_served() reads.
std::string overrun_config(const OverrunMic& mic, const std::filesystem::path& served) {
    return "pcm_type.kelmor_overrun { lib \"" KELMOR_OVERRUN_PCM "\" }\n"
           "pcm.overrunmic {\n"
           "    type kelmor_overrun\n"
           "    every " +
           std::to_string(mic.every) +
           "\n"
           "    back_to_back " +
           (mic.back_to_back ? "true" : "false") +
           "\n"
           "    served \"" +
           served.string() +
           "\"\n"
           "    hint.show off\n"
           "}\n";
}

// The text in extra goes first and defines the additional devices that capture may name. In
// "fifomic" the null slave supplies a device to open while infile supplies the captured bytes; its
// playback side goes to /dev/null. The "!" before default replaces an earlier definition instead
// of merging with it.
std::string config(const AlsaTestDevices& d, bool raw_speaker, const std::string& capture, const std::string& extra) {
    const std::string mic = d.mic_fifo().string();
    const std::string speaker = d.speaker().string();
    return extra +
           "pcm.fifomic {\n"
           "    type file\n"
           "    slave.pcm \"null\"\n"
           "    file \"/dev/null\"\n"
           "    infile \"" +
           mic +
           "\"\n"
           "    format \"raw\"\n"
           "    hint { show on description \"Test microphone fed through a FIFO\" }\n"
           "}\n"
           "pcm.mic48k {\n"
           "    type plug\n"
           "    slave { pcm \"fifomic\" format S16_LE rate 48000 channels 2 }\n"
           "    hint { show on description \"Stereo 48 kHz test microphone\" }\n"
           "}\n"
           "pcm.speaker {\n"
           "    type file\n"
           "    slave.pcm \"null\"\n"
           "    file \"" +
           speaker +
           "\"\n"
           "    format \"" +
           (raw_speaker ? "raw" : "wav") +
           "\"\n"
           "    hint.show off\n"
           "}\n"
           "pcm.!default {\n"
           "    type asym\n"
           "    capture.pcm { type plug slave.pcm \"" +
           capture +
           "\" }\n"
           "    playback.pcm { type plug slave.pcm \"speaker\" }\n"
           "    hint { show on description \"Test default device\" }\n"
           "}\n";
}

// What of alsa.conf the test devices rely on: the name-hint and file
// defaults and the "null" device.
constexpr const char* kEssentials = R"conf(defaults.namehint.showall on
defaults.namehint.basic on
defaults.namehint.extended on
defaults.pcm.nonblock 1
defaults.pcm.minperiodtime 5000
defaults.pcm.file_format raw
defaults.pcm.file_truncate true
pcm.null {
    type null
    hint {
        show { @func refer name defaults.namehint.basic }
        description "Discard all samples (playback) or generate zero samples (capture)"
    }
}
)conf";

// Loads the given files, then the user's own.
std::string load_hook(const std::vector<std::filesystem::path>& loaded) {
    // With an empty list the hook loads just the user's asoundrc. Its "errors false" lets that
    // file be absent, which is the case when AlsaTestDevices is made with configured off.
    std::string files;
    for (const auto& f : loaded) files += "            \"" + f.string() + "\"\n";
    return "@hooks [\n"
           "    {\n"
           "        func load\n"
           "        files [\n" +
           files +
           "            {\n"
           "                @func concat\n"
           "                strings [ { @func getenv vars [ XDG_CONFIG_HOME ] default \"~/.config\" } "
           "\"/alsa/asoundrc\" ]\n"
           "            }\n"
           "        ]\n"
           "        errors false\n"
           "    }\n"
           "]\n";
}

// Opening with O_RDWR does not wait for another process on Linux, and it keeps both ends of the
// FIFO present. A later open by ALSA therefore returns at once, and a reader sees no end of file
// between writers.
int open_fifo(const std::filesystem::path& p) {
    if (mkfifo(p.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + p.string());
    const int fd = open(p.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open " + p.string());
    return fd;
}

std::string blocking_config(const std::filesystem::path& fifo) {
    return "pcm.blockmic {\n"
           "    type file\n"
           "    slave.pcm \"null\"\n"
           "    file \"/dev/null\"\n"
           "    infile \"" +
           fifo.string() +
           "\"\n"
           "    format \"raw\"\n"
           "    hint.show off\n"
           "}\n";
}

}  // namespace

OwnAlsaConfig::OwnAlsaConfig(std::filesystem::path file, const std::string& extra,
                             const std::vector<std::filesystem::path>& loaded)
    : file_(std::move(file)) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before libasound can read it.
    std::ofstream(file_) << kEssentials << extra << load_hook(loaded);
    // The old value is copied before setenv, which may invalidate the pointer from getenv. The
    // flag tells a variable that was unset from one that was set to an empty string.
    if (const char* old = std::getenv("ALSA_CONFIG_PATH")) {
        had_path_ = true;
        old_path_ = old;
    }
    setenv("ALSA_CONFIG_PATH", file_.c_str(), 1);
    snd_config_update_free_global();
}

OwnAlsaConfig::~OwnAlsaConfig() {
    if (had_path_) setenv("ALSA_CONFIG_PATH", old_path_.c_str(), 1);
    else unsetenv("ALSA_CONFIG_PATH");
    snd_config_update_free_global();
}

// dir_ is declared before own_config_, so the folder exists when alsa.conf is written into it. On
// destruction the order is reversed: the destructor body runs first, then own_config_ restores
// ALSA_CONFIG_PATH, then dir_ goes.
AlsaTestDevices::AlsaTestDevices(Options options) : options_(options), own_config_(dir_ / "alsa.conf") {
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) {
        had_xdg_ = true;
        old_xdg_ = old;
    }
    setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
    if (options_.configured) {
        std::filesystem::create_directories(dir_ / "alsa");
        mic_fd_ = open_fifo(mic_fifo());
        // The speaker options exclude one another: with two of them on, a mkfifo below meets a
        // path that already exists and the constructor throws.
        if (options_.speaker_fifo) speaker_fd_ = open_fifo(speaker());
        // Later choices win: blocking_mic over overrun_mic over clockless_mic. The definitions in
        // extra add up, so with both of the first two on, "overrunmic" is still defined although
        // default captures from "blockmic".
        std::string capture = options_.clockless_mic ? "null" : "fifomic", extra;
        if (options_.overrun_mic) {
            capture = "overrunmic";
            extra = overrun_config(*options_.overrun_mic, dir_ / "overruns.served");
        }
        // FIFOs opened by nobody else: opening one waits for its other end.
        if (options_.blocking_mic) {
            if (mkfifo((dir_ / "block.fifo").c_str(), 0600) != 0) throw std::runtime_error("mkfifo block.fifo");
            capture = "blockmic";
            extra += blocking_config(dir_ / "block.fifo");
        }
        if (options_.blocking_speaker && mkfifo(speaker().c_str(), 0600) != 0)
            throw std::runtime_error("mkfifo " + speaker().string());
        // Raw output is chosen for the FIFOs and /dev/full, since a WAV header's sizes are known
        // only at the end and cannot be filled in by seeking back there.
        std::ofstream(dir_ / "alsa" / "asoundrc") << config(
            *this, options_.speaker_fifo || options_.speaker_full || options_.blocking_speaker, capture, extra);
    }
    // libasound keeps its configuration once read; make it read ours.
    snd_config_update_free_global();
}

AlsaTestDevices::~AlsaTestDevices() {
    // The other end lets an open held there go on (the device it opens is
    // closed unused: nothing is read or written).
    if (options_.blocking_mic) {
        // A non-blocking open for writing succeeds only if a reader has the FIFO open or is
        // waiting in its own open. With nobody there it fails, and there is nothing to release.
        const int writer = open((dir_ / "block.fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) close(writer);
    }
    if (options_.blocking_speaker) {
        // A non-blocking open for reading returns at once whether or not a writer waits. A waiting
        // writer's open then completes.
        const int reader = open(speaker().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (reader >= 0) close(reader);
    }
    if (mic_fd_ >= 0) close(mic_fd_);
    if (speaker_fd_ >= 0) close(speaker_fd_);
    if (had_xdg_) setenv("XDG_CONFIG_HOME", old_xdg_.c_str(), 1);
    else unsetenv("XDG_CONFIG_HOME");
    snd_config_update_free_global();
}

// The file's size is taken as the count, which relies on one byte being written for each overrun.
// A file that does not exist yet counts as 0.
size_t AlsaTestDevices::overruns_served() const {
    std::error_code ec;
    const auto size = std::filesystem::file_size(dir_ / "overruns.served", ec);
    return ec ? 0 : static_cast<size_t>(size);
}

// Needs configured on, as copy_file throws when there is no asoundrc to copy. The copy still names
// the FIFOs and the speaker file in this object's folder, so its devices work only while this
// object lives.
std::filesystem::path AlsaTestDevices::copy_to(const std::filesystem::path& config_home) const {
    const auto to = config_home / "alsa" / "asoundrc";
    std::filesystem::create_directories(to.parent_path());
    std::filesystem::copy_file(dir_ / "alsa" / "asoundrc", to, std::filesystem::copy_options::overwrite_existing);
    return to;
}

WithoutSoundServer::WithoutSoundServer() {
    // Only variables that were set are saved. The destructor puts those back, and the others
    // simply stay unset.
    for (const char* v : {"PULSE_SERVER", "PULSE_RUNTIME_PATH", "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR"}) {
        if (const char* old = std::getenv(v)) saved_.emplace_back(v, old);
        unsetenv(v);
    }
}

WithoutSoundServer::~WithoutSoundServer() {
    for (const auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
}

FifoFeeder::FifoFeeder(int fd, std::vector<int16_t> interleaved, unsigned channels, unsigned rate)
    : fd_(fd), samples_(std::move(interleaved)), channels_(channels), rate_(rate) {
    // The flag belongs to the open file description, not to this object, so the descriptor's owner
    // still has it non-blocking after the feeder is gone.
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    // The thread starts last because run() reads the members set above.
    thread_ = std::thread([this] { run(); });
}

FifoFeeder::~FifoFeeder() { stop(); }

// May be called more than once: the destructor calls it again after an explicit stop, and
// joinable() is false by then.
void FifoFeeder::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

// Also returns when a write failed or stop() cut the feeding short, as run() sets written_ on each
// way out.
void FifoFeeder::wait_written() const {
    while (!written_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void FifoFeeder::run() {
    // One chunk is 10 ms: at 48000 Hz with 2 channels it is 480 * 2 = 960 samples, or 1920 bytes.
    // The rate must be at least 100, or the chunk is empty.
    const size_t chunk = static_cast<size_t>(rate_ / 100) * channels_;
    const std::vector<int16_t> zeros(chunk, 0);
    auto next = std::chrono::steady_clock::now();
    size_t at = 0;
    while (!stop_) {
        const int16_t* p = zeros.data();
        size_t n = chunk;
        if (at < samples_.size()) {
            p = samples_.data() + at;
            // The last chunk may be short. With 1000 samples and a chunk of 960, the passes write
            // 960, then 40, then full chunks of zeros.
            n = std::min(chunk, samples_.size() - at);
            at += n;
        } else {
            // Reached only on the pass after the last samples went through the write loop, so a
            // waiter is not released while part of them is pending.
            written_ = true;
        }
        // Non-blocking, so that a FIFO nobody drains never holds up stop().
        const auto* bytes = reinterpret_cast<const uint8_t*>(p);
        size_t left = n * sizeof(int16_t);
        // A non-blocking write to a pipe may take only part of a large chunk. Going on from the
        // byte where it stopped keeps the samples aligned for the reader.
        while (left > 0 && !stop_) {
            const ssize_t w = write(fd_, bytes, left);
            if (w > 0) {
                bytes += w;
                left -= static_cast<size_t>(w);
            } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                // An error other than a full FIFO or an interrupted call ends the thread. Without
                // the flag, wait_written() would then wait forever.
                written_ = true;
                return;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        // Time lost to a stall or a full FIFO is not caught up: a
        // microphone delivers no faster than real time after one either.
        next = std::max(next + std::chrono::milliseconds(10), std::chrono::steady_clock::now());
        // If a chunk due at 100 ms is held up until 150 ms, next becomes 150 and not 110. The
        // following chunk goes out at once, and the one after it at 160.
        std::this_thread::sleep_until(next);
    }
    written_ = true;
}

FifoDrainer::FifoDrainer(int fd, size_t bytes_per_second, size_t pipe_bytes)
    : fd_(fd), bytes_per_second_(bytes_per_second) {
    // The kernel rounds the size up to whole pages, so the buffer may be larger than pipe_bytes.
    fcntl(fd_, F_SETPIPE_SZ, static_cast<int>(pipe_bytes));
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    thread_ = std::thread([this] {
        // At 192000 bytes per second a tick reads up to 1920 bytes. clock_bytes() repeats this
        // expression, minimum of 1 included, so the two must change together.
        std::vector<uint8_t> chunk(std::max<size_t>(bytes_per_second_ / 100, 1));
        auto next = std::chrono::steady_clock::now();
        while (!stop_) {
            // An empty FIFO gives -1 and one without a writer gives 0. Both pass as a tick without
            // data, and the bytes missed are not made up by a larger read later.
            const ssize_t n = read(fd_, chunk.data(), chunk.size());
            if (n > 0) {
                std::lock_guard lock(mutex_);
                bytes_.insert(bytes_.end(), chunk.begin(), chunk.begin() + n);
            }
            ++ticks_;
            // Deadlines stay on a fixed 10 ms grid, unlike the feeder's. After waking 30 ms late
            // the loop runs its overdue passes without sleeping, so the average pace holds.
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    });
}

FifoDrainer::~FifoDrainer() { stop(); }

void FifoDrainer::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

std::vector<uint8_t> FifoDrainer::bytes() const {
    // The reading thread may be appending, so the copy is made under the lock.
    std::lock_guard lock(mutex_);
    return bytes_;
}

std::vector<int16_t> sine_s16(double hz, double amplitude, unsigned rate, double seconds, unsigned channels,
                              bool invert_second) {
    // A fraction of a frame is cut off: 0.5 s at 48000 Hz gives 24000 frames.
    const auto frames = static_cast<size_t>(seconds * rate);
    std::vector<int16_t> out;
    out.reserve(frames * channels);
    for (size_t i = 0; i < frames; ++i) {
        // The amplitude must lie within -1 to 1. Scaling by 32767 then keeps values between -32767
        // and 32767, so the negated value for channel 2 fits int16_t as well.
        const auto v =
            static_cast<int16_t>(std::lround(amplitude * 32767 * std::sin(2 * std::numbers::pi * hz * i / rate)));
        for (unsigned c = 0; c < channels; ++c) out.push_back(invert_second && c == 1 ? static_cast<int16_t>(-v) : v);
    }
    return out;
}

}  // namespace kelmor::testing
