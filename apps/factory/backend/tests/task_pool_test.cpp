/*
 * Tests for TaskPool: a task blocked on a latch must not delay a later spawned task, idle workers
 * are reused and exit once the idle timeout given to the constructor has passed, and destroying
 * the pool waits for a task that is still running.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "kx40b_factory/task_pool.hpp"

namespace kx40b::factory {
namespace {

using namespace std::chrono_literals;

// If the quick task were queued behind the blocked one, quick_done would not become ready within 2
// s, because the latch is only released afterwards.
TEST(TaskPool, ABlockedTaskNeverHoldsUpAnother) {
    TaskPool pool;
    std::latch release(1);
    std::promise<void> slow_done, quick_done;
    pool.spawn([&] {
        release.wait();
        slow_done.set_value();
    });
    pool.spawn([&] { quick_done.set_value(); });
    EXPECT_EQ(quick_done.get_future().wait_for(2s), std::future_status::ready);
    release.count_down();
    EXPECT_EQ(slow_done.get_future().wait_for(2s), std::future_status::ready);
}

TEST(TaskPool, IdleWorkersAreReusedAndLeaveAfterTheirTimeout) {
    TaskPool pool(100ms);
    for (int i = 0; i < 20; ++i) {
        std::promise<void> done;
        pool.spawn([&] { done.set_value(); });
        ASSERT_EQ(done.get_future().wait_for(2s), std::future_status::ready);
        // Let the worker get back to waiting before the next task arrives.
        std::this_thread::sleep_for(5ms);
    }
    // The 5 ms pause lets each worker go idle before the next spawn, so few threads should exist.
    // The 300 ms wait is three times the 100 ms idle timeout.
    EXPECT_LE(pool.thread_count(), 3u);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(pool.thread_count(), 0u);
}

TEST(TaskPool, DestructionWaitsForRunningTasks) {
    std::atomic<bool> finished{false};
    {
        TaskPool pool;
        std::latch started(1);
        pool.spawn([&] {
            started.count_down();
            std::this_thread::sleep_for(50ms);
            finished = true;
        });
        // Waiting here ensures the task is running, not merely queued, when the pool is destroyed
        // at the end of the scope.
        started.wait();
    }
    EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace kx40b::factory
