// Named threads. The name shows in panic records; a thread started here
// contains any exception of its body: the panic record is written and the
// thread ends, the process goes on.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace kyv::util {

// Starts `body` on a new thread called `name`; the system knows the thread
// by that name once this returns.
std::thread spawn_named(std::string name, std::function<void()> body);

// Names the calling thread (also visible to the OS, cut to 15 bytes there).
void set_current_thread_name(std::string name);

// The calling thread's name, empty when it has none.
const std::string& current_thread_name();

// From now on the calling thread gets the smallest share of the processor
// (nice 19) and of the disk (the lowest level of the best-effort I/O class):
// for work in the background that no answer waits for. It is never held off
// entirely, as SCHED_IDLE and the idle I/O class would hold it off on a busy
// machine: a thread that cannot run keeps its reads open against the
// journal's checkpoint, cannot notice a stop, and keeps the process from
// ending. What the system refuses is left as it was.
void lower_current_thread_priority();

}  // namespace kyv::util
