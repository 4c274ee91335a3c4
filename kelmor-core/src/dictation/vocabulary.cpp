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
#include <unordered_set>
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

// A text as the passes read it: its characters with their flags, all their
// lower-case mappings in one string, and where each character's mapping
// begins there (not stored while every mapping is one character, as for
// almost any text). A pass decides everything on its input and builds its
// output from ranges of the input and the term, so properties are computed
// once per character and a rebuild is a few block copies. Each character
// also has a one-byte key of its lower-case first character, so a pass finds
// its few candidates with memchr instead of judging every position.
//
// Each character also knows the character of the transcript it came from:
// itself, or the first of what a term replaced. A term rewrites what came
// from one character of the transcript at most once, which keeps it off its
// own output and bounds the growth: each term adds at most its length per
// character of the transcript, however the terms rewrite each other.
class Indexed {
public:
    Indexed() = default;
    explicit Indexed(std::u32string_view chars, Properties& props) { assign(chars, props); }

    void assign(std::u32string_view chars, Properties& props) {
        clear();
        chars_.reserve(chars.size());
        for (char32_t c : chars) push(c, props.of(c));
        origins_.resize(chars.size());
        for (size_t i = 0; i < chars.size(); ++i) origins_[i] = static_cast<uint32_t>(i);
    }

    size_t size() const { return chars_.size(); }
    const std::u32string& chars() const { return chars_; }
    const std::u32string& low() const { return low_; }
    bool alpha(size_t i) const { return flags_[i] & kAlpha; }
    bool word_char(size_t i) const { return flags_[i] & kWordChar; }
    uint32_t origin(size_t i) const { return origins_[i]; }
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
        origins_.clear();
    }

    void append(const Indexed& src, size_t from, size_t to) {
        append_chars(src, from, to);
        origins_.insert(origins_.end(), src.origins_.begin() + from, src.origins_.begin() + to);
    }

    // The whole term, come from the transcript's character `origin`.
    void append_term(const Indexed& term, uint32_t origin) {
        append_chars(term, 0, term.size());
        origins_.insert(origins_.end(), term.size(), origin);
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
    std::vector<uint32_t> origins_;
};

bool starts_word(const Indexed& text, size_t i) { return i == 0 || !text.alpha(i - 1); }

// The end of a match of the lower-case text `lower` at the word start i,
// followed by the end or a non-alphabetic character; 0 when there is none.
// The mapping must end exactly at a character boundary.
size_t match_at(const Indexed& text, size_t i, std::u32string_view lower) {
    const size_t p = text.low_at(i);
    if (p + lower.size() > text.low().size()) return 0;
    if (std::u32string_view(text.low()).substr(p, lower.size()) != lower) return 0;
    size_t k = i;
    while (text.low_at(k) - p < lower.size()) ++k;
    if (text.low_at(k) - p != lower.size()) return 0;
    if (k < text.size() && text.alpha(k)) return 0;
    return k;
}

// A stretch [from, to) of the text.
struct Span {
    size_t from, to;
};

// The working text of one correction and a second buffer that each changing
// pass builds into, so no pass allocates once the buffers have grown.
struct Work {
    Indexed text, spare;
    std::vector<Span> spans;
    // (owner, origin): what a term has rewritten.
    std::unordered_set<uint64_t> rewritten;
    // Where the pass's input already reads as its term, found at the
    // pass's first match.
    std::vector<Span> as_term;
    bool as_term_found = false;
    size_t next_as_term = 0;

    void start_pass() {
        as_term_found = false;
        next_as_term = 0;
    }

    // Where the scan goes on after the pass matched [from, to), or 0 when
    // the match is not made. Text that already reads as the term is never
    // rewritten by a match over it: each such stretch is only given the
    // term's spelling, once. Otherwise the match is made unless it would
    // rewrite again what came from a character the term rewrote.
    size_t claim(size_t from, size_t to, const Indexed& term, uint32_t owner) {
        if (!as_term_found) find_as_term(term.low());
        while (next_as_term < as_term.size() && as_term[next_as_term].to <= from) ++next_as_term;
        size_t end = 0;
        for (; next_as_term < as_term.size() && as_term[next_as_term].from < to; ++next_as_term) {
            const Span& s = as_term[next_as_term];
            take(s.from, s.to, owner);
            end = s.to;
        }
        if (end) return end;
        return take(from, to, owner) ? to : 0;
    }

    // Replaces every span of the text by the term; a pass that matched
    // nothing copies nothing.
    void replace_spans(const Indexed& term) {
        if (spans.empty()) return;
        spare.clear();
        size_t at = 0;
        for (const Span& span : spans) {
            spare.append(text, at, span.from);
            spare.append_term(term, text.origin(span.from));
            at = span.to;
        }
        spare.append(text, at, text.size());
        std::swap(text, spare);
        spans.clear();
    }

private:
    static uint64_t key(uint32_t owner, uint32_t origin) { return uint64_t{owner} << 32 | origin; }

    bool take(size_t from, size_t to, uint32_t owner) {
        for (size_t i = from; i < to; ++i)
            if (rewritten.contains(key(owner, text.origin(i)))) return false;
        for (size_t i = from; i < to; ++i) rewritten.insert(key(owner, text.origin(i)));
        spans.push_back({from, to});
        return true;
    }

    void find_as_term(std::u32string_view lower_term) {
        as_term_found = true;
        as_term.clear();
        const uint8_t key = key_of(lower_term[0]);
        for (size_t i = text.find_key(key, 0); i < text.size(); i = text.find_key(key, i + 1)) {
            if (!starts_word(text, i)) continue;
            if (const size_t k = match_at(text, i, lower_term)) {
                as_term.push_back({i, k});
                i = k - 1;
            }
        }
    }
};

// Variant pass: the lower-cased variant at a word start, followed by the end
// or a non-alphabetic character, becomes the term.
void variant_pass(Work& work, std::u32string_view lower_variant, const Indexed& term, uint32_t owner) {
    const Indexed& text = work.text;
    const uint8_t key = key_of(lower_variant[0]);
    work.start_pass();
    for (size_t i = text.find_key(key, 0); i < text.size(); i = text.find_key(key, i + 1)) {
        if (!starts_word(text, i)) continue;
        const size_t k = match_at(text, i, lower_variant);
        if (!k) continue;
        // Inserted text is not examined again.
        if (const size_t next = work.claim(i, k, term, owner)) i = next - 1;
    }
    work.replace_spans(term);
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
    work.start_pass();
    for (size_t i = text.find_key(key, 0); i < text.size(); i = text.find_key(key, i + 1)) {
        if (!text.alpha(i) || !starts_fuzzy_word(text, i)) continue;
        size_t j = i + 1;
        while (j < text.size() && text.word_char(j)) ++j;
        size_t next = j;
        if (is_close(text.low_of(i, j), j - i, lower_term, n, max_distance))
            next = std::max<size_t>(work.claim(i, j, term, owner), j);
        i = next - 1;
    }
    work.replace_spans(term);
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
// occurs in no lower-cased variant nor term of a pass: no match can ever
// cover it, nor text that reads as a term, so it survives every pass
// unchanged and bounds the words on both sides exactly as in the whole text.
class Separators {
public:
    Separators(const std::vector<Pass>& passes, const std::vector<Indexed>& targets) {
        for (char32_t c = 0; c < 128; ++c)
            allowed_[c] = !((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || extends_fuzzy_word(c));
        for (const Pass& pass : passes)
            for (const std::u32string* lower : {&pass.lower_variant, &targets[pass.target].low()})
                for (char32_t c : *lower)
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
    for (const auto& entry : terms) {
        const std::string_view trimmed = text::trim(entry.term);
        if (trimmed.empty()) continue;
        const size_t target = targets.size();
        const Indexed& term = targets.emplace_back(text::to_code_points(trimmed), props);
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

    const Separators separators(passes, targets);
    const std::u32string chars = text::to_code_points(input);
    std::string out;
    out.reserve(input.size());
    Work work;
    for (size_t from = 0; from < chars.size();) {
        const size_t to = separators.segment_end(chars, from);
        work.text.assign(std::u32string_view(chars).substr(from, to - from), props);
        work.rewritten.clear();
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
