/*
 * Exercises the primitives for background work: the thread pool, tasks, cancel tokens, cancellable
 * sleeps, a generation counter and channels. A typical test starts a job on another thread that
 * blocks, sleeps or signals, and watches it from the test thread through a join, a wait or a
 * receive. Waits that a cancel should end get bounds of seconds or minutes, so a lost wake-up
 * shows as a failed check. Many jobs capture locals by reference, which is why the tests join them
 * before those locals go.
 */
#include "base/runtime.h"

#include "support/matchers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

namespace kelmor::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Pool, ALongJobNeverStarvesAShortOne) {
    Pool pool("test-pool", 8, 1s);
    CancelToken release;
    // This job holds its thread for up to 10 s, so the 2 s join below succeeds if the pool gives
    // the short job a thread of its own.
    auto long_job = spawn(pool, [&] {
        release.wait_for(10s);
        return 1;
    });
    auto short_job = spawn(pool, [] { return 2; });
    auto got = short_job.join_for(2s);
    ASSERT_TRUE(got.has_value()) << "the short job waited for the long one";
    EXPECT_EQ(**got, 2);
    EXPECT_FALSE(long_job.finished());
    release.cancel();
    // The token is destroyed before the pool, so the job that waits on it is joined here.
    EXPECT_EQ(*long_job.join(), 1);
}

TEST(Pool, AThrowingJobBecomesATaskError) {
    auto r = spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
    EXPECT_ERROR_TEXT(r.join(), "a background task failed: disk on fire");
    // off_thread waits by itself and returns the result, so there is no join. An int carries no
    // what() text, hence the fixed wording.
    auto v = off_thread([] { throw 42; });
    EXPECT_ERROR_TEXT(v, "a background task failed: an unknown exception");
}

TEST(Pool, IdleThreadsRetireAndQueuedJobsFinishBeforeTheDestructorReturns) {
    std::atomic<int> ran = 0;
    {
        Pool pool("test-pool", 2, 20ms);
        for (int i = 0; i < 6; ++i)
            pool.post([&] {
                std::this_thread::sleep_for(5ms);
                ++ran;
            });
        EXPECT_LE(pool.thread_count(), 2u);
        // Polls for about a second until the six jobs have run and the idle threads have gone.
        for (int i = 0; i < 200 && (ran < 6 || pool.thread_count() > 0); ++i) std::this_thread::sleep_for(5ms);
        EXPECT_EQ(pool.thread_count(), 0u);
        // No thread is left, so this post needs a new one, and the pool is destroyed at once: a
        // count of 7 shows that the destructor waited.
        pool.post([&] { ++ran; });
    }
    EXPECT_EQ(ran, 7);
}

TEST(Task, CancelReachesTheJobsTokenAndACancelledJoinGivesUp) {
    std::atomic<bool> started = false;
    auto task = spawn([&](const CancelToken& cancel) {
        started = true;
        return cancel.wait_for(10s) ? "stopped" : "ran out";
    });
    CancelToken mine;
    auto waiter = spawn([&] { return task.join(mine).has_value(); });
    mine.cancel();
    // The outer value means the waiter ended in time; the inner false means its join gave up
    // without a result while the task went on.
    EXPECT_EQ(waiter.join_for(2s).value().value(), false);
    // On a busy machine the job may not have started yet; a cancel then
    // (rightly) keeps it from running, which is the second half's case.
    for (int i = 0; i < 2000 && !started; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(started);
    task.cancel();
    EXPECT_EQ(std::string(*task.join()), "stopped");

    // A job cancelled before it started never runs.
    Pool pool("test-pool", 1, 1s);
    CancelToken gate;
    // Occupies the pool's single thread, so the next job stays queued. It is cancelled before the
    // gate opens, or it could start first.
    auto blocker = spawn(pool, [&] { gate.wait_for(10s); });
    std::atomic<bool> ran = false;
    auto queued = spawn(pool, [&] { ran = true; });
    queued.cancel();
    gate.cancel();
    EXPECT_ERROR_TEXT(queued.join(), "a background task failed: the task was cancelled before it started");
    EXPECT_FALSE(ran);
    EXPECT_OK(blocker.join());
}

TEST(CancelToken, WakesWaitersAndRunsCallbacksOnce) {
    CancelToken t;
    int calls = 0;
    auto sub = t.on_cancel([&] { ++calls; });
    int dropped_calls = 0;
    {
        auto gone = t.on_cancel([&] { ++dropped_calls; });
    }
    EXPECT_FALSE(t.wait_for(10ms));
    // A wait of minutes: it ends at the cancel, however late that comes.
    const auto start = Clock::now();
    auto canceller = spawn([copy = t] {
        std::this_thread::sleep_for(30ms);
        copy.cancel();
    });
    EXPECT_TRUE(t.wait_for(10min));
    EXPECT_LT(Clock::now() - start, 5min);
    ASSERT_OK(canceller.join());
    t.cancel();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(dropped_calls, 0);
    int late = 0;
    // The token is already cancelled, so the callback runs during the registration.
    auto after = t.on_cancel([&] { ++late; });
    EXPECT_EQ(late, 1);
}

TEST(Sleep, ElapsesOrEndsAtTheCancel) {
    CancelToken t;
    EXPECT_EQ(sleep_for(5ms, t), Wake::elapsed);
    auto canceller = spawn([t] {
        std::this_thread::sleep_for(20ms);
        t.cancel();
    });
    const auto start = Clock::now();
    EXPECT_EQ(sleep_for(10min, t), Wake::cancelled);
    EXPECT_LT(Clock::now() - start, 5min);
    ASSERT_OK(canceller.join());
}

TEST(Generation, CountsAndWakesOnChange) {
    Generation g;
    EXPECT_EQ(g.current(), 0u);
    EXPECT_EQ(g.wait_change(0, 5ms), 0u);
    auto bumper = spawn([&] {
        std::this_thread::sleep_for(20ms);
        return g.bump();
    });
    // The caller passes the number it last saw, so a bump that comes before the wait begins is not
    // missed.
    EXPECT_EQ(g.wait_change(0, 5s), 1u);
    EXPECT_EQ(*bumper.join(), 1u);
    EXPECT_EQ(g.bump(), 2u);
}

TEST(Channel, KeepsOrderAndDeliversQueuedItemsAfterTheLastSenderIsGone) {
    auto [tx, rx] = channel<std::string>();
    auto tx2 = tx;
    EXPECT_TRUE(tx.send("a"));
    EXPECT_TRUE(tx2.send("b"));
    EXPECT_EQ(rx.try_recv(), "a");
    EXPECT_EQ(rx.recv_for(1ms).status, RecvStatus::item);
    EXPECT_EQ(rx.recv_for(5ms).status, RecvStatus::timed_out);
    EXPECT_FALSE(rx.try_recv().has_value());

    CancelToken cancel;
    cancel.cancel();
    EXPECT_EQ(rx.recv_for(5s, &cancel).status, RecvStatus::cancelled);

    tx.send("c");
    { auto gone = std::move(tx); }
    // The last sender moves into the job, so the channel closes once the job is gone, after "d".
    auto producer = spawn([s = std::move(tx2)]() mutable {
        std::this_thread::sleep_for(20ms);
        s.send("d");
    });
    EXPECT_EQ(rx.recv(), "c");
    EXPECT_EQ(rx.recv(), "d");
    EXPECT_EQ(rx.recv(), std::nullopt);
    EXPECT_EQ(rx.recv_for(5s).status, RecvStatus::closed);
    ASSERT_OK(producer.join());
}

TEST(Pool, TakesMoveOnlyJobs) {
    auto [tx, rx] = channel<int>();
    auto task = spawn([r = std::move(rx)]() mutable { return r.recv().value_or(-1); });
    tx.send(7);
    EXPECT_EQ(*task.join(), 7);
}

TEST(Channel, SendingToAGoneReceiverFails) {
    auto [tx, rx] = channel<int>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1));
}

}  // namespace
}  // namespace kelmor::runtime
