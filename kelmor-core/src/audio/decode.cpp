#include "audio/decode.h"

#include "audio/raw_sample.h"
#include "base/text.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/avutil.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <system_error>

namespace kelmor::audio {
namespace {

// FFmpeg's libraries bring some sixty more along (codecs, network protocols,
// video drivers): linked, they would be loaded, relocated and kept in memory
// by every process, also one that never decodes a file. They are loaded at
// the first decoding instead, and the functions below looked up then.
#define KELMOR_FFMPEG_FUNCTIONS(X) \
    X(av_find_best_stream) \
    X(av_frame_alloc) \
    X(av_frame_free) \
    X(av_frame_unref) \
    X(av_free) \
    X(av_freep) \
    X(av_get_packed_sample_fmt) \
    X(av_log_set_level) \
    X(av_malloc) \
    X(av_match_list) \
    X(av_max_alloc) \
    X(av_packet_alloc) \
    X(av_packet_free) \
    X(av_packet_unref) \
    X(av_probe_input_buffer2) \
    X(av_read_frame) \
    X(av_rescale) \
    X(av_rescale_q) \
    X(av_sample_fmt_is_planar) \
    X(av_strdup) \
    X(av_strerror) \
    X(avcodec_alloc_context3) \
    X(avcodec_find_decoder) \
    X(avcodec_find_decoder_by_name) \
    X(avcodec_free_context) \
    X(avcodec_get_name) \
    X(avcodec_open2) \
    X(avcodec_parameters_to_context) \
    X(avcodec_receive_frame) \
    X(avcodec_send_packet) \
    X(avformat_alloc_context) \
    X(avformat_close_input) \
    X(avformat_find_stream_info) \
    X(avformat_open_input) \
    X(avio_alloc_context) \
    X(avio_context_free) \
    X(avio_size)

struct Ffmpeg {
#define KELMOR_FFMPEG_POINTER(name) decltype(&::name) name = nullptr;
    KELMOR_FFMPEG_FUNCTIONS(KELMOR_FFMPEG_POINTER)
#undef KELMOR_FFMPEG_POINTER
};

Ffmpeg ffmpeg_functions;

// The libraries of the major versions this file was compiled against; they
// stay loaded for the life of the process.
const std::string& load_ffmpeg() {
    static const std::string failure = [] {
        void* handles[3] = {};
        const std::string names[3] = {"libavutil.so." + std::to_string(LIBAVUTIL_VERSION_MAJOR),
                                      "libavcodec.so." + std::to_string(LIBAVCODEC_VERSION_MAJOR),
                                      "libavformat.so." + std::to_string(LIBAVFORMAT_VERSION_MAJOR)};
        for (int i = 0; i < 3; ++i) {
            handles[i] = dlopen(names[i].c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!handles[i]) {
                const char* why = dlerror();
                return "the audio decoder could not be loaded: " + std::string(why ? why : names[i]);
            }
        }
        Ffmpeg f;
        std::string missing;
        const auto find = [&](const char* name) -> void* {
            for (void* h : handles)
                if (void* symbol = dlsym(h, name)) return symbol;
            if (missing.empty()) missing = name;
            return nullptr;
        };
#define KELMOR_FFMPEG_LOOKUP(name) f.name = reinterpret_cast<decltype(&::name)>(find(#name));
        KELMOR_FFMPEG_FUNCTIONS(KELMOR_FFMPEG_LOOKUP)
#undef KELMOR_FFMPEG_LOOKUP
        if (!missing.empty()) return "the audio decoder could not be loaded: it lacks " + missing;
        ffmpeg_functions = f;
        return std::string();
    }();
    return failure;
}

// Only after load_ffmpeg succeeded.
const Ffmpeg& ff() { return ffmpeg_functions; }

constexpr int kIoBufferSize = 65536;

void quiet_ffmpeg() {
    static std::once_flag once;
    std::call_once(once, [] { ff().av_log_set_level(AV_LOG_QUIET); });
}

std::string av_text(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    ff().av_strerror(code, buf, sizeof buf);
    return buf;
}

std::string os_text(int code) { return std::error_code(code, std::system_category()).message(); }

// FFmpeg allocates what sizes read from a file claim before it reads what
// they describe (a 108-byte WAV can claim a 1.7 GB chunk), and its only
// bound, av_max_alloc, is one per process. So each decoding in flight claims
// a ceiling in proportion to its input, with a floor for the codecs' own
// state; the largest claim holds while any runs, FFmpeg's default otherwise.
constexpr size_t kCeilingFloor = size_t{16} << 20;
constexpr size_t kCeilingPerInputByte = 4;
constexpr size_t kFfmpegDefaultCeiling = INT_MAX;

class CeilingClaim {
public:
    explicit CeilingClaim(int64_t input_size) {
        const auto size = static_cast<size_t>(std::max<int64_t>(input_size, 0));
        ceiling_ = size >= kFfmpegDefaultCeiling / kCeilingPerInputByte
                       ? kFfmpegDefaultCeiling
                       : std::max(kCeilingFloor, size * kCeilingPerInputByte);
        std::lock_guard lock(mutex());
        claims().insert(ceiling_);
        ff().av_max_alloc(*claims().rbegin());
    }
    ~CeilingClaim() {
        std::lock_guard lock(mutex());
        claims().erase(claims().find(ceiling_));
        ff().av_max_alloc(claims().empty() ? kFfmpegDefaultCeiling : *claims().rbegin());
    }
    CeilingClaim(const CeilingClaim&) = delete;
    CeilingClaim& operator=(const CeilingClaim&) = delete;

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::multiset<size_t>& claims() {
        static std::multiset<size_t> c;
        return c;
    }
    size_t ceiling_;
};

struct Descriptor {
    int fd;
    explicit Descriptor(int f) : fd(f) {}
    ~Descriptor() { close(fd); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

// What the AVIO context reads from.
class Source {
public:
    virtual ~Source() = default;
    virtual int read(uint8_t* buf, int size) = 0;
    virtual int64_t size() = 0;
    virtual int64_t seek(int64_t to) = 0;  // absolute; the new position or an AVERROR
    virtual int64_t position() = 0;
};

// A file as it was when it was opened: what is appended while it is read
// is not read, so that two readings of it see the same bytes.
class FileSource final : public Source {
public:
    FileSource(std::shared_ptr<const Descriptor> fd, int64_t size) : fd_(std::move(fd)), size_(size) {}
    int read(uint8_t* buf, int size) override {
        if (pos_ >= size_) return AVERROR_EOF;
        const auto want = static_cast<size_t>(std::min<int64_t>(size, size_ - pos_));
        while (true) {
            const ssize_t n = ::pread(fd_->fd, buf, want, static_cast<off_t>(pos_));
            if (n > 0) {
                pos_ += n;
                return static_cast<int>(n);
            }
            if (n == 0) return AVERROR_EOF;  // cut short since it was opened
            if (errno != EINTR) return AVERROR(errno);
        }
    }
    int64_t size() override { return size_; }
    int64_t seek(int64_t to) override {
        if (to < 0) return AVERROR(EINVAL);
        pos_ = to;
        return to;
    }
    int64_t position() override { return pos_; }
    // The same file from its start, for another reading.
    std::unique_ptr<FileSource> again() const { return std::make_unique<FileSource>(fd_, size_); }

private:
    std::shared_ptr<const Descriptor> fd_;
    int64_t size_;
    int64_t pos_ = 0;
};

class MemorySource final : public Source {
public:
    explicit MemorySource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    int read(uint8_t* buf, int size) override {
        if (pos_ >= bytes_.size()) return AVERROR_EOF;
        const size_t n = std::min(bytes_.size() - pos_, static_cast<size_t>(size));
        std::memcpy(buf, bytes_.data() + pos_, n);
        pos_ += n;
        return static_cast<int>(n);
    }
    int64_t size() override { return static_cast<int64_t>(bytes_.size()); }
    int64_t seek(int64_t to) override {
        if (to < 0) return AVERROR(EINVAL);
        pos_ = static_cast<size_t>(to);
        return to;
    }
    int64_t position() override { return static_cast<int64_t>(pos_); }

private:
    std::vector<uint8_t> bytes_;
    size_t pos_ = 0;
};

int read_source(void* opaque, uint8_t* buf, int size) { return static_cast<Source*>(opaque)->read(buf, size); }

int64_t seek_source(void* opaque, int64_t offset, int whence) {
    auto* s = static_cast<Source*>(opaque);
    if (whence & AVSEEK_SIZE) return s->size();
    whence &= ~AVSEEK_FORCE;
    int64_t base = 0;
    if (whence == SEEK_CUR) base = s->position();
    else if (whence == SEEK_END) base = s->size();
    else if (whence != SEEK_SET) return AVERROR(EINVAL);
    if (base < 0) return base;
    return s->seek(base + offset);
}

// Playlists and references (HLS, DASH, "concat", mov references …) ask for
// nested resources through io_open; none is ever opened.
int refuse_nested(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

struct IoDeleter {
    void operator()(AVIOContext* io) const {
        if (io) ff().av_freep(&io->buffer);
        ff().avio_context_free(&io);
    }
};
struct FormatDeleter {
    void operator()(AVFormatContext* f) const { ff().avformat_close_input(&f); }
};
struct CodecDeleter {
    void operator()(AVCodecContext* c) const { ff().avcodec_free_context(&c); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { ff().av_packet_free(&p); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { ff().av_frame_free(&f); }
};

template <AVSampleFormat F>
float sample_value(const uint8_t* p) {
    if constexpr (F == AV_SAMPLE_FMT_U8) return static_cast<float>(static_cast<int>(*p) - 128) / 128.0f;
    else if constexpr (F == AV_SAMPLE_FMT_S16) return static_cast<float>(load_raw<int16_t>(p)) / 32768.0f;
    else if constexpr (F == AV_SAMPLE_FMT_S32) return static_cast<float>(load_raw<int32_t>(p)) / 2147483648.0f;
    else if constexpr (F == AV_SAMPLE_FMT_S64)
        return static_cast<float>(static_cast<double>(load_raw<int64_t>(p)) / 9223372036854775808.0);
    else if constexpr (F == AV_SAMPLE_FMT_FLT) return load_raw<float>(p);
    else return static_cast<float>(load_raw<double>(p));
}

// One frame's samples, mixed to mono into scratch, in one pass with the
// format chosen once per frame rather than once per sample.
template <AVSampleFormat F, bool Planar>
void mix_frame(const AVFrame& f, int channels, std::vector<float>& scratch) {
    constexpr size_t size = F == AV_SAMPLE_FMT_U8                              ? 1
                            : F == AV_SAMPLE_FMT_S16                           ? 2
                            : F == AV_SAMPLE_FMT_S32 || F == AV_SAMPLE_FMT_FLT ? 4
                                                                               : 8;
    const auto n = static_cast<size_t>(f.nb_samples);
    const auto ch = static_cast<size_t>(channels);
    const auto count = static_cast<float>(channels);
    scratch.resize(n);
    float* dst = scratch.data();
    for (size_t i = 0; i < n; ++i) {
        float sum = 0.0f;
        for (size_t c = 0; c < ch; ++c) {
            const uint8_t* p = Planar ? f.extended_data[c] + i * size : f.extended_data[0] + (i * ch + c) * size;
            sum += sample_value<F>(p);
        }
        dst[i] = sum / count;
    }
}

template <AVSampleFormat F>
void mix_frame(const AVFrame& f, bool planar, int channels, std::vector<float>& scratch) {
    if (planar) mix_frame<F, true>(f, channels, scratch);
    else mix_frame<F, false>(f, channels, scratch);
}

// Room for the samples the container announces, so that a buffer is sized
// once; never more than a bound from the input's size, as the announced
// length is outside input. 0: no room to make.
size_t announced_room(int64_t samples, int64_t input_bytes) {
    constexpr int64_t kSamplesPerInputByte = 32;
    if (samples <= 0 || input_bytes <= 0) return 0;
    const int64_t bound = input_bytes > INT64_MAX / kSamplesPerInputByte ? INT64_MAX
                                                                         : input_bytes * kSamplesPerInputByte;
    return static_cast<size_t>(std::min(samples + samples / 50 + 4096, bound));
}

// Where the decoded blocks go, mixed to mono, each with its rate (0 when
// neither the frame nor the codec names one).
class Sink {
public:
    virtual ~Sink() = default;
    virtual Result<void, DecodeError> take(std::span<const float> mono, uint32_t rate) = 0;
};

// The samples at the file's own rate: the rate of the last block.
class KeepSamples final : public Sink {
public:
    void expect(int64_t samples, int64_t input_bytes) { samples_.reserve(announced_room(samples, input_bytes)); }

    Result<void, DecodeError> take(std::span<const float> mono, uint32_t rate) override {
        if (rate > 0) rate_ = rate;
        samples_.insert(samples_.end(), mono.begin(), mono.end());
        return {};
    }

    Result<Recording, DecodeError> finish() {
        if (samples_.empty() || rate_ == 0) return unexpected(DecodeError::no_audio());
        return Recording{std::move(samples_), rate_};
    }

private:
    std::vector<float> samples_;
    uint32_t rate_ = 0;
};

// The held WAV, resampled and encoded block by block; each stretch of the
// file keeps its own rate. Refuses the block that runs past the longest.
// Its buffer is sized once for the length counted or announced. Those are
// the file's own numbers, which may fall short: then the buffer is let go
// rather than grown (old and new side by side), the rest only counted, and
// the file decoded again into the room that count gives. Room sized by a
// decoding grows, if ever, by an eighth at a time.
class HoldWav final : public Sink {
public:
    HoldWav(std::string name, double longest) : name_(std::move(name)), longest_(longest) {}

    const std::string& name() const { return name_; }
    DecodeError refusal() const { return DecodeError::too_long(name_, longest_); }

    // The announced room at 16 kHz, and never past the longest length.
    void expect(int64_t samples, int64_t input_bytes, uint32_t rate) {
        if (rate == 0) return;
        room_ = std::min(resampled_count(announced_room(samples, input_bytes), rate, kTranscriptionRate), most());
    }
    // Room for the samples the packets were counted to hold, which the
    // input's size does not bound.
    void expect_counted(int64_t samples, uint32_t rate) {
        if (rate == 0 || samples <= 0) return;
        const auto counted = static_cast<size_t>(samples);
        room_ = std::min(resampled_count(counted + counted / 100 + 4096, rate, kTranscriptionRate), most());
    }
    // Room for what a decoding of the file counted (decoded()).
    void expect_decoded(size_t samples) {
        room_ = std::min(samples + 4096, most());
        decoded_room_ = true;
    }

    // Whether the file held more than the room, so that the samples past
    // it were only counted.
    bool outgrown() const { return outgrown_; }
    // The samples at 16 kHz the decoding gave.
    size_t decoded() const {
        return earlier_held_ + (rate_ ? resampled_count(segment_samples_, rate_, kTranscriptionRate) : 0);
    }

    Result<void, DecodeError> take(std::span<const float> mono, uint32_t rate) override {
        if (rate == 0) rate = rate_;
        if (rate == 0 || mono.empty()) return {};  // no rate, no place in time
        if (rate != rate_ && rate_ != 0) {
            earlier_seconds_ += seconds_of(segment_samples_, rate_);
            earlier_held_ += resampled_count(segment_samples_, rate_, kTranscriptionRate);
            segment_samples_ = 0;
            if (wav_) wav_->change_rate(rate);
        }
        if (earlier_seconds_ + seconds_of(segment_samples_ + mono.size(), rate) > longest_) {
            return unexpected(refusal());
        }
        rate_ = rate;
        segment_samples_ += mono.size();
        if (outgrown_) return {};
        // The resampler may give a few samples more than the ratio at once.
        const size_t coming = resampled_count(mono.size(), rate, kTranscriptionRate) + 64;
        const size_t held = wav_ ? wav_->samples() : 0;
        if (held + coming > room_) {
            if (!decoded_room_) {
                outgrown_ = true;
                wav_.reset();
                return {};
            }
            room_ = std::max(held + coming, room_ + room_ / 8 + (size_t{1} << 18));
            if (wav_) wav_->reserve(room_ - held);
        }
        if (!wav_) {
            wav_.emplace(rate);
            wav_->reserve(room_);
        }
        wav_->push(mono);
        return {};
    }

    Result<HeldFile, DecodeError> finish() {
        if (!wav_) return unexpected(DecodeError::no_audio());
        const double seconds = earlier_seconds_ + seconds_of(segment_samples_, rate_);
        return HeldFile{wav_->finish(), seconds};
    }

private:
    static double seconds_of(uint64_t samples, uint32_t rate) {
        return static_cast<double>(samples) / static_cast<double>(rate);
    }
    // The samples the longest length holds at 16 kHz, and the resampler's tail.
    size_t most() const { return static_cast<size_t>(std::max(longest_, 0.0) * kTranscriptionRate) + 4096; }

    std::string name_;
    double longest_;
    size_t room_ = 0;  // samples the WAV has room for
    bool decoded_room_ = false;
    bool outgrown_ = false;
    std::optional<WavStream> wav_;
    uint32_t rate_ = 0;             // of the current stretch
    uint64_t segment_samples_ = 0;  // at that rate
    double earlier_seconds_ = 0;    // of the stretches before it
    size_t earlier_held_ = 0;       // their samples at 16 kHz
};

class Decoding {
public:
    Decoding(AVCodecContext* codec, bool opus, Sink& sink, std::string_view name)
        : codec_(codec), opus_(opus), sink_(sink), name_(name) {}

    // One packet, or the flush (null). A malformed packet is skipped, and
    // every packet the Opus decoder rejects.
    Result<void, DecodeError> feed(const AVPacket* packet) {
        int rc = ff().avcodec_send_packet(codec_, packet);
        if (rc < 0 && rc != AVERROR_EOF) return skip_or_fail(rc);
        while (true) {
            rc = ff().avcodec_receive_frame(codec_, frame_.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
            if (rc < 0) return skip_or_fail(rc);
            auto taken = append(*frame_);
            ff().av_frame_unref(frame_.get());
            KELMOR_TRY(taken);
        }
    }

private:
    Result<void, DecodeError> skip_or_fail(int rc) {
        if (rc == AVERROR(ENOMEM)) return unexpected(DecodeError::too_large(std::string(name_)));
        if (opus_ || rc == AVERROR_INVALIDDATA) return {};
        return unexpected(DecodeError::damaged(av_text(rc)));
    }

    Result<void, DecodeError> append(const AVFrame& f) {
        uint32_t rate = 0;
        if (f.sample_rate > 0) rate = static_cast<uint32_t>(f.sample_rate);
        else if (codec_->sample_rate > 0) rate = static_cast<uint32_t>(codec_->sample_rate);
        const auto format = static_cast<AVSampleFormat>(f.format);
        const bool planar = ff().av_sample_fmt_is_planar(format) != 0;
        const int channels = std::max(f.ch_layout.nb_channels, 1);
        if (f.nb_samples <= 0) {
            // No samples, but the block still names the rate.
            return sink_.take({}, rate);
        }
        switch (ff().av_get_packed_sample_fmt(format)) {
            case AV_SAMPLE_FMT_U8: mix_frame<AV_SAMPLE_FMT_U8>(f, planar, channels, scratch_); break;
            case AV_SAMPLE_FMT_S16: mix_frame<AV_SAMPLE_FMT_S16>(f, planar, channels, scratch_); break;
            case AV_SAMPLE_FMT_S32: mix_frame<AV_SAMPLE_FMT_S32>(f, planar, channels, scratch_); break;
            case AV_SAMPLE_FMT_S64: mix_frame<AV_SAMPLE_FMT_S64>(f, planar, channels, scratch_); break;
            case AV_SAMPLE_FMT_FLT: mix_frame<AV_SAMPLE_FMT_FLT>(f, planar, channels, scratch_); break;
            case AV_SAMPLE_FMT_DBL: mix_frame<AV_SAMPLE_FMT_DBL>(f, planar, channels, scratch_); break;
            default: return sink_.take({}, rate);
        }
        return sink_.take(scratch_, rate);
    }

    AVCodecContext* codec_;
    bool opus_;
    Sink& sink_;
    std::string_view name_;
    std::unique_ptr<AVFrame, FrameDeleter> frame_{ff().av_frame_alloc()};
    std::vector<float> scratch_;
};

// Why opening failed, in words where the library tells what it found.
std::string open_failure(int code) {
    if (code == AVERROR_EOF) return "the file ends before any audio";
    return av_text(code);
}

// The most streams a file may hold: more than any audio file has, and each
// costs a decoder while the file is looked into. FFmpeg reports a stream
// past it, like every allocation past the ceiling, as out of memory.
constexpr int kMostStreams = 64;

// A failure of FFmpeg while the file named `name` is opened: out of memory
// refuses the file by name, anything else is what `otherwise` makes of it.
DecodeError open_error(int code, std::string_view name, DecodeError (*otherwise)(std::string)) {
    if (code == AVERROR(ENOMEM)) return DecodeError::too_large(std::string(name));
    return otherwise(open_failure(code));
}

// The audio track of a probed and opened file, with its decoder ready.
// Members end in reverse order: the decoder, the container, then the
// reader under it.
struct Opened {
    std::unique_ptr<CeilingClaim> ceiling;
    std::unique_ptr<Source> source;
    std::unique_ptr<AVIOContext, IoDeleter> io;
    std::unique_ptr<AVFormatContext, FormatDeleter> format;
    std::unique_ptr<AVCodecContext, CodecDeleter> codec;
    int index = -1;
    bool opus = false;

    const AVStream& stream() const { return *format->streams[index]; }

    // The length the container states, in samples at the decoder's rate;
    // 0 when it states none. A length only guessed from the bit rate counts
    // when trusted_only is false.
    int64_t stated_samples(bool trusted_only) const {
        const int rate = codec->sample_rate;
        if (rate <= 0) return 0;
        if (trusted_only && format->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) return 0;
        const AVStream& s = stream();
        if (s.duration > 0) return ff().av_rescale_q(s.duration, s.time_base, AVRational{1, rate});
        if (format->duration > 0) return ff().av_rescale(format->duration, rate, AV_TIME_BASE);
        return 0;
    }
};

// name: the file's name for a refusal ("" for bytes).
Result<Opened, DecodeError> open_stream(std::unique_ptr<Source> source, std::string_view hint, std::string_view formats,
                                        std::string_view name) {
    if (const std::string& failure = load_ffmpeg(); !failure.empty()) return unexpected(DecodeError::io(failure));
    quiet_ffmpeg();
    const auto failed = [name](int code, DecodeError (*otherwise)(std::string) = DecodeError::unsupported) {
        return unexpected(open_error(code, name, otherwise));
    };
    Opened o;
    o.ceiling = std::make_unique<CeilingClaim>(source->size());
    o.source = std::move(source);
    auto* buffer = static_cast<uint8_t*>(ff().av_malloc(kIoBufferSize));
    if (!buffer) return failed(AVERROR(ENOMEM));
    o.io.reset(ff().avio_alloc_context(buffer, kIoBufferSize, 0, o.source.get(), read_source, nullptr, seek_source));
    if (!o.io) {
        ff().av_free(buffer);
        return failed(AVERROR(ENOMEM));
    }

    // The name only carries the extension hint: the bytes come from io.
    const std::string input = hint.empty() ? "input" : "input." + std::string(hint);
    const std::string allowed(formats);
    // Probed here rather than inside avformat_open_input, so that a refused
    // format can be named; the probed bytes stay buffered in io.
    const AVInputFormat* found = nullptr;
    if (const int rc = ff().av_probe_input_buffer2(o.io.get(), &found, input.c_str(), nullptr, 0, 0);
        rc < 0 || !found) {
        return failed(rc < 0 ? rc : AVERROR_INVALIDDATA);
    }
    if (ff().av_match_list(found->name, allowed.c_str(), ',') <= 0) {
        return unexpected(
            DecodeError::unsupported("the format " + std::string(found->name) + " is not one Kelmor reads"));
    }

    AVFormatContext* raw = ff().avformat_alloc_context();
    if (!raw) return failed(AVERROR(ENOMEM));
    raw->pb = o.io.get();
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    raw->format_whitelist = ff().av_strdup(allowed.c_str());
    raw->io_open = refuse_nested;
    raw->max_streams = kMostStreams;
    if (const int rc = ff().avformat_open_input(&raw, input.c_str(), found, nullptr); rc < 0) {
        return failed(rc);  // raw is freed
    }
    o.format.reset(raw);
    ignore_error(ff().avformat_find_stream_info(o.format.get(), nullptr) >= 0,
                 "the decoder reports what it cannot use");

    o.index = ff().av_find_best_stream(o.format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (o.index < 0) return unexpected(DecodeError::no_audio());
    const AVStream& stream = o.stream();
    const AVCodecParameters* params = stream.codecpar;
    if (params->codec_type != AVMEDIA_TYPE_AUDIO || params->codec_id == AV_CODEC_ID_NONE) {
        return unexpected(DecodeError::no_audio());
    }
    for (unsigned i = 0; i < o.format->nb_streams; ++i) {
        if (static_cast<int>(i) != o.index) o.format->streams[i]->discard = AVDISCARD_ALL;
    }

    // Opus goes to libopus, which decodes every stream of a multichannel
    // file (FFmpeg's libopus wrapper sets up the multistream decoder).
    o.opus = params->codec_id == AV_CODEC_ID_OPUS;
    const AVCodec* codec = o.opus ? ff().avcodec_find_decoder_by_name("libopus")
                                  : ff().avcodec_find_decoder(params->codec_id);
    if (!codec) {
        return unexpected(
            DecodeError::unsupported(std::string("no decoder for ") + ff().avcodec_get_name(params->codec_id)));
    }
    o.codec.reset(ff().avcodec_alloc_context3(codec));
    if (!o.codec) return failed(AVERROR(ENOMEM));
    if (const int rc = ff().avcodec_parameters_to_context(o.codec.get(), params); rc < 0) return failed(rc);
    o.codec->pkt_timebase = stream.time_base;
    o.codec->request_sample_fmt = AV_SAMPLE_FMT_FLT;
    if (const int rc = ff().avcodec_open2(o.codec.get(), codec, nullptr); rc < 0) return failed(rc);
    return o;
}

// Every packet of the track into the sink, then the decoder's delayed frames.
Result<void, DecodeError> decode_into(Opened& o, Sink& sink, std::string_view name) {
    Decoding decoding(o.codec.get(), o.opus, sink, name);
    std::unique_ptr<AVPacket, PacketDeleter> packet(ff().av_packet_alloc());
    if (!packet) return unexpected(DecodeError::too_large(std::string(name)));
    while (true) {
        const int rc = ff().av_read_frame(o.format.get(), packet.get());
        // The end of the packets and an unexpected end of the file both
        // read as AVERROR_EOF; every other read error means damage.
        if (rc == AVERROR_EOF) break;
        if (rc < 0) return unexpected(open_error(rc, name, DecodeError::damaged));
        if (packet->stream_index == o.index) {
            auto fed = decoding.feed(packet.get());
            ff().av_packet_unref(packet.get());
            KELMOR_TRY(fed);
        } else {
            ff().av_packet_unref(packet.get());
        }
    }
    return decoding.feed(nullptr);
}

// The samples the track's packets say they hold, at the decoder's rate,
// read without decoding them; counting stops once it passes `most`. A
// packet that states no length (FLAC's) lasts until the next one starts,
// and one that states no start either (the parser's last) as long as the
// one before it. None when the packets tell no length, when there is no
// rate, or when they cannot all be read (the decoding tells why then).
std::optional<int64_t> counted_samples(Opened& o, int64_t most) {
    const int rate = o.codec->sample_rate;
    const AVRational base = o.stream().time_base;
    std::unique_ptr<AVPacket, PacketDeleter> packet(ff().av_packet_alloc());
    if (rate <= 0 || !packet || base.num <= 0 || base.den <= 0) return std::nullopt;
    const auto samples = [&](int64_t ticks) { return ff().av_rescale_q(ticks, base, AVRational{1, rate}); };
    int64_t ticks = 0;
    int64_t open_since = AV_NOPTS_VALUE;  // the start of a packet without a length
    int64_t gap = 0;                      // the length last told by two starts
    while (samples(ticks) <= most) {
        const int rc = ff().av_read_frame(o.format.get(), packet.get());
        if (rc == AVERROR_EOF) break;
        if (rc < 0) return std::nullopt;
        const bool ours = packet->stream_index == o.index;
        const int64_t duration = packet->duration;
        const int64_t start = packet->pts;
        ff().av_packet_unref(packet.get());
        if (!ours) continue;
        if (open_since != AV_NOPTS_VALUE) {
            if (start == AV_NOPTS_VALUE) {
                if (gap == 0) return std::nullopt;
            } else {
                if (start <= open_since || start - open_since > INT64_MAX / 4) return std::nullopt;
                gap = start - open_since;
            }
            ticks += gap;
            open_since = AV_NOPTS_VALUE;
        }
        if (duration > 0 && duration < INT64_MAX / 4) {
            ticks += duration;
        } else if (start != AV_NOPTS_VALUE) {
            open_since = start;
        } else if (gap > 0) {
            // The parser's last packet tells neither.
            ticks += gap;
        } else {
            return std::nullopt;
        }
        if (ticks > INT64_MAX / 4) return std::nullopt;
    }
    if (open_since != AV_NOPTS_VALUE) {
        if (gap == 0) return std::nullopt;
        ticks += gap;
    }
    return samples(ticks);
}

Result<Recording, DecodeError> decode_stream(std::unique_ptr<Source> source, std::string_view hint,
                                             std::string_view formats, std::string_view name) {
    KELMOR_ASSIGN_OR_RETURN(Opened o, open_stream(std::move(source), hint, formats, name));
    KeepSamples kept;
    kept.expect(o.stated_samples(false), ff().avio_size(o.io.get()));
    KELMOR_TRY(decode_into(o, kept, name));
    return kept.finish();
}

Result<std::unique_ptr<FileSource>, DecodeError> open_file(const std::filesystem::path& path) {
    // Non-blocking open, so that a FIFO given as a path cannot hang us;
    // only regular files are read (a device could be endless).
    const int raw = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (raw < 0) return unexpected(DecodeError::io(os_text(errno)));
    auto fd = std::make_shared<const Descriptor>(raw);
    struct stat st {};
    if (fstat(raw, &st) != 0) return unexpected(DecodeError::io(os_text(errno)));
    if (S_ISDIR(st.st_mode)) return unexpected(DecodeError::io(os_text(EISDIR)));
    if (!S_ISREG(st.st_mode)) return unexpected(DecodeError::io(os_text(EINVAL)));
    fcntl(raw, F_SETFL, fcntl(raw, F_GETFL) & ~O_NONBLOCK);
    return std::make_unique<FileSource>(std::move(fd), static_cast<int64_t>(st.st_size));
}

// The file's name as a refusal shows it.
std::string display_name(const std::filesystem::path& path) {
    return text::decode_utf8_lossy(path.filename().string());
}

std::string extension_hint(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    if (!text::is_valid_utf8(ext)) ext.clear();
    return ext;
}

// Whole hours, minutes or seconds, as the refusal states the longest length.
std::string length_text(double seconds) {
    const auto count = [](double n, const char* unit) {
        const auto whole = static_cast<uint64_t>(n);
        return std::to_string(whole) + " " + unit + (whole == 1 ? "" : "s");
    };
    if (seconds >= 3600 && std::fmod(seconds, 3600) == 0) return count(seconds / 3600, "hour");
    if (seconds >= 60 && std::fmod(seconds, 60) == 0) return count(seconds / 60, "minute");
    return count(std::ceil(seconds), "second");
}

}  // namespace

std::string DecodeError::message() const {
    switch (kind_) {
        case Kind::Io: return "the file could not be opened: " + detail_;
        case Kind::Unsupported: return "this is not an audio format Kelmor reads: " + detail_;
        case Kind::NoAudio: return "the file contains no audio";
        case Kind::Damaged: return "the file is damaged: " + detail_;
        case Kind::TooLong:
            return "the file \"" + detail_ + "\" is longer than " + length_text(longest_) +
                   ", the longest Kelmor transcribes";
        case Kind::TooLarge:
            return (detail_.empty() ? std::string("the audio") : "the file \"" + detail_ + "\"") +
                   " needs more memory to decode than Kelmor gives one file";
    }
    return {};
}

Result<Recording, DecodeError> decode_file(const std::filesystem::path& path) {
    KELMOR_ASSIGN_OR_RETURN(auto source, open_file(path));
    return decode_stream(std::move(source), extension_hint(path), kFormatWhitelist, display_name(path));
}

Result<HeldFile, DecodeError> decode_file_to_wav(const std::filesystem::path& path, double longest) {
    KELMOR_ASSIGN_OR_RETURN(auto file, open_file(path));
    const std::string hint = extension_hint(path);
    HoldWav held(display_name(path), longest);
    // First the packets are counted without decoding them, so that the WAV
    // is sized once for what the file holds: a length the container states
    // may be missing, guessed from the bit rate, or wrong.
    std::optional<int64_t> counted;
    {
        KELMOR_ASSIGN_OR_RETURN(Opened o, open_stream(file->again(), hint, kFormatWhitelist, held.name()));
        const int rate = o.codec->sample_rate;
        if (rate > 0) {
            // A length the container states is believed for a refusal up front.
            const auto most = static_cast<int64_t>(std::clamp(longest * rate, 0.0, 1e15));
            if (o.stated_samples(true) > most) return unexpected(held.refusal());
            // The packets' own count may differ from the decoding by a
            // decoder's delay; within a second of the longest the decoding
            // decides.
            counted = counted_samples(o, most + rate);
            if (counted && *counted > most + rate) return unexpected(held.refusal());
        }
    }
    {
        KELMOR_ASSIGN_OR_RETURN(Opened o, open_stream(file->again(), hint, kFormatWhitelist, held.name()));
        const auto rate = static_cast<uint32_t>(std::max(o.codec->sample_rate, 0));
        if (counted) held.expect_counted(*counted, rate);
        else held.expect(o.stated_samples(false), ff().avio_size(o.io.get()), rate);
        KELMOR_TRY(decode_into(o, held, held.name()));
    }
    if (!held.outgrown()) return held.finish();
    // The file's numbers told less than it holds: once more, into room for
    // what the decoding gave.
    HoldWav exact(held.name(), longest);
    exact.expect_decoded(held.decoded());
    KELMOR_ASSIGN_OR_RETURN(Opened o, open_stream(file->again(), hint, kFormatWhitelist, exact.name()));
    KELMOR_TRY(decode_into(o, exact, exact.name()));
    return exact.finish();
}

Result<Recording, DecodeError> decode_bytes(std::vector<uint8_t> bytes, std::string_view hint) {
    return decode_stream(std::make_unique<MemorySource>(std::move(bytes)), hint, kFormatWhitelist, "");
}

Result<Recording, DecodeError> decode_bytes_allowing_for_testing(std::vector<uint8_t> bytes, std::string_view hint,
                                                                 std::string_view formats) {
    return decode_stream(std::make_unique<MemorySource>(std::move(bytes)), hint, formats, "");
}

}  // namespace kelmor::audio
