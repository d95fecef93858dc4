#include "util/thread.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "util/panic.hpp"

namespace kyv::util {
namespace {
thread_local std::string t_name;
constexpr int kLowestNice = 19;
}  // namespace

void set_current_thread_name(std::string name) {
    t_name = std::move(name);
    std::string os_name = t_name.substr(0, 15);
    pthread_setname_np(pthread_self(), os_name.c_str());
}

const std::string& current_thread_name() {
    return t_name;
}

void lower_current_thread_priority() {
    // On Linux a nice value belongs to the thread whose id is given.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kLowestNice);
    // ioprio_set(IOPRIO_WHO_PROCESS, 0 = this thread, IOPRIO_CLASS_BE << 13 | level 7).
    constexpr long kWhoProcess = 1;
    constexpr long kLowestBestEffort = (2L << 13) | 7;
    (void)::syscall(SYS_ioprio_set, kWhoProcess, 0L, kLowestBestEffort);
}

std::thread spawn_named(std::string name, std::function<void()> body) {
    const std::string os_name = name.substr(0, 15);
    std::thread thread([name = std::move(name), body = std::move(body)]() mutable {
        set_current_thread_name(std::move(name));
        try {
            body();
        } catch (...) {
            report_panic(info_for_exception(std::current_exception()));
        }
    });
    // Named from here too: until the thread names itself it would show its
    // creator's name to whoever looks at the process.
    pthread_setname_np(thread.native_handle(), os_name.c_str());
    return thread;
}

}  // namespace kyv::util
