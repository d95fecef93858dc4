// Panics: the process-ending path. A panic runs the installed hook (the
// start-up log installs one that writes the stop record) and then aborts.
// `report_panic` runs the hook without ending anything; thread tops and the
// command wrapper use it for exceptions they contain.
#pragma once

#include <exception>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace kyv::util {

struct PanicInfo {
    std::string thread_name;  // "unnamed" when the thread has no name
    std::string location;     // "file:line:column", or "an unknown location"
    std::string message;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// The hook installed now (at first the default one, which prints to stderr).
PanicHook current_panic_hook();
// Installs `hook` in place of the current one.
void set_panic_hook(PanicHook hook);

// Runs the installed hook; never throws.
void report_panic(const PanicInfo& info) noexcept;

// Reports a panic at `where` with `message`, then aborts the process.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

// "file:line:column" of a source location.
std::string location_text(const std::source_location& where);

// The message of a caught exception: what() of a std::exception (or the text
// of a thrown string), otherwise "(a panic payload that is not a string)".
std::string panic_message(std::exception_ptr payload);

// PanicInfo for an exception caught in the current thread.
PanicInfo info_for_exception(std::exception_ptr payload);

// Routes std::terminate (a stray exception) through the panic path.
void install_terminate_handler();

}  // namespace kyv::util
