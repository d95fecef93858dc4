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

// From now on the calling thread runs only when nothing else wants the
// processor (SCHED_IDLE) and reads the disk only when no one else waits for
// it (the idle I/O class): for work in the background that no answer waits
// for. What the system refuses is left as it was.
void lower_current_thread_priority();

}  // namespace kyv::util
