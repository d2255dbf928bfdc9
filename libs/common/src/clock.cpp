/*
 * Reads the standard wall and steady clocks, and shares one constant instance that is built on
 * first use.
 */
#include <quenfold/common/clock.hpp>

namespace quenfold::common {

std::chrono::system_clock::time_point SystemClock::wall_now() const {
    return std::chrono::system_clock::now();
}

std::chrono::steady_clock::time_point SystemClock::monotonic_now() const {
    return std::chrono::steady_clock::now();
}

const Clock& system_clock() {
    static const SystemClock clock;
    return clock;
}

} // namespace quenfold::common
