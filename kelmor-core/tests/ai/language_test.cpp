#include "ai/language.h"

#include <gtest/gtest.h>

namespace kelmor::actions {
namespace {

TEST(DetectLanguage, Edges) {
    const struct {
        const char* text;
        ResponseLanguage::Value want;
    } cases[] = {
        // Fewer than four words tells nothing, special letters or not.
        {"Grüße Bär Fuß", ResponseLanguage::Auto},
        {"", ResponseLanguage::Auto},
        {"der die das", ResponseLanguage::Auto},
        {"der die das und", ResponseLanguage::De},
        // Four nouns that are no list words, each with one special letter: 8.
        {"Tür Bär Spaß Öl", ResponseLanguage::De},
        // English 3 against German 2: a lead of 1 is not enough.
        {"the and is der die", ResponseLanguage::Auto},
        {"the and is with der die", ResponseLanguage::En},
        // Capitals count once lower-cased.
        {"THE And IS With", ResponseLanguage::En},
        {"DER Die DAS Und", ResponseLanguage::De},
        // An apostrophe, a hyphen and a digit cut words: "don", "t", "the"...
        {"don't-the1is2and", ResponseLanguage::En},
        // A tie at the top never names a language.
        {"the and der die", ResponseLanguage::Auto},
        {"uno dos tres cuatro", ResponseLanguage::Auto},
        // "¿" and "¡" are not alphabetic: they separate words and still score.
        {"¿qué tal hoy amigo?", ResponseLanguage::Es},
        {"el perro y la casa", ResponseLanguage::Es},
        {"Wie geht es dir heute", ResponseLanguage::Auto},
        // "ü" scores for German and Spanish alike: 2 each, no lead.
        {"uno dos tres tür", ResponseLanguage::Auto},
        // Repeats count each time.
        {"the the the word", ResponseLanguage::En},
        // Words are compared whole: "there" is a list word, "thereby" not.
        {"thereby therein thereof thereafter", ResponseLanguage::Auto},
        // "ÜBER" lower-cased is "über": a list word and a letter, German 4
        // against Spanish 2.
        {"ÜBER eins und drei", ResponseLanguage::De},
        {"1 2 3 4 5 6", ResponseLanguage::Auto},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(detect_language(text), want);
    }
}

TEST(DetectLanguage, LongerTexts) {
    EXPECT_EQ(detect_language("Ich habe heute keine Zeit, aber wir können uns morgen treffen, wenn du willst."),
              ResponseLanguage::De);
    EXPECT_EQ(detect_language("I think that we should meet tomorrow, if you have time for it."), ResponseLanguage::En);
    EXPECT_EQ(detect_language("Creo que podemos vernos mañana por la tarde, si también tienes tiempo."),
              ResponseLanguage::Es);
}

}  // namespace
}  // namespace kelmor::actions
