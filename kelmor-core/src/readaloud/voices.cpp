/*
 * Builds the list of selectable voices for each provider and chooses a Mistral voice by the
 * language of a text. OpenAI and Gemini come from constant tables; ElevenLabs and Google send one
 * request, and their read_voices turns the JSON into options, so the reading also works on a
 * document from elsewhere. Mistral's pages are first gathered as Voice records because these keep
 * the languages: voices() drops them, voice_for() matches them against the detected language. An
 * entry without its id, or for Google its name, fails the whole list instead of being skipped.
 */
#include "readaloud/voices.h"

#include "ai/language.h"
#include "base/text.h"
#include "net/answer.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace kelmor::tts {

using providers::ProviderError;
using providers::answer::Null;
using providers::answer::Record;
namespace http = providers::http;

namespace {

// One list request: the body of a successful answer as JSON.
Result<json::Parsed, ProviderError> fetch(http::Request request, const secrets::ApiKey& key,
                                          const runtime::CancelToken& cancel) {
    // Sets the time limit for the ElevenLabs and Google lists alike. A failed send and a body that
    // is not JSON both come back as this function's error; mistral::list must tell the two apart
    // and so does not use it.
    KELMOR_ASSIGN_OR_RETURN(auto response, http::send(std::move(request).timeout(kVoiceListTimeout), key, cancel));
    return http::json(response);
}

// A voice's label: its name, or its id when it has none.
VoiceOption option(std::string id, std::optional<std::string> name) {
    // An empty name counts as none. The id is copied here, before the next line moves it away.
    if (!name || name->empty()) name = id;
    return VoiceOption{std::move(id), std::move(*name)};
}

}  // namespace

json::OrderedJson VoiceOption::to_json() const {
    json::OrderedJson out = json::OrderedJson::object();
    out["id"] = id;
    out["name"] = name;
    return out;
}

// The names are copied into strings, so the options do not depend on the views they came from.
std::vector<VoiceOption> named(std::span<const std::string_view> names) {
    std::vector<VoiceOption> out;
    out.reserve(names.size());
    for (const std::string_view n : names) out.push_back(VoiceOption{std::string(n), std::string(n)});
    return out;
}

namespace openai {

std::vector<VoiceOption> voices() {
    // The order here is the order of the returned list.
    static constexpr std::array<std::string_view, 10> kNames = {
        "alloy", "ash", "ballad", "coral", "echo", "sage", "shimmer", "verse", "marin", "cedar",
    };
    return named(kNames);
}

}  // namespace openai

namespace gemini {

std::vector<VoiceOption> voices() {
    // clang-format off
    static constexpr std::array<std::string_view, 30> kNames = {
        "Kore", "Aoede", "Zephyr", "Leda", "Achernar", "Sulafat", "Despina", "Erinome",
        "Vindemiatrix", "Laomedeia", "Callirrhoe", "Autonoe", "Puck", "Charon", "Fenrir", "Orus",
        "Iapetus", "Gacrux", "Schedar", "Rasalgethi", "Umbriel", "Alnilam", "Algieba", "Algenib",
        "Enceladus", "Achird", "Zubenelgenubi", "Sadachbia", "Sadaltager", "Pulcherrima",
    };
    // clang-format on
    return named(kNames);
}

}  // namespace gemini

namespace elevenlabs {

Result<std::vector<VoiceOption>, ProviderError> voices(const providers::Http& http, const secrets::ApiKey& key,
                                                       const runtime::CancelToken& cancel) {
    // The key travels in a header of its own, not as a bearer token as in the Mistral list.
    auto request = http.get(http.endpoints().elevenlabs + "/voices").header("xi-api-key", std::string(key.text()));
    KELMOR_ASSIGN_OR_RETURN(const auto doc, fetch(std::move(request), key, cancel));
    return read_voices(doc);
}

Result<std::vector<VoiceOption>, ProviderError> read_voices(const json::Parsed& doc) {
    KELMOR_ASSIGN_OR_RETURN(const Record list, Record::root(doc, "struct VoiceList", {"voices"}));
    KELMOR_ASSIGN_OR_RETURN(auto entries, list.records("voices", Null::refused, "struct Voice", {"voice_id", "name"}));
    std::vector<VoiceOption> out;
    // An answer without the list reads as no voices, not as an error.
    if (!entries) return out;
    out.reserve(entries->size());
    for (const Record& e : *entries) {
        KELMOR_ASSIGN_OR_RETURN(auto id, e.string("voice_id", Null::refused));
        // The id is what synthesis sends, so an entry without one could not be used; a missing
        // name is harmless, since option() puts the id in its place.
        if (!id) return unexpected(Record::missing("voice_id", "struct Voice"));
        KELMOR_ASSIGN_OR_RETURN(auto name, e.string("name", Null::refused));
        out.push_back(option(std::move(*id), std::move(name)));
    }
    return out;
}

}  // namespace elevenlabs

namespace google {

// The length is tested first, and && stops there for a short name, so the indexes 0 to 5 are never
// read out of range. "de-DE-A" has exactly the seven characters needed; "es-419-A" fails because
// index 3 is a digit. The letter ranges are spelled out so that the locale plays no part.
bool is_voice_name(std::string_view name) {
    const auto lower = [&](size_t i) { return name[i] >= 'a' && name[i] <= 'z'; };
    const auto upper = [&](size_t i) { return name[i] >= 'A' && name[i] <= 'Z'; };
    return name.size() >= 7 && lower(0) && lower(1) && name[2] == '-' && upper(3) && upper(4) && name[5] == '-';
}

Result<std::vector<VoiceOption>, ProviderError> voices(const providers::Http& http, const secrets::ApiKey& key,
                                                       const runtime::CancelToken& cancel) {
    auto request = http.get(http.endpoints().google_tts + "/voices").header("x-goog-api-key", std::string(key.text()));
    KELMOR_ASSIGN_OR_RETURN(const auto doc, fetch(std::move(request), key, cancel));
    return read_voices(doc);
}

Result<std::vector<VoiceOption>, ProviderError> read_voices(const json::Parsed& doc) {
    KELMOR_ASSIGN_OR_RETURN(const Record list, Record::root(doc, "struct VoiceList", {"voices"}));
    KELMOR_ASSIGN_OR_RETURN(auto entries, list.records("voices", Null::refused, "struct Voice", {"name"}));
    std::vector<std::string> names;
    if (entries) {
        names.reserve(entries->size());
        for (const Record& e : *entries) {
            KELMOR_ASSIGN_OR_RETURN(auto name, e.string("name", Null::refused));
            if (!name) return unexpected(Record::missing("name", "struct Voice"));
            // A name of another form is left out silently, while an entry with no name at all has
            // already failed the list above.
            if (is_voice_name(*name)) names.push_back(std::move(*name));
        }
    }
    // The names begin with their language and region, so sorting also groups them: the "de-DE-"
    // voices come before the "en-US-" ones.
    std::stable_sort(names.begin(), names.end());
    std::vector<VoiceOption> out;
    out.reserve(names.size());
    // Without a separate label, option() uses the name as both id and label.
    for (std::string& n : names) out.push_back(option(std::move(n), std::nullopt));
    return out;
}

}  // namespace google

namespace mistral {

namespace {

// The page size is sent as the limit, multiplied into the offset and compared with the number of
// voices received, so the three uses must share this one value. With ten pages at most, a list
// ends at 1000 voices.
constexpr size_t kPageSize = 100;
constexpr size_t kMostPages = 10;

// One answer of the paged list. When total_pages is empty, a short page or the cap on pages ends
// the list.
struct Page {
    std::vector<Voice> items;
    std::optional<uint64_t> total_pages;
};

Result<Page, ProviderError> read_page(const json::Parsed& doc) {
    KELMOR_ASSIGN_OR_RETURN(const Record page, Record::root(doc, "struct VoicePage", {"items", "total_pages"}));
    Page out;
    // The total just helps to stop early, so a null is accepted as absent here, while the fields
    // of a voice refuse one.
    KELMOR_ASSIGN_OR_RETURN(out.total_pages, page.unsigned_integer("total_pages", Null::absent));
    KELMOR_ASSIGN_OR_RETURN(auto items,
                            page.records("items", Null::refused, "struct Voice", {"id", "name", "languages"}));
    // A page without items counts as zero voices, which list() takes for the last page.
    if (!items) return out;
    out.items.reserve(items->size());
    for (const Record& e : *items) {
        Voice v;
        KELMOR_ASSIGN_OR_RETURN(auto id, e.string("id", Null::refused));
        if (!id) return unexpected(Record::missing("id", "struct Voice"));
        v.id = std::move(*id);
        KELMOR_ASSIGN_OR_RETURN(auto name, e.string("name", Null::refused));
        // A missing name becomes an empty one, which option() later replaces with the id.
        v.name = std::move(name).value_or("");
        KELMOR_ASSIGN_OR_RETURN(auto languages, e.strings("languages", Null::refused));
        // A voice without languages matches none in speaks(), but pick_voice can still return it
        // as the first of the list.
        v.languages = std::move(languages).value_or(std::vector<std::string>{});
        out.items.push_back(std::move(v));
    }
    return out;
}

// The codes must be two lower-case letters, because speaks() compares them with the first two
// bytes of a lower-cased entry. Auto, where no language was told, shares the English result.
std::string_view language_code(actions::ResponseLanguage language) {
    switch (language) {
        case actions::ResponseLanguage::De: return "de";
        case actions::ResponseLanguage::Es: return "es";
        case actions::ResponseLanguage::En:
        case actions::ResponseLanguage::Auto: break;
    }
    return "en";
}

// The text is appended to a URL that already has a query, hence the leading "&". For all voices
// nothing is added.
std::string_view query_of(VoiceType type) {
    switch (type) {
        case VoiceType::preset: return "&type=preset";
        case VoiceType::custom: return "&type=custom";
        case VoiceType::all: break;
    }
    return "";
}

// Whether a language entry such as "EN_us" or "de-DE" begins with the code.
bool speaks(const Voice& v, std::string_view code) {
    // "EN_us" becomes "en_us", and its first two bytes equal "en"; the separator and region after
    // them do not matter.
    return std::any_of(v.languages.begin(), v.languages.end(), [&](const std::string& entry) {
        const std::string lower = text::to_lower_full(entry);
        return lower.size() >= 2 && std::string_view(lower).substr(0, 2) == code;
    });
}

}  // namespace

Result<std::vector<Voice>, ProviderError> list(const providers::Http& http, const secrets::ApiKey& key,
                                               const runtime::CancelToken& cancel, VoiceType type) {
    std::vector<Voice> voices;
    for (size_t p = 0; p < kMostPages; ++p) {
        // The offset counts voices, not pages: the third request has p = 2 and asks for
        // offset=200.
        const std::string url = http.endpoints().mistral + "/audio/voices?limit=" + std::to_string(kPageSize) +
                                "&offset=" + std::to_string(p * kPageSize) + std::string(query_of(type));
        auto request = http.get(url).bearer(key.text()).timeout(kVoiceListTimeout);
        // Sending and reading are separate steps here, because a later page that fails to arrive
        // is forgiven and one that cannot be read is not.
        auto response = http::send(std::move(request), key, cancel);
        if (!response) {
            // A later page that cannot be had ends the list with what came
            // before; but a cancelled caller wants no list at all.
            if (p == 0 || cancel.cancelled()) return unexpected(std::move(response).error());
            return voices;
        }
        KELMOR_ASSIGN_OR_RETURN(const auto doc, http::json(*response));
        KELMOR_ASSIGN_OR_RETURN(Page page, read_page(doc));
        const size_t count = page.items.size();
        std::move(page.items.begin(), page.items.end(), std::back_inserter(voices));
        // A page that is not full is the last one: 250 voices end with the 50 of the third page,
        // and no fourth request is sent.
        if (count < kPageSize) break;
        // Spares a request when the last page is exactly full: with 200 voices and total_pages 2,
        // p = 1 stops here. Without the total, a third request would be needed to find an empty
        // page.
        if (page.total_pages && p + 1 >= *page.total_pages) break;
    }
    return voices;
}

Result<std::vector<VoiceOption>, ProviderError> voices(const providers::Http& http, const secrets::ApiKey& key,
                                                       const runtime::CancelToken& cancel) {
    KELMOR_ASSIGN_OR_RETURN(auto listed, list(http, key, cancel));
    std::vector<VoiceOption> out;
    out.reserve(listed.size());
    for (Voice& v : listed) out.push_back(option(std::move(v.id), std::move(v.name)));
    return out;
}

// The order of the list decides between several voices of the same language, so the same list and
// language give the same voice.
std::optional<std::string> pick_voice(std::span<const Voice> voices, actions::ResponseLanguage language) {
    const std::string_view code = language_code(language);
    for (const Voice& v : voices) {
        if (speaks(v, code)) return v.id;
    }
    // A voice of another language is preferred to none, so the result is empty just for an empty
    // list.
    if (!voices.empty()) return voices.front().id;
    return std::nullopt;
}

Result<std::string, ProviderError> voice_for(const providers::Http& http, const secrets::ApiKey& key,
                                             std::string_view text, const runtime::CancelToken& cancel) {
    // If this request fails, the error is returned; the account's own voices are asked for just
    // when the service answers with an empty list of presets.
    KELMOR_ASSIGN_OR_RETURN(auto listed, list(http, key, cancel, VoiceType::preset));
    if (listed.empty()) {
        KELMOR_ASSIGN_OR_RETURN(listed, list(http, key, cancel, VoiceType::custom));
    }
    // The text is used for nothing but this detection; neither list request carries it.
    auto chosen = pick_voice(listed, actions::detect_language(text));
    if (!chosen) return unexpected(ProviderError::bad_answer("Mistral lists no voice"));
    return std::move(*chosen);
}

}  // namespace mistral

}  // namespace kelmor::tts
