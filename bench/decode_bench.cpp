// Audio-file decoding against a plain FFmpeg decode loop of our own that
// writes mono floats into a buffer sized once, on 10 min and 1 h files
// (stereo WAV, MP3, Ogg Opus); and 1 h against 10 min for linear growth;
// and the held WAV made while decoding against decoding, then to_wav.
// Each pair runs back to back, so the ratio holds under a changing load.
// The files are encoded once into a temporary folder and kept there.
#include "audio/decode.h"
#include "compare.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Kind {
    const char* name;  // also the extension
    const char* muxer;
    const char* encoder;
    int rate;
};

constexpr Kind kKinds[] = {
    {"wav", "wav", "pcm_s16le", 44100},
    {"mp3", "mp3", "libmp3lame", 44100},
    {"ogg", "ogg", "libopus", 48000},
};

fs::path folder() {
    const fs::path dir = fs::temp_directory_path() / "kelmor-bench-audio";
    fs::create_directories(dir);
    return dir;
}

// Stereo speech-like test signal: tones and a little noise.
void fill(AVFrame* frame, int64_t first, int rate, std::mt19937& gen) {
    std::normal_distribution<float> noise(0.0f, 0.02f);
    for (int i = 0; i < frame->nb_samples; ++i) {
        const double t = static_cast<double>(first + i) / rate;
        const float l = static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * 220 * t)) + noise(gen);
        const float r = static_cast<float>(0.1 * std::sin(2 * std::numbers::pi * 1370 * t)) + noise(gen);
        if (frame->format == AV_SAMPLE_FMT_S16) {
            auto* p = reinterpret_cast<int16_t*>(frame->data[0]);
            p[2 * i] = static_cast<int16_t>(l * 32767);
            p[2 * i + 1] = static_cast<int16_t>(r * 32767);
        } else if (frame->format == AV_SAMPLE_FMT_FLTP) {
            reinterpret_cast<float*>(frame->data[0])[i] = l;
            reinterpret_cast<float*>(frame->data[1])[i] = r;
        } else if (frame->format == AV_SAMPLE_FMT_S16P) {
            reinterpret_cast<int16_t*>(frame->data[0])[i] = static_cast<int16_t>(l * 32767);
            reinterpret_cast<int16_t*>(frame->data[1])[i] = static_cast<int16_t>(r * 32767);
        } else {  // FLT
            auto* p = reinterpret_cast<float*>(frame->data[0]);
            p[2 * i] = l;
            p[2 * i + 1] = r;
        }
    }
}

bool drain(AVCodecContext* enc, AVFormatContext* out, AVStream* st, AVPacket* pkt) {
    while (avcodec_receive_packet(enc, pkt) == 0) {
        av_packet_rescale_ts(pkt, enc->time_base, st->time_base);
        pkt->stream_index = st->index;
        if (av_interleaved_write_frame(out, pkt) < 0) return false;
    }
    return true;
}

bool encode(const Kind& k, int seconds, const fs::path& path) {
    const AVCodec* codec = avcodec_find_encoder_by_name(k.encoder);
    AVFormatContext* out = nullptr;
    if (!codec || avformat_alloc_output_context2(&out, nullptr, k.muxer, path.c_str()) < 0) return false;
    AVStream* st = avformat_new_stream(out, nullptr);
    AVCodecContext* enc = avcodec_alloc_context3(codec);
    enc->sample_rate = k.rate;
    av_channel_layout_default(&enc->ch_layout, 2);
    enc->sample_fmt = AV_SAMPLE_FMT_NONE;  // the first one fill() writes
    for (const AVSampleFormat* f = codec->sample_fmts; f && *f != AV_SAMPLE_FMT_NONE; ++f) {
        if (*f == AV_SAMPLE_FMT_S16 || *f == AV_SAMPLE_FMT_S16P || *f == AV_SAMPLE_FMT_FLT ||
            *f == AV_SAMPLE_FMT_FLTP) {
            enc->sample_fmt = *f;
            break;
        }
    }
    enc->bit_rate = 128000;
    enc->time_base = {1, k.rate};
    enc->compression_level = 0;  // fastest: the files are only made once
    bool ok = avcodec_open2(enc, codec, nullptr) >= 0 && avcodec_parameters_from_context(st->codecpar, enc) >= 0;
    st->time_base = enc->time_base;
    ok = ok && avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(out, nullptr) >= 0;
    AVFrame* frame = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    std::mt19937 gen(7);
    const int per_frame = enc->frame_size > 0 ? enc->frame_size : 1024;
    const int64_t total = static_cast<int64_t>(seconds) * k.rate;
    for (int64_t at = 0; ok && at < total; at += per_frame) {
        frame->nb_samples = per_frame;
        frame->format = enc->sample_fmt;
        frame->sample_rate = k.rate;
        av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout);
        ok = av_frame_get_buffer(frame, 0) >= 0;
        if (!ok) break;
        fill(frame, at, k.rate, gen);
        frame->pts = at;
        ok = avcodec_send_frame(enc, frame) >= 0 && drain(enc, out, st, pkt);
        av_frame_unref(frame);
    }
    ok = ok && avcodec_send_frame(enc, nullptr) >= 0 && drain(enc, out, st, pkt) && av_write_trailer(out) >= 0;
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&enc);
    avio_closep(&out->pb);
    avformat_free_context(out);
    return ok;
}

// The file for a kind and length, encoded on first use.
const fs::path& file(const Kind& k, int seconds) {
    static std::map<std::string, fs::path> made;
    const std::string name = std::to_string(seconds) + "s." + k.name;
    auto& path = made[name];
    if (path.empty()) {
        const fs::path p = folder() / name;
        if (!fs::exists(p)) {
            const fs::path part = folder() / (name + ".part." + k.name);
            if (!encode(k, seconds, part)) std::fprintf(stderr, "could not encode %s\n", name.c_str());
            fs::rename(part, p);
        }
        path = p;
    }
    return path;
}

// The anchor: demux, decode and mix to mono floats with the same decoders,
// through FFmpeg's own file reading, into a buffer sized once from the
// stream's duration and not zero-filled (as ours is not).
size_t plain_decode(const fs::path& path) {
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return 0;
    avformat_find_stream_info(fmt, nullptr);
    const int index = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    const AVStream* st = fmt->streams[index];
    const bool opus = st->codecpar->codec_id == AV_CODEC_ID_OPUS;
    const AVCodec* codec = opus ? avcodec_find_decoder_by_name("libopus")
                                : avcodec_find_decoder(st->codecpar->codec_id);
    AVCodecContext* dec = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(dec, st->codecpar);
    dec->request_sample_fmt = AV_SAMPLE_FMT_FLT;
    avcodec_open2(dec, codec, nullptr);
    const double seconds = fmt->duration > 0 ? static_cast<double>(fmt->duration) / AV_TIME_BASE : 3600.0;
    const auto room = static_cast<size_t>((seconds + 1) * dec->sample_rate);
    const std::unique_ptr<float[]> out(new float[room]);
    size_t n = 0;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    const auto take = [&] {
        while (avcodec_receive_frame(dec, frame) == 0) {
            const int ch = frame->ch_layout.nb_channels;
            const auto f = static_cast<AVSampleFormat>(frame->format);
            for (int i = 0; i < frame->nb_samples && n < room; ++i) {
                float sum = 0.0f;
                for (int c = 0; c < ch; ++c) {
                    if (f == AV_SAMPLE_FMT_S16)
                        sum += reinterpret_cast<const int16_t*>(frame->data[0])[i * ch + c] / 32768.0f;
                    else if (f == AV_SAMPLE_FMT_FLTP) sum += reinterpret_cast<const float*>(frame->extended_data[c])[i];
                    else if (f == AV_SAMPLE_FMT_FLT) sum += reinterpret_cast<const float*>(frame->data[0])[i * ch + c];
                }
                out[n++] = sum / static_cast<float>(ch);
            }
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == index) avcodec_send_packet(dec, pkt);
        av_packet_unref(pkt);
        take();
    }
    avcodec_send_packet(dec, nullptr);
    take();
    benchmark::DoNotOptimize(out.get());
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
    return n;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Runs ours and the anchor back to back in each iteration, in turns of
// which goes first, so that both see the same load; each returns false
// when it failed, and each side's time includes freeing its output. The
// time is ours; the counter named "÷ " + anchor the ratio of the two within
// the iteration, and anchor + " ms" the anchor's time.
template <typename Ours, typename Anchor>
void run_pair(benchmark::State& state, const std::string& anchor, Ours ours_run, Anchor anchor_run) {
    double ours_total = 0, anchor_total = 0, ratio_total = 0;
    bool ours_first = true;
    for (auto _ : state) {
        double ours = 0, other = 0;
        for (int turn = 0; turn < 2; ++turn) {
            const bool mine = (turn == 0) == ours_first;
            const auto start = Clock::now();
            if (!(mine ? ours_run() : anchor_run())) {
                state.SkipWithError((mine ? std::string("ours failed") : anchor + " failed").c_str());
                return;
            }
            (mine ? ours : other) = seconds_since(start);
        }
        ours_first = !ours_first;
        state.SetIterationTime(ours);
        ours_total += ours;
        anchor_total += other;
        ratio_total += ours / other;
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters[anchor + " ms"] = anchor_total / n * 1000;
    state.counters["÷ " + anchor] = ratio_total / n;
    benchmark::DoNotOptimize(ours_total);
}

std::string label(const Kind& k, const benchmark::State& state) {
    return std::string(k.name) + ", " + std::to_string(state.range(1) / 60) + " min";
}

// Args: kind, seconds. decode_file against the plain loop.
void BM_decode(benchmark::State& state) {
    const Kind& k = kKinds[state.range(0)];
    const auto& path = file(k, static_cast<int>(state.range(1)));
    run_pair(
        state, "plain loop",
        [&] {
            const auto rec = kelmor::audio::decode_file(path);
            if (rec) benchmark::DoNotOptimize(rec->samples.data());
            return rec.has_value();
        },
        [&] { return plain_decode(path) != 0; });
    state.SetLabel(label(k, state));
}

// Args: kind, seconds. The held WAV made while decoding (what opening a
// file does) against decoding first and making it after.
void BM_decode_to_wav(benchmark::State& state) {
    const Kind& k = kKinds[state.range(0)];
    const auto& path = file(k, static_cast<int>(state.range(1)));
    run_pair(
        state, "decode, then to_wav",
        [&] {
            const auto held = kelmor::audio::decode_file_to_wav(path);
            if (held) benchmark::DoNotOptimize(held->wav.data());
            return held.has_value();
        },
        [&] {
            auto rec = kelmor::audio::decode_file(path);
            if (!rec) return false;
            const auto wav = std::move(*rec).to_wav();
            benchmark::DoNotOptimize(wav.data());
            return true;
        });
    state.SetLabel(label(k, state));
}

// Two pairs per repetition of the 10 min files; one of the hour-long ones,
// which take seconds each.
BENCHMARK(BM_decode)->ArgsProduct({{0, 1, 2}, {600}})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_decode)->ArgsProduct({{0, 1, 2}, {3600}})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_decode_to_wav)
    ->ArgsProduct({{0, 1, 2}, {600}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

bool register_pairs() {
    using kelmor::bench::compare;
    using kelmor::bench::goal;
    const auto name = [](int kind, const std::string& seconds) {
        return "BM_decode/" + std::to_string(kind) + "/" + seconds + "/iterations:" + (seconds == "600" ? "2" : "1") +
               "/manual_time";
    };
    for (int kind = 0; kind < 3; ++kind) {
        for (const char* seconds : {"600", "3600"}) goal(name(kind, seconds), "÷ plain loop", 1.2);
        // Linear: an hour costs six times ten minutes, give or take 10 %;
        // and grows no faster than the plain loop does on the same machine
        // (both pay for an output six times as large), measured pair by pair.
        compare(name(kind, "3600"), name(kind, "600"), 6.6);
        goal(name(kind, "3600"), name(kind, "600"), "÷ plain loop", 1.1);
        // Making the WAV while decoding costs no more than making it after.
        goal("BM_decode_to_wav/" + std::to_string(kind) + "/600/iterations:2/manual_time", "÷ decode, then to_wav",
             1.0);
    }
    return true;
}
const bool kCompared = register_pairs();

}  // namespace
