// dictation/vocabulary.h — the user's vocabulary: terms that correct misheard words in
// a transcript and are offered to the providers as hints.
// Guarantees: every function is pure and total; matching is on Unicode scalar
// values with ICU's root-locale full lower-case mapping of each character.
// Not here: reading the vocabulary from the settings (store/settings/readable.h).
#pragma once

#include "dictation/vocab_term.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::vocabulary {

// Each term trimmed, in order, blank ones left out; duplicates stay.
std::vector<std::string> hint_terms(std::span<const VocabTerm> terms);

// The text with each term's variants replaced by the term at word starts and,
// for fuzzy terms of four characters or more, words one edit away (two from
// seven characters) replaced by it. Terms apply in order, each seeing the
// output of the ones before, but never rewriting its own output (a term
// written twice, in any case, is one term), and a variant repeated in any
// case applies once. Text that already reads as the term, in any case, is
// never rewritten by a match over it: it only takes the term's spelling,
// once. A term rewrites what came from one character of the text at most
// once, so the result has at most as many characters as the text times one
// plus the sum of the terms' lengths.
std::string apply_vocabulary(std::string_view text, std::span<const VocabTerm> terms);

// The exact edit distance (insertions, deletions, substitutions).
size_t levenshtein(std::u32string_view a, std::u32string_view b);

// The fuzzy test of one word against a term: character counts (before
// lower-casing) within max_distance, the same first lower-case character, and
// a lower-case edit distance from 1 to max_distance.
bool is_close(std::u32string_view lower_word, size_t word_chars, std::u32string_view lower_term, size_t term_chars,
              size_t max_distance);

}  // namespace kelmor::vocabulary
