// support/stt_request.h — a speech-to-text request for provider tests: a small WAV
// of known bytes, a key, and the request fields, all owned by the fixture.
#pragma once

#include "base/json.h"
#include "net/error.h"
#include "store/language.h"
#include "store/secrets.h"
#include "stt/stt.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelmor::testing {

struct SttRequestFixture {
    std::vector<uint8_t> wav;
    std::string model;
    std::vector<std::string> terms;
    std::optional<language::SpokenLanguage> language;
    language::SpokenLanguage fallback = language::SpokenLanguage::known("en-US");
    secrets::ApiKey key = *secrets::ApiKey::from_text("test-key-123");

    SttRequestFixture() {
        // A RIFF header and every byte value, so that the exact bytes show.
        const std::string head = "RIFF\x24\x00\x00\x00WAVE";
        wav.assign(head.begin(), head.end());
        for (int i = 0; i < 512; ++i) wav.push_back(static_cast<uint8_t>(i));
    }

    providers::SttRequest request() const { return {wav, model, fallback, terms, language}; }
    std::string wav_text() const { return std::string(wav.begin(), wav.end()); }
};

// Reads a body with a provider's answer reader, as the provider call would.
template <typename Read>
auto read_body_as(std::string_view body, Read read) -> decltype(read(std::declval<const json::Parsed&>())) {
    auto doc = json::parse_strict(body);
    if (!doc) return unexpected(providers::ProviderError::bad_answer(doc.error().message()));
    return read(*doc);
}

// A result that failed with BadAnswer whose text contains `names` (the
// record or member the reader refused).
template <typename R>
void expect_bad_answer(const R& r, std::string_view names) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), providers::ProviderError::Kind::BadAnswer);
    EXPECT_NE(r.error().text().find(names), std::string::npos) << r.error().text();
}

}  // namespace kelmor::testing
