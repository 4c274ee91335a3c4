#include "vocabulary.h"

#include "text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <utility>

namespace kelmor::vocabulary {

std::optional<VocabTerm> VocabTerm::from_json(const json::Json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto term = value.find("term");
    if (term == value.end() || !term->is_string()) return std::nullopt;
    VocabTerm out;
    out.term = term->get<std::string>();
    if (auto variants = value.find("variants"); variants != value.end() && variants->is_array())
        for (const auto& v : *variants)
            if (v.is_string()) out.variants.push_back(v.get<std::string>());
    if (auto fuzzy = value.find("fuzzy"); fuzzy != value.end() && fuzzy->is_boolean())
        out.fuzzy = fuzzy->get<bool>();
    return out;
}

json::OrderedJson VocabTerm::to_json() const {
    json::OrderedJson out = json::OrderedJson::object();
    out["term"] = term;
    out["variants"] = variants;
    out["fuzzy"] = fuzzy;
    return out;
}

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
    return c == U'\'' || c == U'\u2019' || c == U'-' || (c >= 0x0300 && c <= 0x036F) ||
           (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) ||
           (c >= 0xFE20 && c <= 0xFE2F);
}

struct CharInfo {
    uint8_t flags = 0;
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
            }
            return t;
        }();
        return table;
    }
    std::unordered_map<char32_t, CharInfo> cache_;
};

// A text as the passes read it: its characters with their flags, all their
// lower-case mappings in one string, and where each character's mapping
// begins there. A pass decides everything on its input and builds its output
// from ranges of the input and the term, so properties are computed once.
class Indexed {
public:
    Indexed() : low_at_{0} {}
    Indexed(std::u32string_view chars, Properties& props) : Indexed() {
        chars_.reserve(chars.size());
        for (char32_t c : chars) push(c, props.of(c));
        index();
    }

    size_t size() const { return chars_.size(); }
    const std::u32string& chars() const { return chars_; }
    const std::u32string& low() const { return low_; }
    bool alpha(size_t i) const { return flags_[i] & kAlpha; }
    // The lower-case mapping of characters [from, to).
    std::u32string_view low_of(size_t from, size_t to) const {
        return std::u32string_view(low_).substr(low_at_[from], low_at_[to] - low_at_[from]);
    }
    size_t low_at(size_t i) const { return low_at_[i]; }
    // Positions where a variant may match: the start, or after a non-alphabetic character.
    const std::vector<size_t>& starts() const { return starts_; }
    // Fuzzy words as [begin, end): an alphabetic character and the word characters after it.
    const std::vector<std::pair<size_t, size_t>>& words() const { return words_; }

    void append(const Indexed& src, size_t from, size_t to) {
        chars_.append(src.chars_, from, to - from);
        flags_.insert(flags_.end(), src.flags_.begin() + from, src.flags_.begin() + to);
        const size_t base = low_.size();
        low_.append(src.low_, src.low_at_[from], src.low_at_[to] - src.low_at_[from]);
        for (size_t i = from + 1; i <= to; ++i) low_at_.push_back(base + src.low_at_[i] - src.low_at_[from]);
    }

    // Call after the last append.
    void index() {
        starts_.clear();
        words_.clear();
        for (size_t i = 0; i < chars_.size(); ++i)
            if (i == 0 || !(flags_[i - 1] & kAlpha)) starts_.push_back(i);
        for (size_t i = 0; i < chars_.size();) {
            if (!(flags_[i] & kAlpha)) {
                ++i;
                continue;
            }
            size_t j = i + 1;
            while (j < chars_.size() && (flags_[j] & kWordChar)) ++j;
            words_.emplace_back(i, j);
            i = j;
        }
    }

private:
    void push(char32_t c, const CharInfo& info) {
        chars_.push_back(c);
        flags_.push_back(info.flags);
        low_.append(info.lower, info.lower_count);
        low_at_.push_back(low_.size());
    }

    std::u32string chars_;
    std::vector<uint8_t> flags_;
    std::u32string low_;
    std::vector<size_t> low_at_;
    std::vector<size_t> starts_;
    std::vector<std::pair<size_t, size_t>> words_;
};

using Spans = std::vector<std::pair<size_t, size_t>>;

// The input with every span replaced by the term; the input itself when
// nothing matched, so a pass that changes nothing copies nothing.
void replace_spans(Indexed& text, const Spans& spans, const Indexed& term) {
    if (spans.empty()) return;
    Indexed out;
    size_t at = 0;
    for (const auto& [from, to] : spans) {
        out.append(text, at, from);
        out.append(term, 0, term.size());
        at = to;
    }
    out.append(text, at, text.size());
    out.index();
    text = std::move(out);
}

// Variant pass: the lower-cased variant at a word start, followed by the end
// or a non-alphabetic character, becomes the term.
void variant_pass(Indexed& text, std::u32string_view lower_variant, const Indexed& term) {
    Spans spans;
    const std::u32string& low = text.low();
    size_t next = 0;  // inserted text is not examined again
    for (const size_t i : text.starts()) {
        if (i < next) continue;
        const size_t p = text.low_at(i);
        if (low[p] != lower_variant[0] || p + lower_variant.size() > low.size()) continue;
        if (std::u32string_view(low).substr(p, lower_variant.size()) != lower_variant) continue;
        // The mapping must end exactly at a character boundary.
        size_t k = i;
        while (text.low_at(k) - p < lower_variant.size()) ++k;
        if (text.low_at(k) - p != lower_variant.size()) continue;
        if (k < text.size() && text.alpha(k)) continue;
        spans.emplace_back(i, k);
        next = k;
    }
    replace_spans(text, spans, term);
}

void fuzzy_pass(Indexed& text, const Indexed& term) {
    const size_t n = term.size();
    if (n < 4) return;
    const size_t max_distance = n <= 6 ? 1 : 2;
    const std::u32string_view lower_term = term.low();
    Spans spans;
    for (const auto& [from, to] : text.words())
        if (is_close(text.low_of(from, to), to - from, lower_term, n, max_distance)) spans.emplace_back(from, to);
    replace_spans(text, spans, term);
}

}  // namespace

std::vector<std::string> hint_terms(const std::vector<VocabTerm>& terms) {
    std::vector<std::string> out;
    for (const auto& t : terms) {
        const std::string_view trimmed = text::trim(t.term);
        if (!trimmed.empty()) out.emplace_back(trimmed);
    }
    return out;
}

std::string apply_vocabulary(std::string_view input, const std::vector<VocabTerm>& terms) {
    Properties props;
    std::optional<Indexed> text;  // built at the first pass that can run
    for (const auto& entry : terms) {
        const std::string_view trimmed = text::trim(entry.term);
        if (trimmed.empty()) continue;
        const Indexed term(text::to_code_points(trimmed), props);
        for (const auto& variant : entry.variants) {
            const std::string_view v = text::trim(variant);
            if (v.empty()) continue;
            const Indexed lower_variant(text::to_code_points(v), props);
            if (lower_variant.low() == term.low()) continue;
            if (!text) text.emplace(text::to_code_points(input), props);
            variant_pass(*text, lower_variant.low(), term);
        }
        if (entry.fuzzy && term.size() >= 4) {
            if (!text) text.emplace(text::to_code_points(input), props);
            fuzzy_pass(*text, term);
        }
    }
    return text ? text::to_utf8(text->chars()) : std::string(input);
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
