// Xlib's error handlers, display opening and closing, the display gate and
// the answers of a thread's X work (contract in x11_display.hpp).
#include "platform/x11_display.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/processes.hpp"
#include "platform/screen.hpp"
#include "platform/x11_library.hpp"
#include "text/text.hpp"
#include "util/thread.hpp"

namespace kyv::platform {
namespace {

thread_local int t_x11_error_code = 0;
thread_local bool t_x11_connection_lost = false;
thread_local X11Answers* t_x11_answers = nullptr;

int record_x11_error(Display*, XErrorEvent* event) {
    t_x11_error_code = event->error_code;
    return 0;
}

int record_x11_io_error(Display*) {
    t_x11_connection_lost = true;
    return 0;
}

// Returning (instead of exiting, Xlib's default) leaves the connection dead:
// every later call on it fails at once. Xlib calls this with the display
// locked for this thread (XLockDisplay), as for the process's exit, and keeps
// it so when this returns: any other thread that touches the display, to
// close it say, would wait for that lock for ever. So it is given back here,
// once for each time Xlib took it.
void keep_running_without_x11(Display* display, void*) {
    t_x11_connection_lost = true;
    xlib().XUnlockDisplay(display);
}

void init_xlib() {
    static std::once_flag once;
    std::call_once(once, [] {
        xlib().XInitThreads();
        xlib().XSetErrorHandler(record_x11_error);
        xlib().XSetIOErrorHandler(record_x11_io_error);
    });
}

// Closes displays whose connections were shut for reading: Xlib's last round
// trips on them end at once. What Xlib's handlers record meanwhile is not
// this thread's: its own record is kept.
void close_shut_displays(const std::vector<Display*>& displays) {
    const int error_code = t_x11_error_code;
    const bool lost = t_x11_connection_lost;
    for (Display* display : displays) xlib().XCloseDisplay(display);
    t_x11_error_code = error_code;
    t_x11_connection_lost = lost;
}

}  // namespace

// What the process knows of one display (by name): the server last seen
// serving it, and whether it answers a connection of its own, asked by a
// probe apart from Xlib (whose opening would wait behind the process's
// openings): one at a time, on a thread of its own that ends once the
// display has answered it or dropped it.
class X11Display {
  public:
    using Clock = std::chrono::steady_clock;

    explicit X11Display(std::string name) : name_(std::move(name)) {}

    std::atomic<pid_t> server = 0;

    // Whether the display answered a probe within the last kX11ProbeFresh and
    // not before `since`: when none did, a probe is started unless one is
    // under way, and one under way for less than kX11ProbeWait is waited for
    // so long.
    bool answers_others(Clock::time_point since) {
        const auto from = std::max(since, Clock::now() - kX11ProbeFresh);
        std::unique_lock lock(mutex_);
        if (answered_ >= from) return true;
        if (!probing_) {
            probing_ = true;
            probe_started_ = Clock::now();
            try {
                util::spawn_named("kyv-x11-probe", [this] { probe(); }).detach();
            } catch (const std::system_error&) {
                probing_ = false;
                return false;
            }
        }
        settled_.wait_until(lock, probe_started_ + kX11ProbeWait, [&] { return !probing_; });
        return answered_ >= from;
    }

  private:
    void probe() {
        xcb_connection_t* connection = xlib().xcb_connect(name_.c_str(), nullptr);
        const bool answered = xlib().xcb_connection_has_error(connection) == 0;
        xlib().xcb_disconnect(connection);
        const std::lock_guard lock(mutex_);
        probing_ = false;
        if (answered) answered_ = Clock::now();
        settled_.notify_all();
    }

    const std::string name_;
    std::mutex mutex_;
    std::condition_variable settled_;
    bool probing_ = false;                                   // guarded by mutex_
    Clock::time_point probe_started_;                        // guarded by mutex_
    Clock::time_point answered_ = Clock::time_point::min();  // guarded by mutex_
};

namespace {

// Which X work of the process runs (the discipline in x11_display.hpp), and
// what it knows of each display. Its mutex is never held across a call to X.
class DisplayGate {
  public:
    void begin_work() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !closing_; });
        ++working_;
    }
    void end_work() {
        std::unique_lock lock(mutex_);
        --working_;
        close_buried(lock);
    }
    void begin_opening() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !closing_ && holding_ == 0; });
        ++opening_;
    }
    void end_opening() {
        std::unique_lock lock(mutex_);
        --opening_;
        changed_.notify_all();
        close_buried(lock);
    }
    void begin_hold() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return opening_ == 0; });
        ++holding_;
    }
    void end_hold() {
        const std::lock_guard lock(mutex_);
        --holding_;
        changed_.notify_all();
    }
    // `display`, shut for reading, closed as soon as nothing runs that its
    // closing would disturb.
    void bury(Display* display) {
        std::unique_lock lock(mutex_);
        buried_.push_back(display);
        close_buried(lock);
    }

    // The display of that name, the same for the process's life.
    X11Display& display(const std::string& name) {
        const std::lock_guard lock(mutex_);
        auto& display = displays_[name];
        if (!display) display = std::make_unique<X11Display>(name);
        return *display;
    }

  private:
    void close_buried(std::unique_lock<std::mutex>& lock) {
        while (!buried_.empty() && working_ == 0 && opening_ == 0 && !closing_) {
            const auto closing = std::exchange(buried_, {});
            closing_ = true;
            lock.unlock();
            close_shut_displays(closing);
            lock.lock();
            closing_ = false;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    int working_ = 0;  // X11Work alive
    int opening_ = 0;  // XOpenDisplay under way
    int holding_ = 0;  // X11Hold alive
    bool closing_ = false;
    std::vector<Display*> buried_;
    std::map<std::string, std::unique_ptr<X11Display>> displays_;
};

// The process's gate; a forked child, whose parent's threads do not run in
// it, starts with one of its own.
DisplayGate& display_gate() {
    static DisplayGate* gate = new DisplayGate;
    static pid_t owner = ::getpid();
    if (owner != ::getpid()) {
        gate = new DisplayGate;
        owner = ::getpid();
    }
    return *gate;
}

// Sets up the extensions' records of a new display, so that no later call
// adds one while others read them.
void set_up_extensions(Display* display) {
    int event_base = 0;
    int error_base = 0;
    (void)xlib().XRRQueryExtension(display, &event_base, &error_base);
    (void)xlib().XCompositeQueryExtension(display, &event_base, &error_base);
    (void)xlib().XResQueryExtension(display, &event_base, &error_base);
}

// The process at the other end of the connection; 0 when the socket cannot
// tell (a TCP connection).
pid_t server_at(Display* display) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(ConnectionNumber(display), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return 0;
    return peer.pid > 0 ? peer.pid : 0;
}

std::int64_t steady_ticks(X11Answers::Clock::time_point at) {
    return at.time_since_epoch().count();
}

}  // namespace

Result<std::string> x11_display_name(const std::optional<std::string>& name) {
    if (name) return *name;
    const char* chosen = std::getenv("DISPLAY");
    if (chosen == nullptr || *chosen == '\0') return fail("no X display: DISPLAY is not set");
    return std::string(chosen);
}

Result<Display*> x11_open_display(const std::optional<std::string>& name) {
    TRY(load_xlib());
    init_xlib();
    const std::string chosen = TRY(x11_display_name(name));
    t_x11_error_code = 0;
    t_x11_connection_lost = false;
    DisplayGate& gate = display_gate();
    X11Display& seen = gate.display(chosen);
    if (t_x11_answers != nullptr) t_x11_answers->served_by(seen, seen.server);
    gate.begin_opening();
    Display* display = xlib().XOpenDisplay(chosen.c_str());
    gate.end_opening();
    if (display == nullptr)  // the name as text: it may hold any bytes
        return fail(
            fmt::format("could not open the X display \"{}\"", text::from_utf8_lossy(chosen)));
    const pid_t server = server_at(display);
    if (server != 0) seen.server = server;
    if (t_x11_answers != nullptr) t_x11_answers->served_by(seen, server);
    xlib().XSetIOErrorExitHandler(display, keep_running_without_x11, nullptr);
    {
        const X11Work work;
        set_up_extensions(display);
    }
    (void)x11_take_error();
    return display;
}

void x11_close_display(Display* display) {
    ::shutdown(ConnectionNumber(display), SHUT_RD);
    display_gate().bury(display);
}

void x11_drop_events(Display* display) {
    while (!x11_connection_lost() && xlib().XPending(display) > 0) {
        XEvent event;
        xlib().XNextEvent(display, &event);
    }
}

X11Work::X11Work() {
    display_gate().begin_work();
}

X11Work::~X11Work() {
    display_gate().end_work();
}

X11Hold::X11Hold() {
    display_gate().begin_hold();
}

X11Hold::~X11Hold() {
    display_gate().end_hold();
}

int x11_take_error() {
    if (t_x11_answers != nullptr) t_x11_answers->answered();
    return std::exchange(t_x11_error_code, 0);
}

bool x11_connection_lost() {
    return t_x11_connection_lost;
}

void x11_note_answers(X11Answers* answers) {
    t_x11_answers = answers;
}

void X11Answers::begin() {
    answered();
    abandoned_ = false;
    busy_ = true;
}

void X11Answers::end() {
    busy_ = false;
    abandoned_ = false;
}

void X11Answers::answered() {
    answered_.store(steady_ticks(Clock::now()), std::memory_order_relaxed);
}

void X11Answers::served_by(X11Display& display, pid_t server) {
    display_ = &display;
    server_ = server;
}

void X11Answers::abandon() {
    abandoned_ = true;
}

X11Silence X11Answers::silence_since(Clock::time_point from) const {
    const Clock::time_point last{Clock::duration(answered_.load(std::memory_order_relaxed))};
    const auto since = std::max(from, last);
    return {.length = Clock::now() - since, .since = since};
}

std::string X11Answers::words(const X11Silence& silence) const {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(silence.length);
    if (X11Display* display = display_;
        display != nullptr && display->answers_others(silence.since))
        return own_connection_waiting(seconds);
    return process_runs(server_) ? display_held(seconds) : display_unanswered(seconds);
}

std::optional<X11Silence> X11Answers::given_up(Clock::time_point asked) const {
    const auto silence = silence_since(asked);
    if (silence.length > kX11Silence ||
        (silence.length >= kX11ShortSilence && Clock::now() - asked >= kX11AskBound))
        return silence;
    return std::nullopt;
}

std::optional<X11Silence> X11Answers::given_up_working(Clock::time_point asked) const {
    if (!busy_) return std::nullopt;
    return given_up(asked);
}

std::optional<X11Silence> X11Answers::stuck() const {
    if (!busy_) return std::nullopt;
    auto silence = silence_since(Clock::time_point::min());
    if (silence.length <= kX11Silence && !(abandoned_ && silence.length >= kX11ShortSilence))
        return std::nullopt;
    silence.length = std::min<Clock::duration>(silence.length, kX11Silence);
    return silence;
}

}  // namespace kyv::platform
