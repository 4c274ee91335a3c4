#include "readaloud/speech_parts.h"

#include "base/text.h"

#include <algorithm>
#include <cstddef>

namespace kelmor::speech_parts {

namespace {

// A chunk has at most this many characters.
constexpr size_t kMostCandidates = 10'000;

// Joins pieces greedily onto a running part: a piece is added while the
// result still passes, otherwise the running part is emitted and the piece
// starts the next one, whether or not it passes by itself.
class GreedyJoin {
public:
    GreedyJoin(std::string_view joiner, const FitTest& fits, std::vector<std::string>& out)
        : joiner_(joiner), fits_(fits), out_(out) {}

    // Whether the piece was taken into the running part.
    bool add(std::string_view piece) {
        std::string candidate;
        if (running_.empty()) {
            candidate = piece;
        } else {
            candidate.reserve(running_.size() + joiner_.size() + piece.size());
            candidate.append(running_).append(joiner_).append(piece);
        }
        if (fits_(candidate)) {
            running_ = std::move(candidate);
            return true;
        }
        return false;
    }

    void add_or_restart(std::string_view piece) {
        if (add(piece)) return;
        flush();
        running_ = piece;
    }

    void restart(std::string piece) { running_ = std::move(piece); }

    void flush() {
        if (!running_.empty()) out_.push_back(std::move(running_));
        running_.clear();
    }

private:
    std::string_view joiner_;
    const FitTest& fits_;
    std::vector<std::string>& out_;
    std::string running_;
};

bool is_white_space_at(std::string_view s, size_t i) {
    const auto c = text::next_code_point(s, i);
    return c && text::is_white_space(*c);
}

bool ends_before_white_space(char32_t c) { return c == U'.' || c == U'!' || c == U'?' || c == U'\u2026'; }
bool ends_always(char32_t c) { return c == U'\u3002' || c == U'\uFF01' || c == U'\uFF1F'; }

std::vector<std::string_view> sentences(std::string_view block) {
    std::vector<std::string_view> out;
    size_t start = 0;
    size_t i = 0;
    while (i < block.size()) {
        const auto c = text::next_code_point(block, i);  // i is now past the character
        if (!c) continue;
        const bool end = ends_always(*c) ||
                         (ends_before_white_space(*c) && i < block.size() && is_white_space_at(block, i));
        if (!end) continue;
        out.push_back(text::trim(block.substr(start, i - start)));
        start = i;
    }
    if (const auto last = text::trim(block.substr(start)); !last.empty()) out.push_back(last);
    return out;
}

// A sentence whole when it fits, else its words joined greedily by single
// spaces, a word that does not fit alone cut into chunks.
void sentence_pieces(std::string_view sentence, const FitTest& fits, std::vector<std::string>& out) {
    if (fits(sentence)) {
        out.emplace_back(sentence);
        return;
    }
    GreedyJoin join(" ", fits, out);
    for (const std::string_view word : text::split_white_space(sentence)) {
        if (join.add(word)) continue;
        join.flush();
        auto chunks = by_chars(word, fits);
        for (size_t i = 0; i + 1 < chunks.size(); ++i) out.push_back(std::move(chunks[i]));
        join.restart(std::move(chunks.back()));
    }
    join.flush();
}

std::vector<std::string> block_parts(std::string_view block, const FitTest& fits) {
    std::vector<std::string> parts;
    if (fits(block)) {
        parts.emplace_back(block);
        return parts;
    }
    std::vector<std::string> pieces;
    for (const std::string_view sentence : sentences(block)) sentence_pieces(sentence, fits, pieces);
    GreedyJoin join(" ", fits, parts);
    for (const std::string& piece : pieces) join.add_or_restart(piece);
    join.flush();
    return parts;
}

}  // namespace

// The longest passing prefix of at most 10,000 characters, found by doubling
// and then halving: the characters are walked only as far as twice the
// chunk's length, so a long word costs time in proportion to its length
// whatever the limit. For a monotone test the chunk is the one a bisection
// over all candidates would find.
std::vector<std::string> by_chars(std::string_view word, const FitTest& fits) {
    std::vector<std::string> chunks;
    std::vector<size_t> ends;  // ends[c - 1]: byte length of the rest's first c characters, as far as walked
    std::string_view rest = word;
    while (!rest.empty()) {
        ends.clear();
        size_t walked = 0;
        // The number of characters available up to c, walking on as needed.
        const auto reach = [&](size_t c) {
            while (ends.size() < c && walked < rest.size()) {
                text::next_code_point(rest, walked);
                ends.push_back(walked);
            }
            return std::min(c, ends.size());
        };
        const auto passes = [&](size_t c) { return fits(rest.substr(0, ends[c - 1])); };

        size_t good = reach(1);  // one character is a chunk without a test
        size_t bad = 0;          // the shortest length known to fail; 0: none yet
        for (size_t c = 2;; c *= 2) {
            const size_t want = std::min(c, kMostCandidates);
            const size_t have = reach(want);
            if (have <= good) break;
            if (!passes(have)) {
                bad = have;
                break;
            }
            good = have;
            if (have < want || have == kMostCandidates) break;
        }
        while (bad > good + 1) {
            const size_t middle = good + (bad - good) / 2;
            if (passes(middle)) good = middle;
            else bad = middle;
        }
        chunks.emplace_back(rest.substr(0, ends[good - 1]));
        rest.remove_prefix(ends[good - 1]);
    }
    return chunks;
}

std::vector<std::string> split_to_fit(std::string_view text, const FitTest& fits) {
    std::vector<std::string> out;
    GreedyJoin join("\n\n", fits, out);
    while (true) {
        const size_t brk = text.find("\n\n");
        const std::string_view block = text::trim(text.substr(0, brk));
        if (!block.empty()) {
            for (const std::string& part : block_parts(block, fits)) join.add_or_restart(part);
        }
        if (brk == std::string_view::npos) break;
        text.remove_prefix(brk + 2);
    }
    join.flush();
    return out;
}

}  // namespace kelmor::speech_parts
