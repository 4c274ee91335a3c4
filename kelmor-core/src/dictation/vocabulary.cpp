#include "dictation/vocabulary.h"

#include "base/text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

namespace kelmor::vocabulary {

namespace {

// The classic two-row edit distance. Once every entry of a row exceeds the
// limit the distance can only be larger, so the walk stops there and answers
// limit + 1; with no limit it is the exact distance.
size_t distance_within(std::u32string_view a, std::u32string_view b, size_t limit) {
    const size_t gap = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
    if (gap > limit) return limit + 1;
    std::vector<size_t> prev(b.size() + 1), row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
    for (size_t k = 1; k <= a.size(); ++k) {
        row[0] = k;
        size_t least = k;
        for (size_t j = 1; j <= b.size(); ++j) {
            row[j] = std::min({prev[j] + 1, row[j - 1] + 1, prev[j - 1] + (a[k - 1] == b[j - 1] ? 0 : 1)});
            least = std::min(least, row[j]);
        }
        if (least > limit) return limit + 1;
        std::swap(prev, row);
    }
    return prev[b.size()];
}

enum : uint8_t {
    kAlpha = 1,     // Alphabetic: bounds the words of a variant pass
    kWordChar = 2,  // extends the words of a fuzzy pass
};

bool extends_fuzzy_word(char32_t c) {
    return c == U'\'' || c == U'\u2019' || c == U'-' || (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
           (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
}

// The byte that stands for a lower-case first character in the search keys:
// the character itself when ASCII, otherwise a hash with the high bit set.
uint8_t key_of(char32_t lower) { return static_cast<uint8_t>(lower < 0x80 ? lower : 0x80 | (lower & 0x7F)); }

struct CharInfo {
    uint8_t flags = 0;
    uint8_t key = 0;  // key_of the first character of the lower-case mapping
    uint8_t lower_count = 0;
    char32_t lower[3] = {};
};

// Character properties for one correction. ICU is asked once per distinct
// non-ASCII character; ASCII is answered directly (its Alphabetic characters
// are the letters, and their full lower-case mapping is the ASCII one).
class Properties {
public:
    const CharInfo& of(char32_t c) {
        if (c < 0x80) return ascii()[c];
        auto [it, inserted] = cache_.try_emplace(c);
        if (inserted) it->second = lookup(c);
        return it->second;
    }

private:
    static CharInfo lookup(char32_t c) {
        CharInfo info;
        if (text::is_alphabetic(c)) info.flags |= kAlpha | kWordChar;
        if (extends_fuzzy_word(c)) info.flags |= kWordChar;
        std::u32string lower = text::lower_full(c);
        if (lower.empty()) lower.assign(1, c);
        info.lower_count = static_cast<uint8_t>(std::min<size_t>(lower.size(), 3));
        std::copy_n(lower.begin(), info.lower_count, info.lower);
        info.key = key_of(info.lower[0]);
        return info;
    }
    static const std::array<CharInfo, 128>& ascii() {
        static const std::array<CharInfo, 128> table = [] {
            std::array<CharInfo, 128> t{};
            for (char32_t c = 0; c < 128; ++c) {
                const bool upper = c >= U'A' && c <= U'Z';
                const bool letter = upper || (c >= U'a' && c <= U'z');
                t[c].flags = letter ? (kAlpha | kWordChar) : (extends_fuzzy_word(c) ? kWordChar : 0);
                t[c].lower_count = 1;
                t[c].lower[0] = upper ? c - U'A' + U'a' : c;
                t[c].key = key_of(t[c].lower[0]);
            }
            return t;
        }();
        return table;
    }
    std::unordered_map<char32_t, CharInfo> cache_;
};

// No term: the character came with the transcript.
constexpr uint32_t kTranscript = 0;

// A text as the passes read it: its characters with their flags, all their
// lower-case mappings in one string, and where each character's mapping
// begins there (not stored while every mapping is one character, as for
// almost any text). A pass decides everything on its input and builds its
// output from ranges of the input and the term, so properties are computed
// once per character and a rebuild is a few block copies. Each character
// also has a one-byte key of its lower-case first character, so a pass finds
// its few candidates with memchr instead of judging every position.
//
// Each character also knows the term that put it there, so that no term
// rewrites its own output, and carries a share of the transcript's weight:
// a transcript character weighs as much as the longest term has
// characters, a replacement hands the weight of what it replaced on to the
// term's characters, and one that would leave a character weighing less
// than one is not made. The weight is never lost or made, so a corrected
// text never has more characters than the longest term's length times the
// transcript's, whichever terms rewrite each other's output.
class Indexed {
public:
    Indexed() = default;
    Indexed(std::u32string_view chars, Properties& props, uint64_t weight = 1) { assign(chars, props, weight); }

    void assign(std::u32string_view chars, Properties& props, uint64_t weight) {
        clear();
        chars_.reserve(chars.size());
        for (char32_t c : chars) push(c, props.of(c));
        owners_.assign(chars.size(), kTranscript);
        weights_.assign(chars.size(), weight);
    }

    size_t size() const { return chars_.size(); }
    const std::u32string& chars() const { return chars_; }
    const std::u32string& low() const { return low_; }
    bool alpha(size_t i) const { return flags_[i] & kAlpha; }
    bool word_char(size_t i) const { return flags_[i] & kWordChar; }
    // Whether the owner's own output lies in [from, to).
    bool owned_by(uint32_t owner, size_t from, size_t to) const {
        return std::find(owners_.begin() + from, owners_.begin() + to, owner) != owners_.begin() + to;
    }
    uint64_t weight_of(size_t from, size_t to) const {
        uint64_t sum = 0;
        for (size_t i = from; i < to; ++i) sum += weights_[i];
        return sum;
    }
    size_t low_at(size_t i) const { return low_at_.empty() ? i : low_at_[i]; }
    // The first position from `from` whose key is `key`, or size().
    size_t find_key(uint8_t key, size_t from) const {
        if (from >= keys_.size()) return size();
        const void* hit = std::memchr(keys_.data() + from, key, keys_.size() - from);
        return hit ? static_cast<size_t>(static_cast<const uint8_t*>(hit) - keys_.data()) : size();
    }
    // The lower-case mapping of characters [from, to).
    std::u32string_view low_of(size_t from, size_t to) const {
        return std::u32string_view(low_).substr(low_at(from), low_at(to) - low_at(from));
    }

    void clear() {
        chars_.clear();
        flags_.clear();
        keys_.clear();
        low_.clear();
        low_at_.clear();
        owners_.clear();
        weights_.clear();
    }

    void append(const Indexed& src, size_t from, size_t to) {
        append_chars(src, from, to);
        owners_.insert(owners_.end(), src.owners_.begin() + from, src.owners_.begin() + to);
        weights_.insert(weights_.end(), src.weights_.begin() + from, src.weights_.begin() + to);
    }

    // The whole term as the owner's output, sharing the weight out evenly
    // (the first characters take what does not divide).
    void append_term(const Indexed& term, uint32_t owner, uint64_t weight) {
        const size_t n = term.size();
        append_chars(term, 0, n);
        owners_.insert(owners_.end(), n, owner);
        for (size_t i = 0; i < n; ++i) weights_.push_back(weight / n + (i < weight % n ? 1 : 0));
    }

private:
    void append_chars(const Indexed& src, size_t from, size_t to) {
        const size_t base = low_.size();
        const bool was_one_to_one = low_at_.empty();
        chars_.append(src.chars_, from, to - from);
        flags_.insert(flags_.end(), src.flags_.begin() + from, src.flags_.begin() + to);
        keys_.insert(keys_.end(), src.keys_.begin() + from, src.keys_.begin() + to);
        low_.append(src.low_, src.low_at(from), src.low_at(to) - src.low_at(from));
        if (was_one_to_one && src.low_at_.empty()) return;
        if (was_one_to_one) {
            low_at_.resize(base + 1);
            for (size_t i = 0; i <= base; ++i) low_at_[i] = i;
        }
        for (size_t i = from + 1; i <= to; ++i) low_at_.push_back(base + src.low_at(i) - src.low_at(from));
    }

    void push(char32_t c, const CharInfo& info) {
        if (info.lower_count != 1 && low_at_.empty()) {
            low_at_.resize(chars_.size() + 1);
            for (size_t i = 0; i < low_at_.size(); ++i) low_at_[i] = i;
        }
        chars_.push_back(c);
        flags_.push_back(info.flags);
        keys_.push_back(info.key);
        low_.append(info.lower, info.lower_count);
        if (!low_at_.empty()) low_at_.push_back(low_.size());
    }

    std::u32string chars_;
    std::vector<uint8_t> flags_;
    std::vector<uint8_t> keys_;
    std::u32string low_;
    std::vector<size_t> low_at_;  // size() + 1 entries, or none
    std::vector<uint32_t> owners_;
    std::vector<uint64_t> weights_;
};

// A stretch of the text that a pass replaces by its term, with its weight.
struct Span {
    size_t from, to;
    uint64_t weight;
};

// The working text of one correction and a second buffer that each changing
// pass builds into, so no pass allocates once the buffers have grown.
struct Work {
    Indexed text, spare;
    std::vector<Span> spans;

    // Takes [from, to) for the term unless that would rewrite the owner's
    // own output or leave a character weighing less than one.
    bool take(size_t from, size_t to, const Indexed& term, uint32_t owner) {
        if (text.owned_by(owner, from, to)) return false;
        const uint64_t weight = text.weight_of(from, to);
        if (weight < term.size()) return false;
        spans.push_back({from, to, weight});
        return true;
    }

    // Replaces every span of the text by the term; a pass that matched
    // nothing copies nothing.
    void replace_spans(const Indexed& term, uint32_t owner) {
        if (spans.empty()) return;
        spare.clear();
        size_t at = 0;
        for (const Span& span : spans) {
            spare.append(text, at, span.from);
            spare.append_term(term, owner, span.weight);
            at = span.to;
        }
        spare.append(text, at, text.size());
        std::swap(text, spare);
        spans.clear();
    }
};

// Variant pass: the lower-cased variant at a word start, followed by the end
// or a non-alphabetic character, becomes the term.
void variant_pass(Work& work, std::u32string_view lower_variant, const Indexed& term, uint32_t owner) {
    const Indexed& text = work.text;
    const std::u32string& low = text.low();
    const size_t n = text.size();
    const uint8_t key = key_of(lower_variant[0]);
    for (size_t i = text.find_key(key, 0); i < n; i = text.find_key(key, i + 1)) {
        if (i > 0 && text.alpha(i - 1)) continue;  // not a word start
        const size_t p = text.low_at(i);
        if (p + lower_variant.size() > low.size()) continue;
        if (std::u32string_view(low).substr(p, lower_variant.size()) != lower_variant) continue;
        // The mapping must end exactly at a character boundary.
        size_t k = i;
        while (text.low_at(k) - p < lower_variant.size()) ++k;
        if (text.low_at(k) - p != lower_variant.size()) continue;
        if (k < n && text.alpha(k)) continue;
        if (!work.take(i, k, term, owner)) continue;
        i = k - 1;  // inserted text is not examined again
    }
    work.replace_spans(term, owner);
}

// Whether a fuzzy word starts at the alphabetic character i. Words start at
// an alphabetic character and run over the word characters after it, so i
// continues a word exactly when the word characters just before it hold an
// alphabetic one.
bool starts_fuzzy_word(const Indexed& text, size_t i) {
    for (size_t k = i; k > 0 && text.word_char(k - 1); --k)
        if (text.alpha(k - 1)) return false;
    return true;
}

// Fuzzy pass: only words whose lower-case first character is the term's can
// be close, so only those are looked at.
void fuzzy_pass(Work& work, const Indexed& term, uint32_t owner) {
    const size_t n = term.size();
    if (n < 4) return;
    const size_t max_distance = n <= 6 ? 1 : 2;
    const std::u32string_view lower_term = term.low();
    const Indexed& text = work.text;
    const uint8_t key = key_of(lower_term[0]);
    for (size_t i = text.find_key(key, 0); i < text.size(); i = text.find_key(key, i + 1)) {
        if (!text.alpha(i) || !starts_fuzzy_word(text, i)) continue;
        size_t j = i + 1;
        while (j < text.size() && text.word_char(j)) ++j;
        if (is_close(text.low_of(i, j), j - i, lower_term, n, max_distance)) work.take(i, j, term, owner);
        i = j - 1;
    }
    work.replace_spans(term, owner);
}

// One pass of a correction: a variant pass with its lower-cased variant, or
// a fuzzy pass when there is none.
struct Pass {
    size_t target;   // index of the term
    uint32_t owner;  // the same for every entry of one term, whatever its case
    std::u32string lower_variant;
};

// Where a text may be cut so that every pass can run on the pieces one at a
// time, each piece staying in cache through all passes. A separator is an
// ASCII character that is neither alphabetic nor part of a fuzzy word and
// occurs in no lower-cased variant: no match can ever cover it, so it
// survives every pass unchanged and bounds the words on both sides exactly
// as in the whole text.
class Separators {
public:
    explicit Separators(const std::vector<Pass>& passes) {
        for (char32_t c = 0; c < 128; ++c)
            allowed_[c] = !((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || extends_fuzzy_word(c));
        for (const Pass& pass : passes)
            for (char32_t c : pass.lower_variant)
                if (c < 128) allowed_[c] = false;
    }

    // The end of the piece that starts at `from`: just after the first
    // separator once the piece is long enough, or the end of the text.
    size_t segment_end(std::u32string_view chars, size_t from) const {
        for (size_t i = from + std::min(kPiece, chars.size() - from); i < chars.size(); ++i)
            if (chars[i] < 128 && allowed_[chars[i]]) return i + 1;
        return chars.size();
    }

private:
    static constexpr size_t kPiece = 4096;  // characters
    std::array<bool, 128> allowed_{};
};

}  // namespace

std::vector<std::string> hint_terms(std::span<const VocabTerm> terms) {
    std::vector<std::string> out;
    for (const auto& t : terms) {
        const std::string_view trimmed = text::trim(t.term);
        if (!trimmed.empty()) out.emplace_back(trimmed);
    }
    return out;
}

std::string apply_vocabulary(std::string_view input, std::span<const VocabTerm> terms) {
    Properties props;
    std::vector<Indexed> targets;  // each usable term, trimmed
    std::vector<Pass> passes;
    // A term written twice, in any case, is one owner, and a variant it has
    // already (in any case) is not applied again.
    std::map<std::u32string, uint32_t> owners;
    std::set<std::pair<uint32_t, std::u32string>> applied;
    size_t longest = 1;
    for (const auto& entry : terms) {
        const std::string_view trimmed = text::trim(entry.term);
        if (trimmed.empty()) continue;
        const size_t target = targets.size();
        const Indexed& term = targets.emplace_back(text::to_code_points(trimmed), props);
        longest = std::max(longest, term.size());
        const uint32_t owner = owners.try_emplace(term.low(), static_cast<uint32_t>(owners.size() + 1)).first->second;
        for (const auto& variant : entry.variants) {
            const std::string_view v = text::trim(variant);
            if (v.empty()) continue;
            Indexed lower_variant(text::to_code_points(v), props);
            if (lower_variant.low() == term.low() || !applied.emplace(owner, lower_variant.low()).second) continue;
            passes.push_back({target, owner, lower_variant.low()});
        }
        if (entry.fuzzy && term.size() >= 4) passes.push_back({target, owner, {}});
    }
    if (passes.empty()) return std::string(input);

    const Separators separators(passes);
    const std::u32string chars = text::to_code_points(input);
    std::string out;
    out.reserve(input.size());
    Work work;
    for (size_t from = 0; from < chars.size();) {
        const size_t to = separators.segment_end(chars, from);
        work.text.assign(std::u32string_view(chars).substr(from, to - from), props, longest);
        for (const Pass& pass : passes) {
            if (pass.lower_variant.empty()) fuzzy_pass(work, targets[pass.target], pass.owner);
            else variant_pass(work, pass.lower_variant, targets[pass.target], pass.owner);
        }
        out += text::to_utf8(work.text.chars());
        from = to;
    }
    return out;
}

size_t levenshtein(std::u32string_view a, std::u32string_view b) {
    if (a == b) return 0;
    return distance_within(a, b, std::numeric_limits<size_t>::max());
}

bool is_close(std::u32string_view lower_word, size_t word_chars, std::u32string_view lower_term, size_t term_chars,
              size_t max_distance) {
    const auto differ = [](size_t x, size_t y) { return x > y ? x - y : y - x; };
    if (differ(word_chars, term_chars) > max_distance) return false;
    if (lower_word.empty() || lower_term.empty() || lower_word[0] != lower_term[0]) return false;
    if (lower_word == lower_term) return false;  // distance 0: never only a change of case
    return distance_within(lower_word, lower_term, max_distance) <= max_distance;
}

}  // namespace kelmor::vocabulary
