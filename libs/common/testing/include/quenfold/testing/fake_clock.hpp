/*
 * Gives tests a clock that stands still until moved, so that code depending on time can be tested
 * without sleeping.
 */
#pragma once

#include <quenfold/common/clock.hpp>

#include <chrono>
#include <mutex>

namespace quenfold::testing {

// A settable clock; advance() moves wall and monotonic time together. Thread-safe.
class FakeClock final : public common::Clock {
  public:
    explicit FakeClock(
        std::chrono::system_clock::time_point wall = std::chrono::system_clock::time_point{
            std::chrono::seconds{1'800'000'000}});

    std::chrono::system_clock::time_point wall_now() const override;
    std::chrono::steady_clock::time_point monotonic_now() const override;

    // Moves wall time alone, like an adjusted system clock; monotonic time keeps its value, so the
    // two can drift apart.
    void set_wall(std::chrono::system_clock::time_point wall);
    void set_unix_seconds(std::int64_t seconds);
    void advance(std::chrono::nanoseconds by);

  private:
    mutable std::mutex m_mutex;
    std::chrono::system_clock::time_point m_wall;
    std::chrono::steady_clock::time_point m_monotonic;
};

} // namespace quenfold::testing
