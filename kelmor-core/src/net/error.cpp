/*
 * Turns a ProviderError into its user text, page code, retry decision and diagnostic form. One
 * constant table, indexed by the error's kind, supplies the names, codes and fixed texts; message
 * and debug then add the status and the payload where the kind has them.
 */
#include "net/error.h"

#include "base/text.h"

namespace kelmor::providers {

namespace {

struct Entry {
    std::string_view name;
    std::string_view code;
    std::string_view text;  // the whole text, or the part before the payload
};

// The rows stand in the order of ProviderError::Kind, since entry uses the enumerator's value as
// the index without a check. A new kind needs its row at the same place, or the kinds after it get
// the wrong texts.
constexpr Entry kEntries[] = {
    {"InvalidKey", "invalidKey", "the API key was rejected"},
    {"Forbidden", "forbidden", "the API key may not use this service: "},
    {"RateLimited", "rateLimited", "the provider is busy, try again later"},
    {"Overloaded", "overloaded", "the provider is overloaded: "},
    {"Timeout", "timeout", "the provider did not answer in time"},
    {"Quota", "quota", "the quota of this account is used up: "},
    {"Api", "api", "the provider answered "},
    {"Network", "network", "the provider could not be reached: "},
    {"BadAnswer", "badAnswer", "the answer could not be read: "},
    {"NoLanguage", "noLanguage", "no language could be told apart in the recording"},
    {"NoTranscript", "noTranscript", "the provider returned no transcript"},
    {"Declined", "declined", "the model declined the request"},
    {"NoAnswer", "noAnswer", "the model returned no answer"},
    {"Closed", "closed", "the provider closed the connection"},
    {"Incomplete", "incomplete", "the provider did not finish the answer: "},
};

const Entry& entry(ProviderError::Kind k) { return kEntries[static_cast<size_t>(k)]; }

// Kinds that only append text_. Api and Closed also show a status, so their callers handle them
// before asking this.
bool has_payload(ProviderError::Kind k) {
    using K = ProviderError::Kind;
    return k == K::Forbidden || k == K::Overloaded || k == K::Quota || k == K::Network || k == K::BadAnswer ||
           k == K::Incomplete;
}

}  // namespace

std::string ProviderError::message() const {
    std::string out(entry(kind_).text);
    if (kind_ == Kind::Api) {
        out += std::to_string(status_);
        out += ": ";
        out += text_;
    } else if (kind_ == Kind::Closed) {
        // Code 0 means the Close had none; the text ends here and a reason is left out.
        if (status_ == 0) return out + " without a code";
        out.append(" with code ").append(std::to_string(status_));
        if (!text_.empty()) out.append(": ").append(text_);
    } else if (has_payload(kind_)) {
        out += text_;
    }
    return out;
}

// The view points into the constant table, so it outlives the error.
std::string_view ProviderError::code() const { return entry(kind_).code; }

bool ProviderError::worth_retrying() const {
    // Api is not retried: status_error has already turned 500, 502, 503, 504 and 529 into
    // Overloaded.
    switch (kind_) {
        case Kind::RateLimited:
        case Kind::Overloaded:
        case Kind::Timeout:
        case Kind::Network: return true;
        // Going away, internal error, service restart, try again later, bad gateway.
        case Kind::Closed: return status_ == 1001 || (status_ >= 1011 && status_ <= 1014);
        default: return false;
    }
}

std::string ProviderError::debug() const {
    // Kinds without a payload give the bare name, such as RateLimited. A Closed without a code
    // shows 0 here.
    std::string out(entry(kind_).name);
    if (kind_ == Kind::Api) {
        // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on
        // a chain of operator+ that starts with a literal.
        out.append(" { status: ").append(std::to_string(status_)).append(", message: ");
        out.append(text::debug_quote(text_)).append(" }");
    } else if (kind_ == Kind::Closed) {
        out.append(" { code: ").append(std::to_string(status_)).append(", reason: ");
        out.append(text::debug_quote(text_)).append(" }");
    } else if (has_payload(kind_)) {
        out.append("(").append(text::debug_quote(text_)).append(")");
    }
    return out;
}

}  // namespace kelmor::providers
