#include "shell/blocking_pool.hpp"

#include "util/panic.hpp"
#include "util/spare_memory.hpp"
#include "util/thread.hpp"

namespace kyv::shell {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(max_threads == 0 ? 1 : max_threads), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() {
    shutdown();
}

std::vector<std::thread> BlockingPool::take_finished() {
    std::vector<std::thread> done;
    for (auto id : finished_) {
        auto node = threads_.extract(id);
        if (!node.empty()) done.push_back(std::move(node.mapped()));
    }
    finished_.clear();
    return done;
}

bool BlockingPool::spawn(Task task) {
    std::vector<std::thread> done;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        done = take_finished();
        queue_.push_back(std::move(task));
        // Every queued task gets a worker of its own unless enough are idle.
        if (idle_ >= queue_.size() || live_ >= max_threads_) {
            wake_.notify_one();
        } else {
            ++live_;
            std::thread t = util::spawn_named("kyv-blocking", [this] { worker_loop(); });
            auto id = t.get_id();
            threads_.emplace(id, std::move(t));
        }
    }
    // Ended workers only have to return from their loop; join them unlocked.
    for (auto& t : done) t.join();
    return true;
}

void BlockingPool::worker_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            if (stopping_) break;
            ++idle_;
            bool woke =
                wake_.wait_for(lock, keep_alive_, [this] { return stopping_ || !queue_.empty(); });
            --idle_;
            if (!woke) break;  // idle too long
            continue;
        }
        Task task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
            task();
        } catch (...) {
            util::report_panic(util::info_for_exception(std::current_exception()));
        }
        task = nullptr;  // release what the task held before taking the lock
        // A long task (a streamed turn) may have freed much more than the
        // next one needs.
        util::return_spare_memory();
        lock.lock();
    }
    --live_;
    finished_.push_back(std::this_thread::get_id());
}

void BlockingPool::shutdown() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto& [id, t] : threads_) threads.push_back(std::move(t));
        threads_.clear();
        finished_.clear();
    }
    wake_.notify_all();
    for (auto& t : threads) {
        // A task that ends the pool from inside cannot wait for itself.
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
    }
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return live_;
}

}  // namespace kyv::shell
