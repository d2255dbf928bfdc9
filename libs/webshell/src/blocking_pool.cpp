/*
 * Runs queued closures on threads that are started as the backlog grows. `submit` and the workers
 * meet in `Shared`, whose one mutex covers the queue, the counters and the stop flag; it is also
 * held whenever the thread list is changed or scanned for a match. Each worker owns a share of
 * `Shared`, so the state outlives the pool when threads are detached. Stopping goes in order:
 * refuse and request stop, wait for `running` to reach 0, then join or detach.
 */
#include "blocking_pool.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>

namespace quenfold::webshell::detail {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds stop_grace)
    : m_shared(std::make_shared<Shared>()), m_max_threads(max_threads == 0 ? 1 : max_threads),
      m_stop_grace(stop_grace) {
    // `submit` stops at m_max_threads, so with this room reserved `emplace_back` does not
    // reallocate.
    m_workers.reserve(m_max_threads);
}

BlockingPool::~BlockingPool() {
    shut_down();
    const auto self = std::this_thread::get_id();
    std::deque<std::function<void()>> dropped;
    bool ended = false;
    {
        std::unique_lock lock(m_shared->mutex);
        const bool on_worker =
            std::any_of(m_workers.begin(), m_workers.end(),
                        [&](const std::jthread& w) { return w.get_id() == self; });
        // A worker that waited here would wait for its own end, since `running` still counts it.
        if (!on_worker) {
            ended = m_shared->ended.wait_for(lock, m_stop_grace,
                                             [&] { return m_shared->running == 0; });
            if (!ended) {
                dropped.swap(m_shared->queue);
            }
        }
        // On a worker the others are left to finish the queue with it, as they would have.
    }
    // Outside the lock: what a task holds may do anything as it goes.
    dropped.clear();
    for (auto& worker : m_workers) {
        if (ended) {
            // `running` is 0, so each worker has left its loop and the join is short.
            worker.join();
        } else {
            // A jthread still joinable when destroyed would join, which is the very wait being
            // avoided.
            worker.detach();
        }
    }
}

bool BlockingPool::submit(std::function<void()> task) {
    std::unique_lock lock(m_shared->mutex);
    if (m_shared->stopping) {
        return false;
    }
    m_shared->queue.push_back(std::move(task));
    // A notified worker counts as idle until it has the lock again, so idle is compared with the
    // backlog: with one idle thread, a first task starts none, but a second one queued before it
    // wakes gives 1 < 2 and starts another.
    if (m_shared->idle < m_shared->queue.size() && m_workers.size() < m_max_threads) {
        try {
            m_workers.emplace_back(worker, m_shared);
            ++m_shared->running;
        } catch (const std::system_error&) {
            // An existing thread will take the task once it is free.
            if (m_shared->running == 0) {
                // The lock has been held since the push, so the last element is still this task.
                m_shared->queue.pop_back();
                return false;
            }
        }
    }
    lock.unlock();
    m_shared->work.notify_one();
    return true;
}

void BlockingPool::shut_down() {
    std::lock_guard lock(m_shared->mutex);
    m_shared->stopping = true;
    for (auto& worker : m_workers) {
        worker.request_stop();
    }
}

bool BlockingPool::wait_for_threads(std::chrono::milliseconds bound) {
    std::unique_lock lock(m_shared->mutex);
    return m_shared->ended.wait_for(lock, bound, [&] { return m_shared->running == 0; });
}

void BlockingPool::worker(std::stop_token stop, const std::shared_ptr<Shared>& shared) {
    std::unique_lock lock(shared->mutex);
    for (;;) {
        // With the predicate, the wait returns false only when a stop was requested and the queue
        // is empty.
        ++shared->idle;
        // Once stopped it still takes what is queued, and ends when nothing is.
        const bool has_task = shared->work.wait(lock, stop, [&] { return !shared->queue.empty(); });
        --shared->idle;
        if (!has_task) {
            break;
        }
        auto task = std::move(shared->queue.front());
        shared->queue.pop_front();
        lock.unlock();
        try {
            task();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "quenfold webshell: blocking task failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "quenfold webshell: blocking task failed\n");
        }
        // Captures are destroyed while unlocked, because their destructors may call back into the
        // pool.
        task = nullptr;
        lock.lock();
    }
    --shared->running;
    lock.unlock();
    shared->ended.notify_all();
}

std::uint64_t next_task_number() {
    static std::atomic<std::uint64_t> counter{0};
    // The increment comes first, so numbering starts at 1.
    return ++counter;
}

} // namespace quenfold::webshell::detail
