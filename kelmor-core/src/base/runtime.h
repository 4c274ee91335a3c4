// base/runtime.h — the background runtime: two elastic thread pools (tasks and
// blocking work), task handles, cancel tokens, a generation counter, an
// unbounded channel and cancellable sleeps.
// Guarantees: a pool starts a thread whenever no idle one is free, so a long
// job never starves a short one; an exception thrown by a job becomes the
// TaskError "a background task failed: " + what(); every wait can be cut
// short by a cancel token.
// Not here: what a job does about cancellation (it checks its token).
#pragma once

#include "base/result.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelmor::runtime {

using Clock = std::chrono::steady_clock;

// A job that ended without a result: it threw, or was cancelled before it ran.
class TaskError {
public:
    explicit TaskError(std::string cause) : cause_(std::move(cause)) {}
    const std::string& cause() const { return cause_; }
    std::string message() const { return "a background task failed: " + cause_; }
    bool operator==(const TaskError&) const = default;

private:
    std::string cause_;
};

// Shared cancellation flag; copies share one flag. Cancelling is final.
class CancelToken {
public:
    CancelToken();

    void cancel() const;
    bool cancelled() const;

    // Waits until the token is cancelled or the time has passed; true when
    // the token was cancelled.
    bool wait_for(Clock::duration d) const;
    bool wait_until(Clock::time_point t) const;

    // Runs the callback once when the token is cancelled (at once, on this
    // thread, when it already is). Destroying the subscription unregisters
    // it; after the destructor returns the callback is not running and will
    // not run.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&& other) noexcept;
        Subscription& operator=(Subscription&& other) noexcept;
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        ~Subscription();

    private:
        friend class CancelToken;
        struct State;
        Subscription(std::shared_ptr<State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
        void reset();
        std::shared_ptr<State> state_;
        uint64_t id_ = 0;
    };
    [[nodiscard]] Subscription on_cancel(std::function<void()> callback) const;

private:
    std::shared_ptr<Subscription::State> state_;
};

enum class Wake { elapsed, cancelled };

// Sleeps the whole duration unless the token is cancelled first.
Wake sleep_for(Clock::duration d, const CancelToken& cancel);

// A counter that only grows, with waiting for a change (a watch on a number).
class Generation {
public:
    uint64_t current() const;
    // Raises the counter by one and returns the new value.
    uint64_t bump();
    // Waits until the counter differs from seen or the time has passed;
    // returns the counter's value then.
    uint64_t wait_change(uint64_t seen, Clock::duration d) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    uint64_t value_ = 0;
};

// A job for a pool: any callable, move-only ones included.
class Job {
public:
    Job() = default;
    template <typename F>
        requires(!std::is_same_v<std::decay_t<F>, Job>)
    Job(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}  // NOLINT: a job is its callable

    void operator()() { impl_->call(); }
    explicit operator bool() const { return impl_ != nullptr; }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void call() = 0;
    };
    template <typename F>
    struct Impl final : Base {
        template <typename G>
        explicit Impl(G&& g) : f(std::forward<G>(g)) {}
        void call() override { f(); }
        F f;
    };
    std::unique_ptr<Base> impl_;
};

// An elastic pool of worker threads. A job is started at once on an idle
// thread, or on a new one while fewer than max_threads run; idle threads
// retire after idle_keep. The destructor lets queued jobs finish.
class Pool {
public:
    Pool(std::string thread_name, size_t max_threads, Clock::duration idle_keep);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // The job must not throw; spawn() wraps jobs so that they cannot.
    void post(Job job);

    // Threads alive now (for tests).
    size_t thread_count() const;

private:
    void work();
    void join_retired(std::unique_lock<std::mutex>& lock);

    std::string name_;
    size_t max_threads_;
    Clock::duration idle_keep_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    std::map<std::thread::id, std::thread> threads_;
    std::vector<std::thread> retired_;
    size_t idle_ = 0;
    bool stopping_ = false;
};

namespace detail {

template <typename T>
struct TaskState {
    std::mutex mutex;
    std::condition_variable done_cv;
    std::optional<Result<T, TaskError>> result;
    CancelToken cancel;
};

std::string describe_exception(std::exception_ptr e);

}  // namespace detail

// The handle of a spawned job. Dropping it detaches the job (it goes on);
// cancel() asks the job to stop through its token.
template <typename T>
class Task {
public:
    Task() = default;
    explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

    bool valid() const { return state_ != nullptr; }

    // Waits for the job's result.
    Result<T, TaskError> join() {
        std::unique_lock lock(state_->mutex);
        state_->done_cv.wait(lock, [&] { return state_->result.has_value(); });
        return std::move(*state_->result);
    }

    // Waits at most d; nothing when the job is still running.
    std::optional<Result<T, TaskError>> join_for(Clock::duration d) {
        std::unique_lock lock(state_->mutex);
        if (!state_->done_cv.wait_for(lock, d, [&] { return state_->result.has_value(); })) return std::nullopt;
        return std::move(*state_->result);
    }

    // Waits for the job unless the token is cancelled first (nothing then).
    std::optional<Result<T, TaskError>> join(const CancelToken& cancel) {
        auto sub = cancel.on_cancel([s = state_] {
            std::lock_guard lock(s->mutex);
            s->done_cv.notify_all();
        });
        std::unique_lock lock(state_->mutex);
        state_->done_cv.wait(lock, [&] { return state_->result.has_value() || cancel.cancelled(); });
        if (!state_->result) return std::nullopt;
        return std::move(*state_->result);
    }

    bool finished() const {
        std::lock_guard lock(state_->mutex);
        return state_->result.has_value();
    }

    void cancel() const { state_->cancel.cancel(); }
    const CancelToken& token() const { return state_->cancel; }

private:
    std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts f on the pool. f takes no argument or the task's CancelToken.
template <typename F>
auto spawn(Pool& pool, F&& f) {
    constexpr bool takes_token = std::is_invocable_v<F&, const CancelToken&>;
    using R = std::conditional_t<takes_token, std::invoke_result<F&, const CancelToken&>, std::invoke_result<F&>>;
    using T = typename R::type;
    auto state = std::make_shared<detail::TaskState<T>>();
    pool.post([state, f = std::forward<F>(f)]() mutable {
        std::optional<Result<T, TaskError>> out;
        if (state->cancel.cancelled()) {
            out.emplace(unexpected(TaskError("the task was cancelled before it started")));
        } else {
            try {
                if constexpr (std::is_void_v<T>) {
                    if constexpr (takes_token) f(state->cancel);
                    else f();
                    out.emplace();
                } else {
                    if constexpr (takes_token) out.emplace(f(state->cancel));
                    else out.emplace(f());
                }
            } catch (...) {
                out.emplace(unexpected(TaskError(detail::describe_exception(std::current_exception()))));
            }
        }
        std::lock_guard lock(state->mutex);
        state->result = std::move(out);
        state->done_cv.notify_all();
    });
    return Task<T>(std::move(state));
}

// The process's two pools: one for tasks, one for blocking work (files, the
// credential store, audio devices). Created on first use, never destroyed.
Pool& tasks();
Pool& blocking();

template <typename F>
auto spawn(F&& f) {
    return spawn(tasks(), std::forward<F>(f));
}
template <typename F>
auto spawn_blocking(F&& f) {
    return spawn(blocking(), std::forward<F>(f));
}

// Runs f on the blocking pool and waits for it.
template <typename F>
auto off_thread(F&& f) {
    return spawn_blocking(std::forward<F>(f)).join();
}

namespace detail {

template <typename T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    size_t senders = 1;
    bool receiver_alive = true;
};

}  // namespace detail

template <typename T>
class Receiver;

// The sending side of an unbounded channel; copies count as senders, and
// the channel closes when the last one is dropped.
template <typename T>
class Sender {
public:
    Sender(const Sender& other) : state_(other.state_) { add(); }
    Sender& operator=(const Sender& other) {
        if (this != &other) {
            release();
            state_ = other.state_;
            add();
        }
        return *this;
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { release(); }

    // Never waits. False when the receiver is gone (the item is dropped).
    bool send(T item) const {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return false;
        state_->items.push_back(std::move(item));
        state_->ready.notify_one();
        return true;
    }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> channel();
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
    void add() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) state_->ready.notify_all();
        }
        // Outside the lock: the last reference frees the mutex with the state.
        state_.reset();
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
};

enum class RecvStatus { item, closed, timed_out, cancelled };

template <typename T>
struct Received {
    RecvStatus status;
    std::optional<T> item;
};

// The receiving side; items come out in the order they were sent, and
// queued items are still delivered after the channel closed.
template <typename T>
class Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        state_->items.clear();
    }

    // Waits for the next item; nothing once the channel is closed and empty.
    std::optional<T> recv() { return recv_until(Clock::time_point::max(), nullptr).item; }

    Received<T> recv_for(Clock::duration d, const CancelToken* cancel = nullptr) {
        return recv_until(Clock::now() + d, cancel);
    }

    Received<T> recv_until(Clock::time_point deadline, const CancelToken* cancel) {
        CancelToken::Subscription sub;
        if (cancel) {
            sub = cancel->on_cancel([s = state_] {
                std::lock_guard lock(s->mutex);
                s->ready.notify_all();
            });
        }
        std::unique_lock lock(state_->mutex);
        const auto ready = [&] {
            return !state_->items.empty() || state_->senders == 0 || (cancel && cancel->cancelled());
        };
        if (deadline == Clock::time_point::max()) state_->ready.wait(lock, ready);
        else if (!state_->ready.wait_until(lock, deadline, ready)) return {RecvStatus::timed_out, std::nullopt};
        if (!state_->items.empty()) {
            T item = std::move(state_->items.front());
            state_->items.pop_front();
            return {RecvStatus::item, std::move(item)};
        }
        if (cancel && cancel->cancelled()) return {RecvStatus::cancelled, std::nullopt};
        return {RecvStatus::closed, std::nullopt};
    }

    // Never waits.
    std::optional<T> try_recv() {
        std::lock_guard lock(state_->mutex);
        if (state_->items.empty()) return std::nullopt;
        T item = std::move(state_->items.front());
        state_->items.pop_front();
        return item;
    }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> channel();
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace kelmor::runtime
