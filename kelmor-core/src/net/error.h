// net/error.h — ProviderError, the error of every provider call, with
// its fixed user texts and the codes the page receives.
// Guarantees: message() is the exact user text; a provider's own message in
// a payload is already masked and cut by whoever made the error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelmor::providers {

class ProviderError {
public:
    enum class Kind : uint8_t {
        InvalidKey,
        Forbidden,
        RateLimited,
        Overloaded,
        Timeout,
        Quota,
        Api,
        Network,
        BadAnswer,
        NoLanguage,
        NoTranscript,
        Declined,
        NoAnswer,
        Closed,
        Incomplete,
    };

    static ProviderError invalid_key() { return ProviderError(Kind::InvalidKey); }
    static ProviderError forbidden(std::string message) { return ProviderError(Kind::Forbidden, std::move(message)); }
    static ProviderError rate_limited() { return ProviderError(Kind::RateLimited); }
    static ProviderError overloaded(std::string message) { return ProviderError(Kind::Overloaded, std::move(message)); }
    static ProviderError timeout() { return ProviderError(Kind::Timeout); }
    static ProviderError quota(std::string message) { return ProviderError(Kind::Quota, std::move(message)); }
    static ProviderError api(uint16_t status, std::string message) {
        return ProviderError(Kind::Api, std::move(message), status);
    }
    static ProviderError network(std::string text) { return ProviderError(Kind::Network, std::move(text)); }
    static ProviderError bad_answer(std::string text) { return ProviderError(Kind::BadAnswer, std::move(text)); }
    static ProviderError no_language() { return ProviderError(Kind::NoLanguage); }
    static ProviderError no_transcript() { return ProviderError(Kind::NoTranscript); }
    static ProviderError declined() { return ProviderError(Kind::Declined); }
    static ProviderError no_answer() { return ProviderError(Kind::NoAnswer); }
    // A real-time service ended the connection with a Close before its
    // answer was complete: the Close's code (none for a Close without
    // payload) and its reason, already masked and cut.
    static ProviderError closed(std::optional<uint16_t> code, std::string reason) {
        return ProviderError(Kind::Closed, std::move(reason), code.value_or(0));
    }
    // The service ended its answer before the end by its own decision (a
    // filter, a length limit); the text says how and what became of the
    // part already received.
    static ProviderError incomplete(std::string text) { return ProviderError(Kind::Incomplete, std::move(text)); }

    Kind kind() const { return kind_; }
    // The payload: the provider's message, the client's or the reader's text;
    // empty for the variants without one.
    const std::string& text() const { return text_; }
    // The HTTP status of Api, the close code of Closed (0: none); 0 otherwise.
    uint16_t status() const { return status_; }

    // Whether the same request may succeed when it is sent again later: a
    // busy, overloaded or unreachable provider, a time-out, and a Close
    // whose code says the service itself failed or is going away (1001,
    // 1011–1014). A refusal by Close (a policy, a bad request, a normal
    // close before the answer) would only be refused again.
    bool worth_retrying() const;

    // The user text, for instance "the provider answered 404: not found".
    std::string message() const;
    // The page's machine-readable code ("invalidKey", "rateLimited", …).
    std::string_view code() const;
    // For diagnostics only: Forbidden("…"), Api { status: 404, message: "…" }.
    std::string debug() const;

    bool operator==(const ProviderError&) const = default;

private:
    explicit ProviderError(Kind kind, std::string text = {}, uint16_t status = 0)
        : kind_(kind), text_(std::move(text)), status_(status) {}

    Kind kind_;
    std::string text_;
    uint16_t status_;
};

}  // namespace kelmor::providers
