// keeping.h — keeps the recordings that could be neither sent nor kept and wait
// in memory, as soon as the keyring lets them be sealed, and tells the page.
// Guarantees: tries only while a recording waits, without ever showing a
// keyring prompt, at most every interval; its thread ends with it.
// Not here: which recordings wait and how they are kept (dictation/dictation.h).
#pragma once

#include "dictation/dictation.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kelmor::desktop {

class WaitingKeeper {
public:
    using Told = std::function<void(const dictation::Dictation::KeptLater&)>;

    WaitingKeeper(dictation::Dictation& dictation, Told told,
                  std::chrono::milliseconds interval = std::chrono::seconds(2));
    ~WaitingKeeper();
    WaitingKeeper(const WaitingKeeper&) = delete;
    WaitingKeeper& operator=(const WaitingKeeper&) = delete;

private:
    // Shared with the dictation's watcher, which may outlive the keeper.
    struct Wake {
        std::mutex mutex;
        std::condition_variable changed;
        bool stop = false;     // guarded by mutex
        bool waiting = false;  // a recording started to wait; guarded by mutex
    };

    void run();

    dictation::Dictation& dictation_;
    Told told_;
    std::chrono::milliseconds interval_;
    std::shared_ptr<Wake> wake_;
    std::thread thread_;
};

}  // namespace kelmor::desktop
