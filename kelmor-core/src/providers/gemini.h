// providers/gemini.h — Gemini transcription: the models it may be asked for.
#pragma once

#include <string>
#include <string_view>

namespace kelmor::providers::gemini {

// The model when it is one of the two Gemini transcription models, otherwise
// "gemini-3.5-flash-lite".
std::string usable_model(std::string_view model);

}  // namespace kelmor::providers::gemini
