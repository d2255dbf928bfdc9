/*
 * Checks a thread pool's limits and its ways of ending: how many threads run at once, what happens
 * to queued tasks on shutdown and destruction, and how long the pool waits for busy ones. Tasks
 * are held on atomic flags, so the tests decide when a worker is busy and when it is freed.
 */
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "blocking_pool.hpp"

using quenfold::webshell::detail::BlockingPool;
using namespace std::chrono_literals;

namespace {

// Polls every millisecond for up to 5 seconds. The final call decides the result, so a condition
// met right at the deadline still counts.
bool wait_for(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    return done();
}

} // namespace

TEST(BlockingPool, RunsEveryTaskOnBoundedThreadsAndSurvivesAThrowingTask) {
    BlockingPool pool(3);
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> done{0};
    EXPECT_TRUE(pool.submit([] { throw std::runtime_error("body failed"); }));
    for (int i = 0; i < 30; ++i) {
        EXPECT_TRUE(pool.submit([&] {
            const int now = ++running;
            int seen = most.load();
            // Raises the recorded maximum without a lock. A failed exchange reloads seen: with now
            // = 3 and seen = 1, another task storing 2 makes the loop try again against 2, while
            // storing 3 ends it.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(2ms);
            --running;
            ++done;
        }));
    }
    EXPECT_TRUE(wait_for([&] { return done == 30; }));
    EXPECT_LE(most.load(), 3);
    // Shows that tasks really overlap; a pool that ran them one by one would pass the upper bound
    // as well.
    EXPECT_GE(most.load(), 2);
}

TEST(BlockingPool, RefusesWorkOnceShutDownButFinishesWhatWasQueued) {
    BlockingPool pool(1);
    std::atomic<bool> release{false};
    std::atomic<int> done{0};
    // Occupies the single worker, so the next task is certain to be still queued when shut_down is
    // called. The refused third task would otherwise bring the count to 3.
    ASSERT_TRUE(pool.submit([&] {
        while (!release) {
            std::this_thread::sleep_for(1ms);
        }
        ++done;
    }));
    ASSERT_TRUE(pool.submit([&] { ++done; }));
    pool.shut_down();
    EXPECT_FALSE(pool.submit([&] { ++done; }));
    release = true;
    EXPECT_TRUE(wait_for([&] { return done == 2; }));
}

TEST(BlockingPool, DestructionRunsTheQueuedTasksThenJoins) {
    std::atomic<int> done{0};
    {
        // Five tasks of 5 ms need about 25 ms, far below the 30 second bound, so the destructor
        // has time to run them.
        BlockingPool pool(1, 30s);
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(pool.submit([&] {
                std::this_thread::sleep_for(5ms);
                ++done;
            }));
        }
    }
    EXPECT_EQ(done.load(), 5);
}

TEST(BlockingPool, DestructionStopsWaitingForATaskThatDoesNotEnd) {
    struct Sentinel {
        std::atomic<bool>* gone;
        // Records that the closure holding it was destroyed, which tells a dropped task from one
        // that is merely waiting.
        ~Sentinel() { *gone = true; }
    };
    std::atomic<bool> release{false};
    std::atomic<bool> blocker_done{false};
    std::atomic<bool> queued_ran{false};
    std::atomic<bool> queued_gone{false};
    {
        BlockingPool pool(1, 50ms);
        ASSERT_TRUE(pool.submit([&] {
            while (!release) {
                std::this_thread::sleep_for(1ms);
            }
            blocker_done = true;
        }));
        auto sentinel = std::shared_ptr<Sentinel>(new Sentinel{&queued_gone});
        // Moving the pointer leaves the test without a share, so the flag can be set only by the
        // closure's end.
        ASSERT_TRUE(pool.submit([&, s = std::move(sentinel)] { queued_ran = true; }));
    }
    // The task nobody started was dropped with what it held; the busy worker goes on.
    EXPECT_TRUE(queued_gone.load());
    EXPECT_FALSE(queued_ran.load());
    EXPECT_FALSE(blocker_done.load());
    // The worker outlives the pool and still uses these local atomics, so the test frees it and
    // waits for it before returning.
    release = true;
    EXPECT_TRUE(wait_for([&] { return blocker_done.load(); }));
}

TEST(BlockingPool, APoolReleasedInsideItsOwnTaskStillRunsTheQueue) {
    auto pool = std::make_shared<BlockingPool>(1);
    std::atomic<bool> owner_gone{false};
    std::atomic<int> done{0};
    ASSERT_TRUE(pool->submit([&, last = pool]() mutable {
        while (!owner_gone) {
            std::this_thread::sleep_for(1ms);
        }
        // The pool goes when this closure does, on this worker.
        last.reset();
    }));
    ASSERT_TRUE(pool->submit([&] { ++done; }));
    // Gives up the test's reference before the task may go on, which makes the closure's reference
    // the last one.
    pool.reset();
    owner_gone = true;
    EXPECT_TRUE(wait_for([&] { return done == 1; }));
}

TEST(BlockingPool, WaitsForTheThreadsOfTheLastTasksWithinItsBound) {
    BlockingPool pool(4);
    std::atomic<bool> release{false};
    std::atomic<int> started{0};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(pool.submit([&] {
            ++started;
            while (!release) {
                std::this_thread::sleep_for(1ms);
            }
        }));
    }
    // Without this wait a task might still be queued at shutdown, and the test would not be about
    // running threads.
    ASSERT_TRUE(wait_for([&] { return started == 3; }));
    pool.shut_down();
    // Still running: the wait gives up at its bound.
    EXPECT_FALSE(pool.wait_for_threads(50ms));
    std::thread releaser([&] {
        std::this_thread::sleep_for(20ms);
        release = true;
    });
    EXPECT_TRUE(pool.wait_for_threads(30s));
    // Proves that the second wait lasted until the tasks were let go, rather than returning early
    // with success.
    EXPECT_TRUE(release);
    releaser.join();
}
