// net/http.h — the one HTTP client of all provider calls: the base
// addresses (Endpoints), the shared client (Http), requests with JSON, raw or
// multipart bodies, the send step and its mapping of failures to
// ProviderError, and the time-out of transcription requests.
// Guarantees: every request carries the User-Agent and a 15 s connect
// time-out, follows no redirect, never waits for "100 Continue" and sends
// nothing when a header value holds a control character; TLS is always
// verified; the system proxy is honoured, and only the provider's own answer
// counts; answer bodies are capped; a cancelled wait returns at once and
// abandons the request; the user's key never shows in an error.
// Not here: retries and waits (the callers'), reading answers as records.
#pragma once

#include "base/json.h"
#include "base/result.h"
#include "base/runtime.h"
#include "net/body.h"
#include "net/error.h"
#include "store/secrets.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelmor::providers::http {

namespace detail {
class Engine;
class Transfer;
}  // namespace detail

class Request;
class Response;

// Sends the request and waits for the answer's head. 2xx: the response,
// body unread. Any other status: the body is read (a failed read, or one
// past kErrorBodyLimit, counts as empty) and mapped by status_error.
// Transport failures: network_error. A cancelled wait returns
// Network("the request was cancelled") at once. key is the user's key the
// request carries; it is masked in every message, and a key that cannot be
// sent in a header is InvalidKey before anything is sent.
Result<Response, ProviderError> send(Request request, std::string_view key,
                                     const runtime::CancelToken& cancel = runtime::CancelToken());

// Base addresses of the provider services, each ending in its API version
// path without a trailing slash; request paths are appended as "/" + path.
struct Endpoints {
    std::string openai;
    std::string gemini;
    std::string mistral;
    std::string google_speech;
    std::string google_tts;
    std::string elevenlabs;
    std::string anthropic;

    // The services' public HTTPS addresses.
    static Endpoints defaults();
    // The seven services under one root, as a test server serves them:
    // root + "/openai/v1", "/gemini/v1beta", "/mistral/v1", "/google-speech/v1",
    // "/google-tts/v1", "/elevenlabs/v1", "/anthropic/v1".
    static Endpoints under_root_for_testing(std::string_view root);

    bool operator==(const Endpoints&) const = default;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// The most bytes an answer body may hold. Past its cap reading stops at once
// and the body fails as Network("the answer was too large").
inline constexpr size_t kErrorBodyLimit = size_t{64} << 10;  // only 300 characters are used
inline constexpr size_t kJsonAnswerLimit = size_t{32} << 20;
inline constexpr size_t kAudioAnswerLimit = size_t{256} << 20;

// A failure of the client: no connection, TLS, a time-out, a body cut off,
// a cancelled wait, a request that could not be sent.
class ClientError {
public:
    enum class Kind { timeout, cancelled, other };
    ClientError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind() const { return kind_; }
    const std::string& message() const { return text_; }
    bool operator==(const ClientError&) const = default;

private:
    Kind kind_;
    std::string text_;
};

// A multipart/form-data body; parts are sent in the order they were added.
class Form {
public:
    struct Part {
        std::string name;
        std::optional<std::string> filename;
        std::optional<std::string> content_type;
        std::string value;  // a text part's own value
        Borrowed bytes;     // a file part's borrowed bytes

        // Borrowed audio is not searched: reading an hour of it would delay
        // the request by tens of milliseconds, and the boundary's 128 random
        // bits make a clash with it practically impossible.
        bool contains(std::string_view needle) const {
            if (!filename) return value.find(needle) != std::string::npos;
            return !bytes.owner && bytes.contains(needle);
        }
    };

    Form& text(std::string name, std::string value);
    // The bytes are borrowed, not copied, until the form is encoded, so
    // audio is copied only once, into the request body.
    Form& file(std::string name, std::string filename, std::string content_type, std::string_view bytes);
    // With an owner the body points at the bytes and copies none of them.
    Form& file(std::string name, std::string filename, std::string content_type, Borrowed bytes);

    const std::vector<Part>& parts() const { return parts_; }
    // The body with this boundary (which must not occur in any part).
    Body body(std::string_view boundary) const;
    std::string encode(std::string_view boundary) const { return body(boundary).flat(); }

private:
    std::vector<Part> parts_;
};

enum class Method { get, post };

// A request prepared on the shared client. Setting a body also sets its
// Content-Type ("application/json" for JSON).
class Request {
public:
    // Each setter also has an rvalue form, so that a chain on a fresh
    // request moves its body along instead of copying it.
    Request& header(std::string name, std::string value) &;
    // "Authorization: Bearer <key>".
    Request& bearer(std::string_view key) &;
    Request& json(const json::Json& body) &;
    Request& body(std::string bytes, std::string content_type) &;
    Request& body(Body bytes, std::string content_type) &;
    Request& form(const Form& form) &;
    // The whole exchange, body included; without one a request has no limit.
    Request& timeout(std::chrono::milliseconds limit) &;
    // The cap of a successful answer's body; kJsonAnswerLimit unless set.
    Request& answer_limit(size_t bytes) &;

    Request&& header(std::string name, std::string value) && {
        return std::move(header(std::move(name), std::move(value)));
    }
    Request&& bearer(std::string_view key) && { return std::move(bearer(key)); }
    Request&& json(const json::Json& body) && { return std::move(json(body)); }
    Request&& body(std::string bytes, std::string content_type) && {
        return std::move(body(std::move(bytes), std::move(content_type)));
    }
    Request&& body(Body bytes, std::string content_type) && {
        return std::move(body(std::move(bytes), std::move(content_type)));
    }
    Request&& form(const Form& form) && { return std::move(this->form(form)); }
    Request&& timeout(std::chrono::milliseconds limit) && { return std::move(timeout(limit)); }
    Request&& answer_limit(size_t bytes) && { return std::move(answer_limit(bytes)); }

    Method method() const { return method_; }
    const std::string& url() const { return url_; }
    const Headers& headers() const { return headers_; }
    std::string body_bytes() const { return body_.flat(); }
    std::optional<std::chrono::milliseconds> time_limit() const { return timeout_; }
    size_t answer_size_limit() const { return answer_limit_; }

    // Called with every request just before it goes out (tests only).
    using Observer = std::function<void(const Request&)>;

private:
    friend class Http;
    friend Result<Response, ProviderError> send(Request, std::string_view, const runtime::CancelToken&);
    Request(std::shared_ptr<detail::Engine> engine, std::shared_ptr<const Observer> observer, Method method,
            std::string url)
        : engine_(std::move(engine)), observer_(std::move(observer)), method_(method), url_(std::move(url)) {}

    std::shared_ptr<detail::Engine> engine_;
    std::shared_ptr<const Observer> observer_;
    Method method_;
    std::string url_;
    Headers headers_;
    Body body_;
    std::optional<std::chrono::milliseconds> timeout_;
    size_t answer_limit_ = kJsonAnswerLimit;
};

// A successful answer whose body may still be arriving. Dropping it before
// the body was read abandons the transfer.
class Response {
public:
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    Response(const Response&) = delete;
    Response& operator=(const Response&) = delete;
    ~Response();

    uint16_t status() const;
    // In the order received; names as the server wrote them.
    const Headers& headers() const;
    // The first header of that name, compared without regard to ASCII case.
    std::optional<std::string> header(std::string_view name) const;
    // Waits for the whole body; may be called once.
    Result<std::string, ClientError> read_body();
    // The key the request carried, for masking what the answer shows.
    std::string_view key() const { return key_; }

private:
    friend Result<Response, ProviderError> send(Request, std::string_view, const runtime::CancelToken&);
    Response(std::shared_ptr<detail::Engine> engine, std::shared_ptr<detail::Transfer> transfer,
             runtime::CancelToken cancel, std::string_view key);

    std::shared_ptr<detail::Engine> engine_;
    std::shared_ptr<detail::Transfer> transfer_;
    runtime::CancelToken cancel_;
    // Lives no longer than the request's own headers do.
    std::string key_;
    bool finished_ = false;
};

// The shared client: copies share one connection pool and one engine thread.
class Http {
public:
    struct Options {
        std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
        // A CA bundle to trust instead of the system's (tests only).
        std::string ca_file;
        // Sees what a test server cannot, such as each request's time limit.
        Request::Observer observe_for_testing;
    };

    static Result<Http, ProviderError> create(Endpoints endpoints, Options options);
    static Result<Http, ProviderError> create(Endpoints endpoints) { return create(std::move(endpoints), Options()); }

    const Endpoints& endpoints() const { return endpoints_; }
    Request get(std::string url) const { return Request(engine_, observer_, Method::get, std::move(url)); }
    Request post(std::string url) const { return Request(engine_, observer_, Method::post, std::move(url)); }

private:
    Http(Endpoints endpoints, std::shared_ptr<detail::Engine> engine, std::shared_ptr<const Request::Observer> observer)
        : endpoints_(std::move(endpoints)), engine_(std::move(engine)), observer_(std::move(observer)) {}
    Endpoints endpoints_;
    std::shared_ptr<detail::Engine> engine_;
    std::shared_ptr<const Request::Observer> observer_;
};

inline Result<Response, ProviderError> send(Request request, const secrets::ApiKey& key,
                                            const runtime::CancelToken& cancel = runtime::CancelToken()) {
    return send(std::move(request), key.text(), cancel);
}

// Reads the whole body and parses it as strict JSON (BadAnswer on failure,
// its text made by unreadable_answer).
Result<json::Parsed, ProviderError> json(Response& response);
// Reads the whole body as bytes.
Result<std::string, ProviderError> bytes(Response& response);

ProviderError status_error(uint16_t status, std::string_view body, std::string_view key);
inline ProviderError status_error(uint16_t status, std::string_view body, const secrets::ApiKey& key) {
    return status_error(status, body, key.text());
}
// The provider's own words in an error body: the error's or the body's
// "message" (message_text), else its "detail" (detail_text), else the body
// trimmed; masked and cut (masked_and_cut).
std::string provider_message(std::string_view body, std::string_view key);
// The words of a "detail" as the providers' request validation writes it: a
// text, an object with a "message" text, or a list of {"loc", "msg", "type"}
// objects, each said as "where: what" and joined with "; "; none when it
// holds no words.
std::optional<std::string> detail_text(const json::Json& detail);
// The words of an error's "message": a text, or an object with a "message"
// text of its own or a "detail" (detail_text); none otherwise.
std::optional<std::string> message_text(const json::Json& message);
// What every text built from an answer goes through before anyone sees it:
// the key masked, then cut to 300 characters.
std::string masked_and_cut(std::string_view text, std::string_view key);
ProviderError network_error(const ClientError& error);
// BadAnswer for an answer that could not be read: the reader's text quotes
// the answer, so it is masked and cut to 300 characters like a provider's
// message.
ProviderError unreadable_answer(std::string_view reader_text, std::string_view key);

// Every occurrence of the key replaced by "***", left to right: as written,
// and as a provider may echo it encoded — Base64 (standard or URL alphabet,
// alone or inside a longer encoded text such as "Bearer <key>"), hex and
// percent-encoding (either case). Linear in the text and the key.
std::string mask_key(std::string_view text, std::string_view key);
// No byte below 0x20 except the tab, no 0x7F.
bool is_valid_header_value(std::string_view value);
// A name (a model, a voice) as one path segment: every byte but ASCII
// letters, digits and "-._~" percent-encoded, so that it can neither leave
// its segment nor change the path around it.
std::string path_segment(std::string_view name);

// 300 s plus one second per whole 125,000 bytes of audio.
std::chrono::seconds transcribe_timeout(uint64_t audio_bytes);

}  // namespace kelmor::providers::http

namespace kelmor::providers {
using http::Endpoints;
using http::Http;
}  // namespace kelmor::providers
