#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace quenfold::webshell::detail {

// Threads are started on demand up to a bound and live for the rest of the process; bodies
// block on child processes and the network, so the pool is sized for waiting, not for cores.
class BlockingPool {
  public:
    explicit BlockingPool(std::size_t max_threads);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // False once shut down (the task is dropped).
    bool submit(std::function<void()> task);
    // Lets queued tasks run but accepts no new ones; does not join (bodies may block for
    // minutes and the process is about to end).
    void shut_down();
    // After shut_down: waits until every thread has run its last task and left, at most
    // `bound`. True when none is left.
    bool wait_for_threads(std::chrono::milliseconds bound);

  private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        // Signalled when a thread leaves.
        std::condition_variable left;
        std::deque<std::function<void()>> queue;
        std::size_t threads = 0;
        std::size_t idle = 0;
        bool stopping = false;
    };
    static void worker(const std::shared_ptr<Shared>& shared);

    std::shared_ptr<Shared> m_shared;
    std::size_t m_max_threads;
};

std::uint64_t next_task_number();

} // namespace quenfold::webshell::detail
