/*
 * Builds a request body as a list of pieces in sending order and reads it out by position. A piece
 * points into the body's own string, at borrowed memory, or at borrowed bytes whose Base64 is
 * worked out during the read. The append methods add pieces and keep the total size in step; read
 * walks the pieces and copies, encodes or adjusts just the stretch asked for. Reading changes
 * nothing, so a position can be read again.
 */
#include "net/body.h"

#include "base/base64.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace kelmor::providers::http {

bool Borrowed::contains(std::string_view needle) const {
    if (needle.empty()) return true;
    const auto in = [&](std::string_view hay) {
        return std::search(hay.begin(), hay.end(), std::boyer_moore_horspool_searcher(needle.begin(), needle.end())) !=
               hay.end();
    };
    if (in(first) || in(second)) return true;
    // Across the seam: the last bytes of first with the first of second.
    const size_t k = needle.size() - 1;
    // A match across the seam takes at least one byte from each side, so at most k from either: a
    // 5-byte needle needs a seam of no more than 8 bytes.
    std::string seam(first.substr(first.size() - std::min(k, first.size())));
    seam += second.substr(0, std::min(k, second.size()));
    return seam.find(needle) != std::string::npos;
}

Body::Body(std::string bytes) : own_(std::move(bytes)) {
    size_ = own_.size();
    if (size_) pieces_.push_back({nullptr, 0, size_});
}

void Body::grow_own(size_t n) {
    // The caller has already grown own_ by n, so the new bytes are its last n. An own piece at the
    // end of the list reaches right up to them and just gets longer.
    if (!pieces_.empty() && !pieces_.back().borrowed && !pieces_.back().encoded) pieces_.back().size += n;
    else pieces_.push_back({nullptr, own_.size() - n, n});
    size_ += n;
}

void Body::append(std::string_view bytes) {
    own_.append(bytes);
    grow_own(bytes.size());
}

// The pointer holds only until own_ next grows, which may move the string.
char* Body::extend(size_t n) {
    const size_t at = own_.size();
    own_.resize(at + n);
    grow_own(n);
    return own_.data() + at;
}

namespace {

// Where a sample of the piece is -32768 (00 80), its low byte becomes 01:
// out holds the piece's bytes from `from` on.
void fix_min(std::string_view piece, size_t from, std::span<char> out) {
    // Samples start at even offsets of the piece. With from = 3, out[0] is a high byte, so the
    // loop starts at i = 1, offset 4. The high byte is looked up in the piece, as it may lie past
    // the end of out.
    for (size_t i = from % 2; i < out.size(); i += 2) {
        const size_t at = from + i;  // a sample's low byte
        if (at + 1 < piece.size() && piece[at] == 0 && static_cast<unsigned char>(piece[at + 1]) == 0x80) out[i] = 0x01;
    }
}

}  // namespace

namespace {

// out.size() characters of the Base64 of bytes, from character `from` on.
void encode_range(const Borrowed& bytes, size_t from, std::span<char> out) {
    constexpr size_t kGroups = 1024;
    char in[3 * kGroups];
    char chars[4 * kGroups];
    size_t done = 0;
    while (done < out.size()) {
        // With from = 5 and 6 characters wanted: group 1, bytes from 3 on, skip 1, and (1 + 6 + 3)
        // / 4 = 2 groups.
        const size_t group = (from + done) / 4;
        const size_t at = 3 * group;  // first byte of the group
        const size_t skip = from + done - 4 * group;
        // Only the groups this read needs: a small read stays cheap.
        const size_t groups = std::min(kGroups, (skip + out.size() - done + 3) / 4);
        const size_t n = std::min(3 * groups, bytes.size() - at);
        // The groups' bytes from first, then from second.
        size_t got = 0;
        if (at < bytes.first.size()) {
            got = std::min(n, bytes.first.size() - at);
            std::memcpy(in, bytes.first.data() + at, got);
        }
        if (got < n) {
            const size_t second_at = at + got - bytes.first.size();
            std::memcpy(in + got, bytes.second.data() + second_at, n - got);
            if (bytes.min_as_next) fix_min(bytes.second, second_at, std::span(in + got, n - got));
        }
        base64::encode_to(chars, std::span(reinterpret_cast<const uint8_t*>(in), n));
        const size_t take = std::min((n + 2) / 3 * 4 - skip, out.size() - done);
        std::memcpy(out.data() + done, chars + skip, take);
        done += take;
    }
}

}  // namespace

void Body::append_base64(const Borrowed& bytes) {
    // Every started group of 3 bytes gives 4 characters: 4 bytes make 8.
    const size_t size = (bytes.size() + 2) / 3 * 4;
    if (!bytes.owner) {
        encode_range(bytes, 0, std::span(extend(size), size));
        return;
    }
    encoded_.push_back(std::make_shared<const Borrowed>(bytes));
    pieces_.push_back({nullptr, 0, size, false, encoded_.back().get()});
    size_ += size;
    owners_.push_back(bytes.owner);
}

void Body::append(const Borrowed& bytes) {
    if (!bytes.owner) {
        append(bytes.first);
        // Only the copy of second, from here on, holds samples to adjust.
        const size_t at = own_.size();
        append(bytes.second);
        if (bytes.min_as_next) fix_min(bytes.second, 0, std::span(own_).subspan(at));
        return;
    }
    if (!bytes.first.empty()) pieces_.push_back({bytes.first.data(), 0, bytes.first.size()});
    if (!bytes.second.empty()) pieces_.push_back({bytes.second.data(), 0, bytes.second.size(), bytes.min_as_next});
    size_ += bytes.size();
    owners_.push_back(bytes.owner);
}

size_t Body::read(size_t at, std::span<char> out) const {
    size_t done = 0;
    size_t start = 0;  // of the current piece within the body
    for (const Piece& p : pieces_) {
        if (done == out.size()) break;
        const size_t end = start + p.size;
        // Pieces that end at or before the position are passed over: with pieces of 10 and 20
        // bytes, position 12 starts 2 bytes into the second.
        if (at + done < end) {
            const size_t from = at + done - start;
            const size_t n = std::min(p.size - from, out.size() - done);
            if (p.encoded) {
                encode_range(*p.encoded, from, out.subspan(done, n));
            } else {
                const char* src = p.borrowed ? p.borrowed + from : own_.data() + p.own_at + from;
                std::memcpy(out.data() + done, src, n);
                if (p.min_as_next) fix_min({p.borrowed, p.size}, from, out.subspan(done, n));
            }
            done += n;
        }
        start = end;
    }
    return done;
}

std::string Body::flat() const {
    if (!borrows()) return own_;
    std::string out(size_, '\0');
    read(0, out);
    return out;
}

}  // namespace kelmor::providers::http
