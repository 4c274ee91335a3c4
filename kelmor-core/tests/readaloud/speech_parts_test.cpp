/*
 * Checks how a long text is cut into parts that a speech provider accepts. A limit counts
 * characters and, for some providers, bytes too; the splitter only sees it as a yes-or-no test on
 * a candidate part. Text is kept whole where it fits, then cut at blank lines, sentence ends,
 * words and at last single characters. Tables fix the exact cuts, counters bound the work done on
 * long words, and random texts check what must hold for any input.
 */
#include "readaloud/speech_parts.h"

#include "base/text.h"
#include "readaloud/reader.h"
#include "readaloud/tts.h"

#include <gtest/gtest.h>

#include <random>

namespace kelmor::speech_parts {
namespace {

using tts::PartLimit;
using Parts = std::vector<std::string>;

// Here n counts copies, not bytes: three copies of a euro sign are 9 bytes.
std::string repeat(std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// Turns a limit into the predicate split_to_fit asks for. The limit is captured by reference,
// which is enough because the result is a finished list of strings and the predicate is not needed
// after the call.
Parts split(std::string_view text, PartLimit limit) {
    return split_to_fit(text, [&limit](std::string_view part) { return limit.fits(part); });
}

// Both bounds must hold at once. Three euro signs are 3 characters and 9 bytes, so they pass {3,
// 9} and fail {3, 8} although the character count is the same.
TEST(PartLimit, BothBoundsAreInclusiveAndCharactersAreScalarValues) {
    // clang-format off
    const struct {
        PartLimit limit;
        std::string_view part;
        bool fits;
    } cases[] = {
        {{3, std::nullopt}, "abc", true},
        {{3, std::nullopt}, "abcd", false},
        {{3, std::nullopt}, "€€€", true},   // 9 bytes, 3 characters
        {{3, 9}, "€€€", true},
        {{3, 8}, "€€€", false},
        {{2, std::nullopt}, "e\u0301e", false},  // a combining mark is a character of its own
        {{0, std::nullopt}, "", true},
        {{0, std::nullopt}, "a", false},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(text::debug_quote(c.part));
        EXPECT_EQ(c.limit.fits(c.part), c.fits);
    }
}

TEST(PartLimit, OfEachProvider) {
    using tts::TtsProviderId;
    // clang-format off
    const struct {
        TtsProviderId::Value provider;
        size_t chars;
        // The most three-byte characters a part holds, where bytes count too.
        std::optional<size_t> euros;
    } cases[] = {
        {TtsProviderId::OpenAi, 1500, std::nullopt},   {TtsProviderId::Google, 2500, 1600},
        {TtsProviderId::Gemini, 2500, std::nullopt},   {TtsProviderId::ElevenLabs, 2500, std::nullopt},
        {TtsProviderId::Mistral, 2500, std::nullopt},
    };
    // clang-format on
    for (const auto& c : cases) {
        const PartLimit limit = reader::part_limit(TtsProviderId(c.provider));
        SCOPED_TRACE(std::string(TtsProviderId(c.provider).name()));
        EXPECT_TRUE(limit.fits(repeat("a", c.chars)));
        EXPECT_FALSE(limit.fits(repeat("a", c.chars + 1)));
        // Without a byte bound, three-byte characters are limited by their count alone, so the
        // same number applies as for plain letters.
        const size_t euros = c.euros.value_or(c.chars);
        EXPECT_TRUE(limit.fits(repeat("\u20AC", euros)));
        EXPECT_FALSE(limit.fits(repeat("\u20AC", euros + 1)));
    }
}

TEST(SplitToFit, EdgeCases) {
    // No space or sentence mark inside, so under 10 it can only be cut by characters: 10, 10 and a
    // tail of 5. The tail and "ab" make 8 with the space and share a part.
    const std::string word25 = "abcdefghijklmnopqrstuvwxy";
    // 2000 characters but 6000 bytes: under {2500, 4800} the bytes decide, and the first part ends
    // after 4800 / 3 = 1600 characters.
    const std::string han2000 = repeat("漢", 2000);
    // clang-format off
    const struct {
        std::string name;
        std::string text;
        PartLimit limit;
        // Pieces are joined again while they fit, and the separator counts. "Short one." and
        // "Short two." with the blank line between them are 10 + 2 + 10 = 22 characters, exactly
        // the limit of that row. An empty list, not a list with one empty string, is wanted for
        // text without anything to say.
        Parts want;
    } cases[] = {
        {"empty", "", {100, {}}, {}},
        {"white space only", " \n\n\t\u3000 ", {100, {}}, {}},
        {"empty block skipped, blocks trimmed", "  one\n\n\n\ntwo  ", {100, {}}, {"one\n\ntwo"}},
        {"whole text keeps its inner white space", "  a  b\nc \r\n d  ", {100, {}}, {"a  b\nc \r\n d"}},
        {"CR LF CR LF separates no blocks", "a\r\n\r\nb", {100, {}}, {"a\r\n\r\nb"}},
        {"sentences of 10, 11, 6 under 12", "Abcdefghi. Abcdefghij. Abcde.", {12, {}},
         {"Abcdefghi.", "Abcdefghij.", "Abcde."}},
        {"a full stop between digits ends nothing", "Pi is 3.14 now. Yes", {16, {}}, {"Pi is 3.14 now.", "Yes"}},
        {"a full stop before a quotation mark ends nothing", "He said \"Stop.\" Ok. Bye", {19, {}},
         {"He said \"Stop.\" Ok.", "Bye"}},
        {"only the last of three full stops ends", "Wait... what? Yes.", {7, {}}, {"Wait...", "what?", "Yes."}},
        {"?! ends after the exclamation mark", "Really?! Yes. No", {8, {}}, {"Really?!", "Yes. No"}},
        {"horizontal ellipsis", "So\u2026 then", {4, {}}, {"So\u2026", "then"}},
        {"a horizontal ellipsis ends a sentence", "a\u2026 b c", {5, {}}, {"a\u2026", "b c"}},
        {"ideographic full stop without a space", "你好。世界。", {4, {}}, {"你好。", "世界。"}},
        {"full-width marks", "好！好？好", {2, {}}, {"好！", "好？", "好"}},
        {"a 25-character word under 10, its tail joined with the next word", word25 + " ab", {10, {}},
         {"abcdefghij", "klmnopqrst", "uvwxy ab"}},
        {"a euro sign under 2 bytes is a part of its own", "a€b", {10, 2}, {"a", "€", "b"}},
        {"3-byte script under 2500 characters and 4800 bytes", han2000, {2500, 4800},
         {repeat("漢", 1600), repeat("漢", 400)}},
        {"words rejoined with single spaces", "one  two\nthree four", {9, {}}, {"one two", "three", "four"}},
        {"blocks that fit are joined, one that does not starts anew",
         "Short one.\n\nShort two.\n\nThis block is too long to fit.", {22, {}},
         {"Short one.\n\nShort two.", "This block is too long", "to fit."}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(split(c.text, c.limit), c.want);
    }
}

TEST(SplitToFit, ATestThatRejectsEverythingGivesOneCharacterAPart) {
    // Even when nothing fits, the splitter has to move on by one character, or it would never
    // finish. The euro sign stays whole although it is three bytes, and white space gives no part.
    const auto parts = split_to_fit("ab c\n\n€.", [](std::string_view) { return false; });
    EXPECT_EQ(parts, (Parts{"a", "b", "c", "€", "."}));
}

TEST(ByChars, ALongWordIsCutWithABoundedBisectionPerChunk) {
    const std::string word = repeat("x", 25'000);
    size_t calls = 0;
    const auto chunks = by_chars(word, [&calls](std::string_view) {
        ++calls;
        return true;
    });
    // At most 10,000 characters are candidates for one chunk.
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].size(), 10'000u);
    EXPECT_EQ(chunks[1].size(), 10'000u);
    EXPECT_EQ(chunks[2].size(), 5'000u);
    // Fourteen halvings are enough to search 10,000 candidates, since 2 to the 14th is 16,384;
    // there are three chunks. A predicate that accepts everything drives the search to its upper
    // end each time.
    EXPECT_LE(calls, 3u * 14u);
}

// However small the limit, each chunk of a long word looks only a little
// past its own end: what the test is shown adds up to a small multiple of the
// word, and the chunks are those a full bisection finds.
TEST(ByChars, WorkGrowsWithTheWordNotWithTheWordTimesTheChunk) {
    const std::string word = repeat("x", 100'000);
    // The letters are one byte each, so {7, 6} is bound by its bytes and gives chunks of 6. A
    // limit of 0 still gives chunks of 1.
    const struct {
        PartLimit limit;
        size_t chunk;
    } cases[] = {{{0, std::nullopt}, 1},       {{1, std::nullopt}, 1}, {{5, std::nullopt}, 5}, {{7, 6}, 6},
                 {{1500, std::nullopt}, 1500}, {{2500, 4800}, 2500}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chunk);
        size_t shown = 0;
        const auto chunks = by_chars(word, [&](std::string_view part) {
            // Counts bytes shown, not calls, because each call of the predicate has to walk over
            // the whole candidate.
            shown += part.size();
            return c.limit.fits(part);
        });
        // Division rounded up: 100,000 letters in chunks of 1500 make 67, of which the last holds
        // only 1000. That is why the next check leaves the last chunk out.
        ASSERT_EQ(chunks.size(), (word.size() + c.chunk - 1) / c.chunk);
        for (size_t i = 0; i + 1 < chunks.size(); ++i) ASSERT_EQ(chunks[i].size(), c.chunk);
        // The bound is 4,000,000 bytes. With chunks of 1, a first probe of 5,000 letters for each
        // of the 100,000 chunks would already show about 500 million.
        EXPECT_LE(shown, 40 * word.size());
    }
}

// What the parts promise, over random texts and limits.
TEST(SplitToFit, GuaranteesHoldOverRandomTexts) {
    // The space is listed twice, and stops, quotation marks and a digit are mixed in, so sentence
    // ends next to them come up often.
    const std::string_view alphabet[] = {"a",      "b",    "Z",  "1",  " ",      " ",     "  ",     "\n",
                                         "\n\n",   "\r\n", "\t", ".",  "!",      "?",     "\u2026", "\u3002",
                                         "\uFF01", "\"",   "€",  "漢", "\u00A0", "\u3000"};
    // A fixed seed makes each run use the same texts. Taking remainders directly keeps them equal
    // across standard libraries, which the standard distributions do not promise.
    std::mt19937 random(41);
    for (int round = 0; round < 400; ++round) {
        std::string text;
        const size_t pieces = random() % 60;
        for (size_t i = 0; i < pieces; ++i) text += alphabet[random() % std::size(alphabet)];
        // 1 to 20 characters and, in about half the rounds, 2 to 41 bytes. The braces fix the
        // order of the random calls from left to right. A bound of 2 bytes is too small for a euro
        // sign, so the single-character exception below gets used.
        const PartLimit limit{1 + random() % 20,
                              random() % 2 ? std::optional<size_t>(2 + random() % 40) : std::nullopt};
        SCOPED_TRACE(text::debug_quote(text) + " chars " + std::to_string(limit.chars) + " bytes " +
                     (limit.bytes ? std::to_string(*limit.bytes) : "-"));

        const auto parts = split(text, limit);
        // The texts are compared without white space because the splitter may trim it or replace
        // it with one space. Everything else must come back once and in its order.
        std::u32string want;
        for (const char32_t c : text::to_code_points(text))
            if (!text::is_white_space(c)) want += c;
        std::u32string got;
        for (const std::string& part : parts) {
            // Has to stop the test here, since front and back below need at least one character.
            ASSERT_FALSE(part.empty());
            const auto cps = text::to_code_points(part);
            EXPECT_FALSE(text::is_white_space(cps.front()));
            EXPECT_FALSE(text::is_white_space(cps.back()));
            EXPECT_TRUE(limit.fits(part) || cps.size() == 1) << text::debug_quote(part);
            for (const char32_t c : cps)
                if (!text::is_white_space(c)) got += c;
        }
        EXPECT_EQ(text::to_utf8(got), text::to_utf8(want));
    }
}

}  // namespace
}  // namespace kelmor::speech_parts
