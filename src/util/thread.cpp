#include "util/thread.hpp"

#include <pthread.h>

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
