#include "blocking_pool.hpp"

#include <atomic>
#include <cstdio>
#include <exception>
#include <thread>

namespace quenfold::webshell::detail {

BlockingPool::BlockingPool(std::size_t max_threads)
    : m_shared(std::make_shared<Shared>()), m_max_threads(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() {
    shut_down();
}

bool BlockingPool::submit(std::function<void()> task) {
    std::unique_lock lock(m_shared->mutex);
    if (m_shared->stopping) {
        return false;
    }
    m_shared->queue.push_back(std::move(task));
    if (m_shared->idle < m_shared->queue.size() && m_shared->threads < m_max_threads) {
        try {
            std::thread(worker, m_shared).detach();
            ++m_shared->threads;
        } catch (const std::system_error&) {
            // An existing thread will take the task once it is free.
            if (m_shared->threads == 0) {
                m_shared->queue.pop_back();
                return false;
            }
        }
    }
    lock.unlock();
    m_shared->cv.notify_one();
    return true;
}

void BlockingPool::shut_down() {
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->stopping = true;
    }
    m_shared->cv.notify_all();
}

bool BlockingPool::wait_for_threads(std::chrono::milliseconds bound) {
    std::unique_lock lock(m_shared->mutex);
    return m_shared->left.wait_for(lock, bound, [&] { return m_shared->threads == 0; });
}

void BlockingPool::worker(const std::shared_ptr<Shared>& shared) {
    std::unique_lock lock(shared->mutex);
    for (;;) {
        ++shared->idle;
        shared->cv.wait(lock, [&] { return !shared->queue.empty() || shared->stopping; });
        --shared->idle;
        if (shared->queue.empty()) {
            --shared->threads;
            shared->left.notify_all();
            return;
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
        task = nullptr;
        lock.lock();
    }
}

std::uint64_t next_task_number() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

} // namespace quenfold::webshell::detail
