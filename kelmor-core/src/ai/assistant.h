// ai/assistant.h — the AI assistant behind the AI actions and the automatic
// summaries: it checks the text and the consent, reads the provider's key,
// builds the prompts and asks the language model once.
// Guarantees: nothing is read from the credential store or sent before the
// text and the consent allow it; the credential store is used only on the
// blocking pool; no key, setting or answer is kept between calls, so any
// number of calls may run at once; one request per call, never retried.
// Not here: the prompts (actions.h, summary.h), the requests (llm.h).
#pragma once

#include "ai/actions.h"
#include "ai/summary.h"
#include "base/json.h"
#include "base/result.h"
#include "base/runtime.h"
#include "net/error.h"
#include "net/http.h"
#include "store/secrets.h"
#include "store/settings.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kelmor::assistant {

class AssistantError {
public:
    enum class Kind : uint8_t { NoText, ConsentDeclined, MissingKey, Provider, Secret, Task };

    static AssistantError no_text() { return AssistantError(Kind::NoText, std::monostate{}); }
    static AssistantError consent_declined() { return AssistantError(Kind::ConsentDeclined, std::monostate{}); }
    static AssistantError missing_key(secrets::KeyGroup group) { return AssistantError(Kind::MissingKey, group); }
    static AssistantError task(std::string cause) { return AssistantError(Kind::Task, std::move(cause)); }

    AssistantError(providers::ProviderError e) : AssistantError(Kind::Provider, std::move(e)) {}  // NOLINT: wraps
    AssistantError(secrets::SecretError e) : AssistantError(Kind::Secret, std::move(e)) {}        // NOLINT: wraps
    AssistantError(runtime::TaskError e) : AssistantError(Kind::Task, e.cause()) {}               // NOLINT: wraps

    Kind kind() const { return kind_; }
    std::string message() const;

    // The payloads; each accessor is valid for its kind only.
    secrets::KeyGroup group() const { return std::get<secrets::KeyGroup>(payload_); }
    const providers::ProviderError& provider() const { return std::get<providers::ProviderError>(payload_); }
    const secrets::SecretError& secret() const { return std::get<secrets::SecretError>(payload_); }
    const std::string& cause() const { return std::get<std::string>(payload_); }

    bool operator==(const AssistantError&) const = default;

private:
    using Payload =
        std::variant<std::monostate, std::string, secrets::KeyGroup, providers::ProviderError, secrets::SecretError>;
    AssistantError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    Payload payload_;
};

// The result of one action: the model's answer, or nothing done because the
// user has not answered the consent question.
struct AiOutcome {
    enum class Kind : uint8_t { Done, NeedsConsent };
    Kind kind = Kind::NeedsConsent;
    std::string text;  // Done: trimmed, never empty

    static AiOutcome done(std::string text) { return AiOutcome{Kind::Done, std::move(text)}; }
    static AiOutcome needs_consent() { return AiOutcome{}; }

    // {"kind": "done", "text"} or {"kind": "needsConsent"}.
    json::OrderedJson to_json() const;
    bool operator==(const AiOutcome&) const = default;
};

class Assistant {
public:
    Assistant(providers::Http http, secrets::SharedSecretStore store)
        : http_(std::move(http)), store_(std::move(store)) {}

    // The action on the text, exactly as given, with the provider, model and
    // answer language of the settings copy.
    Result<AiOutcome, AssistantError> run(const settings::Settings& settings, const actions::Action& action,
                                          std::string_view text) const;

    // A summary of a newly dictated text, or nothing when automatic
    // summaries are off, the text is short, consent is not given, no key is
    // stored or the answer holds neither a summary nor points.
    Result<std::optional<summary::Summary>, AssistantError> summarize(const settings::Settings& settings,
                                                                      std::string_view text) const;

    // The group's stored key, read on the blocking pool; none is MissingKey.
    Result<secrets::ApiKey, AssistantError> key(secrets::KeyGroup group) const;

    const providers::Http& http() const { return http_; }

private:
    providers::Http http_;
    secrets::SharedSecretStore store_;
};

}  // namespace kelmor::assistant
