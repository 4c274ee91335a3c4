// store/language.h — the 20 spoken languages the program offers and the dictation
// language setting ("auto" or one of them).
// Guarantees: a SpokenLanguage always carries the table's own spelling of its
// tag; reading a DictationLanguage from JSON never fails.
#pragma once

#include "base/json.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kelmor::language {

inline constexpr std::array<std::string_view, 20> kTags = {
    "en-US", "en-GB", "de-DE", "es-ES", "fr-FR", "it-IT", "pt-BR", "ru-RU", "ja-JP", "ko-KR",
    "zh-CN", "nl-NL", "pl-PL", "tr-TR", "sv-SE", "da-DK", "fi-FI", "ar-SA", "hi-IN", "th-TH",
};

class SpokenLanguage {
public:
    // The entry whose tag equals the text when ASCII letters are compared
    // without case; no trimming, no partial match.
    static std::optional<SpokenLanguage> from_tag(std::string_view text);

    // A tag the program itself picks; one outside the table does not compile.
    static consteval SpokenLanguage known(std::string_view tag) {
        for (uint8_t i = 0; i < kTags.size(); ++i)
            if (kTags[i] == tag) return SpokenLanguage(i);
        throw "not a tag of the spoken-language table";
    }

    std::string_view tag() const { return kTags[index_]; }
    // The part before the first hyphen ("zh" for "zh-CN").
    std::string_view code() const;

    bool operator==(const SpokenLanguage&) const = default;

private:
    constexpr explicit SpokenLanguage(uint8_t index) : index_(index) {}
    uint8_t index_;
};

// "auto" (the provider detects the language) or one spoken language.
class DictationLanguage {
public:
    DictationLanguage() = default;
    explicit DictationLanguage(SpokenLanguage spoken) : spoken_(spoken) {}

    // A JSON string that from_tag recognises gives that language; every other
    // value ("auto", other texts, null, numbers, lists, objects) is auto.
    static DictationLanguage from_json(const json::Json& value);

    bool is_auto() const { return !spoken_; }
    const std::optional<SpokenLanguage>& spoken() const { return spoken_; }
    // "auto" or the table's tag.
    std::string_view name() const { return spoken_ ? spoken_->tag() : "auto"; }

    bool operator==(const DictationLanguage&) const = default;

private:
    std::optional<SpokenLanguage> spoken_;
};

}  // namespace kelmor::language
