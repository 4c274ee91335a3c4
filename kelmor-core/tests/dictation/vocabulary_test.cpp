#include "dictation/vocabulary.h"

#include "base/text.h"

#include <gtest/gtest.h>

namespace kelmor::vocabulary {
namespace {

VocabTerm term(std::string t, std::vector<std::string> variants = {}, bool fuzzy = false) {
    return VocabTerm{std::move(t), std::move(variants), fuzzy};
}

TEST(ApplyVocabulary, EdgeCases) {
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(apply_vocabulary(c.text, c.terms), c.want);
    }
}

TEST(HintTerms, TrimmedNonEmptyInOrder) {
    const std::vector<VocabTerm> terms = {term(" a ", {"x"}), term(""), term("b"), term("a"), term("\xE3\x80\x80")};
    EXPECT_EQ(hint_terms(terms), (std::vector<std::string>{"a", "b", "a"}));
}

TEST(Levenshtein, ClassicDistance) {
    const struct {
        std::u32string a, b;
        size_t want;
    } cases[] = {
        {U"flaw", U"lawn", 2}, {U"", U"abc", 3}, {U"abc", U"", 3}, {U"same", U"same", 0},
        {U"ab", U"ba", 2},  // no transposition
        {U"kitten", U"sitting", 3}, {U"\u00e9t\u00e9", U"ete", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(text::to_utf8(c.a) + " / " + text::to_utf8(c.b));
        EXPECT_EQ(levenshtein(c.a, c.b), c.want);
        EXPECT_EQ(levenshtein(c.b, c.a), c.want);
    }
    // Exact even far beyond any fuzzy limit.
    EXPECT_EQ(levenshtein(std::u32string(300, U'a'), std::u32string(100, U'b')), 300u);
}

TEST(IsClose, LimitsOfTheFuzzyTest) {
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
    for (const auto& c : cases) {
        SCOPED_TRACE(text::to_utf8(c.word));
        EXPECT_EQ(is_close(c.word, c.word_chars, c.term, c.term.size(), c.d), c.want);
    }
}

}  // namespace
}  // namespace kelmor::vocabulary
