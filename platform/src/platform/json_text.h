// json_text.h — JSON that is already written, as it crosses the page bridge.
// Guarantees: the text is one complete JSON value; member order is whatever
// its writer chose, so records keep their declaration order on the way out.
// Not here: reading JSON (callers parse with nlohmann or their own reader).
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <utility>

namespace kelmor::platform {

class JsonText {
public:
    // Text the caller has written itself and vouches for as one JSON value.
    static JsonText trusted(std::string text) { return JsonText(std::move(text)); }

    template <typename BasicJson>
        requires requires(const BasicJson& j) { j.dump(); }
    static JsonText of(const BasicJson& value) {
        // Invalid UTF-8 is replaced rather than thrown on: a reply never fails
        // because of a stray byte in a text it carries.
        return JsonText(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }

    static JsonText null() { return JsonText("null"); }
    static JsonText string(std::string_view text) { return of(nlohmann::json(std::string(text))); }

    const std::string& str() const { return text_; }
    bool operator==(const JsonText&) const = default;

private:
    explicit JsonText(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

}  // namespace kelmor::platform
