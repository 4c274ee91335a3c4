/*
 * Pins what a ProviderError shows to the rest of the program: a readable message, a short code
 * naming its kind, a debug form, a status number and whether the failed request is worth retrying.
 * Both tests build errors through the static factories, put them in a table and check each row
 * with EXPECT_EQ, which reports a mismatch and lets the remaining rows run. The expected strings
 * are compared in full, so a change of wording or punctuation in the error class has to be made
 * here too.
 */
#include "net/error.h"

#include <gtest/gtest.h>

namespace kelmor::providers {
namespace {

TEST(ProviderError, TextsCodesAndDebugForms) {
    struct Case {
        ProviderError error;
        const char* message;
        // Names the kind of error and not its number: the rows closed with 1008, with 4001 and
        // without a code all expect "closed".
        const char* code;
        // Keeps the detail as a quoted string with inner quotes escaped, so the api detail not
        // "here" appears with a backslash before each of its quotes. A missing close code is
        // written as 0 here, while the message says "without a code".
        const char* debug;
    };
    // An empty detail is treated in two ways: overloaded("") keeps the colon and space at the end
    // of its message, but closed(4001, "") drops them and ends at the number.
    const Case cases[] = {
        {ProviderError::invalid_key(), "the API key was rejected", "invalidKey", "InvalidKey"},
        {ProviderError::forbidden("no tts"), "the API key may not use this service: no tts", "forbidden",
         "Forbidden(\"no tts\")"},
        {ProviderError::rate_limited(), "the provider is busy, try again later", "rateLimited", "RateLimited"},
        {ProviderError::overloaded(""), "the provider is overloaded: ", "overloaded", "Overloaded(\"\")"},
        {ProviderError::timeout(), "the provider did not answer in time", "timeout", "Timeout"},
        {ProviderError::quota("pay"), "the quota of this account is used up: pay", "quota", "Quota(\"pay\")"},
        {ProviderError::api(404, "not \"here\""), "the provider answered 404: not \"here\"", "api",
         "Api { status: 404, message: \"not \\\"here\\\"\" }"},
        {ProviderError::network("refused"), "the provider could not be reached: refused", "network",
         "Network(\"refused\")"},
        {ProviderError::bad_answer("line 1"), "the answer could not be read: line 1", "badAnswer",
         "BadAnswer(\"line 1\")"},
        {ProviderError::no_language(), "no language could be told apart in the recording", "noLanguage", "NoLanguage"},
        {ProviderError::no_transcript(), "the provider returned no transcript", "noTranscript", "NoTranscript"},
        {ProviderError::declined(), "the model declined the request", "declined", "Declined"},
        {ProviderError::no_answer(), "the model returned no answer", "noAnswer", "NoAnswer"},
        {ProviderError::closed(1008, "policy"), "the provider closed the connection with code 1008: policy", "closed",
         "Closed { code: 1008, reason: \"policy\" }"},
        {ProviderError::closed(4001, ""), "the provider closed the connection with code 4001", "closed",
         "Closed { code: 4001, reason: \"\" }"},
        {ProviderError::closed(std::nullopt, ""), "the provider closed the connection without a code", "closed",
         "Closed { code: 0, reason: \"\" }"},
        {ProviderError::incomplete("incomplete (content_filter)"),
         "the provider did not finish the answer: incomplete (content_filter)", "incomplete",
         "Incomplete(\"incomplete (content_filter)\")"},
    };
    for (const auto& c : cases) {
        // The debug form labels a failing row because it differs in every row, whereas the code
        // repeats for the closed ones.
        SCOPED_TRACE(c.debug);
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
    EXPECT_EQ(ProviderError::api(501, "").message(), "the provider answered 501: ");
    // One accessor serves both numbers: the HTTP status of an api error and the close code of a
    // closed connection.
    EXPECT_EQ(ProviderError::api(404, "x").status(), 404);
    EXPECT_EQ(ProviderError::closed(1011, "x").status(), 1011);
}

TEST(ProviderError, WorthRetryingWhatMayPassAgain) {
    // Close codes need a list and not a single threshold: 1001 and 1011 to 1014 are retried, but
    // 1008 and 1010, which lie between them, are not, nor are 1000, the 4000 range samples or a
    // close without a code.
    const std::pair<ProviderError, bool> cases[] = {
        {ProviderError::rate_limited(), true},
        {ProviderError::overloaded("x"), true},
        {ProviderError::timeout(), true},
        {ProviderError::network("x"), true},
        {ProviderError::closed(1001, "going away"), true},
        {ProviderError::closed(1011, "internal error"), true},
        {ProviderError::closed(1012, "restart"), true},
        {ProviderError::closed(1013, "try again later"), true},
        {ProviderError::closed(1014, "bad gateway"), true},
        {ProviderError::closed(1000, ""), false},
        {ProviderError::closed(1008, "policy"), false},
        {ProviderError::closed(1010, ""), false},
        {ProviderError::closed(4000, ""), false},
        {ProviderError::closed(4001, ""), false},
        {ProviderError::closed(std::nullopt, ""), false},
        {ProviderError::incomplete("x"), false},
        {ProviderError::api(400, "x"), false},
        {ProviderError::invalid_key(), false},
        {ProviderError::quota("x"), false},
    };
    for (const auto& [error, retried] : cases) EXPECT_EQ(error.worth_retrying(), retried) << error.debug();
}

}  // namespace
}  // namespace kelmor::providers
