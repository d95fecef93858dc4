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
// A caller waits for its work while the display answers. When the worker
// has had no answer from the display for kX11Silence (opening its
// connection included), the wait ends with kDisplayHeld (screen.hpp), as
// does every later wait on that reservation and every reservation of the
// display while a worker still waits so: the worker goes on once the
// display answers again, finishes the work (whose outcome nobody reads) and
// serves again. The wait also ends, with the held-display text of the
// silence so far, once kX11AskBound has passed since the reservation was
// asked for and the display has not answered for kX11ShortSilence: so every
// caller is answered within 5 s of its ask, however late in its work the
// display stopped answering. So a display that another program holds costs
// a caller about kX11Silence, later ones nothing, and never more threads or
// connections than kX11Workers. Work that throws is reported as a panic
// and fails with "the X work stopped on an internal error".
//
// Work is handed over as a function of the connection that owns what it
// uses: it may run after its caller has stopped waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "util/result.hpp"

struct _XDisplay;  // Xlib's Display

namespace kyv::platform {

inline constexpr std::size_t kX11Workers = 4;
inline constexpr std::chrono::seconds kX11Silence{3};
inline constexpr std::chrono::milliseconds kX11AskBound{3800};
inline constexpr std::chrono::seconds kX11ShortSilence{1};
inline constexpr std::chrono::seconds kX11WorkerIdle{60};

// What those who wait for a thread's X work know of it: whether work runs,
// and when the display last answered it (x11_note_answers on the thread).
class X11Answers {
  public:
    using Clock = std::chrono::steady_clock;

    // On the thread: work begins (the display counts as answering then),
    // work ends.
    void begin();
    void end();
    // What the thread's x11_note_answers stores into.
    std::atomic<std::int64_t>* clock() { return &answered_; }

    // Whether work runs that has had no answer for kX11Silence.
    bool held() const;
    // Why a caller that asked at `asked` stops waiting for the work: a
    // held-display text (display_held) once it has had no answer for
    // kX11Silence, or for kX11ShortSilence after kX11AskBound from `asked`;
    // none while it may wait on.
    std::optional<std::string> given_up(Clock::time_point asked) const;

  private:
    Clock::duration silence() const;

    std::atomic<bool> busy_ = false;
    std::atomic<std::int64_t> answered_ = 0;
};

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
    // and with kDisplayHeld as above.
    Result<void> run(X11Job job);
    // Runs `job` after what was given before, without waiting for it.
    void then(X11Job job);

  private:
    std::shared_ptr<Reservation> reservation_;
};

// A worker of the display `name` (x11_display_name), once one is free.
// Errors: x11_display_name's, and kDisplayHeld when every worker is taken
// and none had an answer for kX11Silence, or one waits for an answer that long.
Result<X11Worker> reserve_x11_worker(const std::optional<std::string>& name);

}  // namespace kyv::platform
