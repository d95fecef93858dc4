// The threads that talk to an X display for the screen facility (x11.cpp),
// so that a display that stops answering never holds a caller for long.
//
// Each display (by name) has at most kX11Workers workers: a thread with one
// connection of its own, opened when first needed (x11_open_display) and
// kept open, closed when it was lost (and opened again for the next work) or
// once the worker has stood idle for kX11WorkerIdle, when the thread ends. A
// caller reserves one worker (reserve_x11_worker) and has its work run there,
// one piece after the other in the order given; the worker serves no one
// else until the reservation is over and all its work done. Each piece runs
// under the display discipline (X11Work), after any event left on the
// connection is dropped and a connection found lost is opened again.
//
// A caller waits for its work as long as the display's bound lets it
// (X11Answers, x11_display.hpp): when the worker has had no answer for it,
// opening its connection included, the wait ends with the display's words
// (screen.hpp), as does every later wait on that reservation, and every
// reservation of the display while a worker still waits so (or its caller
// gave up on it): the worker goes on once the display answers again,
// finishes the work (whose outcome nobody reads) and serves again. A caller
// that waits for a worker to come free gives up by the same bound while
// every worker waits for the display. So a display that does not answer
// costs a caller at most 5 s from its ask, later ones nothing, and never
// more threads or connections than kX11Workers. Work that throws is
// reported as a panic and fails with "the X work stopped on an internal
// error".
//
// Work is handed over as a function of the connection that owns what it
// uses: it may run after its caller has stopped waiting.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "util/result.hpp"

struct _XDisplay;  // Xlib's Display

namespace kyv::platform {

inline constexpr std::size_t kX11Workers = 4;
inline constexpr std::chrono::seconds kX11WorkerIdle{60};

using X11Job = std::function<void(_XDisplay*)>;

class X11Worker {
  public:
    struct Reservation;

    explicit X11Worker(std::shared_ptr<Reservation> reservation);
    X11Worker(X11Worker&&) noexcept;
    X11Worker& operator=(X11Worker&&) = delete;
    // Ends the reservation; work given and not yet run still runs.
    ~X11Worker();

    // Runs `job` on the worker's connection and waits until it has run.
    // Fails with the opening's text when the connection cannot be opened,
    // and with the display's words as above.
    Result<void> run(X11Job job);
    // Runs `job` after what was given before, without waiting for it, on
    // the connection that work left open: with none (null) when there is
    // none, or it was lost, for it undoes what went with that connection. It
    // never opens one.
    void then(X11Job job);

  private:
    std::shared_ptr<Reservation> reservation_;
};

// A worker of the display `name` (x11_display_name), once one is free.
// Errors: x11_display_name's, and the display's words when a worker of it
// waits for an answer, or every worker is taken and they wait too long.
Result<X11Worker> reserve_x11_worker(const std::optional<std::string>& name);

}  // namespace kyv::platform
