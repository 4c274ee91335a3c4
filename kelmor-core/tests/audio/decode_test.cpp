#include "audio/decode.h"

#include "audio/wav.h"
#include "base/fsutil.h"
#include "support/matchers.h"
#include "support/peak_memory.h"
#include "support/signal.h"
#include "support/silent_audio.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <link.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace kelmor::audio {
namespace {

using kelmor::testing::middle;
using kelmor::testing::misnumbered_flac;
using kelmor::testing::peak;
using kelmor::testing::peak_growth;
using kelmor::testing::silent_flac;
using kelmor::testing::silent_ogg_opus;
using kelmor::testing::silent_ogg_opus_streams;
using kelmor::testing::TempDir;
using kelmor::testing::tone_frequency;

// Each fixture is a 440 Hz sine of 0.25 s at 1/8 of full scale (the 5.1
// Opus one at 1/4 on all six channels), made once with ffmpeg.
const std::filesystem::path kFixtures = std::filesystem::path(KELMOR_CORE_TESTS_DIR) / "audio" / "fixtures";

std::string fixture_text(const std::string& name) {
    auto text = fsutil::read_file(kFixtures / name);
    EXPECT_TRUE(text) << name;
    return text ? *text : std::string();
}

void write(const std::filesystem::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

TEST(Decode, EveryFormatToItsRateLengthAndTone) {
    // clang-format off
    const struct {
        const char* file;
        uint32_t rate;
        size_t packet;  // the tolerance of the length: one packet of the codec
    } cases[] = {
        {"s16.wav", 16000, 0},     {"f32.wav", 8000, 0},      {"s24.wav", 8000, 0},
        {"adpcm.wav", 22050, 1017}, {"tone.aiff", 8000, 0},   {"tone.caf", 8000, 0},
        {"tone.flac", 22050, 4608}, {"tone.mp3", 22050, 576}, {"aac.m4a", 22050, 1024},
        {"alac.m4a", 11025, 4096},  {"vorbis.ogg", 22050, 1024}, {"opus.ogg", 48000, 960},
        {"opus.webm", 48000, 960},  {"opus51.ogg", 48000, 960},
        // A bare ADTS stream has no container to trim the encoder's priming
        // and padding, so it comes out a packet longer still.
        {"tone.aac", 22050, 2048},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto rec = decode_file(kFixtures / c.file);
        ASSERT_OK(rec);
        EXPECT_EQ(rec->rate, c.rate);
        EXPECT_NEAR(static_cast<double>(rec->samples.size()), 0.25 * c.rate, static_cast<double>(c.packet) + 1);
        EXPECT_NEAR(tone_frequency(rec->samples, rec->rate), 440.0, 3.0);
        const float want_peak = std::string(c.file) == "opus51.ogg" ? 0.25f : 0.125f;
        EXPECT_NEAR(peak(middle(rec->samples)), want_peak, want_peak * 0.25f);

        // The same bytes from memory, with the extension as the hint.
        const std::string ext = std::filesystem::path(c.file).extension().string().substr(1);
        const std::string bytes = fixture_text(c.file);
        auto again = decode_bytes(std::vector<uint8_t>(bytes.begin(), bytes.end()), ext);
        ASSERT_OK(again);
        EXPECT_EQ(again->samples, rec->samples);
    }
}

TEST(Decode, ChannelsAreAveraged) {
    auto rec = decode_file(kFixtures / "opposite.wav");
    ASSERT_OK(rec);
    EXPECT_EQ(rec->rate, 44100u);
    EXPECT_EQ(rec->samples.size(), 2205u);
    EXPECT_EQ(peak(rec->samples), 0.0f);
    // Six channels of Opus stay within ±1: every channel is decoded and averaged.
    auto six = decode_file(kFixtures / "opus51.ogg");
    ASSERT_OK(six);
    EXPECT_LE(peak(six->samples), 1.0f);
}

TEST(Decode, Failures) {
    TempDir dir;
    write(dir / "empty.mp3", "");
    write(dir / "notes.mp3", "these are my notes, not music\n");
    write(dir / "notes.wav", "RIFF but not really");
    std::filesystem::create_directory(dir / "folder.mp3");
    const struct {
        std::filesystem::path path;
        std::string prefix;
    } cases[] = {
        {kFixtures / "video.mp4", "the file contains no audio"},
        {dir / "empty.mp3", "this is not an audio format Kelmor reads: "},
        {dir / "notes.mp3", "this is not an audio format Kelmor reads: "},
        {dir / "notes.wav", "this is not an audio format Kelmor reads: "},
        {dir / "missing.mp3", "the file could not be opened: No such file or directory"},
        {dir / "folder.mp3", "the file could not be opened: Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = decode_file(c.path);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message().substr(0, c.prefix.size()), c.prefix);
    }
    auto empty = decode_bytes({}, "wav");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind(), DecodeError::Kind::Unsupported);
}

TEST(Decode, RefusalsSayWhatWasFound) {
    // An MPEG transport stream (sync byte 0x47 every 188 bytes) is a format
    // the library knows but Kelmor does not read.
    std::vector<uint8_t> ts;
    for (int i = 0; i < 20; ++i) {
        const uint8_t head[] = {0x47, 0x1F, 0xFF, 0x10};
        ts.insert(ts.end(), std::begin(head), std::end(head));
        ts.insert(ts.end(), 184, 0xFF);
    }
    // An Ogg Opus file cut inside its headers.
    const std::string opus = fixture_text("opus.ogg");
    const struct {
        std::vector<uint8_t> bytes;
        const char* hint;
        std::string want;
    } cases[] = {
        {ts, "", "this is not an audio format Kelmor reads: the format mpegts is not one Kelmor reads"},
        {ts, "mp3", "this is not an audio format Kelmor reads: the format mpegts is not one Kelmor reads"},
        {std::vector<uint8_t>(opus.begin(), opus.begin() + 100), "ogg",
         "this is not an audio format Kelmor reads: the file ends before any audio"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        auto r = decode_bytes(c.bytes, c.hint);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), DecodeError::Kind::Unsupported);
        EXPECT_EQ(r.error().message(), c.want);
    }
}

TEST(Decode, TruncatedFilesGiveWhatDecoded) {
    TempDir dir;
    // The Ogg fixtures have a page per 50 ms, so a cut leaves whole pages.
    for (const char* f : {"tone.mp3", "tone.flac", "opus.ogg", "opus.webm"}) {
        SCOPED_TRACE(f);
        const std::string whole = fixture_text(f);
        auto full = decode_file(kFixtures / f);
        ASSERT_OK(full);
        write(dir / f, std::string_view(whole).substr(0, whole.size() * 8 / 10));
        auto part = decode_file(dir / f);
        ASSERT_OK(part);
        EXPECT_EQ(part->rate, full->rate);
        EXPECT_GT(part->samples.size(), full->samples.size() / 4);
        EXPECT_LT(part->samples.size(), full->samples.size());
    }
}

TEST(Decode, PlaylistsOpenNothingElse) {
    TempDir dir;
    const std::string target = (kFixtures / "s16.wav").string();
    const std::pair<const char*, std::string> cases[] = {
        {"hls.mp3", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + target + "\n#EXT-X-ENDLIST\n"},
        {"hls.m3u8", "#EXTM3U\n#EXTINF:1,\nfile://" + target + "\n"},
        {"remote.mp3", "#EXTM3U\n#EXTINF:1,\nhttp://127.0.0.1:9/a.wav\n"},
        {"concat.mp3", "ffconcat version 1.0\nfile '" + target + "'\n"},
        {"list.wav", "[playlist]\nFile1=" + target + "\nNumberOfEntries=1\n"},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        write(dir / name, content);
        auto r = decode_file(dir / name);
        ASSERT_FALSE(r) << "decoded " << r->samples.size() << " samples";
        EXPECT_EQ(r.error().kind(), DecodeError::Kind::Unsupported) << r.error().message();
    }
}

TEST(Decode, TheNestedOpenGuardRefusesBehindTheWhitelist) {
    // With playlists allowed through, the guard itself must keep the
    // segment (a real MP3, which the library would otherwise decode) from
    // being opened.
    const std::string target = (kFixtures / "tone.mp3").string();
    for (const std::string& playlist :
         {"#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + target + "\n#EXT-X-ENDLIST\n",
          "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nfile://" + target + "\n#EXT-X-ENDLIST\n"}) {
        SCOPED_TRACE(playlist);
        auto r = decode_bytes_allowing_for_testing(std::vector<uint8_t>(playlist.begin(), playlist.end()), "m3u8",
                                                   "hls,mp3");
        ASSERT_FALSE(r) << "decoded " << r->samples.size() << " samples";
    }
}

// "RIFF", "WAVE", a 16 kHz mono 16-bit "fmt " chunk, then a "LIST" chunk that
// claims about 3 GB and holds an "INFO" list whose "data" sub-chunk claims
// about 1.7 GB: 108 bytes in all. The fuzz corpus keeps the same bytes.
std::vector<uint8_t> oversized_list_wav() {
    std::vector<uint8_t> b;
    // Byte by byte: GCC 12 at -O2 takes an insert of the four bytes into the
    // empty vector for an overflow.
    const auto tag = [&](const char* t) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(t[i]));
    };
    const auto le = [&](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    tag("RIFF");
    le(100, 4);
    tag("WAVE");
    tag("fmt ");
    // size, PCM, one channel, rate, bytes per second, block align, bits
    const std::pair<uint32_t, int> fmt[] = {{16, 4}, {1, 2}, {1, 2}, {16000, 4}, {32000, 4}, {2, 2}, {16, 2}};
    for (const auto& [value, bytes] : fmt) le(value, bytes);
    tag("LIST");
    le(3'000'000'000u, 4);
    tag("INFO");
    tag("data");
    le(1'700'000'000u, 4);
    b.resize(108, 0);
    return b;
}

TEST(Decode, ClaimedSizesDoNotBecomeAllocations) {
    const std::vector<uint8_t> wav = oversized_list_wav();
    ASSERT_EQ(wav.size(), 108u);
    EXPECT_FALSE(decode_bytes(wav, "wav"));

    const int64_t grown = peak_growth([&] { (void)decode_bytes(wav, "wav"); });
    ASSERT_GE(grown, 0);
    EXPECT_LT(grown, int64_t{64} << 20) << "decoding 108 bytes grew the peak by " << (grown >> 20) << " MiB";
}

void write(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
    write(p, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

TEST(DecodeToWav, HoldsWhatDecodingThenMakingTheWavGives) {
    for (const auto& entry : std::filesystem::directory_iterator(kFixtures)) {
        const auto& path = entry.path();
        if (path.filename() == "video.mp4") continue;
        SCOPED_TRACE(path.filename());
        auto rec = decode_file(path);
        ASSERT_OK(rec);
        auto held = decode_file_to_wav(path);
        ASSERT_OK(held);
        EXPECT_EQ(held->wav, rec->to_wav());
        EXPECT_EQ(held->seconds, static_cast<double>(rec->samples.size()) / rec->rate);
    }
    auto video = decode_file_to_wav(kFixtures / "video.mp4");
    ASSERT_FALSE(video);
    EXPECT_EQ(video.error().kind(), DecodeError::Kind::NoAudio);
}

constexpr int64_t kMiB = int64_t{1} << 20;
// The held WAV's bytes for a length: 16-bit samples at 16 kHz.
constexpr int64_t held_bytes(double seconds) { return static_cast<int64_t>(seconds * 32000); }

// What decode_file_to_wav answers, in a few words: the error's text, or
// the length held and the WAV's size.
std::string outcome(const Result<HeldFile, DecodeError>& held) {
    if (!held) return held.error().message();
    return "held " + std::to_string(held->seconds) + " s in " + std::to_string(held->wav.size()) + " bytes";
}

// What a child's decoding takes whatever it decodes (FFmpeg's contexts,
// the pages it touches): about 10 MiB of resident set in a debug build.
constexpr int64_t kDecodingFloor = 24 * kMiB;
// What one more stream of a file may cost while its streams are probed.
constexpr int64_t kStreamCost = kMiB / 2;

// A small file of long silence (each FLAC frame holds 1.4 s in 15 bytes)
// is refused once its audio runs past the longest length, before any
// decoding: by the length the container states, else by its packets'
// count.
TEST(DecodeToWav, AudioPastTheLongestIsRefusedEarlyNamingTheFile) {
    TempDir dir;
    const auto frames = [](double seconds) { return static_cast<uint64_t>(std::ceil(seconds * 48000 / 65535)); };
    const uint64_t five_hours = frames(5 * 3600.0);
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        double longest;
        const char* want;
        int64_t peak;  // the bound of the peak's growth, in bytes
    } cases[] = {
        {"stated.flac", silent_flac(48000, five_hours, five_hours * 65535), kLongestFileSeconds,
         "the file \"stated.flac\" is longer than 4 hours, the longest Kelmor transcribes", kDecodingFloor},
        {"meeting day.ogg", silent_ogg_opus(5 * 3600.0), kLongestFileSeconds,
         "the file \"meeting day.ogg\" is longer than 4 hours, the longest Kelmor transcribes", kDecodingFloor},
        // No length stated: an hour (691 MB as floats), refused after a minute.
        {"unstated.flac", silent_flac(48000, frames(3600), 0), 60,
         "the file \"unstated.flac\" is longer than 1 minute, the longest Kelmor transcribes", kDecodingFloor},
    };
    for (const auto& c : cases) write(dir / c.name, c.bytes);
    // Here, so that FFmpeg is loaded before the children measure.
    auto held = decode_file_to_wav(dir / "unstated.flac", 60);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().kind(), DecodeError::Kind::TooLong);
    EXPECT_EQ(held.error().detail(), "unstated.flac");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_LT(c.bytes.size(), 500'000u);
        const auto path = dir / c.name;
        const auto run = kelmor::testing::peak_of([&] { return outcome(decode_file_to_wav(path, c.longest)); });
        EXPECT_EQ(run.said, c.want);
        ASSERT_GE(run.grown, 0);
        EXPECT_LT(run.grown, c.peak) << "the peak grew by " << (run.grown >> 10) << " KiB";
    }
}

// Five minutes at 48 kHz are 57.6 MB as floats, 9.6 MB as the held WAV.
TEST(DecodeToWav, MemoryGrowsWithTheHeldSizeNotWithTheFilesRate) {
    TempDir dir;
    const auto path = dir / "lecture.ogg";
    write(path, silent_ogg_opus(300));
    ASSERT_OK(decode_file(kFixtures / "opus.ogg"));  // FFmpeg loaded here, not in the child
    const auto run = kelmor::testing::peak_of([&] { return outcome(decode_file_to_wav(path)); });
    EXPECT_EQ(run.said, "held 300.000000 s in " + std::to_string(kWavHeaderSize + held_bytes(300)) + " bytes");
    ASSERT_GE(run.grown, 0);
    EXPECT_LT(run.grown, held_bytes(300) * 5 / 4 + kDecodingFloor)
        << "the peak grew by " << (run.grown >> 10) << " KiB";
}

// Without a stated length the WAV is sized by the packets' count, so the
// peak stays near what is held: no buffer grown by doubling (three times
// the held size while it moves), nor what a stream past the most costs.
TEST(DecodeToWav, ThePeakStaysNearWhatIsHeld) {
    TempDir dir;
    // 520 FLAC frames at 16 kHz: 35.5 minutes, 68 MB held, no length stated.
    const uint64_t frames = 520;
    const double flac_seconds = frames * 65535 / 16000.0;
    const auto held_text = [](double seconds) {
        return "held " + std::to_string(seconds) + " s in " + std::to_string(kWavHeaderSize + held_bytes(seconds)) +
               " bytes";
    };
    const auto near = [](double seconds) { return held_bytes(seconds) * 5 / 4 + kDecodingFloor; };
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string want;
        int64_t peak;  // the bound of the peak's growth, in bytes
    } cases[] = {
        {"unstated.flac", silent_flac(16000, frames, 0), held_text(flac_seconds), near(flac_seconds)},
        // Frames whose numbers say a sample each: the packets count 520.
        {"misnumbered.flac", misnumbered_flac(16000, frames), held_text(flac_seconds), near(flac_seconds)},
        // 5,000 links of one packet each, one after another: ten minutes.
        {"chained.ogg", silent_ogg_opus_streams(5000, true), held_text(600), near(600)},
        // Side by side, every stream costs a decoder before any is chosen
        // (an Opus decoder's probe takes some 450 KiB without sanitizers).
        {"64 streams.ogg", silent_ogg_opus_streams(64, false), held_text(0.12), near(0.12) + 64 * kStreamCost},
        {"500 streams.ogg", silent_ogg_opus_streams(500, false),
         "the file \"500 streams.ogg\" needs more memory to decode than Kelmor gives one file", kDecodingFloor},
        {"5000 streams.ogg", silent_ogg_opus_streams(5000, false),
         "the file \"5000 streams.ogg\" needs more memory to decode than Kelmor gives one file", kDecodingFloor},
    };
    for (const auto& c : cases) write(dir / c.name, c.bytes);
    ASSERT_OK(decode_file(kFixtures / "opus.ogg"));  // FFmpeg loaded here, not in the children
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / c.name;
        const auto run = kelmor::testing::peak_of([&] { return outcome(decode_file_to_wav(path)); });
        EXPECT_EQ(run.said, c.want);
        ASSERT_GE(run.grown, 0);
        EXPECT_LT(run.grown, c.peak) << "the peak grew by " << (run.grown >> 10) << " KiB";
    }
    auto refused = decode_file_to_wav(dir / "5000 streams.ogg");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), DecodeError::Kind::TooLarge);
    EXPECT_EQ(refused.error().detail(), "5000 streams.ogg");
}

TEST(Decode, OwnWavFromMemory) {
    std::vector<float> x(12345);
    for (size_t i = 0; i < x.size(); ++i) x[i] = 0.5f * std::sin(0.1f * static_cast<float>(i));
    auto rec = decode_bytes(encode_wav(x, 16000), "wav");
    ASSERT_OK(rec);
    EXPECT_EQ(rec->rate, 16000u);
    ASSERT_EQ(rec->samples.size(), x.size());
    for (size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(rec->samples[i], x[i], 1.0 / 32767) << i;
}

// The names of the libraries the test program itself was linked against:
// it links the core as the program does.
std::vector<std::string> needed_libraries() {
    std::vector<std::string> out;
    const char* strings = nullptr;
    for (const ElfW(Dyn)* d = _DYNAMIC; d->d_tag != DT_NULL; ++d)
        if (d->d_tag == DT_STRTAB) strings = reinterpret_cast<const char*>(d->d_un.d_ptr);
    for (const ElfW(Dyn)* d = _DYNAMIC; d->d_tag != DT_NULL; ++d)
        if (d->d_tag == DT_NEEDED && strings) out.emplace_back(strings + d->d_un.d_val);
    return out;
}

bool mapped(std::string_view library) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(library) != std::string::npos) return true;
    return false;
}

TEST(Decode, FfmpegIsLoadedAtTheFirstDecodingOnly) {
    for (const auto& name : needed_libraries()) {
        EXPECT_FALSE(name.starts_with("libavformat") || name.starts_with("libavcodec") || name.starts_with("libavutil"))
            << name;
    }
    const bool before = mapped("/libavformat.so");
    auto rec = decode_bytes(encode_wav(std::vector<float>(160, 0.25f), 16000), "wav");
    ASSERT_OK(rec);
    EXPECT_EQ(rec->samples.size(), 160u);
    EXPECT_TRUE(mapped("/libavformat.so"));
    // Alone in its process, as CTest runs each test, nothing decoded before.
    if (::testing::GTEST_FLAG(filter) == "Decode.FfmpegIsLoadedAtTheFirstDecodingOnly") {
        EXPECT_FALSE(before);
    }
}

}  // namespace
}  // namespace kelmor::audio
