#include "dictation/vocabulary.h"

#include "base/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>

namespace kelmor::vocabulary {
namespace {

VocabTerm term(std::string t, std::vector<std::string> variants = {}, bool fuzzy = false) {
    return VocabTerm{std::move(t), std::move(variants), fuzzy};
}

TEST(ApplyVocabulary, EdgeCases) {
    // clang-format off
    const struct {
        const char* name;
        std::vector<VocabTerm> terms;
        std::string text, want;
    } cases[] = {
        {"variant", {term("Madrid", {"mad rid"})}, "I fly to Mad Rid today", "I fly to Madrid today"},
        {"letter after", {term("Madrid", {"mad rid"})}, "mad ridge", "mad ridge"},
        {"letter before", {term("Madrid", {"mad rid"})}, "xmad rid", "xmad rid"},
        {"digit after", {term("Madrid", {"mad rid"})}, "mad rid2", "Madrid2"},
        {"apostrophe after", {term("Madrid", {"mad rid"})}, "mad rid's", "Madrid's"},
        {"digit before", {term("Madrid", {"mad rid"})}, "2mad rid", "2Madrid"},
        {"at the end and start", {term("Madrid", {"mad rid"})}, "mad rid", "Madrid"},
        {"two spaces", {term("Madrid", {"mad rid"})}, "mad  rid", "mad  rid"},
        {"every occurrence", {term("Madrid", {"mad rid"})}, "mad rid, MAD RID.", "Madrid, Madrid."},
        {"variant like term", {term("Madrid", {"MADRID"})}, "madrid", "madrid"},
        {"distance 0 fuzzy", {term("Madrid", {"MADRID"}, true)}, "madrid MADRID", "madrid MADRID"},
        {"term trimmed", {term(" Madrid ", {"mad rid"})}, "to mad rid", "to Madrid"},
        {"blank term", {term(" \t", {"mad rid"}, true)}, "mad rid", "mad rid"},
        {"blank variant", {term("Madrid", {"  ", ""})}, "a  b", "a  b"},
        {"variant trimmed", {term("Madrid", {" mad rid "})}, "mad rid", "Madrid"},
        {"fuzzy 6 d1", {term("Madrid", {}, true)}, "madrit Madridd", "Madrid Madrid"},
        {"fuzzy first letter", {term("Madrid", {}, true)}, "Nadrid", "Nadrid"},
        {"fuzzy too far", {term("Madrid", {}, true)}, "madrrit", "madrrit"},
        {"fuzzy too long", {term("Madrid", {}, true)}, "madrit's", "madrit's"},
        {"fuzzy off", {term("Madrid")}, "madrit", "madrit"},
        {"fuzzy 9 d2", {term("Barcelona", {}, true)}, "barselona barcelonna barslona", "Barcelona Barcelona Barcelona"},
        {"fuzzy 9 first letter", {term("Barcelona", {}, true)}, "parcelona", "parcelona"},
        {"fuzzy 9 d3", {term("Barcelona", {}, true)}, "barslonaa", "barslonaa"},
        // The distance allowed grows from 1 to 2 between six and seven characters.
        {"fuzzy 6 d2", {term("Madrid", {}, true)}, "mabrix", "mabrix"},
        {"fuzzy 7 d2", {term("Toronto", {}, true)}, "taranto torontooo", "Toronto Toronto"},
        {"fuzzy 7 d3", {term("Toronto", {}, true)}, "tarantu", "tarantu"},
        // U+2019 belongs to a fuzzy word like the apostrophe.
        {"fuzzy right quote in word", {term("Madrid", {}, true)}, "madrit\xE2\x80\x99s", "madrit\xE2\x80\x99s"},
        {"fuzzy right quote in term", {term("O\xE2\x80\x99" "Brien", {}, true)}, "o\xE2\x80\x99" "brian",
         "O\xE2\x80\x99" "Brien"},
        {"fuzzy 3 chars", {term("API", {}, true)}, "APE apu", "APE apu"},
        {"fuzzy 4 chars", {term("Kelm", {}, true)}, "kelp kelmx kel ke", "Kelm Kelm Kelm ke"},
        {"fuzzy word ends at digit", {term("Madrid", {}, true)}, "madrit2 (madrit)", "Madrid2 (Madrid)"},
        {"fuzzy hyphen in word", {term("Madrid", {}, true)}, "madri-d", "Madrid"},
        {"fuzzy word starts at a letter", {term("Madrid", {}, true)}, "'madrit", "'Madrid"},
        {"fuzzy combining mark", {term("Madrid", {}, true)}, "madri\xCC\x81" "d", "Madrid"},
        {"case maps per character", {term("X", {"strasse"})}, "STRASSE Stra\xC3\x9F" "e", "X Stra\xC3\x9F" "e"},
        {"dotted capital I", {term("Z", {"i\xCC\x87stanbul"})}, "\xC4\xB0stanbul", "Z"},
        {"dotted I overshoots", {term("Z", {"i"})}, "\xC4\xB0 i", "\xC4\xB0 Z"},
        {"capital sigma", {term("Z", {"\xCF\x83\xCF\x83"})}, "\xCE\xA3\xCE\xA3 \xCF\x83\xCF\x82", "Z \xCF\x83\xCF\x82"},
        {"second term sees the first", {term("Madrid", {"mad rid"}), term("Spain", {"madrid"})}, "mad rid", "Spain"},
        {"inserted not examined again", {term("aa a", {"a"})}, "a a", "aa a aa a"},
        {"variants in order", {term("C", {"a b", "a"})}, "a b", "C"},
        {"empty text", {term("Madrid", {"mad rid"}, true)}, "", ""},
        {"empty vocabulary", {}, "mad rid", "mad rid"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(apply_vocabulary(c.text, c.terms), c.want);
    }
}

// The correction done the plain way: every pass rebuilds the whole text,
// character by character, with the lower-case mapping taken afresh.
namespace plain {

std::u32string lower(std::u32string_view s) {
    std::u32string out;
    for (char32_t c : s) {
        const std::u32string l = text::lower_full(c);
        out += l.empty() ? std::u32string(1, c) : l;
    }
    return out;
}

bool fuzzy_word_char(char32_t c) {
    return text::is_alphabetic(c) || c == U'\'' || c == U'\u2019' || c == U'-' || (c >= 0x0300 && c <= 0x036F) ||
           (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) ||
           (c >= 0xFE20 && c <= 0xFE2F);
}

// A text with the character of the transcript each character came from.
struct Text {
    std::u32string c;
    std::vector<size_t> origin;
};

// What each term (by its owner) has rewritten: (owner, origin).
using Rewritten = std::set<std::pair<uint32_t, size_t>>;

// Each character's lower-case mapping.
std::vector<std::u32string> lowers(const std::u32string& c) {
    std::vector<std::u32string> out;
    for (size_t i = 0; i < c.size(); ++i) out.push_back(lower(c.substr(i, 1)));
    return out;
}

// The end of the lower-cased text l at i, a word start, followed by the end
// or a non-letter; 0 for none. lc: the lowers of c.
size_t match(const std::u32string& c, const std::vector<std::u32string>& lc, size_t i, const std::u32string& l) {
    if (i > 0 && text::is_alphabetic(c[i - 1])) return 0;
    std::u32string buf;
    size_t k = 0;
    while (buf.size() < l.size() && i + k < c.size()) buf += lc[i + k++];
    if (buf != l || (i + k < c.size() && text::is_alphabetic(c[i + k]))) return 0;
    return i + k;
}

// One pass: `candidate` gives the end of a match at i (0: none), given the
// lowers of the text. A match over text that reads as the term respells
// that text instead; otherwise it is made unless the term rewrote what it
// came from before.
using Candidate = std::function<size_t(size_t, const std::vector<std::u32string>&)>;

Text pass(const Text& in, const Candidate& candidate, bool fuzzy, const std::u32string& t, uint32_t own,
          Rewritten& rewritten) {
    const std::u32string& c = in.c;
    std::vector<std::pair<size_t, size_t>> as_term, spans;
    const std::u32string lt = lower(t);
    const std::vector<std::u32string> lc = lowers(c);
    for (size_t i = 0; i < c.size(); ++i) {
        if (const size_t k = match(c, lc, i, lt)) {
            as_term.emplace_back(i, k);
            i = k - 1;
        }
    }
    const auto take = [&](size_t i, size_t j) {
        for (size_t k = i; k < j; ++k)
            if (rewritten.contains({own, in.origin[k]})) return false;
        for (size_t k = i; k < j; ++k) rewritten.insert({own, in.origin[k]});
        spans.emplace_back(i, j);
        return true;
    };
    for (size_t i = 0; i < c.size();) {
        const size_t k = candidate(i, lc);
        if (!k) {
            ++i;
            continue;
        }
        size_t end = 0;
        for (const auto& [from, to] : as_term) {
            if (from < k && to > i) {
                take(from, to);
                end = to;
            }
        }
        if (!end) end = take(i, k) || fuzzy ? k : i + 1;
        i = fuzzy ? std::max(end, k) : end;
    }
    Text out;
    const auto keep = [&](size_t at) {
        out.c += c[at];
        out.origin.push_back(in.origin[at]);
    };
    size_t at = 0;
    for (const auto& [from, to] : spans) {
        for (; at < from; ++at) keep(at);
        out.c += t;
        out.origin.insert(out.origin.end(), t.size(), in.origin[from]);
        at = to;
    }
    for (; at < c.size(); ++at) keep(at);
    return out;
}

Text variant_pass(const Text& in, const std::u32string& l, const std::u32string& t, uint32_t own, Rewritten& done) {
    const auto candidate = [&](size_t i, const std::vector<std::u32string>& lc) { return match(in.c, lc, i, l); };
    return pass(in, candidate, false, t, own, done);
}

Text fuzzy_pass(const Text& in, const std::u32string& t, uint32_t own, Rewritten& done) {
    const std::u32string& c = in.c;
    const size_t n = t.size(), d_max = n <= 6 ? 1 : 2;
    if (n < 4) return in;
    const std::u32string lt = lower(t);
    const auto candidate = [&](size_t i, const std::vector<std::u32string>&) -> size_t {
        // A word starts at a letter that the word characters before it do
        // not join to an earlier letter.
        if (!text::is_alphabetic(c[i])) return 0;
        for (size_t k = i; k > 0 && fuzzy_word_char(c[k - 1]); --k)
            if (text::is_alphabetic(c[k - 1])) return 0;
        size_t j = i + 1;
        while (j < c.size() && fuzzy_word_char(c[j])) ++j;
        const std::u32string w = c.substr(i, j - i), lw = lower(w);
        const size_t gap = w.size() > n ? w.size() - n : n - w.size();
        const size_t d = levenshtein(lw, lt);
        return gap <= d_max && lw[0] == lt[0] && d >= 1 && d <= d_max ? j : 0;
    };
    return pass(in, candidate, true, t, own, done);
}

std::string apply(std::string_view input, const std::vector<VocabTerm>& terms) {
    Text c{text::to_code_points(input), {}};
    for (size_t i = 0; i < c.c.size(); ++i) c.origin.push_back(i);
    Rewritten done;
    std::vector<std::u32string> owners;  // lower-cased terms; the owner is the index + 1
    std::set<std::pair<uint32_t, std::u32string>> applied;
    for (const auto& entry : terms) {
        const std::u32string t = text::to_code_points(text::trim(entry.term));
        if (t.empty()) continue;
        auto at = std::find(owners.begin(), owners.end(), lower(t));
        if (at == owners.end()) at = owners.insert(owners.end(), lower(t));
        const auto own = static_cast<uint32_t>(at - owners.begin() + 1);
        for (const auto& variant : entry.variants) {
            const std::u32string v = text::to_code_points(text::trim(variant));
            if (!v.empty() && lower(v) != lower(t) && applied.emplace(own, lower(v)).second)
                c = variant_pass(c, lower(v), t, own, done);
        }
        if (entry.fuzzy) c = fuzzy_pass(c, t, own, done);
    }
    return text::to_utf8(c.c);
}

}  // namespace plain

// A term never rewrites its own output, however its variants overlap it,
// repeat it or are written, nor text that already reads as it (that only
// takes its spelling); the output of other terms it still rewrites, each
// term what came from one character of the text once: no more characters
// than the text's times one plus the terms' lengths, whatever other terms
// the vocabulary holds. Each pass reads the text once, so with the output
// bounded the time is too.
TEST(ApplyVocabulary, ATermNeverRewritesItsOwnOutput) {
    // The sixteen ways of writing "bora", then variants that overlap the
    // term's output.
    std::vector<std::string> many;
    for (int mask = 0; mask < 16; ++mask) {
        std::string v = "bora";
        for (int i = 0; i < 4; ++i)
            if (mask & (1 << i)) v[i] = static_cast<char>(v[i] - 'a' + 'A');
        many.push_back(v);
    }
    for (const char* v : {"bora today", "to bora", "flew to bora", "bora bora today", "we flew to bora",
                          "Bora Bora Bora", "bora bora bora bora", "bora, bora", "b ora", "bo ra"})
        many.emplace_back(v);
    ASSERT_EQ(many.size(), 26u);
    // Each term doubles the one before: b b, c c, …
    std::vector<VocabTerm> chain;
    for (char c = 'a'; c < 'm'; ++c)
        chain.push_back(
            term(std::string(1, static_cast<char>(c + 1)) + " " + static_cast<char>(c + 1), {std::string(1, c)}));
    // clang-format off
    const struct {
        const char* name;
        std::vector<VocabTerm> terms;
        std::string text, want;
    } cases[] = {
        {"a variant that is one of the term's words", {term("Bora Bora", {"bora", "Bora"})},
         "we flew to bora today", "we flew to Bora Bora today"},
        {"repeats in two cases", {term("Bora Bora", {"bora", "BORA", "Bora", "bora"})},
         "we flew to bora today", "we flew to Bora Bora today"},
        {"26 variants", {term("Bora Bora", many)}, "we flew to bora today", "we flew to Bora Bora today"},
        {"the same term twice, in two cases", {term("Bora Bora", {"bora"}), term("bora bora", {"Bora"})},
         "we flew to bora today", "we flew to Bora Bora today"},
        {"variants holding parts of the term", {term("New York City", {"new york", "york city", "york"})},
         "we met in new york", "we met in New York City"},
        {"a fuzzy pass over the term's own output", {term("Madri", {"mad ri"}, true)}, "mad ri-", "Madri-"},
        {"a later term still rewrites an earlier one's output",
         {term("Kelmor", {"kel more"}), term("Kelmor Desktop", {"kelmor"})}, "kel more", "Kelmor Desktop"},
        {"a later term rewrites a part of an earlier one's output",
         {term("Dr. Anna Schmidt", {"as"}), term("Anna-Lena", {"anna"})}, "call as tomorrow",
         "call Dr. Anna-Lena Schmidt tomorrow"},
        // Each term rewrites what came from the "a" once: the first of its two words.
        {"terms that each double the one before", chain, "a", "m m l k j i h g f e d c b"},
        {"text that reads as the term, beside the variant alone", {term("Bora Bora", {"bora"})},
         "We flew to Bora Bora, bora bora and BORA, then bora", "We flew to Bora Bora, Bora Bora and Bora Bora, then Bora Bora"},
        {"a variant running on past the term", {term("Bora Bora", {"bora today"})}, "Bora Bora today",
         "Bora Bora today"},
        {"variants holding parts of the term, where it is", {term("New York City", {"new york", "york city"})},
         "in New York City, new york city and new york", "in New York City, New York City and New York City"},
        {"a fuzzy word that is a part of the term", {term("iPhone X", {}, true)},
         "my iphone x broke, and my iPhone X, not my iphone", "my iPhone X broke, and my iPhone X, not my iPhone X"},
        {"what an earlier term wrote that reads as the later one",
         {term("Kelmor", {"kel more"}), term("Kelmor Desktop", {"kelmor"})}, "kel more desktop", "Kelmor Desktop"},
    };
    // clang-format on
    // A term that rewrites nothing.
    const VocabTerm unrelated = term("Qwertzuiopasdfghjklyxcvbn", {"qwertz uiop"}, true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t lengths = 1;
        for (const auto& t : c.terms) lengths += text::count_code_points(text::trim(t.term));
        std::vector<VocabTerm> with_unrelated = c.terms;
        with_unrelated.insert(with_unrelated.begin() + 1, unrelated);
        // Alone, and many times over in a text long enough to be corrected
        // piece by piece.
        std::string text = c.text, want = c.want;
        for (int i = 0; i < 400; ++i) {
            text += ". " + c.text;
            want += ". " + c.want;
        }
        for (const auto& [in, expected] : {std::pair(c.text, c.want), std::pair(text, want)}) {
            const std::string out = apply_vocabulary(in, c.terms);
            EXPECT_LE(text::count_code_points(out), lengths * text::count_code_points(in));
            EXPECT_TRUE(out == expected) << out.size() << " bytes: " << out.substr(0, 200);
            EXPECT_TRUE(apply_vocabulary(in, with_unrelated) == out);
        }
        EXPECT_TRUE(apply_vocabulary(text, c.terms) == plain::apply(text, c.terms));
    }
}

// Long texts are corrected piece by piece; the pieces must never change what
// a pass matches, whatever the variants, terms and separators involved.
TEST(ApplyVocabulary, LongTextsMatchThePlainCorrection) {
    const auto repeat = [](std::string unit, size_t chars) {
        std::string out;
        while (out.size() < chars) out += unit;
        return out;
    };
    // clang-format off
    const struct {
        const char* name;
        std::vector<VocabTerm> terms;
        std::string unit;
    } cases[] = {
        {"variant holds a full stop", {term("Dr. Who", {"doctor. who", "dr who"}, true)},
         "doctor. who dr who. Doctor.who doctor. whom, "},
        {"variant holds a comma", {term("Kelmor", {"kel, mor"}, true)}, "kel, mor. kel,mor kel, more 12kel, mor3 "},
        {"term makes what a later variant matches", {term("A.B", {"ab"}), term("C", {"a.b"})}, "ab. ab, xab ab1"},
        {"term holds separators", {term("x, y. z", {"q"}), term("Zed", {"y. z"}, true)}, "q. q,q 7q\nq-q "},
        {"fuzzy words with marks", {term("Madrid", {"mad rid"}, true)},
         "madrit-madrit's madri-d madri\xCC\x81" "d 'madrit madrit\xE2\x80\x99s. mad rid2 "},
        {"lower-case mappings", {term("Z", {"i\xCC\x87stanbul", "\xCF\x83\xCF\x83", "strasse"})},
         "\xC4\xB0stanbul \xCE\xA3\xCE\xA3, STRASSE Stra\xC3\x9F" "e.\xC4\xB0 i "},
        {"digits and lines", {term("Madrid", {"mad rid", "2 mad"}, true)}, "2mad rid3mad rid\n2 mad madridd\n\n"},
        {"inserted not examined again", {term("aa a", {"a"}), term("b", {"aa a a"})}, "a a. a,a "},
        {"every separator in a variant", {term("Q", {"a b.c,d\n1-2"})}, "a b.c,d\n1-2 a b.c,d\n1-2, "},
        {"text that reads as a term with separators", {term("Dr. Bora, Bora", {"bora", "dr"}, true)},
         "Dr. Bora, Bora. dr. bora, bora bora, dr bora. bora "},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Units of several lengths put the cuts at every place in them.
        for (const std::string& text : {repeat(c.unit, 20000), repeat(c.unit + " ", 20000), "x" + repeat(c.unit, 9000)})
            EXPECT_EQ(apply_vocabulary(text, c.terms), plain::apply(text, c.terms));
    }

    // Random texts and vocabularies from pieces that meet in tricky ways.
    const std::vector<std::string> pieces = {"mad", "rid", "Mad",      "madrit",   " ",        ". ",  ",",   "-", "'",
                                             "2",   "\n",  "\xC4\xB0", "\xC3\x9F", "\xCE\xA3", "kel", "mor", "x", "."};
    std::mt19937 rng(11);
    const auto pick = [&] { return pieces[rng() % pieces.size()]; };
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        std::vector<VocabTerm> terms;
        for (int t = 0; t < 4; ++t)
            terms.push_back(term(pick() + pick() + pick(), {pick() + pick(), pick()}, rng() % 2));
        // Now and then a term or a variant as it is, so that text reads as a term.
        std::string text;
        while (text.size() < 12000) {
            const VocabTerm& t = terms[rng() % terms.size()];
            text += rng() % 6 == 0 ? t.term : rng() % 6 == 0 ? t.variants[0] : pick();
        }
        EXPECT_EQ(apply_vocabulary(text, terms), plain::apply(text, terms));
    }
}

TEST(HintTerms, TrimmedNonEmptyInOrder) {
    const std::vector<VocabTerm> terms = {term(" a ", {"x"}), term(""), term("b"), term("a"), term("\xE3\x80\x80")};
    EXPECT_EQ(hint_terms(terms), (std::vector<std::string>{"a", "b", "a"}));
}

TEST(Levenshtein, ClassicDistance) {
    // clang-format off
    const struct {
        std::u32string a, b;
        size_t want;
    } cases[] = {
        {U"flaw", U"lawn", 2}, {U"", U"abc", 3}, {U"abc", U"", 3}, {U"same", U"same", 0},
        {U"ab", U"ba", 2},  // no transposition
        {U"kitten", U"sitting", 3}, {U"\u00e9t\u00e9", U"ete", 2},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(text::to_utf8(c.a) + " / " + text::to_utf8(c.b));
        EXPECT_EQ(levenshtein(c.a, c.b), c.want);
        EXPECT_EQ(levenshtein(c.b, c.a), c.want);
    }
    // Exact even far beyond any fuzzy limit.
    EXPECT_EQ(levenshtein(std::u32string(300, U'a'), std::u32string(100, U'b')), 300u);
}

TEST(IsClose, LimitsOfTheFuzzyTest) {
    // clang-format off
    const struct {
        std::u32string word;
        size_t word_chars;
        std::u32string term;
        size_t d;
        bool want;
    } cases[] = {
        {U"madrit", 6, U"madrid", 1, true},   {U"madrid", 6, U"madrid", 1, false},  // distance 0
        {U"madrrit", 7, U"madrid", 1, false}, {U"nadrid", 6, U"madrid", 1, false},  // first letter
        {U"barslona", 8, U"barcelona", 2, true}, {U"barslonaa", 9, U"barcelona", 2, false},
        {U"bar", 3, U"barcelona", 2, false},  // length
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(text::to_utf8(c.word));
        EXPECT_EQ(is_close(c.word, c.word_chars, c.term, c.term.size(), c.d), c.want);
    }
}

}  // namespace
}  // namespace kelmor::vocabulary
