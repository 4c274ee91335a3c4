/*
 * Guesses the language of a text by scoring it for German, English and Spanish. One pass over a
 * lower-cased copy cuts out the words and counts special letters; the words are then compared with
 * three lists, and the best score wins only with a clear lead over the second. The words are views
 * into the lower-cased copy, so that copy must stay alive and unchanged until the scores are made.
 */
#include "ai/language.h"

#include "base/text.h"

#include <array>
#include <string>
#include <vector>

namespace kelmor::actions {

namespace {

// clang-format off
constexpr std::string_view kGermanWords[] = {
    "der", "die", "das", "und", "ist", "nicht", "mit", "für", "auf", "ein", "eine",
    "einen", "ich", "wir", "sie", "auch", "noch", "aber", "oder", "wenn", "dass", "bei",
    "nach", "zum", "zur", "über", "durch", "kann", "haben", "werden", "sich", "dann", "schon",
};
// clang-format on
// clang-format off
constexpr std::string_view kEnglishWords[] = {
    "the", "and", "is", "not", "with", "for", "on", "this", "that", "have", "has", "are", "was", "were", "you",
    "they", "from", "would", "should", "could", "about", "there", "what", "which", "been", "will", "their", "our",
    "your",
};
// clang-format on
// clang-format off
constexpr std::string_view kSpanishWords[] = {
    "el", "la", "los", "las", "y", "es", "no", "con", "para", "en", "un", "una", "que", "del", "al",
    "por", "sobre", "pero", "como", "más", "este", "esta", "son", "han", "ser", "está", "muy", "también", "porque",
};
// clang-format on
static_assert(std::size(kGermanWords) == 33 && std::size(kEnglishWords) == 29 && std::size(kSpanishWords) == 29);

constexpr size_t kFewestWords = 4;
constexpr int kLeastLead = 2;
constexpr int kSpecialLetterWeight = 2;

// Lower-case forms are enough, because detect_language lower-cases the text first. The letter ü is
// in both the German and the Spanish set: it adds 2 to each score and so gives neither a lead over
// the other.
bool is_german_letter(char32_t c) { return c == U'ä' || c == U'ö' || c == U'ü' || c == U'ß'; }
bool is_spanish_letter(char32_t c) {
    return c == U'ñ' || c == U'á' || c == U'í' || c == U'ó' || c == U'ú' || c == U'ü' || c == U'¿' || c == U'¡';
}

// string_view's == compares the lengths before the bytes.
template <size_t N>
int hits(const std::vector<std::string_view>& words, const std::string_view (&list)[N]) {
    // Repeats count each time: "the the" gives 2.
    int n = 0;
    for (std::string_view w : words)
        for (std::string_view entry : list)
            if (w == entry) ++n;
    return n;
}

}  // namespace

ResponseLanguage detect_language(std::string_view text) {
    const std::string lower = text::to_lower_full(text);

    std::vector<std::string_view> words;
    int german_letters = 0;
    int spanish_letters = 0;
    size_t word_start = std::string::npos;
    for (size_t i = 0; i < lower.size();) {
        const size_t at = i;
        const auto c = text::next_code_point(lower, i);
        // A position that yields no code point counts as not alphabetic, so it ends a word just as
        // a space or a digit does.
        const bool alphabetic = c && text::is_alphabetic(*c);
        if (c) {
            german_letters += is_german_letter(*c);
            spanish_letters += is_spanish_letter(*c);
        }
        if (alphabetic && word_start == std::string::npos) word_start = at;
        if (!alphabetic && word_start != std::string::npos) {
            words.push_back(std::string_view(lower).substr(word_start, at - word_start));
            word_start = std::string::npos;
        }
    }
    // A word that runs to the end of the text has nothing after it to close it, so it is added
    // here.
    if (word_start != std::string::npos) words.push_back(std::string_view(lower).substr(word_start));
    if (words.size() < kFewestWords) return ResponseLanguage::Auto;

    const std::array<std::pair<int, ResponseLanguage::Value>, 3> scores = {{
        {hits(words, kGermanWords) + kSpecialLetterWeight * german_letters, ResponseLanguage::De},
        {hits(words, kEnglishWords), ResponseLanguage::En},
        {hits(words, kSpanishWords) + kSpecialLetterWeight * spanish_letters, ResponseLanguage::Es},
    }};
    size_t top = 0;
    // The strict comparison keeps the earlier entry on a tie, which does no harm: a tie is a lead
    // of 0 and ends as Auto below.
    for (size_t k = 1; k < scores.size(); ++k)
        if (scores[k].first > scores[top].first) top = k;
    int second = 0;
    for (size_t k = 0; k < scores.size(); ++k)
        if (k != top && scores[k].first > second) second = scores[k].first;
    // For "ich bin nicht da", "ich" and "nicht" give German 2 against 0, a lead of 2, so De. For
    // "die Katze ist in la casa", German has 2 and Spanish has 1 from "la"; a lead of 1 is too
    // small, so Auto.
    if (scores[top].first == 0 || scores[top].first - second < kLeastLead) return ResponseLanguage::Auto;
    return scores[top].second;
}

}  // namespace kelmor::actions
