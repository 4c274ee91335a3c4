/*
 * The comparison is exact, so an empty or differently cased name gets the fallback model.
 */
#include "providers/gemini.h"

namespace kelmor::providers::gemini {

std::string usable_model(std::string_view model) {
    if (model == "gemini-3.8-flash" || model == "gemini-3.5-flash-lite") return std::string(model);
    return "gemini-3.5-flash-lite";
}

}  // namespace kelmor::providers::gemini
