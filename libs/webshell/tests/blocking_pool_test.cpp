#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "blocking_pool.hpp"

using quenfold::webshell::detail::BlockingPool;
using namespace std::chrono_literals;

namespace {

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
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(2ms);
            --running;
            ++done;
        }));
    }
    EXPECT_TRUE(wait_for([&] { return done == 30; }));
    EXPECT_LE(most.load(), 3);
    EXPECT_GE(most.load(), 2);
}

TEST(BlockingPool, RefusesWorkOnceShutDownButFinishesWhatWasQueued) {
    BlockingPool pool(1);
    std::atomic<bool> release{false};
    std::atomic<int> done{0};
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
    ASSERT_TRUE(wait_for([&] { return started == 3; }));
    pool.shut_down();
    // Still running: the wait gives up at its bound.
    EXPECT_FALSE(pool.wait_for_threads(50ms));
    std::thread releaser([&] {
        std::this_thread::sleep_for(20ms);
        release = true;
    });
    EXPECT_TRUE(pool.wait_for_threads(30s));
    EXPECT_TRUE(release);
    releaser.join();
}
