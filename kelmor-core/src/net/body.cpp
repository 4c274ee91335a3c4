#include "net/body.h"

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
    std::string seam(first.substr(first.size() - std::min(k, first.size())));
    seam += second.substr(0, std::min(k, second.size()));
    return seam.find(needle) != std::string::npos;
}

Body::Body(std::string bytes) : own_(std::move(bytes)) {
    size_ = own_.size();
    if (size_) pieces_.push_back({nullptr, 0, size_});
}

void Body::grow_own(size_t n) {
    if (!pieces_.empty() && !pieces_.back().borrowed) pieces_.back().size += n;
    else pieces_.push_back({nullptr, own_.size() - n, n});
    size_ += n;
}

void Body::append(std::string_view bytes) {
    own_.append(bytes);
    grow_own(bytes.size());
}

char* Body::extend(size_t n) {
    const size_t at = own_.size();
    own_.resize(at + n);
    grow_own(n);
    return own_.data() + at;
}

void Body::append(const Borrowed& bytes) {
    if (!bytes.owner) {
        append(bytes.first);
        append(bytes.second);
        return;
    }
    for (std::string_view s : {bytes.first, bytes.second}) {
        if (s.empty()) continue;
        pieces_.push_back({s.data(), 0, s.size()});
        size_ += s.size();
    }
    owners_.push_back(bytes.owner);
}

size_t Body::read(size_t at, std::span<char> out) const {
    size_t done = 0;
    size_t start = 0;  // of the current piece within the body
    for (const Piece& p : pieces_) {
        if (done == out.size()) break;
        const size_t end = start + p.size;
        if (at + done < end) {
            const size_t from = at + done - start;
            const size_t n = std::min(p.size - from, out.size() - done);
            const char* src = p.borrowed ? p.borrowed + from : own_.data() + p.own_at + from;
            std::memcpy(out.data() + done, src, n);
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
