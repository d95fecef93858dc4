// Opening and closing X displays, the one discipline every X connection of
// the process follows, hearing about their errors, and what those who wait
// for a thread's X work know of it, shared by the X11 code (x11.cpp,
// x11_keys.cpp, x11_worker.cpp). No Xlib header here: its macros (None,
// Status, Bool, True) break other code, so only the .cpp files that need
// Xlib see it.
//
// The discipline. Xlib keeps one lock for the whole process: XOpenDisplay
// holds it while it waits for the server to set the connection up, the
// extensions (RandR, Composite, X-Resource) take it to find their record of
// a display, and closing a display frees that display's records. Two things
// must never happen:
//  - a thread of Kyv's holds a server (XGrabServer) and waits for that lock
//    behind an opening that waits for a server: for the one Kyv holds, or
//    for one that never answers. The display would stay frozen for good. So
//    no opening runs while Kyv holds a server, and Kyv takes no server while
//    an opening runs (X11Hold);
//  - a record is freed while another thread reads it. So a display is closed
//    only while no other X work runs (X11Work) and no opening holds Xlib's
//    lock; its connection is shut for reading first, so that closing waits
//    for no server. A display closed while work runs is closed by whoever
//    ends the last of it.
// Nothing of this is held across a wait for a server: work waits only for a
// closing under way, an opening for Kyv's holds, a hold for the openings.
// The extensions are set up on a connection as it opens.
//
// Xlib's default handlers end the process on any X error and on a lost
// connection. Once per process they are replaced by handlers that record what
// happened for the thread that read the reply and return, so an operation
// reports an error text instead. Every connection is used on one thread only,
// which makes the record per thread exact.
//
// The bound. A thread that does X work for callers tells them through its
// X11Answers (x11_note_answers) when the display last answered it and which
// server it talks to. A caller gives up when the display has not answered
// for kX11Silence, counted from its ask when the last answer came before it
// (whatever the thread was doing or waiting for meanwhile), or for
// kX11ShortSilence once kX11AskBound has passed since its ask: so every
// caller is answered within 5 s of its ask. The words say why. A display
// that answers a connection of its own meanwhile (a probe, made apart from
// Xlib) keeps only Kyv's own connection waiting: one still opening, say,
// which holds Xlib's lock for the whole process while it waits
// (own_connection_waiting, screen.hpp). Otherwise a display whose server
// runs and does not answer is held by another program (a server grab:
// display_held); a server that is stopped, that this process has not seen
// answer yet, or that cannot be seen (another machine's) has not answered
// (display_unanswered).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "util/result.hpp"

struct _XDisplay;  // Xlib's Display

namespace kyv::platform {

inline constexpr std::chrono::seconds kX11Silence{3};
inline constexpr std::chrono::milliseconds kX11AskBound{3800};
inline constexpr std::chrono::seconds kX11ShortSilence{1};
// How long the words wait for a probe of the display, and for how long an
// answer to one tells that the display answers.
inline constexpr std::chrono::milliseconds kX11ProbeWait{300};
inline constexpr std::chrono::seconds kX11ProbeFresh{1};

class X11Display;  // what the process knows of one display (x11_display.cpp)

// How long a thread's work has had no answer from the display, from when.
struct X11Silence {
    std::chrono::steady_clock::duration length;
    std::chrono::steady_clock::time_point since;
};

// What those who wait for a thread's X work know of it. Written on the
// thread (begin, end, and through x11_open_display and x11_take_error once
// noted), read by any.
class X11Answers {
  public:
    using Clock = std::chrono::steady_clock;

    // On the thread: work begins (the display counts as answering then),
    // work ends.
    void begin();
    void end();
    // The display answered the thread now.
    void answered();
    // The display the thread's connection goes to, and its server (0:
    // unknown).
    void served_by(X11Display& display, pid_t server);
    // The caller of the work under way stopped waiting for it.
    void abandon();

    // The silence after which a caller that asked at `asked` stops waiting
    // for work it handed to the thread (the bound above); none while it may
    // wait on.
    std::optional<X11Silence> given_up(Clock::time_point asked) const;
    // The same for a caller that waits for the thread to come free: only
    // while work runs.
    std::optional<X11Silence> given_up_working(Clock::time_point asked) const;
    // The silence for which a caller asking now need not wait for the
    // thread: its work has had no answer for kX11Silence, or its caller gave
    // up on it; at most kX11Silence long.
    std::optional<X11Silence> stuck() const;

    // What a caller is told of `silence` (the words above). It may ask the
    // display for a connection of its own and wait up to kX11ProbeWait for
    // its answer: call it holding no lock.
    std::string words(const X11Silence& silence) const;

  private:
    X11Silence silence_since(Clock::time_point from) const;

    std::atomic<bool> busy_ = false;
    std::atomic<bool> abandoned_ = false;
    std::atomic<std::int64_t> answered_ = 0;  // steady clock, its ticks
    std::atomic<X11Display*> display_ = nullptr;
    std::atomic<pid_t> server_ = 0;
};

// The display `name`, or $DISPLAY when none is given, with this thread's
// record cleared, the connection set to survive its own loss (every later
// call on it then fails) and the extensions Kyv uses set up on it. The first
// call loads the X libraries (x11_library.hpp). Waits while Kyv holds a
// server or a closing runs (never for other work). Errors: "no X display:
// DISPLAY is not set", "could not open the X display \"{name}\"" (bytes of
// the name that are not UTF-8 as U+FFFD), or why the X libraries could not
// be loaded. Tells this thread's answers (x11_note_answers) the server it
// goes to: the one last seen serving `name` while it opens, its own once open.
Result<_XDisplay*> x11_open_display(const std::optional<std::string>& name);

// The display name x11_open_display would open: `name`, else $DISPLAY; the
// error texts are its own.
Result<std::string> x11_display_name(const std::optional<std::string>& name);

// Closes a display x11_open_display opened, on its thread, which uses it no
// more: at once when no X work runs, else once the last of it has ended.
// Never waits for the server or for other work.
void x11_close_display(_XDisplay* display);

// Drops the events waiting on `display`; reading them also finds out whether
// the connection was lost meanwhile (x11_connection_lost).
void x11_drop_events(_XDisplay* display);

// Work on an open connection while it lives: no display is closed meanwhile.
class X11Work {
  public:
    X11Work();
    ~X11Work();
    X11Work(const X11Work&) = delete;
    X11Work& operator=(const X11Work&) = delete;
};

// Kyv may hold a server (XGrabServer) while it lives: no display opens
// meanwhile. Taken inside X11Work; waits while an opening runs.
class X11Hold {
  public:
    X11Hold();
    ~X11Hold();
    X11Hold(const X11Hold&) = delete;
    X11Hold& operator=(const X11Hold&) = delete;
};

// The error code of the last X error this thread's replies carried since the
// last call (0: none), and clears it. Called after each request, it also
// tells the answers this thread notes (x11_note_answers) that the display
// answered.
int x11_take_error();
// True once the connection used on this thread was lost.
bool x11_connection_lost();

// From now on this thread tells `answers` what x11_open_display and
// x11_take_error find; null stops it.
void x11_note_answers(X11Answers* answers);

}  // namespace kyv::platform
