// The display's worker threads (contract in x11_worker.hpp).
#include "platform/x11_worker.hpp"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/x11_display.hpp"
#include "util/panic.hpp"
#include "util/thread.hpp"

namespace kyv::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kDisplayWorkStopped = "the X work stopped on an internal error";

// How often a waiting caller looks at the display's silence.
constexpr auto kDisplaySilenceCheck = std::chrono::milliseconds(50);

}  // namespace

// What a display's workers share (named: X11Worker::Reservation holds them).

// One piece of work; none: the end of the reservation that gave it.
struct X11Task {
    X11Job job;
    bool follow_up = false;  // given by then(): opens no connection
    bool done = false;
    std::optional<std::string> failure;  // why it could not run
};

// One worker thread's state.
struct X11Thread {
    // Guarded by the pool's mutex.
    std::deque<std::shared_ptr<X11Task>> tasks;
    bool reserved = false;
    bool fresh = false;  // the next task is a reservation's first
    std::condition_variable wake;
    // Whether a task runs, and when the display last answered it.
    X11Answers answers;
};

// A worker that has had no answer from the display for too long.
struct X11Quiet {
    std::shared_ptr<X11Thread> worker;
    X11Silence silence;

    // What its callers are told (X11Answers::words): with no lock held.
    std::string words() const { return worker->answers.words(silence); }
};

// The workers of one display.
struct X11Pool {
    std::string name;
    std::mutex mutex;
    std::condition_variable changed;  // a task ran, a worker came free
    std::vector<std::shared_ptr<X11Thread>> workers;

    // Why a caller need not wait for the display at all: a worker (given
    // with its silence) waits for it too long, or its caller gave up on it.
    std::optional<X11Quiet> stuck() const {
        for (const auto& worker : workers)
            if (auto silence = worker->answers.stuck()) return X11Quiet{worker, *silence};
        return std::nullopt;
    }
    // Why a caller that asked at `asked` stops waiting for a worker to come
    // free: every worker waits for the display longer than its bound lets
    // (the last one given, with its silence).
    std::optional<X11Quiet> given_up(Clock::time_point asked) const {
        std::optional<X11Quiet> quiet;
        for (const auto& worker : workers) {
            const auto silence = worker->answers.given_up_working(asked);
            if (!silence) return std::nullopt;
            quiet = X11Quiet{worker, *silence};
        }
        return quiet;
    }
};

namespace {

// The pool of the display `name`, one for the process; a forked child, whose
// parent's workers do not run in it, starts with pools of its own.
std::shared_ptr<X11Pool> display_pool(const std::string& name) {
    struct Registry {
        std::mutex mutex;
        std::map<std::string, std::shared_ptr<X11Pool>> pools;
    };
    static Registry* registry = new Registry;
    static pid_t owner = ::getpid();
    if (owner != ::getpid()) {
        registry = new Registry;
        owner = ::getpid();
    }
    const std::lock_guard lock(registry->mutex);
    auto& pool = registry->pools[name];
    if (!pool) {
        pool = std::make_shared<X11Pool>();
        pool->name = name;
    }
    return pool;
}

// Runs `task` on `display` (of `name`), opened again when it was lost
// (a follow-up runs with none instead); why it could not run.
std::optional<std::string> run_display_task(_XDisplay*& display, const std::string& name,
                                            bool fresh, const X11Task& task) {
    if (display != nullptr && fresh) {
        const X11Work work;
        x11_drop_events(display);
    }
    if (display != nullptr && x11_connection_lost()) {
        x11_close_display(std::exchange(display, nullptr));
    }
    if (display == nullptr && task.follow_up) {
        task.job(nullptr);
        return std::nullopt;
    }
    if (display == nullptr) {
        auto opened = x11_open_display(name);
        if (!opened) return std::move(opened).error();
        display = *opened;
    }
    const X11Work work;
    task.job(display);
    return std::nullopt;
}

void serve_display(const std::shared_ptr<X11Pool>& pool, const std::shared_ptr<X11Thread>& worker) {
    x11_note_answers(&worker->answers);
    _XDisplay* display = nullptr;
    std::unique_lock lock(pool->mutex);
    for (;;) {
        const bool woken =
            worker->wake.wait_for(lock, kX11WorkerIdle, [&] { return !worker->tasks.empty(); });
        if (!woken) {
            if (worker->reserved) continue;
            std::erase(pool->workers, worker);
            break;
        }
        const auto task = worker->tasks.front();
        worker->tasks.pop_front();
        if (!task->job) {
            worker->reserved = false;
            pool->changed.notify_all();
            continue;
        }
        const bool fresh = std::exchange(worker->fresh, false);
        worker->answers.begin();
        lock.unlock();
        std::optional<std::string> failure;
        try {
            failure = run_display_task(display, pool->name, fresh, *task);
        } catch (...) {
            util::report_panic(util::info_for_exception(std::current_exception()));
            failure = std::string(kDisplayWorkStopped);
        }
        lock.lock();
        worker->answers.end();
        task->failure = std::move(failure);
        task->done = true;
        pool->changed.notify_all();
    }
    lock.unlock();
    if (display != nullptr) x11_close_display(display);
    x11_note_answers(nullptr);
}

}  // namespace

struct X11Worker::Reservation {
    std::shared_ptr<X11Pool> pool;
    std::shared_ptr<X11Thread> worker;
    Clock::time_point asked;
    // Why its caller stopped waiting; guarded by the pool's mutex.
    std::optional<std::string> abandoned;
};

X11Worker::X11Worker(std::shared_ptr<Reservation> reservation)
    : reservation_(std::move(reservation)) {}

X11Worker::X11Worker(X11Worker&& other) noexcept = default;

X11Worker::~X11Worker() {
    if (reservation_) then(nullptr);
}

Result<void> X11Worker::run(X11Job job) {
    Reservation& reservation = *reservation_;
    X11Pool& pool = *reservation.pool;
    X11Thread& worker = *reservation.worker;
    std::unique_lock lock(pool.mutex);
    if (reservation.abandoned) return fail(*reservation.abandoned);
    const auto task = std::make_shared<X11Task>(X11Task{.job = std::move(job)});
    worker.tasks.push_back(task);
    worker.wake.notify_one();
    while (!pool.changed.wait_for(lock, kDisplaySilenceCheck, [&] { return task->done; })) {
        if (auto silence = worker.answers.given_up(reservation.asked)) {
            worker.answers.abandon();
            lock.unlock();
            std::string why = worker.answers.words(*silence);
            lock.lock();
            if (task->done) break;
            reservation.abandoned = why;
            return fail(std::move(why));
        }
    }
    if (task->failure) return fail(*task->failure);
    return {};
}

void X11Worker::then(X11Job job) {
    X11Pool& pool = *reservation_->pool;
    X11Thread& worker = *reservation_->worker;
    const std::lock_guard lock(pool.mutex);
    worker.tasks.push_back(
        std::make_shared<X11Task>(X11Task{.job = std::move(job), .follow_up = true}));
    worker.wake.notify_one();
}

Result<X11Worker> reserve_x11_worker(const std::optional<std::string>& name) {
    const auto pool = display_pool(TRY(x11_display_name(name)));
    std::unique_lock lock(pool->mutex);
    const auto asked = Clock::now();
    for (;;) {
        if (auto quiet = pool->stuck()) {
            lock.unlock();
            return fail(quiet->words());
        }
        std::shared_ptr<X11Thread> chosen;
        for (const auto& worker : pool->workers)
            if (!worker->reserved) chosen = worker;
        if (!chosen && pool->workers.size() < kX11Workers) {
            chosen = pool->workers.emplace_back(std::make_shared<X11Thread>());
            util::spawn_named("kyv-x11", [pool, worker = chosen] {
                serve_display(pool, worker);
            }).detach();
        }
        if (chosen) {
            chosen->reserved = true;
            chosen->fresh = true;
            return X11Worker(std::make_shared<X11Worker::Reservation>(
                X11Worker::Reservation{.pool = pool, .worker = chosen, .asked = asked}));
        }
        pool->changed.wait_for(lock, kDisplaySilenceCheck);
        if (auto quiet = pool->given_up(asked)) {
            lock.unlock();
            return fail(quiet->words());
        }
    }
}

}  // namespace kyv::platform
