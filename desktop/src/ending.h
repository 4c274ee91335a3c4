// ending.h — the program's end by the tray's Quit or an end signal (a logout,
// kill): the page is asked for what changed in its two open texts since it
// last handed them over (it keeps them as they change), that is kept as the
// draft that the next start puts back, the file writes under way finish,
// and then the process ends.
// Guarantees: the process ends about a second after the ending began: the
// page's answer is waited for kAnswerWait, the keeping of what was handed
// over until kKeepBound, and then a file write under way for at most
// kWriteWait more, so that no temporary file is left; a keeping or a write
// cut short is one report line; asking again while ending changes nothing (a
// second end signal within kBound included, platform/session.h). Quit asks
// first while a recording is held only in memory; an end signal, which
// cannot ask, tries once within kKeepBound to keep those that wait, without
// a prompt, and says in one report line what is lost.
// Not here: keeping the texts (store/draft_keeper.h), the page's side.
#pragma once

#include "platform/app.h"
#include "services.h"

#include <chrono>
#include <cstdint>
#include <string_view>

namespace kelmor::desktop::ending {

// The page's cue to hand over its texts ("draft_keep" with "ending").
inline constexpr std::string_view kEvent = "app://ending";
// Each from the ending's start.
inline constexpr std::chrono::milliseconds kAnswerWait{1000};
inline constexpr std::chrono::milliseconds kKeepBound{1500};
// After kKeepBound.
inline constexpr std::chrono::milliseconds kWriteWait{2000};
// The whole ending at its longest.
inline constexpr std::chrono::milliseconds kBound = kKeepBound + kWriteWait;

// In setup: what the ending waits for and asks about.
void set_up(Services& services);

// What ends the program: the tray's Quit (or the user's answer to its
// question), or an end signal (a logout, kill).
enum class Cause : uint8_t { quit, signal };

// Main thread. Asks the page, then ends the process with status 0.
void begin(platform::App& app, Cause cause);
// The tray's Quit, main thread: while a recording is held only in memory
// (waiting for consent, or because it could be neither sent nor kept), the
// user is asked first whether to keep waiting or to quit and lose it.
void quit(platform::App& app);

// Whether a recording would be lost by an end now, so that Quit asks
// first: one held only in memory. Any thread.
bool held();

// Whether an end is under way. Any thread.
bool under_way();
// The page answered; what it handed over waits to be kept.
void answered();

}  // namespace kelmor::desktop::ending
