/*
 * Checks how timed speaker turns become numbered paragraphs. Turns are ordered by start, blank
 * ones are dropped, and voices with under 2 % of the speaking time are folded into a neighbour
 * before numbers are given. The table looks at the finished text, and the last test looks at the
 * numbered turns before they are joined.
 */
#include "stt/speakers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kelmor::speakers {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// In the first folding row speaker_2 has 0.2 s of 40.2 s, about 0.5 %. It lies 0.1 s after
// speaker_0 and 0.2 s before speaker_1, so it joins speaker_0. One second of 50 is exactly 2 % and
// stays. In the tie row both gaps are 1 s.
TEST(FormatSpeakers, EdgeCases) {
    // clang-format off
    const struct {
        const char* name;
        std::vector<SpeakerSegment> turns;
        std::string want;
    } cases[] = {
        {"empty", {}, ""},
        {"all blank", {{"A", " ", 0, 1}, {"B", "\n\xE3\x80\x80", 1, 2}}, ""},
        {"three paragraphs",
         {{"A", "hello", 0, 5}, {"B", "hi there", 5, 9}, {"A", "how are you", 9, 12}},
         "Speaker 1: hello\n\nSpeaker 2: hi there\n\nSpeaker 1: how are you"},
        {"blank turn dropped, one speaker joined",
         {{"A", "hello", 0, 5}, {"B", "  ", 5, 9}, {"A", "how are you", 9, 12}},
         "hello how are you"},
        {"numbered by time", {{"speaker_1", "later", 10, 12}, {"speaker_0", "first", 0, 5}},
         "Speaker 1: first\n\nSpeaker 2: later"},
        {"2 % fold to the nearer anchor",
         {{"speaker_0", "zero", 0, 20}, {"speaker_2", "two", 20.1, 20.3}, {"speaker_1", "one", 20.5, 40.5}},
         "Speaker 1: zero two\n\nSpeaker 2: one"},
        {"exactly 2 % is retained",
         {{"A", "a", 0, 49}, {"B", "b", 49, 50}},
         "Speaker 1: a\n\nSpeaker 2: b"},
        {"zero total retains everyone",
         {{"A", "a", 5, 5}, {"B", "b", 6, 1}, {"A", "c", 7, 7}},
         "Speaker 1: a\n\nSpeaker 2: b\n\nSpeaker 1: c"},
        {"rare voice between two turns merges them",
         {{"A", "one", 0, 30}, {"R", "rare", 30, 30.1}, {"A", "two", 30.1, 60}, {"B", "bee", 100, 130}},
         "Speaker 1: one rare two\n\nSpeaker 2: bee"},
        {"tie goes to the earlier anchor",
         {{"A", "a", 0, 10}, {"R", "r", 11, 11.5}, {"B", "b", 12.5, 40}},
         "Speaker 1: a r\n\nSpeaker 2: b"},
        {"texts trimmed before joining", {{"A", " hello ", 0, 1}, {"A", "world ", 1, 2}}, "hello world"},
        {"equal starts keep input order", {{"B", "b", 0, 1}, {"A", "a", 0, 1}}, "Speaker 1: b\n\nSpeaker 2: a"},
        {"NaN starts sort by sign",
         {{"P", "positive nan", kNaN, 1}, {"Z", "zero", 0, 0}, {"N", "negative nan", std::copysign(kNaN, -1.0), 1}},
         "Speaker 1: negative nan\n\nSpeaker 2: zero\n\nSpeaker 3: positive nan"},
        {"minus zero before zero", {{"B", "b", 0.0, 1}, {"A", "a", -0.0, 1}}, "Speaker 1: a\n\nSpeaker 2: b"},
        // R's duration is NaN (so 0); to A the NaN side of the gap gives way
        // to 100, to B the gap is negative (so 0): B is nearer.
        {"NaN duration and gaps",
         {{"A", "a", 0, 100}, {"R", "r", 200, kNaN}, {"B", "b", 300, 400}},
         "Speaker 1: a\n\nSpeaker 2: r b"},
        {"speaker labels compared exactly", {{"a", "x", 0, 5}, {"A", "y", 5, 10}}, "Speaker 1: x\n\nSpeaker 2: y"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A text with one remaining speaker gets no label, and neighbouring turns of one speaker
        // share a paragraph. If nobody has any speaking time, everyone is kept, even a turn that
        // ends before it starts.
        EXPECT_EQ(format_speakers(c.turns, "Speaker"), c.want);
    }
    EXPECT_EQ(format_speakers({{"A", "a", 0, 1}, {"B", "b", 1, 2}}, "Persona"), "Persona 1: a\n\nPersona 2: b");
}

TEST(FormatSpeakers, EqualStartsKeepInputOrderInLongLists) {
    // Past 16 elements a sort that is not stable does reorder equal keys.
    std::vector<SpeakerSegment> turns;
    std::string want;
    // Two voices alternate with equal starts and equal lengths, so neither is folded and any swap
    // would change the expected text.
    for (int i = 0; i < 40; ++i) {
        const std::string text = "t" + std::to_string(i);
        turns.push_back({i % 2 ? "B" : "A", text, 0, 1});
        want += (i ? "\n\n" : "") + std::string(i % 2 ? "Speaker 2: " : "Speaker 1: ") + text;
    }
    EXPECT_EQ(format_speakers(turns, "Speaker"), want);
}

TEST(NumberSpeakers, FoldingCanChangeTheNumbering) {
    // The rare voice speaks first but folds into B, so B is speaker 1.
    const std::vector<SpeakerSegment> turns = {{"R", "r", 0, 0.1}, {"B", "b", 0.2, 30}, {"A", "a", 40, 70}};
    // R has 0.1 s of 59.9 s, far below 2 %, and its gap to B is 0.1 s against 39.9 s to A.
    const auto numbered = number_speakers(turns);
    // Folding changes the number but does not join turns here, so R and B remain two entries. The
    // check also guards the indexing below.
    ASSERT_EQ(numbered.size(), 3u);
    EXPECT_EQ(numbered[0].number, 1u);
    EXPECT_EQ(numbered[1].number, 1u);
    EXPECT_EQ(numbered[2].number, 2u);
    EXPECT_EQ(numbered[0].text, "r");
}

}  // namespace
}  // namespace kelmor::speakers
