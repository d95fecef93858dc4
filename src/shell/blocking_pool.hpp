// The pool that runs blocking work (asynchronous commands, waits on peers).
// A task starts at once on an idle worker, or on a new worker when none is
// idle, up to `max_threads`; only beyond that does it queue. Workers idle for
// `keep_alive` end. A task that throws is reported through the panic hook and
// the worker goes on.
//
// Thread safety: `spawn` may be called from any thread. The destructor stops
// taking work, lets queued and running tasks finish and joins every worker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kyv::shell {

// The most workers the application's pool runs at once.
inline constexpr std::size_t kMaxBlockingThreads = 512;

class BlockingPool {
  public:
    using Task = std::move_only_function<void()>;

    explicit BlockingPool(std::size_t max_threads = kMaxBlockingThreads,
                          std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // False when the pool is shutting down (the task is dropped).
    bool spawn(Task task);
    // Ends the pool as the destructor does; later spawns are refused.
    void shutdown();

    std::size_t thread_count() const;

  private:
    void worker_loop();
    // Takes the threads of workers that ended by idling (under the lock).
    std::vector<std::thread> take_finished();

    const std::size_t max_threads_;
    const std::chrono::milliseconds keep_alive_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> queue_;                                    // guarded by mutex_
    std::unordered_map<std::thread::id, std::thread> threads_;  // guarded by mutex_
    std::vector<std::thread::id> finished_;  // guarded by mutex_: ended, not yet joined
    std::size_t live_ = 0;                   // guarded by mutex_: workers not yet ended
    std::size_t idle_ = 0;                   // guarded by mutex_: workers waiting for a task
    bool stopping_ = false;                  // guarded by mutex_
};

}  // namespace kyv::shell
