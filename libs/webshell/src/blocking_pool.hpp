#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace quenfold::webshell::detail {

// Threads are started on demand up to a bound; bodies block on child processes and the network,
// so the pool is sized for waiting, not for cores.
//
// Shutdown: shut_down() (the event loop has ended) refuses new tasks and asks every worker to
// stop; a worker still finishes the queued tasks before it ends, since each may owe a reply or
// a file write. Destruction then joins the workers once they are done, but waits at most
// `stop_grace`: a body blocked in a child process or on the network cannot be stopped from
// here, and quitting must not hang on it. Past the grace the queued tasks that no worker has
// started are dropped (each reply they owe is answered as dropped) and the workers still busy
// are detached: they hold only the pool's shared queue and end with the process. A pool
// destroyed on one of its own workers (the last owner let go inside a task) detaches that one.
class BlockingPool {
  public:
    static constexpr std::chrono::milliseconds k_default_stop_grace{2000};

    explicit BlockingPool(std::size_t max_threads,
                          std::chrono::milliseconds stop_grace = k_default_stop_grace);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // False once shut down (the task is dropped).
    bool submit(std::function<void()> task);
    // Accepts no new tasks; the queued ones still run. Does not wait.
    void shut_down();
    // After shut_down: waits until every worker has run its last task and ended, at most
    // `bound`. True when none is left.
    bool wait_for_threads(std::chrono::milliseconds bound);

  private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable_any work;
        // Told when a worker ends.
        std::condition_variable ended;
        std::deque<std::function<void()>> queue;
        std::size_t running = 0;
        std::size_t idle = 0;
        bool stopping = false;
    };
    static void worker(std::stop_token stop, const std::shared_ptr<Shared>& shared);

    std::shared_ptr<Shared> m_shared;
    // Guarded by m_shared->mutex.
    std::vector<std::jthread> m_workers;
    std::size_t m_max_threads;
    std::chrono::milliseconds m_stop_grace;
};

std::uint64_t next_task_number();

} // namespace quenfold::webshell::detail
