/*
 * Turns mono float samples into 16-bit WAV bytes at 16000 Hz, either from a whole recording or
 * block by block as samples arrive. Both ways share the resampler's arithmetic and the PCM
 * encoder, so their bytes agree. The stream writes samples behind a blank header, so its bytes
 * form a WAV only once finish has run.
 */
#include "audio/recording.h"

#include "audio/wav.h"

#include <algorithm>
#include <utility>

namespace kelmor::audio {

std::vector<uint8_t> Recording::to_wav() const& {
    // Returned without a look at samples or rate, so code that changes those must also clear
    // held_wav.
    if (!held_wav.empty()) return held_wav;
    if (rate == kTranscriptionRate || rate == 0) return encode_wav(samples, kTranscriptionRate);
    // Encoded as the resampler hands it over, never held as floats: for an
    // hour at 44.1 kHz that would be 230 MB beside the 115 MB WAV.
    const size_t count = resampled_count(samples.size(), rate, kTranscriptionRate);
    const auto header = wav_header(count, kTranscriptionRate);
    std::vector<uint8_t> out(kWavHeaderSize + 2 * count);
    std::copy(header.begin(), header.end(), out.begin());
    size_t at = kWavHeaderSize;
    resample_in_chunks(samples, rate, kTranscriptionRate, [&](std::span<const float> chunk) {
        encode_pcm(chunk, out.data() + at);
        at += 2 * chunk.size();
    });
    return out;
}

std::vector<uint8_t> Recording::to_wav() && {
    if (!held_wav.empty()) return std::move(held_wav);
    return std::as_const(*this).to_wav();
}

namespace {

StreamResampler to_transcription_rate(uint32_t rate) {
    return StreamResampler(rate == 0 ? kTranscriptionRate : rate, kTranscriptionRate);
}

}  // namespace

WavStream::WavStream(uint32_t rate) : resampler_(to_transcription_rate(rate)), bytes_(kWavHeaderSize) {}

void WavStream::append(std::span<const float> samples) {
    const size_t at = bytes_.size();
    // Resized before data() is taken, since growing may move the buffer.
    bytes_.resize(at + 2 * samples.size());
    encode_pcm(samples, bytes_.data() + at);
}

void WavStream::push(std::span<const float> samples) {
    if (resampler_.passthrough()) return append(samples);
    resampled_.clear();
    resampler_.push(samples, resampled_);
    append(resampled_);
}

void WavStream::change_rate(uint32_t rate) {
    // A new resampler knows nothing of earlier input, so replacing the old one first would lose
    // its unfinished tail.
    append(resampler_.finish());
    resampler_ = to_transcription_rate(rate);
}

void WavStream::reserve(size_t samples) { bytes_.reserve(bytes_.size() + 2 * samples); }

size_t WavStream::samples() const { return (bytes_.size() - kWavHeaderSize) / 2; }

std::vector<uint8_t> WavStream::finish() {
    append(resampler_.finish());
    // The count is final only after the flush: 32000 bytes behind the gap make 16000 samples, one
    // second.
    const auto header = wav_header((bytes_.size() - kWavHeaderSize) / 2, kTranscriptionRate);
    std::copy(header.begin(), header.end(), bytes_.begin());
    return std::move(bytes_);
}

}  // namespace kelmor::audio
