/*
 * Checks the conversion between float samples and mono 16-bit PCM WAV files in both directions.
 * Encoded output is compared byte by byte or sample by sample, while decoder input is mostly put
 * together by WavBuilder, so that sizes, order and formats can be wrong on purpose. Both
 * directions scale by 32767, and much of what is expected here follows from that, above all the
 * special place of -32768. The last two tests cover the shortcuts that work on PCM bytes directly
 * and must agree with the float route.
 */
#include "audio/wav.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace kelmor::audio {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes the lowest byte first, whatever the host's byte order: 16000 in two bytes becomes 0x80
// 0x3E. Bits of v above the given size are dropped.
void put_le(Bytes& b, uint64_t v, int size) {
    for (int i = 0; i < size; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A RIFF/WAVE file assembled from chunks, so each test shows its layout.
struct WavBuilder {
    Bytes body;
    // A claimed size replaces only the size field, so a chunk can promise more than it holds. The
    // pad byte after odd content is not counted: five bytes of content give a size of 5 but take
    // up six. The name must have at least four characters.
    WavBuilder& chunk(const char* name, const Bytes& content, std::optional<uint32_t> claimed = {}) {
        body.insert(body.end(), name, name + 4);
        put_le(body, claimed.value_or(static_cast<uint32_t>(content.size())), 4);
        body.insert(body.end(), content.begin(), content.end());
        if (content.size() % 2) body.push_back(0);
        return *this;
    }
    WavBuilder& fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
        Bytes f;
        put_le(f, tag, 2);
        put_le(f, channels, 2);
        put_le(f, rate, 4);
        // Bytes per second, then bytes per frame: 16000 Hz mono at 16 bits gives 32000 and 2.
        put_le(f, rate * channels * bits / 8, 4);
        put_le(f, channels * bits / 8, 2);
        put_le(f, bits, 2);
        return chunk("fmt ", f);
    }
    Bytes bytes() const {
        Bytes b = {'R', 'I', 'F', 'F'};
        // The RIFF size leaves out the first eight bytes but counts the four of "WAVE", hence the
        // 4 on top of the chunks.
        put_le(b, body.size() + 4, 4);
        b.insert(b.end(), {'W', 'A', 'V', 'E'});
        b.insert(b.end(), body.begin(), body.end());
        return b;
    }
};

Bytes pcm16(std::initializer_list<int16_t> values) {
    Bytes b;
    for (int16_t v : values) put_le(b, static_cast<uint16_t>(v), 2);
    return b;
}

// Copies the bytes because the sample may not be aligned for int16_t. They are read in host order,
// so the expected values hold on a little-endian machine.
int16_t sample_at(const Bytes& wav, size_t i) {
    int16_t v;
    std::memcpy(&v, wav.data() + kWavHeaderSize + 2 * i, 2);
    return v;
}

TEST(Wav, EmptyRecordingIsExactlyTheHeader) {
    // With no samples the RIFF size is 44 - 8 = 36 and the data size is 0. The rate 0x3E80 is
    // 16000 and the byte rate 0x7D00 is 32000.
    const Bytes want = {'R', 'I', 'F', 'F', 36, 0, 0,   0,   'W', 'A',  'V',  'E', 'f', 'm',  't',
                        ' ', 16,  0,   0,   0,  1, 0,   1,   0,   0x80, 0x3E, 0,   0,   0x00, 0x7D,
                        0,   0,   2,   0,   16, 0, 'd', 'a', 't', 'a',  0,    0,   0,   0};
    const Bytes wav = encode_wav({}, 16000);
    EXPECT_EQ(wav, want);
    const auto back = decode_wav(wav);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->samples.empty());
    EXPECT_EQ(back->rate, 16000u);
}

TEST(Wav, ConvertsSamplesWithClampRoundingAndNan) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // clang-format off
    const std::vector<std::pair<float, int16_t>> cases = {
        {1.0f, 32767},       {-1.0f, -32767},    {0.5f, 16384},      {-0.5f, -16384},
        {2.0f, 32767},       {nan, 0},           {-2.0f, -32767},    {inf, 32767},
        {-inf, -32767},      {-nan, 0},          {0.0f, 0},          {-0.0f, 0},
        {1.4f / 32767, 1},   {1.6f / 32767, 2},  {-1.6f / 32767, -2}, {1e-30f, 0},
    };
    // clang-format on
    std::vector<float> in;
    for (const auto& c : cases) in.push_back(c.first);
    const Bytes wav = encode_wav(in, 16000);
    ASSERT_EQ(wav.size(), kWavHeaderSize + 2 * in.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        EXPECT_EQ(sample_at(wav, i), cases[i].second);
        // Alone, a sample takes the path for the last few samples.
        EXPECT_EQ(sample_at(encode_wav(std::vector<float>{cases[i].first}, 16000), 0), cases[i].second);
    }
    // Two bytes of the size field are enough here: 16 samples make 36 + 32 = 68.
    EXPECT_EQ(wav[4] | wav[5] << 8, static_cast<int>(36 + 2 * in.size()));
    EXPECT_EQ(wav[28] | wav[29] << 8 | wav[30] << 16, 32000);  // byte rate
}

TEST(Wav, RoundTripStaysWithinHalfAStep) {
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> in(5000);
    for (float& x : in) x = dist(gen);
    const auto back = decode_wav(encode_wav(in, 44100));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->rate, 44100u);
    ASSERT_EQ(back->samples.size(), in.size());
    // Rounding to the nearest step is off by at most half of 1/32767; the extra 1e-7 leaves room
    // for float arithmetic.
    for (size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(back->samples[i], in[i], 0.5 / 32767 + 1e-7) << i;
}

TEST(Wav, DecodesWhatIsPresentAndSkipsOtherChunks) {
    struct Case {
        const char* name;
        Bytes file;
        std::vector<float> want;
    };
    const Bytes three = pcm16({32767, -32768, 1});
    // Written as the same divisions the decoder must make, since the vectors are compared exactly.
    // -32768 therefore decodes to slightly below -1.
    const std::vector<float> three_f = {1.0f, -32768.0f / 32767.0f, 1.0f / 32767.0f};
    // clang-format off
    const Case cases[] = {
        {"plain", WavBuilder().fmt(1, 1, 16000, 16).chunk("data", three).bytes(), three_f},
        {"data size claims more than present",
         WavBuilder().fmt(1, 1, 16000, 16).chunk("data", pcm16({100, 200}), 1000).bytes(),
         {100.0f / 32767, 200.0f / 32767}},
        {"odd byte count is cut to whole samples",
         WavBuilder().fmt(1, 1, 16000, 16).chunk("data", {0x10, 0x00, 0x20}).bytes(), {16.0f / 32767}},
        {"odd LIST chunk with pad byte",
         WavBuilder().fmt(1, 1, 16000, 16).chunk("LIST", {'I', 'N', 'F', 'O', 'x'}).chunk("data", three).bytes(),
         three_f},
        {"a later fmt overrides", WavBuilder().fmt(1, 2, 8000, 16).fmt(1, 1, 16000, 16).chunk("data", three).bytes(),
         three_f},
        {"a short fmt is skipped",
         WavBuilder().fmt(1, 1, 16000, 16).chunk("fmt ", Bytes(14, 0)).chunk("data", three).bytes(), three_f},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rec = decode_wav(c.file);
        ASSERT_TRUE(rec);
        // This also proves which fmt counted: in the override case the first one says 8000 Hz
        // stereo, which would be refused or give another rate.
        EXPECT_EQ(rec->rate, 16000u);
        EXPECT_EQ(rec->samples, c.want);
    }
    EXPECT_EQ(decode_wav(WavBuilder().fmt(1, 1, 16000, 16).chunk("data", pcm16({-32768})).bytes())->samples[0],
              -32768.0f / 32767.0f);
    EXPECT_FLOAT_EQ(-32768.0f / 32767.0f, -1.0000305f);
}

TEST(Wav, RefusesEverythingButPcmMono16) {
    const Bytes data = pcm16({1, 2});
    const Bytes good = WavBuilder().fmt(1, 1, 16000, 16).chunk("data", data).bytes();
    // Each copy spoils one byte of a file that is otherwise accepted, so only that check can
    // refuse it. Offset 8 is where "WAVE" starts, after the four-byte size.
    Bytes bad_magic = good;
    bad_magic[0] = 'X';
    Bytes bad_wave = good;
    bad_wave[8] = 'X';
    // The cut at 19 bytes ends one short of the first chunk's eight-byte header, which starts at
    // 12. A size past the end is refused here for a LIST chunk, though a data chunk with the same
    // flaw is decoded as far as it goes.
    const std::pair<const char*, Bytes> cases[] = {
        {"empty", {}},
        {"RIFF only", {'R', 'I', 'F', 'F'}},
        {"header only", Bytes(good.begin(), good.begin() + 12)},
        {"19 bytes", Bytes(good.begin(), good.begin() + 19)},
        {"wrong RIFF", bad_magic},
        {"wrong WAVE", bad_wave},
        {"stereo", WavBuilder().fmt(1, 2, 16000, 16).chunk("data", data).bytes()},
        {"8-bit", WavBuilder().fmt(1, 1, 16000, 8).chunk("data", data).bytes()},
        {"24-bit", WavBuilder().fmt(1, 1, 16000, 24).chunk("data", data).bytes()},
        {"float", WavBuilder().fmt(3, 1, 16000, 32).chunk("data", data).bytes()},
        {"float 16-bit tag", WavBuilder().fmt(3, 1, 16000, 16).chunk("data", data).bytes()},
        {"extensible", WavBuilder().fmt(0xFFFE, 1, 16000, 16).chunk("data", data).bytes()},
        {"data before fmt", WavBuilder().chunk("data", data).fmt(1, 1, 16000, 16).bytes()},
        {"no data chunk", WavBuilder().fmt(1, 1, 16000, 16).chunk("LIST", Bytes(8, 0)).bytes()},
        {"chunk size past the end", WavBuilder().fmt(1, 1, 16000, 16).chunk("LIST", {}, 0xFFFFFFFF).bytes()},
    };
    for (const auto& [name, file] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(decode_wav(file));
    }
}

TEST(Wav, HeldPcmCopiedAsTheFloatRoundTripMakesIt) {
    // Every 16-bit value, through decode_wav and encode_wav and without.
    Bytes pcm(2 * 65536);
    for (int v = 0; v < 65536; ++v) {
        // Runs upward from -32768 to 32767, so the one value that changes is first and can be cut
        // off below.
        const auto s = static_cast<int16_t>(v - 32768);
        std::memcpy(pcm.data() + 2 * v, &s, 2);
    }
    Bytes file(kWavHeaderSize);
    // Takes the number of samples, not bytes: 65536 stands for 131072 bytes of data.
    const auto header = wav_header(65536, 16000);
    std::copy(header.begin(), header.end(), file.begin());
    file.insert(file.end(), pcm.begin(), pcm.end());
    const Bytes round_trip = encode_wav(decode_wav(file)->samples, 16000);
    Bytes copied(pcm.size());
    copy_reencoded(pcm, copied.data());
    // -32768 decodes to just below -1, is clamped and comes back as -32767. The direct copy must
    // make the same change, so the minimum is gone from its output.
    EXPECT_EQ(Bytes(round_trip.begin() + kWavHeaderSize, round_trip.end()), copied);
    EXPECT_TRUE(holds_min_pcm16(pcm));
    EXPECT_FALSE(holds_min_pcm16(copied));
    EXPECT_FALSE(holds_min_pcm16(std::span(pcm).subspan(2)));  // -32768 is the first value
}

TEST(Wav, EncodedSamplesOnlyOfTheFilesEncodeWavWrites) {
    const Bytes file = encode_wav(std::vector<float>{0.5f, -0.25f, 1.0f}, 16000);
    ASSERT_TRUE(encoded_samples(file, 16000));
    EXPECT_EQ(encoded_samples(file, 16000)->size(), 6u);
    // The result points into the file's own bytes rather than a copy, so it is valid only as long
    // as they are.
    EXPECT_EQ(encoded_samples(file, 16000)->data(), file.data() + kWavHeaderSize);
    // A recording without samples still gives a result, which keeps it distinct from a refusal.
    EXPECT_TRUE(encoded_samples(encode_wav({}, 16000), 16000));
    EXPECT_FALSE(encoded_samples(file, 48000));  // another rate
    Bytes longer = file;
    longer.push_back(0);  // a byte after the samples
    EXPECT_FALSE(encoded_samples(longer, 16000));
    longer.push_back(0);  // two: the header's sizes no longer match
    EXPECT_FALSE(encoded_samples(longer, 16000));
    // Forty bytes end inside the 44-byte header.
    EXPECT_FALSE(encoded_samples(Bytes(file.begin(), file.begin() + 40), 16000));
}

}  // namespace
}  // namespace kelmor::audio
