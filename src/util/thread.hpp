// Named threads. The name shows in panic records; a thread started here
// contains any exception of its body: the panic record is written and the
// thread ends, the process goes on.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace kyv::util {

// Starts `body` on a new thread called `name`.
std::thread spawn_named(std::string name, std::function<void()> body);

// Names the calling thread (also visible to the OS, cut to 15 bytes there).
void set_current_thread_name(std::string name);

// The calling thread's name, empty when it has none.
const std::string& current_thread_name();

}  // namespace kyv::util
