// ai/language.h — telling German, English and Spanish texts apart by their
// common words and special letters, for the answer language of AI actions
// and the voice chosen for read-aloud.
// Guarantees: a pure function of the text; it never fails, and it names a
// language only when that language leads the others by at least 2 points.
#pragma once

#include "ai/actions.h"

#include <string_view>

namespace kelmor::actions {

// De, En or Es for the language found, Auto when none can be told: fewer
// than four words, no hit at all, or a lead of less than 2. Words are runs of
// Alphabetic characters of the fully lower-cased text; each list word scores
// 1 and each special letter 2 (German ä ö ü ß, Spanish ñ á í ó ú ü ¿ ¡).
ResponseLanguage detect_language(std::string_view text);

}  // namespace kelmor::actions
