/*
 * Writes FLAC and Ogg Opus streams of silence straight into byte vectors, field by field, with no
 * codec library. For FLAC, flac_of() packs STREAMINFO through BitWriter, then appends frames that
 * differ in nothing but their number and their checksums. For Ogg, put_page() wraps finished
 * packets, while its callers keep sequence numbers, flags and granule positions right. The order
 * of the writes matters, as a checksum is taken once the bytes it covers are in place.
 */
#include "support/silent_audio.h"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace kelmor::testing {
namespace {

// The largest value that STREAMINFO's 16-bit block size fields can hold, so a frame stands for as
// many samples as they allow.
constexpr uint32_t kFlacBlock = 65535;

// Big-endian, the most significant of the bits first.
class BitWriter {
public:
    // Bits reach bytes_ in groups of eight, so a total that is no multiple of 8 keeps its last
    // bits in acc_, unseen by bytes(). put(5, 3) adds 1, 0, 1.
    void put(uint64_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            acc_ = static_cast<uint8_t>((acc_ << 1) | ((value >> i) & 1));
            if (++filled_ == 8) {
                bytes_.push_back(acc_);
                acc_ = 0;
                filled_ = 0;
            }
        }
    }
    std::vector<uint8_t>& bytes() { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    uint8_t acc_ = 0;
    int filled_ = 0;
};

// Polynomial 0x07 from a start of 0, with nothing inverted at the end: the single byte 0x01 gives
// 0x07.
uint8_t crc8(const std::vector<uint8_t>& bytes) {
    uint8_t crc = 0;
    for (const uint8_t b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = static_cast<uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

uint16_t crc16(const std::vector<uint8_t>& bytes) {
    uint16_t crc = 0;
    for (const uint8_t b : bytes) {
        crc ^= static_cast<uint16_t>(b << 8);
        for (int i = 0; i < 8; ++i) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x8005 : crc << 1);
    }
    return crc;
}

// A frame number in FLAC's UTF-8-like coding.
void put_coded(std::vector<uint8_t>& out, uint64_t n) {
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
        return;
    }
    // extra counts the bytes after the first: each takes 6 bits, and the first keeps 6 - extra.
    // One extra byte makes 11 bits, so 128 becomes 0xC2 0x80, and 2048 is the first number to need
    // two.
    int extra = 1;
    while (extra < 6 && n >= (uint64_t{1} << (6 * extra + 6 - extra))) ++extra;
    out.push_back(static_cast<uint8_t>((0xFF00 >> (extra + 1)) | (n >> (6 * extra))));
    for (int i = extra - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(0x80 | ((n >> (6 * i)) & 0x3F)));
}

uint8_t flac_rate_code(uint32_t rate) {
    switch (rate) {
        case 44100: return 9;
        case 48000: return 10;
        default: return 0;  // the rate of STREAMINFO
    }
}

// Starts at 0 and is not inverted at the end, unlike the common CRC-32 of zip files. from lets a
// page be summed where it lies, behind the pages already in the vector.
uint32_t ogg_crc(const std::vector<uint8_t>& bytes, size_t from) {
    uint32_t crc = 0;
    for (size_t i = from; i < bytes.size(); ++i) {
        crc ^= static_cast<uint32_t>(bytes[i]) << 24;
        for (int k = 0; k < 8; ++k) crc = crc & 0x80000000u ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

void put_le(std::vector<uint8_t>& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// One Ogg page of whole packets, each shorter than 255 bytes.
void put_page(std::vector<uint8_t>& out, uint8_t flags, uint64_t granule, uint32_t sequence,
              const std::vector<std::vector<uint8_t>>& packets, uint32_t serial = 0x4B454C4D) {
    const size_t start = out.size();
    for (const char c : std::string_view("OggS")) out.push_back(static_cast<uint8_t>(c));
    out.push_back(0);
    out.push_back(flags);
    put_le(out, granule, 8);
    put_le(out, serial, 4);
    put_le(out, sequence, 4);
    const size_t crc_at = out.size();
    // The checksum is taken with its own field at zero, then written over these four bytes.
    put_le(out, 0, 4);
    // One byte counts the packets, so a page takes at most 255. A length below 255 also marks its
    // packet's end; a 255 would mean that the packet goes on.
    out.push_back(static_cast<uint8_t>(packets.size()));
    for (const auto& p : packets) out.push_back(static_cast<uint8_t>(p.size()));
    for (const auto& p : packets) out.insert(out.end(), p.begin(), p.end());
    const uint32_t crc = ogg_crc(out, start);
    for (int i = 0; i < 4; ++i) out[crc_at + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (8 * i));
}

std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

constexpr uint64_t kPacketSamples = 5760;  // 120 ms at 48 kHz
// CELT, full band, 20 ms frames, mono, code 3: six frames of equal, here
// empty, size.
const std::vector<uint8_t> kEmptyPacket = {0xFB, 0x06};

std::vector<uint8_t> opus_head() {
    std::vector<uint8_t> head = bytes_of("OpusHead");
    head.push_back(1);       // version
    head.push_back(1);       // one channel
    put_le(head, 0, 2);      // no pre-skip
    put_le(head, 48000, 4);  // the input's rate
    put_le(head, 0, 2);      // no gain
    head.push_back(0);       // mapping family 0
    return head;
}

std::vector<uint8_t> opus_tags() {
    std::vector<uint8_t> tags = bytes_of("OpusTags");
    put_le(tags, 4, 4);
    tags.insert(tags.end(), {'t', 'e', 's', 't'});
    put_le(tags, 0, 4);
    return tags;
}

// Frames of a fixed block size carry their frame's number, those of a
// variable one their first sample's: here the frame's number all the same.
std::vector<uint8_t> flac_of(uint32_t rate, uint64_t frames, uint64_t stated_samples, bool variable) {
    std::vector<uint8_t> out = bytes_of("fLaC");
    out.insert(out.end(), {0x80, 0x00, 0x00, 34});  // the last block, STREAMINFO, its length
    // The fields add up to 272 bits, exactly the 34 bytes announced above, so BitWriter holds
    // nothing back.
    BitWriter info;
    info.put(kFlacBlock, 16);
    info.put(kFlacBlock, 16);
    info.put(0, 24);  // frame sizes unknown
    info.put(0, 24);
    info.put(rate, 20);
    info.put(0, 3);   // one channel
    info.put(15, 5);  // 16 bits
    info.put(stated_samples, 36);
    for (int i = 0; i < 16; ++i) info.put(0, 8);  // no MD5
    out.insert(out.end(), info.bytes().begin(), info.bytes().end());

    for (uint64_t n = 0; n < frames; ++n) {
        // The last bit of the second byte tells fixed from variable block size. 0x70 says that the
        // block size follows the frame number in 16 bits; 0x08 is mono at 16 bits a sample.
        std::vector<uint8_t> frame = {0xFF, static_cast<uint8_t>(variable ? 0xF9 : 0xF8),
                                      static_cast<uint8_t>(0x70 | flac_rate_code(rate)), 0x08};
        put_coded(frame, n);
        frame.push_back(static_cast<uint8_t>((kFlacBlock - 1) >> 8));  // the block size, minus one
        frame.push_back(static_cast<uint8_t>((kFlacBlock - 1) & 0xFF));
        frame.push_back(crc8(frame));
        frame.insert(frame.end(), {0x00, 0x00, 0x00});  // a constant subframe of 0
        const uint16_t crc = crc16(frame);
        frame.push_back(static_cast<uint8_t>(crc >> 8));
        frame.push_back(static_cast<uint8_t>(crc & 0xFF));
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

}  // namespace

std::vector<uint8_t> silent_flac(uint32_t rate, uint64_t frames, uint64_t stated_samples) {
    return flac_of(rate, frames, stated_samples, false);
}

std::vector<uint8_t> misnumbered_flac(uint32_t rate, uint64_t frames) { return flac_of(rate, frames, 0, true); }

std::vector<uint8_t> silent_ogg_opus(double seconds) {
    constexpr size_t kPerPage = 255;
    const std::vector<uint8_t> head = opus_head();
    const std::vector<uint8_t> tags = opus_tags();
    std::vector<uint8_t> out;
    uint32_t sequence = 0;
    put_page(out, 0x02, 0, sequence++, {head});
    put_page(out, 0x00, 0, sequence++, {tags});
    const std::vector<uint8_t>& packet = kEmptyPacket;
    // Rounded up to whole packets: 1 second is 8.33 packets, so 9 are written, 1.08 seconds. Zero
    // seconds gives the two header pages alone.
    const auto packets = static_cast<uint64_t>(std::ceil(seconds * 48000 / kPacketSamples));
    uint64_t granule = 0;
    for (uint64_t done = 0; done < packets;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kPerPage, packets - done));
        done += n;
        // The position after the page's last packet: a full page adds 255 * 5760 = 1,468,800
        // samples, 30.6 seconds.
        granule += n * kPacketSamples;
        put_page(out, done == packets ? 0x04 : 0x00, granule, sequence++, std::vector<std::vector<uint8_t>>(n, packet));
    }
    return out;
}

std::vector<uint8_t> silent_ogg_opus_streams(uint32_t streams, bool chained) {
    std::vector<uint8_t> out;
    // Each stream needs a serial of its own, which tells its pages from those of the streams
    // beside it.
    const auto serial = [](uint32_t i) { return 0x10000 + i; };
    const auto head = [&](uint32_t i) { put_page(out, 0x02, 0, 0, {opus_head()}, serial(i)); };
    const auto tags = [&](uint32_t i) { put_page(out, 0x00, 0, 1, {opus_tags()}, serial(i)); };
    const auto audio = [&](uint32_t i) { put_page(out, 0x04, kPacketSamples, 2, {kEmptyPacket}, serial(i)); };
    if (chained) {
        for (uint32_t i = 0; i < streams; ++i) {
            head(i);
            tags(i);
            audio(i);
        }
        return out;
    }
    // Every stream's first page comes before any other page.
    for (uint32_t i = 0; i < streams; ++i) head(i);
    for (uint32_t i = 0; i < streams; ++i) tags(i);
    for (uint32_t i = 0; i < streams; ++i) audio(i);
    return out;
}

}  // namespace kelmor::testing
