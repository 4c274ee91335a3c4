#include "keeping.h"

#include "base/fsutil.h"

namespace kelmor::desktop {

WaitingKeeper::WaitingKeeper(dictation::Dictation& dictation, Told told, std::chrono::milliseconds interval)
    : dictation_(dictation), told_(std::move(told)), interval_(interval) {
    dictation_.on_waiting([this] {
        {
            std::lock_guard lock(mutex_);
            waiting_ = true;
        }
        wake_.notify_one();
    });
    thread_ = std::thread([this] { run(); });
}

WaitingKeeper::~WaitingKeeper() {
    dictation_.on_waiting({});
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void WaitingKeeper::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Asleep until a recording waits; then one try per interval, the
        // first after one interval, since keeping has just failed.
        wake_.wait(lock, [this] { return stop_ || waiting_ || dictation_.has_waiting(); });
        if (wake_.wait_for(lock, interval_, [this] { return stop_; })) return;
        waiting_ = false;
        lock.unlock();
        for (const auto& kept : dictation_.keep_waiting(fsutil::unix_seconds())) told_(kept);
        lock.lock();
    }
}

}  // namespace kelmor::desktop
