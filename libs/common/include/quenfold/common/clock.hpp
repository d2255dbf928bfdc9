#pragma once

#include <chrono>

namespace quenfold::common {

// Injectable source of time. Implementations must be safe to call from any thread.
class Clock {
  public:
    virtual ~Clock() = default;
    virtual std::chrono::system_clock::time_point wall_now() const = 0;
    virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
};

class SystemClock final : public Clock {
  public:
    std::chrono::system_clock::time_point wall_now() const override;
    std::chrono::steady_clock::time_point monotonic_now() const override;
};

// The process-wide real clock.
const Clock& system_clock();

} // namespace quenfold::common
