// ai/actions.h — the AI actions. For now: the language their answers are given
// in, as the user chose it in the AI settings.
#pragma once

#include "base/choice.h"

#include <cstdint>

namespace kelmor::actions {

struct ResponseLanguageTable {
    // Auto: no fixed language; the actions decide from the text.
    enum Value : uint8_t { Auto, De, En, Es };
    static constexpr choice::Named<Value> kNames[] = {{Auto, "auto"}, {De, "de"}, {En, "en"}, {Es, "es"}};
    static constexpr Value kDefault = Auto;
};

// Read from exactly "de", "en" or "es"; every other JSON value is Auto.
class ResponseLanguage : public choice::LenientChoice<ResponseLanguage, ResponseLanguageTable> {
public:
    using LenientChoice::LenientChoice;
};

}  // namespace kelmor::actions
