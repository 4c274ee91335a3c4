// ending.h — the program's end by the tray's Quit or an end signal (a logout,
// kill): the page is asked for its two open texts, they are kept as the draft
// that the next start puts back as after an update's restart, and then the
// process ends.
// Guarantees: the process ends at most a second after asking when the page
// does not answer, and at most a few seconds after its answer; asking again
// while ending changes nothing (a second end signal still ends the process at
// once, platform/session.h).
// Not here: keeping the texts (commands/draft.h), the page's side.
#pragma once

#include "platform/app.h"

#include <chrono>
#include <string_view>

namespace kelmor::desktop::ending {

// The page's cue to hand over its texts ("draft_keep").
inline constexpr std::string_view kEvent = "app://ending";
inline constexpr std::chrono::milliseconds kAnswerWait{1000};
inline constexpr std::chrono::milliseconds kKeepWait{3000};

// Main thread. Asks the page, then ends the process with status 0.
void begin(platform::App& app);

// Whether an end is under way. Any thread.
bool under_way();
// The page answered; the keeping of its texts runs now.
void answered();
// The keeping is over, well or not: the process ends.
void kept();

}  // namespace kelmor::desktop::ending
