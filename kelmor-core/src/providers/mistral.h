// providers/mistral.h — Mistral speech-to-text: which of its models can
// transcribe a recorded file.
#pragma once

#include <string_view>

namespace kelmor::providers::mistral {

// A "voxtral" model that is not a real-time one and either transcribes or is
// "voxtral-mini-latest"; the test ignores case, the name keeps its own.
bool is_batch_model(std::string_view model);

}  // namespace kelmor::providers::mistral
