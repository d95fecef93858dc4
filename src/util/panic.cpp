/*
 * Turns a fatal condition or a contained exception into a PanicInfo and hands it to one
 * process-wide hook. `panic` and the terminate handler build the info, pass it to `report_panic`
 * and then abort; a caller that wants to survive calls `report_panic` itself. The hook is shared
 * by all threads behind a mutex, and stderr serves until another is installed.
 */
#include "util/panic.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "util/thread.hpp"

namespace kyv::util {
namespace {

constexpr std::string_view kUnknownLocation = "an unknown location";
constexpr std::string_view kNotAString = "(a panic payload that is not a string)";

void default_hook(const PanicInfo& info) {
    // Built whole and written with one fwrite, so that panics of two threads do not mix within a
    // record.
    std::string line = fmt::format("thread '{}' panicked at {}:\n{}\n", info.thread_name,
                                   info.location, info.message);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::mutex& hook_mutex() {
    static std::mutex m;
    return m;
}

PanicHook& hook_slot() {
    static PanicHook hook = default_hook;
    return hook;
}

std::string thread_name_or_unnamed() {
    const std::string& name = current_thread_name();
    return name.empty() ? std::string("unnamed") : name;
}

}  // namespace

PanicHook current_panic_hook() {
    std::lock_guard lock(hook_mutex());
    return hook_slot();
}

void set_panic_hook(PanicHook hook) {
    std::lock_guard lock(hook_mutex());
    hook_slot() = std::move(hook);
}

void report_panic(const PanicInfo& info) noexcept {
    try {
        // Runs a copy, with the mutex already released: a hook that calls set_panic_hook itself
        // would otherwise deadlock.
        PanicHook hook = current_panic_hook();
        if (hook) hook(info);
    } catch (...) {
        // A hook that throws has nowhere left to report to.
    }
}

std::string location_text(const std::source_location& where) {
    return fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column());
}

[[noreturn]] void panic(std::string_view message, std::source_location where) {
    report_panic({thread_name_or_unnamed(), location_text(where), std::string(message)});
    std::abort();
}

std::string panic_message(std::exception_ptr payload) {
    // Rethrowing a null exception_ptr is undefined behaviour, so it is answered first.
    if (!payload) return std::string(kNotAString);
    try {
        std::rethrow_exception(payload);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return s ? std::string(s) : std::string(kNotAString);
    } catch (...) {
        return std::string(kNotAString);
    }
}

PanicInfo info_for_exception(std::exception_ptr payload) {
    // Takes the calling thread's name, so call it on the thread that caught the exception.
    return {thread_name_or_unnamed(), std::string(kUnknownLocation), panic_message(payload)};
}

void install_terminate_handler() {
    std::set_terminate([] {
        std::exception_ptr payload = std::current_exception();
        PanicInfo info = info_for_exception(payload);
        // No exception is active when, for instance, a joinable std::thread is destroyed.
        if (!payload) info.message = "terminate called without an active exception";
        report_panic(info);
        std::abort();
    });
}

}  // namespace kyv::util
