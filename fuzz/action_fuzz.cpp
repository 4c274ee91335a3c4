// The page's AI action and the prompts on arbitrary bytes: the action reader
// never crashes and every action it accepts reads back from its object form;
// the language detector and both prompt builders take any text, and the user
// prompt always holds the text between its delimiter lines.
#include "ai/actions.h"
#include "base/json.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelmor;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto doc = json::parse_strict(text)) {
        if (auto action = actions::Action::from_json(doc->value)) {
            json::Json form = {{"kind", action->name()}};
            if (action->kind() == actions::Action::Kind::Custom) form["instruction"] = action->instruction();
            auto again = actions::Action::from_json(form);
            if (!again || *again != *action) std::abort();
        }
    }
    // Auto runs the detector inside both builders.
    const auto action = actions::Action::custom("x");
    (void)actions::system_prompt(action, actions::ResponseLanguage::Auto, text);
    const std::string user = actions::user_prompt(action, actions::ResponseLanguage::Auto, text);
    if (user.find("x\n\n<text>\n" + std::string(text) + "\n</text>") != 0) std::abort();
    return 0;
}
