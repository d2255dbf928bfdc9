/*
 * Implements the settable clock as two time points behind one mutex, which readers and setters
 * take for a single access.
 */
#include <quenfold/testing/fake_clock.hpp>

namespace quenfold::testing {

// Monotonic time starts one hour past its epoch, so the first reading differs from a
// default-constructed time_point.
FakeClock::FakeClock(std::chrono::system_clock::time_point wall)
    : m_wall(wall), m_monotonic(std::chrono::steady_clock::time_point{std::chrono::hours{1}}) {}

std::chrono::system_clock::time_point FakeClock::wall_now() const {
    std::lock_guard lock(m_mutex);
    return m_wall;
}

std::chrono::steady_clock::time_point FakeClock::monotonic_now() const {
    std::lock_guard lock(m_mutex);
    return m_monotonic;
}

void FakeClock::set_wall(std::chrono::system_clock::time_point wall) {
    std::lock_guard lock(m_mutex);
    m_wall = wall;
}

void FakeClock::set_unix_seconds(std::int64_t seconds) {
    // Takes no lock here, because set_wall() locks the same non-recursive mutex.
    set_wall(std::chrono::system_clock::time_point{std::chrono::seconds{seconds}});
}

void FakeClock::advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(m_mutex);
    m_wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
    m_monotonic += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by);
}

} // namespace quenfold::testing
