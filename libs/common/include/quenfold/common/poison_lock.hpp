#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace quenfold::common {

namespace detail {
// void results become a success flag so callers can tell "ran" from "poisoned".
template <class R>
using LockedResult = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;

template <class F, class T>
auto run_locked(bool& poisoned, F&& fn, T& value) -> LockedResult<std::invoke_result_t<F, T&>> {
    using R = std::invoke_result_t<F, T&>;
    if (poisoned) {
        return {};
    }
    try {
        if constexpr (std::is_void_v<R>) {
            std::forward<F>(fn)(value);
            return true;
        } else {
            return std::optional<R>(std::forward<F>(fn)(value));
        }
    } catch (...) {
        // Whoever comes next cannot trust a value that a failed holder may have left half-made.
        poisoned = true;
        throw;
    }
}
} // namespace detail

// A mutex that remembers a holder that left through an exception. `with` runs fn under the lock
// and gives an empty result when the lock is poisoned; an exception from fn poisons the lock and
// propagates.
template <class T> class PoisonMutex {
  public:
    PoisonMutex() = default;
    explicit PoisonMutex(T value) : m_value(std::move(value)) {}

    template <class F> auto with(F&& fn) {
        std::lock_guard guard(m_mutex);
        return detail::run_locked(m_poisoned, std::forward<F>(fn), m_value);
    }
    bool poisoned() const {
        std::lock_guard guard(m_mutex);
        return m_poisoned;
    }

  private:
    mutable std::mutex m_mutex;
    bool m_poisoned = false;
    T m_value;
};

// The reader-writer form: readers share the lock; only a failing writer poisons it.
template <class T> class PoisonRwLock {
  public:
    PoisonRwLock() = default;
    explicit PoisonRwLock(T value) : m_value(std::move(value)) {}

    template <class F> auto read(F&& fn) const {
        std::shared_lock guard(m_mutex);
        using R = std::invoke_result_t<F, const T&>;
        if (m_poisoned) {
            return detail::LockedResult<R>{};
        }
        if constexpr (std::is_void_v<R>) {
            std::forward<F>(fn)(m_value);
            return true;
        } else {
            return std::optional<R>(std::forward<F>(fn)(m_value));
        }
    }
    template <class F> auto write(F&& fn) {
        std::unique_lock guard(m_mutex);
        return detail::run_locked(m_poisoned, std::forward<F>(fn), m_value);
    }

  private:
    mutable std::shared_mutex m_mutex;
    bool m_poisoned = false;
    T m_value;
};

} // namespace quenfold::common
