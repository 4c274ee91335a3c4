/*
 * Converts between float samples and 16-bit mono WAV bytes. Encoding puts wav_header in front of
 * what encode_pcm writes, which converts blocks of 16 with AVX2 where the CPU has it and finishes
 * with to_pcm16; both routes must round alike, or the bytes would depend on the machine. Decoding
 * walks the chunks of a file until it meets the sample data. The remaining functions spare that
 * round trip: encoded_samples recognises bytes already in the written form, while holds_min_pcm16
 * and copy_reencoded deal with the one value the round trip changes.
 */
#include "audio/wav.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kelmor::audio {
namespace {

static_assert(std::endian::native == std::endian::little, "WAV samples are written in memory order");

void put_u16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put_u32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t get_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// The size test comes first, so a short input is a mismatch and not a read past its end. The tag's
// fifth char is the terminator and is not compared.
bool has_tag(std::span<const uint8_t> bytes, size_t at, const char (&tag)[5]) {
    return bytes.size() >= at + 4 && std::memcmp(bytes.data() + at, tag, 4) == 0;
}

// Every step is defined for every input, NaN included.
inline int16_t to_pcm16(float x) {
    x = x < -1.0f ? -1.0f : x;  // a NaN passes both clamps
    x = x > 1.0f ? 1.0f : x;
    float y = x * 32767.0f;
    y = y == y ? y : 0.0f;                      // NaN → 0
    int32_t t = static_cast<int32_t>(y);        // |y| ≤ 32767, so the cast is defined
    const float f = y - static_cast<float>(t);  // exact: the fraction of y
    // Rounds half away from zero: 0.5 scales to 16383.5, t is 16383 and the fraction 0.5 adds one,
    // giving 16384; -0.5 gives -16384 the same way.
    t += static_cast<int32_t>(f >= 0.5f) - static_cast<int32_t>(f <= -0.5f);
    // |t| ≤ 32767 here, so the clamp to the 16-bit range never acts.
    return static_cast<int16_t>(t);
}

#if defined(__x86_64__)
// The same steps as to_pcm16 on eight samples at a time. The rounding adds
// trunc(2 × fraction), which is ±1 exactly when the fraction reaches ±0.5.
// A NaN passes both clamps and truncates to INT32_MIN twice, and the two
// wrap to 0 when added: the NaN → 0 rule without a separate mask.
__attribute__((target("avx2"))) __m256i pcm16x8(__m256 x) {
    x = _mm256_max_ps(_mm256_set1_ps(-1.0f), x);  // -1 > x ? -1 : x, so a NaN passes
    x = _mm256_min_ps(_mm256_set1_ps(1.0f), x);
    const __m256 y = _mm256_mul_ps(x, _mm256_set1_ps(32767.0f));
    const __m256i t = _mm256_cvttps_epi32(y);
    const __m256 f = _mm256_sub_ps(y, _mm256_cvtepi32_ps(t));
    return _mm256_add_epi32(t, _mm256_cvttps_epi32(_mm256_add_ps(f, f)));
}

// Converts whole blocks of 16 samples; returns how many it did.
__attribute__((target("avx2"))) size_t encode_avx2(const float* in, size_t count, uint8_t* out) {
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        // A prefetch is a hint that does not fault, so it may name an address past the end of the
        // input.
        _mm_prefetch(reinterpret_cast<const char*>(in + i + 512), _MM_HINT_T0);
        // For inputs a and b, packs yields a-low, b-low, a-high, b-high; 0xD8 selects quarters 0,
        // 2, 1, 3 and so restores sample order.
        const __m256i packed = _mm256_packs_epi32(pcm16x8(_mm256_loadu_ps(in + i)),
                                                  pcm16x8(_mm256_loadu_ps(in + i + 8)));
        // packs works per 128-bit half; put the four quarters back in order.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i), _mm256_permute4x64_epi64(packed, 0xD8));
    }
    return i;
}

// The index of the first block of 16 samples holding -32768 (as a sample
// index), or count when no whole block holds one.
__attribute__((target("avx2"))) size_t find_min_avx2(const uint8_t* pcm, size_t count) {
    const __m256i min = _mm256_set1_epi16(static_cast<int16_t>(0x8000));
    size_t i = 0;
    for (; i + 64 <= count; i += 64) {
        const auto* p = reinterpret_cast<const __m256i*>(pcm + 2 * i);
        const __m256i a = _mm256_cmpeq_epi16(_mm256_loadu_si256(p), min);
        const __m256i b = _mm256_cmpeq_epi16(_mm256_loadu_si256(p + 1), min);
        const __m256i c = _mm256_cmpeq_epi16(_mm256_loadu_si256(p + 2), min);
        const __m256i d = _mm256_cmpeq_epi16(_mm256_loadu_si256(p + 3), min);
        // One test for all 64 samples: testz against all ones gives 1 just when no comparison
        // matched.
        if (!_mm256_testz_si256(_mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d)), _mm256_set1_epi8(-1))) {
            // The start of the group of 64 is precise enough, since holds_min_pcm16 asks no more
            // than whether the result is below count.
            return i;
        }
    }
    for (; i + 16 <= count; i += 16) {
        const __m256i a = _mm256_cmpeq_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(pcm + 2 * i)), min);
        if (!_mm256_testz_si256(a, a)) return i;
    }
    return count;
}
#endif

}  // namespace

std::array<uint8_t, kWavHeaderSize> wav_header(size_t count, uint32_t rate) {
    // 2147483647 samples make 4294967294 bytes, the largest even size the 32-bit field holds; a
    // higher count is written as the field's maximum instead of wrapping to a small size.
    const uint32_t data_size = count <= 2147483647u ? static_cast<uint32_t>(count * 2)
                                                    : std::numeric_limits<uint32_t>::max();
    // The RIFF size counts what follows its own field: the other 36 header bytes plus the data.
    // 16000 samples give 32000 and 32036, in a file of 32044 bytes. It needs its own limit,
    // because adding 36 can overflow where data_size did not.
    const uint32_t riff_size = data_size > std::numeric_limits<uint32_t>::max() - 36
                                   ? std::numeric_limits<uint32_t>::max()
                                   : data_size + 36;

    std::array<uint8_t, kWavHeaderSize> header;
    uint8_t* h = header.data();
    std::memcpy(h, "RIFF", 4);
    put_u32(h + 4, riff_size);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put_u32(h + 16, 16);
    put_u16(h + 20, 1);
    put_u16(h + 22, 1);
    put_u32(h + 24, rate);
    put_u32(h + 28, rate * 2u);  // wraps like the 32-bit field it fills
    put_u16(h + 32, 2);
    put_u16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put_u32(h + 40, data_size);
    return header;
}

void encode_pcm(std::span<const float> samples, uint8_t* out) {
    const size_t count = samples.size();
    const float* in = samples.data();
    size_t i = 0;
#if defined(__x86_64__)
    // i becomes the count of samples already converted, so the loop below does the last count %
    // 16, or all of them without AVX2.
    if (__builtin_cpu_supports("avx2")) i = encode_avx2(in, count, out);
#endif
    for (; i < count; ++i) {
        const int16_t v = to_pcm16(in[i]);
        std::memcpy(out + 2 * i, &v, 2);
    }
}

std::vector<uint8_t> encode_wav(std::span<const float> samples, uint32_t rate) {
    const auto header = wav_header(samples.size(), rate);
    std::vector<uint8_t> out(kWavHeaderSize + 2 * samples.size());
    std::copy(header.begin(), header.end(), out.begin());
    encode_pcm(samples, out.data() + kWavHeaderSize);
    return out;
}

std::optional<std::span<const uint8_t>> encoded_samples(std::span<const uint8_t> bytes, uint32_t rate) {
    if (bytes.size() < kWavHeaderSize || (bytes.size() - kWavHeaderSize) % 2 != 0) return std::nullopt;
    // Rebuilding the header from the length and rate and comparing all 44 bytes checks every field
    // at once, the sizes included. The result is a view into bytes and lives no longer than they
    // do.
    const auto header = wav_header((bytes.size() - kWavHeaderSize) / 2, rate);
    if (!std::equal(header.begin(), header.end(), bytes.begin())) return std::nullopt;
    return bytes.subspan(kWavHeaderSize);
}

bool holds_min_pcm16(std::span<const uint8_t> pcm) {
    const size_t count = pcm.size() / 2;
    size_t i = 0;
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) {
        const size_t done = find_min_avx2(pcm.data(), count);
        if (done < count) return true;
        // The search covered whole blocks alone, so the remainder is still unread: of 100 samples
        // it saw 96, and the loop below checks 96 to 99.
        i = count - count % 16;
    }
#endif
    for (; i < count; ++i) {
        if (pcm[2 * i] == 0x00 && pcm[2 * i + 1] == 0x80) return true;
    }
    return false;
}

void copy_reencoded(std::span<const uint8_t> pcm, uint8_t* out) {
    std::memcpy(out, pcm.data(), pcm.size());
    for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
        // In little-endian order -32768 is 00 80 and -32767 is 01 80, so changing the low byte is
        // enough.
        if (out[i] == 0x00 && out[i + 1] == 0x80) out[i] = 0x01;  // -32768 → -32767
    }
}

// Starts at the first chunk, after the 12 bytes of RIFF, size and WAVE. The format must come
// before the data, and the first data chunk ends the walk, whether it is accepted or refused.
std::optional<Recording> decode_wav(std::span<const uint8_t> bytes) {
    if (!has_tag(bytes, 0, "RIFF") || !has_tag(bytes, 8, "WAVE") || bytes.size() < 20) return std::nullopt;

    struct Format {
        uint16_t tag, channels, bits;
        uint32_t rate;
    };
    std::optional<Format> format;
    const size_t n = bytes.size();
    size_t p = 12;
    while (true) {
        // p + 8 <= n holds here: checked before every step, and 12 + 8 <= 20.
        const uint8_t* at = bytes.data() + p;
        const uint32_t size = get_u32(at + 4);
        const size_t body = p + 8;
        // A chunk that claims more than the file holds is cut to the bytes present, so a truncated
        // recording still yields its samples. The sum is 64-bit because body + size could wrap a
        // 32-bit size_t.
        const size_t usable = std::min<uint64_t>(uint64_t{body} + size, n) - body;
        // A format chunk under 16 bytes lacks fields read below; it is stepped over like an
        // unknown chunk.
        if (std::memcmp(at, "fmt ", 4) == 0 && usable >= 16) {
            const uint8_t* f = bytes.data() + body;
            format = Format{get_u16(f), get_u16(f + 2), get_u16(f + 14), get_u32(f + 4)};
        } else if (std::memcmp(at, "data", 4) == 0) {
            if (!format || format->bits != 16 || format->channels != 1 || format->tag != 1) return std::nullopt;
            Recording rec;
            rec.rate = format->rate;
            // Half a sample at the end of a truncated file is dropped.
            const size_t count = usable / 2;
            rec.samples.resize(count);
            const uint8_t* d = bytes.data() + body;
            for (size_t i = 0; i < count; ++i) {
                const auto v = static_cast<int16_t>(get_u16(d + 2 * i));
                rec.samples[i] = static_cast<float>(v) / 32767.0f;
            }
            return rec;
        }
        // Chunks are padded to an even length: a body at 20 with size 5 puts the next chunk at 26.
        const uint64_t next = uint64_t{body} + size + (size % 2);
        // Keeps the loop's precondition that a whole 8-byte chunk header fits at p. Since p grows
        // by at least 8 each round, the walk ends, with nothing returned if no data chunk turns
        // up.
        if (next + 8 > n) return std::nullopt;
        p = static_cast<size_t>(next);
    }
}

}  // namespace kelmor::audio
