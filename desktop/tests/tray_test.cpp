/*
 * Checks the words the user meets in the tray menu and in the question on quitting, in three
 * languages, by calling tray::items, ending::question and tray::relabel directly. Menu labels are
 * compared with exact words, while questions are only compared with each other, so their wording
 * may change as long as the distinctions stay.
 */
#include "tray.h"

#include "ending.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

namespace kelmor::desktop {
namespace {

TEST(TrayItems, AreShowThenQuitInOneLanguage) {
    using settings::UiLanguage;
    const struct {
        UiLanguage language;
        const char* show;
        const char* quit;
    } cases[] = {
        {UiLanguage::De, "Anzeigen", "Beenden"},
        {UiLanguage::En, "Show", "Quit"},
        {UiLanguage::Es, "Mostrar", "Salir"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.show);
        const auto items = tray::items(c.language);
        // Stops here on a wrong count, because the lines below index both items. The ids stay the
        // same in every language; only the labels change.
        ASSERT_EQ(items.size(), 2u);
        EXPECT_EQ(items[0].id, "show");
        EXPECT_EQ(items[0].label, c.show);
        EXPECT_EQ(items[1].id, "quit");
        EXPECT_EQ(items[1].label, c.quit);
    }
}

// Each question says why it asks, and its answers are told apart by their keys.
TEST(QuitQuestion, SaysWhyAndGivesEachAnswerAKeyOfItsOwn) {
    using settings::UiLanguage;
    using InMemory = dictation::Dictation::InMemory;
    for (const auto language : {UiLanguage::De, UiLanguage::En, UiLanguage::Es}) {
        const auto waits = ending::question(language, InMemory{.waiting = 1});
        const auto consent = ending::question(language, InMemory{.held = 1});
        const auto transcribed = ending::question(language, InMemory{.sending = 1});
        EXPECT_EQ(std::set<std::string>({waits.text, consent.text, transcribed.text}).size(), 3u);
        // A recording that would be lost is what the question is about.
        EXPECT_EQ(ending::question(language, InMemory{.sending = 1, .held = 1}).text, consent.text);
        // These two share their answers, which is why the key check below leaves consent out.
        EXPECT_EQ(consent.answers, waits.answers);
        EXPECT_EQ(transcribed.answers.at(0), waits.answers.at(0));
        // Quitting keeps it: the answer does not say it is lost.
        EXPECT_NE(transcribed.answers.at(1), waits.answers.at(1));
        for (const auto& asked : {waits, transcribed}) {
            SCOPED_TRACE(asked.text);
            std::set<char> keys;
            for (const auto& label : asked.answers) {
                // The letter after the underscore is the answer's key.
                const auto mark = label.find('_');
                ASSERT_NE(mark, std::string::npos) << label;
                // Case is folded because "_Ab" and "C_a" would both claim "a". The cast keeps
                // tolower defined for bytes above 127.
                keys.insert(static_cast<char>(std::tolower(static_cast<unsigned char>(label.at(mark + 1)))));
            }
            // The set drops duplicates, so a shared key makes it smaller than the list.
            EXPECT_EQ(keys.size(), asked.answers.size());
        }
    }
}

// This test creates no tray, so having nothing to relabel must count as success.
TEST(TrayItems, RelabellingWithoutATraySucceeds) { EXPECT_TRUE(tray::relabel(settings::UiLanguage::De)); }

}  // namespace
}  // namespace kelmor::desktop
