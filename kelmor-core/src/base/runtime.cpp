/*
 * Provides cancellation, a counter that can be waited on, and thread pools that grow on demand.
 * Cancelling wakes the waiters and then runs the registered callbacks one at a time on the
 * cancelling thread. A pool starts a thread when its idle ones cannot cover the queue, and a
 * thread idle for too long hands its own object over to be joined later. In each of them one mutex
 * guards the state, and it is released while callbacks or jobs run.
 */
#include "base/runtime.h"

#include <pthread.h>

#include <typeinfo>

namespace kelmor::runtime {

struct CancelToken::Subscription::State {
    std::mutex mutex;
    std::condition_variable changed;
    bool cancelled = false;
    // Starts at 1 so that 0 in running can mean that no callback is being run.
    uint64_t next_id = 1;
    // Ordered by id, so callbacks run in the order they were registered.
    std::map<uint64_t, std::function<void()>> callbacks;
    // The callback being run by cancel(), so that unsubscribing can wait for it.
    uint64_t running = 0;
    std::thread::id running_on;
};

CancelToken::CancelToken() : state_(std::make_shared<Subscription::State>()) {}

void CancelToken::cancel() const {
    std::unique_lock lock(state_->mutex);
    // A second call returns at once, perhaps while the first is still running callbacks.
    if (state_->cancelled) return;
    state_->cancelled = true;
    state_->changed.notify_all();
    while (!state_->callbacks.empty()) {
        // Start from the front each time: while the lock was released, other subscriptions may
        // have been erased, so no iterator can be kept.
        auto it = state_->callbacks.begin();
        const uint64_t id = it->first;
        auto callback = std::move(it->second);
        state_->callbacks.erase(it);
        state_->running = id;
        state_->running_on = std::this_thread::get_id();
        lock.unlock();
        callback();
        lock.lock();
        state_->running = 0;
        state_->changed.notify_all();
    }
}

bool CancelToken::cancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

bool CancelToken::wait_for(Clock::duration d) const { return wait_until(Clock::now() + d); }

bool CancelToken::wait_until(Clock::time_point t) const {
    std::unique_lock lock(state_->mutex);
    // Returns the flag itself, so a token cancelled earlier gives true even when t has passed.
    return state_->changed.wait_until(lock, t, [&] { return state_->cancelled; });
}

CancelToken::Subscription CancelToken::on_cancel(std::function<void()> callback) const {
    std::unique_lock lock(state_->mutex);
    // Too late to register: the callback runs now on the calling thread, unlocked so that it may
    // use the token, and the empty subscription has nothing to undo.
    if (state_->cancelled) {
        lock.unlock();
        callback();
        return {};
    }
    const uint64_t id = state_->next_id++;
    state_->callbacks.emplace(id, std::move(callback));
    return Subscription(state_, id);
}

CancelToken::Subscription::Subscription(Subscription&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {}

CancelToken::Subscription& CancelToken::Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        id_ = other.id_;
    }
    return *this;
}

CancelToken::Subscription::~Subscription() { reset(); }

// After this returns, the callback will not start and is not running on another thread, so what it
// refers to may be destroyed. The erase does nothing if cancel() has already taken the callback
// out; the wait covers that case.
void CancelToken::Subscription::reset() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    state_->callbacks.erase(id_);
    // A callback may drop its own subscription; waiting then would never end.
    state_->changed.wait(lock,
                         [&] { return state_->running != id_ || state_->running_on == std::this_thread::get_id(); });
    // Unlock first: dropping the last reference destroys the mutex.
    lock.unlock();
    state_.reset();
}

Wake sleep_for(Clock::duration d, const CancelToken& cancel) {
    return cancel.wait_for(d) ? Wake::cancelled : Wake::elapsed;
}

uint64_t Generation::current() const {
    std::lock_guard lock(mutex_);
    return value_;
}

uint64_t Generation::bump() {
    std::lock_guard lock(mutex_);
    ++value_;
    changed_.notify_all();
    return value_;
}

// Returns the current value, which equals seen after a timeout. Several bumps may be seen as one
// change: from 3 straight to 5.
uint64_t Generation::wait_change(uint64_t seen, Clock::duration d) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, d, [&] { return value_ != seen; });
    return value_;
}

Pool::Pool(std::string thread_name, size_t max_threads, Clock::duration idle_keep)
    : name_(std::move(thread_name)), max_threads_(max_threads == 0 ? 1 : max_threads), idle_keep_(idle_keep) {}

// Queued jobs are still run, because workers leave only when the queue is empty. The loop repeats
// since a job running meanwhile may post another and so start a new thread.
Pool::~Pool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    while (!threads_.empty() || !retired_.empty()) {
        std::vector<std::thread> all = std::move(retired_);
        retired_.clear();
        for (auto& [id, t] : threads_) all.push_back(std::move(t));
        threads_.clear();
        lock.unlock();
        for (auto& t : all)
            if (t.joinable()) t.join();
        lock.lock();
    }
}

void Pool::post(Job job) {
    std::unique_lock lock(mutex_);
    join_retired(lock);
    jobs_.push_back(std::move(job));
    // Jobs stay in the queue until a woken worker takes them, so idle threads are weighed against
    // the whole queue: one idle thread and two queued jobs call for another thread.
    if (idle_ >= jobs_.size()) {
        wake_.notify_one();
        return;
    }
    if (threads_.size() < max_threads_) {
        // Started under the lock, which work() needs first, so the thread is in the map before it
        // can look itself up there.
        std::thread t([this] { work(); });
        threads_.emplace(t.get_id(), std::move(t));
    }
    wake_.notify_one();
}

size_t Pool::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

// Releases the lock while joining, so callers must not rely on pool state read before the call.
void Pool::join_retired(std::unique_lock<std::mutex>& lock) {
    if (retired_.empty()) return;
    std::vector<std::thread> done = std::move(retired_);
    retired_.clear();
    lock.unlock();
    for (auto& t : done) t.join();
    lock.lock();
}

void Pool::work() {
    // Linux allows 15 characters and a terminator; a longer name would be rejected, not shortened.
    const std::string name = name_.substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        const bool got = wake_.wait_for(lock, idle_keep_, [&] { return !jobs_.empty() || stopping_; });
        --idle_;
        if (jobs_.empty()) {
            if (stopping_) return;  // the destructor joins this thread
            if (!got) {
                // Retire: hand the thread object over to be joined by someone else.
                auto it = threads_.find(std::this_thread::get_id());
                // The destructor may already have taken the thread object; it then does the
                // joining.
                if (it != threads_.end()) {
                    retired_.push_back(std::move(it->second));
                    threads_.erase(it);
                }
                return;
            }
            continue;
        }
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        // Destroys what the job holds before locking again, so that those destructors do not run
        // under the pool's mutex.
        job = Job();
        lock.lock();
    }
}

Pool& tasks() {
    // Never destroyed: jobs may still run while the process exits.
    static Pool* pool = new Pool("kelmor-task", 1024, std::chrono::seconds(10));
    return *pool;
}

Pool& blocking() {
    // A separate pool, so jobs that block here use up none of the threads of tasks().
    static Pool* pool = new Pool("kelmor-blocking", 512, std::chrono::seconds(10));
    return *pool;
}

namespace detail {

// The pointer must not be null, as rethrowing requires an exception. The text is copied out before
// the handler ends.
std::string describe_exception(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "an unknown exception";
    }
}

}  // namespace detail

}  // namespace kelmor::runtime
