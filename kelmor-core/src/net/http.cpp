/*
 * Builds HTTP requests, sends them through the engine and turns what comes back into a Response or
 * a ProviderError. send checks the key and the headers, waits for the head, hands over a 2xx
 * answer with its body still arriving, and reads other answers to the end for status_error. bytes
 * and json consume a Response's body. A provider's error text goes through mask_key, which finds
 * the key as written and in several encodings, and is then cut. A Response destroyed before its
 * body was read abandons the transfer.
 */
#include "net/http.h"

#include "base/base64.h"
#include "base/json_depth.h"
#include "base/text.h"
#include "net/engine.h"

#include <algorithm>
#include <random>

namespace kelmor::providers::http {

namespace {

// In code points, counted after masking.
constexpr size_t kMessageLimit = 300;

// What HTTP allows in a header name: visible ASCII without the separators. A colon, a space or a
// line break would end the name early.
bool is_token_char(unsigned char c) {
    if (c <= 0x20 || c >= 0x7F) return false;
    constexpr std::string_view separators = "()<>@,;:\\\"/[]?={}";
    return separators.find(static_cast<char>(c)) == std::string_view::npos;
}

bool is_valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!is_token_char(static_cast<unsigned char>(c))) return false;
    return true;
}

// Quotes in a part's name or file name are written the way browsers do.
std::string disposition_value(std::string_view s) {
    std::string out;
    // A raw quote would close the quoted value and a raw line break would end the header line;
    // other characters go through unchanged.
    for (char c : s) {
        if (c == '"') out += "%22";
        else if (c == '\r') out += "%0D";
        else if (c == '\n') out += "%0A";
        else out.push_back(c);
    }
    return out;
}

std::string random_boundary() {
    static constexpr char kHex[] = "0123456789abcdef";
    std::random_device rd;
    std::string b = "kelmor-form-";
    // 12 fixed characters and 32 random ones make 44, below the 70 that multipart allows.
    for (int i = 0; i < 32; ++i) b.push_back(kHex[rd() % 16]);
    return b;
}

ClientError client_error(const detail::Failure& f) {
    const auto kind = f.timed_out   ? ClientError::Kind::timeout
                      : f.cancelled ? ClientError::Kind::cancelled
                                    : ClientError::Kind::other;
    return ClientError(kind, f.text);
}

ProviderError cancelled_error() { return ProviderError::network("the request was cancelled"); }

// Where a form of the key stands in a text: [begin, end).
struct Spot {
    size_t begin;
    size_t end;
};

// Non-overlapping occurrences of pattern in view, left to right. Linear in
// both (Knuth-Morris-Pratt): an error body of 64 KiB and a long key cost no
// more than reading them.
template <class Found>
void find_each(std::string_view view, std::string_view pattern, Found&& found) {
    // An empty pattern has no first character to compare, and one longer than the text cannot
    // occur in it.
    if (pattern.empty() || pattern.size() > view.size()) return;
    // fallback[i] is the length of the longest proper prefix of pattern that also ends at i: for
    // "abab" it is 0, 0, 1, 2. After a mismatch the search goes on from that length and never
    // steps back in view.
    std::vector<size_t> fallback(pattern.size(), 0);
    for (size_t i = 1, k = 0; i < pattern.size(); ++i) {
        while (k > 0 && pattern[i] != pattern[k]) k = fallback[k - 1];
        if (pattern[i] == pattern[k]) ++k;
        fallback[i] = k;
    }
    for (size_t i = 0, k = 0; i < view.size(); ++i) {
        while (k > 0 && view[i] != pattern[k]) k = fallback[k - 1];
        if (view[i] == pattern[k]) ++k;
        if (k == pattern.size()) {
            found(i + 1 - k);
            // Starting over keeps the finds apart: "aa" in "aaaa" is found at 0 and 2.
            k = 0;
        }
    }
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A text decoded from another, and for each of its bytes the stretch
// [from, to) of the original text that it came from.
struct Decoded {
    std::string text;
    std::vector<size_t> from, to;
};

// One decoding step over a text (itself decoded from the original when
// base is given): step(text, i, out) appends what the text holds at i to out
// and answers how many bytes of the text that took (at least one).
template <class Step>
Decoded decode(std::string_view text, const Decoded* base, Step&& step) {
    Decoded out;
    out.text.reserve(text.size());
    out.from.reserve(text.size());
    out.to.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t before = out.text.size();
        const size_t taken = step(text, i, out.text);
        // With a base, positions are carried through to the original. "%2573" first becomes "%73"
        // with the stretches [0, 3), [3, 4) and [4, 5); the second pass takes all three bytes for
        // "s", which gets from[0] = 0 and to[2] = 5, the whole original.
        const size_t from = base ? base->from[i] : i, to = base ? base->to[i + taken - 1] : i + taken;
        // One entry for each byte added: a step that writes nothing leaves no entry, and the bytes
        // of one UTF-8 character share a stretch.
        out.from.insert(out.from.end(), out.text.size() - before, from);
        out.to.insert(out.to.end(), out.text.size() - before, to);
        i += taken;
    }
    return out;
}

// "%XX" in either case.
size_t percent_step(std::string_view in, size_t i, std::string& out) {
    // "%2B" gives 2 * 16 + 11 = 43, the plus sign. A percent sign without two hex digits after it
    // stands for itself.
    if (in[i] == '%' && i + 2 < in.size() && hex_digit(in[i + 1]) >= 0 && hex_digit(in[i + 2]) >= 0) {
        out += static_cast<char>(hex_digit(in[i + 1]) * 16 + hex_digit(in[i + 2]));
        return 3;
    }
    out += in[i];
    return 1;
}

// The escapes of a JSON string, as a body that was not parsed shows them: a
// backslash and "u0073" for "s", a backslash before "/"; a surrogate stands
// for itself.
size_t json_escape_step(std::string_view in, size_t i, std::string& out) {
    if (in[i] != '\\' || i + 1 >= in.size()) {
        out += in[i];
        return 1;
    }
    // Both characters are taken at once, so the second backslash of a pair cannot start an escape
    // of its own.
    switch (in[i + 1]) {
        case '"': out += '"'; return 2;
        case '\\': out += '\\'; return 2;
        case '/': out += '/'; return 2;
        case 'b': out += '\b'; return 2;
        case 'f': out += '\f'; return 2;
        case 'n': out += '\n'; return 2;
        case 'r': out += '\r'; return 2;
        case 't': out += '\t'; return 2;
        case 'u': {
            char32_t c = 0;
            for (size_t k = 2; k < 6; ++k) {
                // Fewer than four hex digits make no escape: the backslash passes as it is and
                // decoding goes on at the "u".
                const int d = i + k < in.size() ? hex_digit(in[i + k]) : -1;
                if (d < 0) {
                    out += in[i];
                    return 1;
                }
                c = c * 16 + static_cast<char32_t>(d);
            }
            text::append_utf8(out, c);
            return 6;
        }
        default: out += in[i]; return 1;
    }
}

// HTML's character references as error pages write them: "&#115;",
// "&#x73;" (the ";" may be missing) and the named ones for the characters
// of keys and their encodings.
size_t html_step(std::string_view in, size_t i, std::string& out) {
    if (in[i] != '&') {
        out += in[i];
        return 1;
    }
    if (i + 2 < in.size() && in[i + 1] == '#') {
        const bool hex = in[i + 2] == 'x' || in[i + 2] == 'X';
        size_t k = i + (hex ? 3 : 2);
        char32_t c = 0;
        const size_t digits_from = k;
        // Seven digits are enough for the highest code point, 1114111 in decimal, and keep c far
        // from overflowing.
        for (; k < in.size() && k - digits_from < 7; ++k) {
            const int d = hex ? hex_digit(in[k]) : (in[k] >= '0' && in[k] <= '9' ? in[k] - '0' : -1);
            if (d < 0) break;
            c = c * (hex ? 16 : 10) + static_cast<char32_t>(d);
        }
        // Without digits, for zero and beyond the Unicode range, the ampersand stands for itself
        // and the rest is read as plain text.
        if (k == digits_from || c == 0 || c > 0x10FFFF) {
            out += in[i];
            return 1;
        }
        // In "&#115;" k goes from 2 to 5 over the digits and to 6 over the semicolon, so six
        // characters are taken.
        if (k < in.size() && in[k] == ';') ++k;
        text::append_utf8(out, c);
        return k - i;
    }
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"&amp;", '&'},    {"&lt;", '<'},     {"&gt;", '>'},     {"&quot;", '"'},   {"&apos;", '\''},
        {"&plus;", '+'},   {"&sol;", '/'},    {"&equals;", '='}, {"&lowbar;", '_'}, {"&colon;", ':'},
        {"&period;", '.'}, {"&percnt;", '%'}, {"&num;", '#'},
    };
    for (const auto& [name, c] : kNamed) {
        // Names must match exactly, with their semicolon and in lower case.
        if (in.substr(i, name.size()) == name) {
            out += c;
            return name.size();
        }
    }
    out += in[i];
    return 1;
}

// Line breaks left out: MIME wraps Base64 at 76 characters.
size_t unbroken_step(std::string_view in, size_t i, std::string& out) {
    // A break is taken but gives no byte. A spot that begins before it and ends after it still
    // covers it in the original text.
    if (in[i] != '\r' && in[i] != '\n') out += in[i];
    return 1;
}

// An encoded form shorter than this would mask unrelated text (a key of a
// few bytes is masked only as written).
constexpr size_t kShortestForm = 6;

// The "=" of the padding is left out, as it holds no bits of the key.
bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '-' || c == '_';
}

// Every spot in view where the key stands as written, in hex (either case)
// or Base64 (either alphabet, at any of the three alignments a key inside a
// longer encoded text can have: "Bearer <key>", "user:<key>", …). decoded
// maps the view back to the text; null when the view is the text.
void find_key_forms(std::string_view view, const Decoded* decoded, std::string_view key, std::vector<Spot>& spots) {
    const auto add = [&](size_t begin, size_t end) {
        // to holds the end of each byte's stretch, so the last byte of the form gives the end of
        // the spot. This needs a form of at least one byte.
        spots.push_back(decoded ? Spot{decoded->from[begin], decoded->to[end - 1]} : Spot{begin, end});
    };
    // As written, the key has no shortest length: even a single byte is masked.
    find_each(view, key, [&](size_t at) { add(at, at + key.size()); });

    // Two digits per byte, so hex is looked for from a key of 3 bytes on.
    if (key.size() * 2 >= kShortestForm) {
        constexpr char kHex[] = "0123456789abcdef";
        std::string hex;
        hex.reserve(key.size() * 2);
        for (char ch : key) {
            const auto c = static_cast<unsigned char>(ch);
            hex += kHex[c >> 4];
            hex += kHex[c & 0xF];
        }
        // Only ASCII letters are changed, one for one, so a position in lower is the same position
        // in view.
        std::string lower(view);
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        find_each(lower, hex, [&](size_t at) { add(at, at + hex.size()); });
    }

    for (size_t align = 0; align < 3; ++align) {
        // The characters that encode key bits only; the one before and the
        // one after may mix in a few bits of the key with their neighbours',
        // so they go too where they are there.
        const size_t first_bit = 8 * align, end_bit = 8 * (align + key.size());
        // first rounds up and end rounds down to whole characters. A 5-byte key at align 1 covers
        // bits 8 to 48: first = 13 / 6 = 2 and end = 48 / 6 = 8, so characters 2 to 7 hold key
        // bits only. Character 1 is mixed, as 8 % 6 is not 0, and none is mixed after it, as 48 %
        // 6 is 0.
        const size_t first = (first_bit + 5) / 6, end = end_bit / 6;
        // Each alignment reaches 6 such characters from a key of 5 bytes on; shorter keys are not
        // looked for in Base64.
        if (end < first + kShortestForm) continue;
        // The zero bytes take the place of whatever precedes the key. They affect only characters
        // before first, which are cut off.
        const std::string encoded = base64::encode(std::string(align, '\0') + std::string(key));
        std::string core = encoded.substr(first, end - first);
        std::string url = core;
        std::replace(url.begin(), url.end(), '+', '-');
        std::replace(url.begin(), url.end(), '/', '_');
        const bool mixed_before = first_bit % 6 != 0, mixed_after = end_bit % 6 != 0;
        for (const std::string* form : {&core, &url}) {
            // Without a plus sign or a slash both alphabets agree, and a second search would only
            // repeat the spots.
            if (form == &url && url == core) break;
            find_each(view, *form, [&](size_t at) {
                size_t b = at, e = at + form->size();
                // Taken only if it is a Base64 character, so a quote or a space beside the form
                // stays in the text.
                if (mixed_before && b > 0 && is_base64_char(view[b - 1])) --b;
                if (mixed_after && e < view.size() && is_base64_char(view[e])) ++e;
                add(b, e);
            });
        }
    }
}

}  // namespace

Endpoints Endpoints::defaults() {
    // Each base ends in its version segment, without a slash.
    return Endpoints{
        .openai = "https://api.openai.com/v1",
        .gemini = "https://generativelanguage.googleapis.com/v1beta",
        .mistral = "https://api.mistral.ai/v1",
        .google_speech = "https://speech.googleapis.com/v1",
        .google_tts = "https://texttospeech.googleapis.com/v1",
        .elevenlabs = "https://api.elevenlabs.io/v1",
        .anthropic = "https://api.anthropic.com/v1",
    };
}

Endpoints Endpoints::under_root_for_testing(std::string_view root) {
    // Each service gets its own first segment and keeps the version segment of its default base,
    // so one server can tell them apart. A root that ends in a slash would give two in a row.
    const std::string r(root);
    return Endpoints{
        .openai = r + "/openai/v1",
        .gemini = r + "/gemini/v1beta",
        .mistral = r + "/mistral/v1",
        .google_speech = r + "/google-speech/v1",
        .google_tts = r + "/google-tts/v1",
        .elevenlabs = r + "/elevenlabs/v1",
        .anthropic = r + "/anthropic/v1",
    };
}

Form& Form::text(std::string name, std::string value) {
    // The missing file name marks a plain part: body then writes value instead of bytes.
    parts_.push_back(Part{std::move(name), std::nullopt, std::nullopt, std::move(value), {}});
    return *this;
}

Form& Form::file(std::string name, std::string filename, std::string content_type, std::string_view bytes) {
    // The null owner makes Body copy the bytes, but only when the form is turned into a body, so
    // the view has to stay valid until then.
    return file(std::move(name), std::move(filename), std::move(content_type), Borrowed{bytes, {}, nullptr});
}

Form& Form::file(std::string name, std::string filename, std::string content_type, Borrowed bytes) {
    parts_.push_back(Part{std::move(name), std::move(filename), std::move(content_type), {}, std::move(bytes)});
    return *this;
}

Body Form::body(std::string_view boundary) const {
    // Only a reservation to save regrowing. Bytes with an owner are left out, as Body merely
    // points at them; 128 allows for the fixed text of a part.
    size_t own = boundary.size() + 8;
    for (const auto& p : parts_) {
        own += (p.bytes.owner ? 0 : p.bytes.size()) + p.value.size() + p.name.size() + boundary.size() + 128;
    }
    Body out;
    out.reserve(own);
    for (const auto& p : parts_) {
        out.append("--");
        out.append(boundary);
        out.append("\r\nContent-Disposition: form-data; name=\"");
        out.append(disposition_value(p.name));
        out.append("\"");
        if (p.filename) {
            out.append("; filename=\"");
            out.append(disposition_value(*p.filename));
            out.append("\"");
        }
        out.append("\r\n");
        if (p.content_type) {
            out.append("Content-Type: ");
            out.append(*p.content_type);
            out.append("\r\n");
        }
        // The blank line ends the part's headers. The line break after the content belongs to the
        // next boundary line, not to the content.
        out.append("\r\n");
        if (p.filename) out.append(p.bytes);
        else out.append(p.value);
        out.append("\r\n");
    }
    out.append("--");
    out.append(boundary);
    out.append("--\r\n");
    return out;
}

Request& Request::header(std::string name, std::string value) & {
    // Adds without replacing, so a name given twice is listed twice.
    headers_.emplace_back(std::move(name), std::move(value));
    return *this;
}

Request& Request::bearer(std::string_view key) & { return header("Authorization", "Bearer " + std::string(key)); }

Request& Request::json(const json::Json& body) & { return this->body(json::dump_compact(body), "application/json"); }

Request& Request::body(std::string bytes, std::string content_type) & {
    return body(Body(std::move(bytes)), std::move(content_type));
}

Request& Request::body(Body bytes, std::string content_type) & {
    body_ = std::move(bytes);
    // Content-Type headers set earlier, in any letter case, are dropped, so the one added below is
    // the only one and fits this body. The length is checked first because equal then reads 12
    // characters of the literal.
    std::erase_if(headers_, [](const auto& h) {
        const auto& n = h.first;
        return n.size() == 12 && std::equal(n.begin(), n.end(), "content-type", [](char a, char b) {
                   return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
               });
    });
    return header("Content-Type", std::move(content_type));
}

Request& Request::form(const Form& form) & {
    std::string boundary;
    // A boundary that occurs inside a part would end that part early, so a new one is drawn until
    // no part contains it.
    const auto clashes = [&](const std::string& b) {
        for (const auto& p : form.parts())
            if (p.contains(b)) return true;
        return false;
    };
    do boundary = random_boundary();
    while (clashes(boundary));
    return body(form.body(boundary), "multipart/form-data; boundary=" + boundary);
}

Request& Request::timeout(std::chrono::milliseconds limit) & {
    // Covers the whole transfer, the answer's body included. Without it only the connect time-out
    // applies.
    timeout_ = limit;
    return *this;
}

Request& Request::answer_limit(size_t bytes) & {
    // Counts for 2xx answers; send gives the others kErrorBodyLimit.
    answer_limit_ = bytes;
    return *this;
}

Response::Response(std::shared_ptr<detail::Engine> engine, std::shared_ptr<detail::Transfer> transfer,
                   runtime::CancelToken cancel, std::string_view key)
    : engine_(std::move(engine)), transfer_(std::move(transfer)), cancel_(std::move(cancel)), key_(key) {}

// The moved-from Response is left with a null transfer_, so its destructor abandons nothing.
Response::Response(Response&& other) noexcept
    : engine_(std::move(other.engine_)),
      transfer_(std::move(other.transfer_)),
      cancel_(other.cancel_),
      key_(std::move(other.key_)),
      finished_(other.finished_) {}

Response& Response::operator=(Response&& other) noexcept {
    if (this != &other) {
        // The transfer held so far would otherwise run on with nobody to read it. This has to
        // happen before engine_ and transfer_ are replaced.
        if (transfer_ && !finished_) engine_->abandon(transfer_);
        engine_ = std::move(other.engine_);
        transfer_ = std::move(other.transfer_);
        cancel_ = other.cancel_;
        key_ = std::move(other.key_);
        finished_ = other.finished_;
    }
    return *this;
}

Response::~Response() {
    // Stops a download that was never read. The Response shares ownership of the engine, so the
    // engine is still there for this call.
    if (transfer_ && !finished_) engine_->abandon(transfer_);
}

// Needs no lock: send makes a Response only once the head is there, and on_header leaves the head
// alone from then on.
uint16_t Response::status() const { return transfer_->status(); }

const Headers& Response::headers() const { return transfer_->headers(); }

std::optional<std::string> Response::header(std::string_view name) const {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // ASCII case is ignored, and of several headers with the same name the first one wins.
    for (const auto& [n, v] : transfer_->headers()) {
        if (n.size() != name.size()) continue;
        bool same = true;
        for (size_t i = 0; i < n.size() && same; ++i) same = lower(n[i]) == lower(name[i]);
        if (same) return v;
    }
    return std::nullopt;
}

Result<std::string, ClientError> Response::read_body() {
    if (finished_) return unexpected(ClientError(ClientError::Kind::other, "the body was already read"));
    const auto stage = transfer_->wait_done(cancel_);
    // Set whatever the outcome, so a second call gets an error and the destructor no longer
    // abandons the transfer. That is why the cancelled case below does it itself.
    finished_ = true;
    if (stage == detail::Transfer::Stage::cancelled) {
        engine_->abandon(transfer_);
        return unexpected(ClientError(ClientError::Kind::cancelled, "the request was cancelled"));
    }
    // A body that broke off midway is an error, and the bytes that did arrive are not handed out.
    if (const auto& f = transfer_->failure()) return unexpected(client_error(*f));
    return transfer_->take_body();
}

Result<Http, ProviderError> Http::create(Endpoints endpoints, Options options) {
    auto engine = detail::Engine::create({options.connect_timeout, std::move(options.ca_file)});
    if (!engine) return unexpected(ProviderError::network(engine.error()));
    // Stays null when no observer is given, which send checks before calling it.
    std::shared_ptr<const Request::Observer> observer;
    if (options.observe_for_testing)
        observer = std::make_shared<const Request::Observer>(std::move(options.observe_for_testing));
    return Http(std::move(endpoints), std::move(*engine), std::move(observer));
}

Result<Response, ProviderError> send(Request request, std::string_view key, const runtime::CancelToken& cancel) {
    // A key that cannot travel in a header would fail every call the same
    // way: it is the key that is wrong, so it is never worth a retry.
    if (!is_valid_header_value(key)) return unexpected(ProviderError::invalid_key());
    for (const auto& [name, value] : request.headers_)
        if (!is_valid_header_name(name) || !is_valid_header_value(value))
            return unexpected(ProviderError::network("invalid header value"));
    // Asked before the observer and the engine, so a call cancelled by now reaches neither.
    if (cancel.cancelled()) return unexpected(cancelled_error());
    if (request.observer_) (*request.observer_)(request);

    detail::Outgoing out;
    // For any other method the engine makes a GET and does not send the body.
    out.post = request.method_ == Method::post;
    out.url = std::move(request.url_);
    out.headers = std::move(request.headers_);
    out.body = std::move(request.body_);
    out.timeout = request.timeout_;
    out.answer_limit = request.answer_limit_;
    out.error_limit = kErrorBodyLimit;
    auto& engine = request.engine_;
    auto started = engine->start(std::move(out));
    if (!started) return unexpected(ProviderError::network(mask_key(started.error(), key)));
    std::shared_ptr<detail::Transfer> t = std::move(*started);

    const auto stage = t->wait_head(cancel);
    if (stage == detail::Transfer::Stage::cancelled) {
        engine->abandon(t);
        return unexpected(cancelled_error());
    }
    // failure may be read only once the transfer is done. At stage head the engine thread may
    // still write it, so the code goes on to the status.
    if (stage == detail::Transfer::Stage::done && t->failure())
        return unexpected(network_error(client_error(*t->failure())));

    const uint16_t status = t->status();
    // The body may still be arriving: the Response takes the transfer over and waits for the rest
    // with the same cancel token.
    if (status >= 200 && status <= 299) return Response(std::move(engine), std::move(t), cancel, key);

    // Other answers are read to the end here, because status_error looks for words in the body.
    // One larger than kErrorBodyLimit fails and so counts as empty.
    if (t->wait_done(cancel) == detail::Transfer::Stage::cancelled) {
        engine->abandon(t);
        return unexpected(cancelled_error());
    }
    // An error body that cannot be read counts as empty.
    const std::string body = t->failure() ? std::string() : text::decode_utf8_lossy(t->take_body());
    return unexpected(status_error(status, body, key));
}

Result<std::string, ProviderError> bytes(Response& response) {
    auto body = response.read_body();
    if (!body) return unexpected(network_error(body.error()));
    return std::move(*body);
}

Result<json::Parsed, ProviderError> json(Response& response) {
    // This uses the body up, so a Response serves one call of bytes or json; the next one gets an
    // error.
    KELMOR_ASSIGN_OR_RETURN(const std::string body, bytes(response));
    auto parsed = json::parse_strict(body);
    if (!parsed) return unexpected(unreadable_answer(parsed.error().message(), response.key()));
    return std::move(*parsed);
}

ProviderError unreadable_answer(std::string_view reader_text, std::string_view key) {
    return ProviderError::bad_answer(masked_and_cut(reader_text, key));
}

ProviderError status_error(uint16_t status, std::string_view body, std::string_view key) {
    // Searches the raw body and not a parsed field, so a word counts wherever it stands.
    const auto has = [&](std::string_view word) { return body.find(word) != std::string_view::npos; };
    const auto message = [&] { return provider_message(body, key); };
    switch (status) {
        case 401:
            // A 401 need not mean a wrong key: these two words tell a used-up quota and a missing
            // permission apart from it, and the quota is asked first.
            if (has("quota_exceeded")) return ProviderError::quota(message());
            if (has("missing_permissions")) return ProviderError::forbidden(message());
            return ProviderError::invalid_key();
        case 403: return ProviderError::forbidden(message());
        case 429:
            // Both cases are 429, but a used-up quota is not worth retrying while a rate limit is.
            if (has("insufficient_quota")) return ProviderError::quota(message());
            return ProviderError::rate_limited();
        case 500:
        case 502:
        case 503:
        case 504:
        case 529: return ProviderError::overloaded(message());
        default: break;
    }
    // Reached by the statuses the switch leaves open and matched in any letter case: a 400 whose
    // body says "Overloaded" becomes an error worth retrying. A 404 without the word ends up as
    // Api below.
    if (text::to_lower_full(body).find("overloaded") != std::string::npos) return ProviderError::overloaded(message());
    if (status == 400 && (has("API key not valid") || has("API_KEY_INVALID"))) return ProviderError::invalid_key();
    return ProviderError::api(status, message());
}

std::optional<std::string> detail_text(const json::Json& detail) {
    // Three shapes are read: a text, an object with "message", and a list of items. [{"loc":
    // ["body", 0], "msg": "missing"}] gives "body.0: missing", and several items are joined with
    // "; ".
    if (detail.is_string()) return detail.get<std::string>();
    if (const std::string* own = json::text_member(detail, "message")) return *own;
    if (!detail.is_array()) return std::nullopt;
    std::string out;
    for (const json::Json& item : detail) {
        const std::string* msg = json::text_member(item, "msg");
        // Items without a text are skipped. If none has one, the result is empty and
        // provider_message can fall back to the body.
        if (!msg) continue;
        std::string where;
        if (const json::Json* loc = json::member(item, "loc"); loc && loc->is_array()) {
            for (const json::Json& step : *loc) {
                if (!step.is_string() && !step.is_number_integer()) continue;
                if (!where.empty()) where += '.';
                where += step.is_string() ? step.get<std::string>() : std::to_string(step.get<int64_t>());
            }
        }
        if (!out.empty()) out += "; ";
        if (!where.empty()) out.append(where).append(": ");
        out += *msg;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<std::string> message_text(const json::Json& message) {
    // The message may be a text or an object that wraps one; inside an object "message" is
    // preferred to "detail".
    if (message.is_string()) return message.get<std::string>();
    if (const std::string* own = json::text_member(message, "message")) return *own;
    if (const json::Json* detail = json::member(message, "detail")) return detail_text(*detail);
    return std::nullopt;
}

std::string provider_message(std::string_view body, std::string_view key) {
    // error.message, message and detail are tried in this order, and the first that yields a text
    // wins. A body without them, such as a plain error page, is shown itself, trimmed and then
    // cut.
    std::optional<std::string> found;
    if (const auto parsed = json::parse_lenient(body)) {
        const json::Json& doc = *parsed;
        if (const json::Json* error = json::member(doc, "error"))
            if (const json::Json* message = json::member(*error, "message")) found = message_text(*message);
        if (const json::Json* message = json::member(doc, "message"); !found && message) found = message_text(*message);
        if (const json::Json* detail = json::member(doc, "detail"); !found && detail) found = detail_text(*detail);
    }
    return masked_and_cut(found ? *found : text::trim(body), key);
}

ProviderError network_error(const ClientError& error) {
    // Everything but a time-out becomes Network, a cancelled request included.
    if (error.kind() == ClientError::Kind::timeout) return ProviderError::timeout();
    return ProviderError::network(error.message());
}

std::string masked_and_cut(std::string_view text, std::string_view key) {
    // Masking goes first: a key cut in two at the limit would no longer match, and its first part
    // would stay readable.
    return std::string(text::cut_code_points(mask_key(text, key), kMessageLimit));
}

std::string mask_key(std::string_view text, std::string_view key) {
    if (key.empty()) return std::string(text);
    // Spots are positions in text itself, whichever decoding found them, so they can be sorted and
    // merged together.
    std::vector<Spot> spots;
    find_key_forms(text, nullptr, key, spots);
    // A provider or proxy that echoes the key encoded: the forms are looked
    // for in the text decoded as it may have been encoded — percent-encoded
    // once or twice, with JSON's or HTML's escapes, Base64 wrapped into
    // lines — and each spot found maps back to what stands for it. A fixed
    // number of passes, each linear.
    const auto has = [](std::string_view t, std::string_view chars) {
        return t.find_first_of(chars) != std::string_view::npos;
    };
    // Line breaks are taken out of a decoded text too, with d as the base, so that the spots still
    // map back to text.
    const auto look = [&](const Decoded& d) {
        if (has(d.text, "\r\n")) {
            const Decoded unbroken = decode(d.text, &d, unbroken_step);
            find_key_forms(unbroken.text, &unbroken, key, spots);
        } else {
            find_key_forms(d.text, &d, key, spots);
        }
    };
    // Each pass runs only where its characters occur; elsewhere decoding would change nothing.
    if (has(text, "\r\n")) look(decode(text, nullptr, unbroken_step));
    if (has(text, "%")) {
        // Kept in a variable because the second decoding maps its positions back through it.
        const Decoded once = decode(text, nullptr, percent_step);
        look(once);
        if (has(once.text, "%")) look(decode(once.text, &once, percent_step));
    }
    if (has(text, "\\")) look(decode(text, nullptr, json_escape_step));
    if (has(text, "&")) look(decode(text, nullptr, html_step));
    std::sort(spots.begin(), spots.end(), [](const Spot& a, const Spot& b) { return a.begin < b.begin; });
    std::string out;
    out.reserve(text.size());
    size_t from = 0;
    for (size_t i = 0; i < spots.size();) {
        // Spots that overlap are one; two that only touch stay two.
        size_t begin = spots[i].begin, end = spots[i].end;
        // [2, 8) and [5, 10) become one "***" for 2 to 10, while [2, 5) and [5, 9) become two. A
        // key found by several passes overlaps with itself and is merged the same way.
        for (++i; i < spots.size() && spots[i].begin < end; ++i) end = std::max(end, spots[i].end);
        out.append(text.substr(from, begin - from));
        out.append("***");
        from = end;
    }
    out.append(text.substr(from));
    return out;
}

bool is_valid_header_value(std::string_view value) {
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        // A line break would start a new header line. Tabs and bytes from 0x80 up pass, and so
        // does an empty value, which the engine sends as an empty header.
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

std::string path_segment(std::string_view name) {
    // "." and ".." would be read as steps through the path, not as names.
    const bool dots_only = name == "." || name == "..";
    constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
    for (char ch : name) {
        // Works byte by byte, so a UTF-8 character becomes several escapes. "a/b" gives "a%2Fb"
        // and ".." gives "%2E%2E", while "v1.5" keeps its dot.
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '_' || c == '~' || (c == '.' && !dots_only);
        if (unreserved) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::chrono::seconds transcribe_timeout(uint64_t audio_bytes) {
    // Five minutes plus one second for each full 125000 bytes: 10000000 bytes give 300 + 80 = 380
    // seconds.
    return std::chrono::seconds(300 + audio_bytes / 125000);
}

}  // namespace kelmor::providers::http
