#include "util/thread.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "util/panic.hpp"

namespace kyv::util {
namespace {
thread_local std::string t_name;
}

void set_current_thread_name(std::string name) {
    t_name = std::move(name);
    std::string os_name = t_name.substr(0, 15);
    pthread_setname_np(pthread_self(), os_name.c_str());
}

const std::string& current_thread_name() {
    return t_name;
}

void lower_current_thread_priority() {
    sched_param param{};  // SCHED_IDLE takes priority 0
    (void)::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &param);
    // ioprio_set(IOPRIO_WHO_PROCESS, 0 = this thread, IOPRIO_CLASS_IDLE << 13).
    constexpr long kWhoProcess = 1;
    constexpr long kIdleClass = 3L << 13;
    (void)::syscall(SYS_ioprio_set, kWhoProcess, 0L, kIdleClass);
}

std::thread spawn_named(std::string name, std::function<void()> body) {
    return std::thread([name = std::move(name), body = std::move(body)]() mutable {
        set_current_thread_name(std::move(name));
        try {
            body();
        } catch (...) {
            report_panic(info_for_exception(std::current_exception()));
        }
    });
}

}  // namespace kyv::util
