#include "keeping.h"

#include "base/fsutil.h"

namespace kelmor::desktop {

WaitingKeeper::WaitingKeeper(dictation::Dictation& dictation, Told told, std::chrono::milliseconds interval)
    : dictation_(dictation), told_(std::move(told)), interval_(interval), wake_(std::make_shared<Wake>()) {
    // The dictation may call a copy of the watcher after this keeper went:
    // the copy holds what it touches.
    dictation_.on_waiting([wake = wake_] {
        {
            std::lock_guard lock(wake->mutex);
            wake->waiting = true;
        }
        wake->changed.notify_one();
    });
    thread_ = std::thread([this] { run(); });
}

WaitingKeeper::~WaitingKeeper() {
    dictation_.on_waiting({});
    {
        std::lock_guard lock(wake_->mutex);
        wake_->stop = true;
    }
    wake_->changed.notify_one();
    thread_.join();
}

void WaitingKeeper::run() {
    Wake& w = *wake_;
    std::unique_lock lock(w.mutex);
    for (;;) {
        // Asleep until a recording waits; then one try per interval, the
        // first after one interval, since keeping has just failed.
        w.changed.wait(lock, [&] { return w.stop || w.waiting || dictation_.has_waiting(); });
        if (w.changed.wait_for(lock, interval_, [&] { return w.stop; })) return;
        w.waiting = false;
        lock.unlock();
        for (const auto& kept : dictation_.keep_waiting(fsutil::unix_seconds())) told_(kept);
        lock.lock();
    }
}

}  // namespace kelmor::desktop
