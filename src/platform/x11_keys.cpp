// Key grabs on an X11 display (contract in x11_keys.hpp). Only this file and
// the other X11 units see Xlib.
#include "platform/x11_keys.hpp"

#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/x11_display.hpp"
#include "platform/x11_library.hpp"
#include "util/thread.hpp"

namespace kyv::platform {
namespace {

// One detached thread per grabber owns the X connection, and what touches that connection runs
// there. Callers put a request in a shared queue, ring an eventfd and wait on a condition
// variable; the thread wakes from poll, passes key events to the owner's sink, serves the queue
// and answers. While the connection is not open, callers fail at once with the reason and the
// thread tries again at intervals. A caller whose display stays silent stops waiting, and the
// owner is told once that batch is through. Connection state and requests share one mutex, the
// owner's sinks have another.
constexpr std::string_view kKeysConnectionLost = "the connection to the X display was lost";
constexpr std::string_view kKeysOpening = "it has not answered the connection yet";

// How often a caller looks at the display's silence.
constexpr auto kKeysSilenceCheck = std::chrono::milliseconds(50);

// Wraps the reason for which a call cannot be served now; both the early refusals and the give-up
// in submit use it, so callers see one form of text.
std::string keys_waiting(std::string_view why) {
    return fmt::format("waiting for the X display: {}", why);
}

struct NamedKeysym {
    std::string_view name;
    KeySym sym;
};
constexpr std::array<NamedKeysym, 15> kNamedKeysyms{{{"SPACE", XK_space},
                                                     {"ENTER", XK_Return},
                                                     {"TAB", XK_Tab},
                                                     {"ESCAPE", XK_Escape},
                                                     {"BACKSPACE", XK_BackSpace},
                                                     {"DELETE", XK_Delete},
                                                     {"INSERT", XK_Insert},
                                                     {"HOME", XK_Home},
                                                     {"END", XK_End},
                                                     {"PAGEUP", XK_Prior},
                                                     {"PAGEDOWN", XK_Next},
                                                     {"UP", XK_Up},
                                                     {"DOWN", XK_Down},
                                                     {"LEFT", XK_Left},
                                                     {"RIGHT", XK_Right}}};

// The keysym of a canonical key name; NoSymbol for none.
KeySym keysym_of(const std::string& key) {
    // Letters map to the unshifted keysym, whatever the modifiers: "C" gives XK_a + 2, which is
    // XK_c. A lone "F" is a letter and returns here, before the function keys are looked at.
    if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z') return XK_a + KeySym(key[0] - 'A');
    if (key.size() == 1 && key[0] >= '0' && key[0] <= '9') return XK_0 + KeySym(key[0] - '0');
    // Function keys are F1 to F24: "F12" gives n = 12 and XK_F1 + 11. "F0", "F25" and "F1X" give
    // NoSymbol instead of falling through to the table.
    if (key.size() >= 2 && key.size() <= 3 && key[0] == 'F') {
        int n = 0;
        for (std::size_t i = 1; i < key.size(); ++i) {
            if (key[i] < '0' || key[i] > '9') return NoSymbol;
            n = n * 10 + (key[i] - '0');
        }
        if (n >= 1 && n <= 24) return XK_F1 + KeySym(n - 1);
        return NoSymbol;
    }
    for (const auto& named : kNamedKeysyms)
        if (named.name == key) return named.sym;
    return NoSymbol;
}

// The modifier bits that tell one chord from another. Caps Lock and Num Lock stay out, so an
// event's state reduces to the mask its grab was stored under: Ctrl with Caps Lock on arrives as 4
// | 2 = 6, and 6 & kChordMask is 4, plain Ctrl.
constexpr unsigned kChordMask = ControlMask | Mod1Mask | ShiftMask | Mod4Mask;

unsigned x11_mask_of(std::uint8_t modifiers) {
    unsigned mask = 0;
    if (modifiers & kKeyCtrl) mask |= ControlMask;
    if (modifiers & kKeyAlt) mask |= Mod1Mask;
    if (modifiers & kKeyShift) mask |= ShiftMask;
    if (modifiers & kKeySuper) mask |= Mod4Mask;
    return mask;
}

// One call handed to the grabber's thread.
struct GrabRequest {
    enum class Kind { Grab, Ungrab, UngrabAll };
    Kind kind = Kind::Grab;
    std::uint8_t modifiers = 0;
    std::string key;
    // Used only in error texts; the grab itself goes by modifiers and key.
    std::string label;
    // Guarded by the shared mutex.
    bool done = false;
    // None means success, but only once done is true; before that it says nothing.
    std::optional<std::string> failure;
};

// What the grabber and its thread share; the thread keeps it after the
// grabber is gone, until it ends.
struct KeysShared {
    KeysShared(std::string display_name, int wake, KeyEventSink key_sink,
               KeysChangedSink changed_sink)
        : name(std::move(display_name)),
          wake_fd(wake),
          sink(std::move(key_sink)),
          changed(std::move(changed_sink)) {}
    // The eventfd belongs to this object, so it closes when the last holder lets go, be it the
    // grabber or the thread. Neither can poll or write a descriptor that was closed and given out
    // again.
    ~KeysShared() { ::close(wake_fd); }
    KeysShared(const KeysShared&) = delete;
    KeysShared& operator=(const KeysShared&) = delete;

    void wake() const {
        // An eventfd takes 8-byte writes and adds them up, so a wake-up rung before the thread
        // reaches poll is kept, and several in a row count as one.
        const std::uint64_t one = 1;
        (void)!::write(wake_fd, &one, sizeof one);
    }

    // Calls the owner's sinks while the grabber lives.
    void tell_key(std::uint8_t modifiers, const std::string& key, bool pressed) {
        // The lock is held for the length of the sink's call, which lets the destructor wait for a
        // call under way. Sinks run on the keys thread: one that destroyed the grabber would block
        // on this lock, and one that queued a grab would wait for its own thread.
        const std::lock_guard lock(sinks_mutex);
        if (!sinks_gone && sink) sink(modifiers, key, pressed);
    }
    void tell_changed() {
        const std::lock_guard lock(sinks_mutex);
        if (!sinks_gone && changed) changed();
    }

    const std::string name;
    const int wake_fd;

    // Guards the queue, waiting, abandoned, stop, ended and the results inside each request. It is
    // not held during X calls or sink calls; answers needs no lock, its fields are atomic.
    std::mutex mutex;
    std::condition_variable answered;  // a request was served; the thread ended
    std::deque<std::shared_ptr<GrabRequest>> queue;
    // Why the connection is not open; none while it is.
    std::optional<std::string> waiting = std::string(kKeysOpening);
    // Why a caller stopped waiting for the request under way.
    std::optional<std::string> abandoned;
    bool stop = false;
    bool ended = false;
    X11Answers answers;

    std::mutex sinks_mutex;
    bool sinks_gone = false;  // guarded by sinks_mutex
    const KeyEventSink sink;
    const KeysChangedSink changed;
};

// The thread's connection and what it holds there.
class KeysConnection {
  public:
    explicit KeysConnection(Display* display) : display_(display) {
        const X11Work work;
        Bool supported = False;
        // Without this the server reports the repeats of a held key as pairs of release and press,
        // which would look like new presses.
        xlib().XkbSetDetectableAutoRepeat(display_, True, &supported);
        lock_variants_ = lock_variants();
        (void)x11_take_error();
    }
    ~KeysConnection() { x11_close_display(display_); }
    KeysConnection(const KeysConnection&) = delete;
    KeysConnection& operator=(const KeysConnection&) = delete;

    int fd() const { return ConnectionNumber(display_); }

    // Passes the key events waiting on the connection to `shared`.
    void read_events(KeysShared& shared) {
        const X11Work work;
        while (!x11_connection_lost() && xlib().XPending(display_) > 0) {
            XEvent event;
            xlib().XNextEvent(display_, &event);
            dispatch(shared, event);
        }
    }

    std::optional<std::string> serve(const GrabRequest& request) {
        // A connection lost by an earlier request of the same batch fails the later ones here,
        // without another call on the dead display.
        if (x11_connection_lost()) return std::string(kKeysConnectionLost);
        const X11Work work;
        switch (request.kind) {
            case GrabRequest::Kind::Grab:
                return take(request);
            case GrabRequest::Kind::Ungrab: {
                const KeySym sym = keysym_of(request.key);
                // XKeysymToKeycode gives 0 when no key of the keyboard produces the symbol; there
                // is then nothing to give back, and ungrab stays silent about it.
                const KeyCode code = sym == NoSymbol ? 0 : xlib().XKeysymToKeycode(display_, sym);
                if (code != 0) release({code, x11_mask_of(request.modifiers)});
                break;
            }
            case GrabRequest::Kind::UngrabAll:
                release_all();
                break;
        }
        // Xlib buffers requests; the round trip sends the ungrabs and brings back their errors,
        // which are then cleared so that they are not taken for those of a later grab.
        xlib().XSync(display_, False);
        (void)x11_take_error();
        return std::nullopt;
    }

    // Gives every grab back and waits until the server has.
    void release_everything() {
        if (x11_connection_lost()) return;
        const X11Work work;
        release_all();
        xlib().XSync(display_, False);
        (void)x11_take_error();
    }

  private:
    // The combination of a grab as the server reports its events.
    struct Held {
        std::uint8_t modifiers = 0;
        std::string key;
    };
    using GrabKey = std::pair<unsigned, unsigned>;  // keycode, chord mask

    // 0, Caps Lock, Num Lock and both, as masks (Num Lock's modifier is
    // whichever holds its keycode; none on a keyboard without one).
    std::vector<unsigned> lock_variants() {
        // The modifier map has 8 rows of max_keypermod keycodes, row m standing for the mask 1 <<
        // m. With 4 per row, Num Lock's code at index 17 is row 4, so the mask is 16 (Mod2Mask).
        // Unused slots hold 0, which is why a num_code of 0 must not be searched for.
        unsigned num_lock = 0;
        const KeyCode num_code = xlib().XKeysymToKeycode(display_, XK_Num_Lock);
        if (XModifierKeymap* map = xlib().XGetModifierMapping(display_)) {
            for (int m = 0; m < 8 && num_code != 0; ++m)
                for (int k = 0; k < map->max_keypermod; ++k)
                    if (map->modifiermap[m * map->max_keypermod + k] == num_code)
                        num_lock = 1u << m;
            xlib().XFreeModifiermap(map);
        }
        std::vector<unsigned> variants{0, LockMask};
        // Were Num Lock on the Lock modifier itself, its variants would only repeat the two
        // already there.
        if (num_lock != 0 && num_lock != LockMask) {
            variants.push_back(num_lock);
            variants.push_back(num_lock | LockMask);
        }
        return variants;
    }

    // Grabs one chord under each lock variant, because the server matches a grab's modifiers
    // exactly: a grab for Ctrl alone would not fire with Caps Lock on. The chord counts as held
    // only when no variant was refused; otherwise the ones that were granted are given back.
    std::optional<std::string> take(const GrabRequest& request) {
        const KeySym sym = keysym_of(request.key);
        const KeyCode code = sym == NoSymbol ? 0 : xlib().XKeysymToKeycode(display_, sym);
        if (code == 0)
            return fmt::format("{} cannot be typed: no key of this keyboard gives {}",
                               request.label, request.key);
        const GrabKey grab{code, x11_mask_of(request.modifiers)};
        const Window root = DefaultRootWindow(display_);
        (void)x11_take_error();
        for (const unsigned variant : lock_variants_)
            xlib().XGrabKey(display_, code, grab.second | variant, root, False, GrabModeAsync,
                            GrabModeAsync);
        // XGrabKey has no reply, so a refusal shows only after this round trip. The error record
        // was cleared before the loop, so a code found now comes from these grabs.
        xlib().XSync(display_, False);
        const int error = x11_take_error();
        // Tested before the error code: on a dead connection no error arrives, and a code of 0
        // would pass for success.
        if (x11_connection_lost()) return std::string(kKeysConnectionLost);
        if (error != 0) {
            // Ungrabbing gives back only what this client holds; another
            // client's grab stays as it was.
            release(grab);
            xlib().XSync(display_, False);
            (void)x11_take_error();
            if (error == BadAccess)
                return fmt::format("{} is held by another program", request.label);
            return fmt::format("the X server refused to grab {} (X error {})", request.label,
                               error);
        }
        // Keeps the modifiers in the caller's own bits, since events carry X masks and the sink
        // expects what was asked for.
        held_[grab] = Held{request.modifiers, request.key};
        return std::nullopt;
    }

    void release(const GrabKey& grab) {
        const Window root = DefaultRootWindow(display_);
        for (const unsigned variant : lock_variants_)
            xlib().XUngrabKey(display_, int(grab.first), grab.second | variant, root);
        held_.erase(grab);
        down_.erase(grab);
    }

    void release_all() {
        while (!held_.empty()) release(held_.begin()->first);
    }

    void dispatch(KeysShared& shared, const XEvent& event) {
        if (event.type != KeyPress && event.type != KeyRelease) return;
        // Builds the same pair of keycode and chord mask that take stored, so that an event finds
        // its grab whichever lock keys are on.
        const GrabKey grab{event.xkey.keycode, event.xkey.state & kChordMask};
        const auto it = held_.find(grab);
        if (it == held_.end()) return;
        const bool pressed = event.type == KeyPress;
        // With detectable auto-repeat a held key repeats only its press: the
        // combination fires once per press of the key.
        if (pressed && !down_.insert(grab).second) return;
        if (!pressed) down_.erase(grab);
        shared.tell_key(it->second.modifiers, it->second.key, pressed);
    }

    Display* const display_;
    std::vector<unsigned> lock_variants_;
    std::map<GrabKey, Held> held_;
    std::set<GrabKey> down_;
};

// Waits until the wake-up fires or `timeout` passes (negative: never), or
// `fd` (when not -1) is readable; empties the wake-up.
void wait_for_keys_work(int wake_fd, int fd, int timeout_ms) {
    // poll skips an entry whose descriptor is -1, which is how the thread waits without a
    // connection.
    std::array<pollfd, 2> fds{{{wake_fd, POLLIN, 0}, {fd, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), timeout_ms) <= 0) return;  // EINTR, time-out
    // Only the wake-up is emptied here; data on the X connection is left for Xlib to read. An
    // unread wake-up would make each later poll return at once.
    if (fds[0].revents & POLLIN) {
        std::uint64_t count = 0;
        (void)!::read(wake_fd, &count, sizeof count);
    }
}

// The display opened, or why not; told to the owner when that changed.
std::unique_ptr<KeysConnection> open_keys_connection(KeysShared& shared) {
    shared.answers.begin();
    auto opened = x11_open_display(shared.name);
    shared.answers.end();
    std::unique_ptr<KeysConnection> connection;
    std::optional<std::string> why;
    if (opened)
        connection = std::make_unique<KeysConnection>(*opened);
    else
        why = std::move(opened).error();
    {
        const std::lock_guard lock(shared.mutex);
        // Retries that fail with the same text are not reported again; the owner hears only of a
        // new reason or of the display opening.
        if (shared.waiting == why) return connection;
        shared.waiting = std::move(why);
    }
    shared.tell_changed();
    return connection;
}

// Serves what was handed over; true when the owner is to be told.
bool serve_keys_requests(KeysShared& shared, KeysConnection& connection) {
    std::deque<std::shared_ptr<GrabRequest>> requests;
    {
        const std::lock_guard lock(shared.mutex);
        // Takes the whole queue at once so that X is called without the lock. A request added
        // meanwhile rings the wake-up again and is served in the next round.
        requests.swap(shared.queue);
    }
    if (requests.empty()) return false;
    shared.answers.begin();
    for (auto& request : requests) {
        auto failure = connection.serve(*request);
        const std::lock_guard lock(shared.mutex);
        request->failure = std::move(failure);
        request->done = true;
    }
    shared.answers.end();
    const std::lock_guard lock(shared.mutex);
    shared.answered.notify_all();
    // A caller that gave up was told of a failure though its request may have taken effect since,
    // so the owner must hear of it. Clearing the text also lets submit accept requests again.
    return std::exchange(shared.abandoned, std::nullopt).has_value();
}

// Fails what waits for a connection that is gone.
void fail_keys_requests(KeysShared& shared) {
    const std::lock_guard lock(shared.mutex);
    for (auto& request : shared.queue) {
        request->failure = std::string(kKeysConnectionLost);
        request->done = true;
    }
    shared.queue.clear();
    // The abandoned request ends with the connection, so its text must not go on refusing callers
    // once a new connection is open.
    shared.abandoned.reset();
    shared.answered.notify_all();
}

void run_keys(const std::shared_ptr<KeysShared>& shared) {
    // From here on x11_open_display and x11_take_error on this thread report to the shared
    // answers, from which waiting callers measure the display's silence.
    x11_note_answers(&shared->answers);
    std::unique_ptr<KeysConnection> connection;
    for (;;) {
        {
            const std::lock_guard lock(shared->mutex);
            if (shared->stop) break;
        }
        if (!connection) {
            connection = open_keys_connection(*shared);
            if (!connection) {
                wait_for_keys_work(shared->wake_fd, -1,
                                   int(std::chrono::milliseconds(kKeysReopenEvery).count()));
            }
            continue;
        }
        connection->read_events(*shared);
        if (serve_keys_requests(*shared, *connection)) shared->tell_changed();
        if (x11_connection_lost()) {
            connection.reset();
            {
                const std::lock_guard lock(shared->mutex);
                // Set before the queue is failed: submit checks it under the same mutex, so no
                // request can slip in after the clearing and wait for a connection that is gone.
                shared->waiting = std::string(kKeysConnectionLost);
            }
            fail_keys_requests(*shared);
            shared->tell_changed();
            wait_for_keys_work(shared->wake_fd, -1,
                               int(std::chrono::milliseconds(kKeysReopenEvery).count()));
            continue;
        }
        // No time-out is needed: key events, the loss of the connection, new requests and a stop
        // each make one of the two descriptors readable.
        wait_for_keys_work(shared->wake_fd, connection->fd(), -1);
    }
    if (connection) {
        shared->answers.begin();
        connection->release_everything();
        connection.reset();
        shared->answers.end();
    }
    fail_keys_requests(*shared);
    x11_note_answers(nullptr);
    const std::lock_guard lock(shared->mutex);
    // Set after the grabs were given back and the queue failed, as the destructor takes it for the
    // end of the thread's work.
    shared->ended = true;
    shared->answered.notify_all();
}

class X11KeyGrabber final : public KeyGrabber {
  public:
    explicit X11KeyGrabber(std::shared_ptr<KeysShared> shared) : shared_(std::move(shared)) {
        // The thread is detached and holds its own reference to the shared state, so it may
        // outlive the grabber when the display does not answer.
        util::spawn_named("kyv-x11-keys", [shared = shared_] { run_keys(shared); }).detach();
    }

    // Waits for the thread to give its grabs back and end, as long as the
    // display answers.
    ~X11KeyGrabber() override {
        {
            // Taking this lock waits for a sink call under way; afterwards no sink runs, even if
            // the thread goes on past the destructor.
            const std::lock_guard lock(shared_->sinks_mutex);
            shared_->sinks_gone = true;
        }
        const auto asked = std::chrono::steady_clock::now();
        std::unique_lock lock(shared_->mutex);
        shared_->stop = true;
        shared_->wake();
        while (!shared_->answered.wait_for(lock, kKeysSilenceCheck, [&] { return shared_->ended; }))
            if (shared_->answers.given_up(asked)) break;
    }

    Result<void> grab(std::uint8_t modifiers, const std::string& key,
                      std::string_view label) override {
        return submit(GrabRequest::Kind::Grab, modifiers, key, std::string(label));
    }
    void ungrab(std::uint8_t modifiers, const std::string& key) override {
        (void)submit(GrabRequest::Kind::Ungrab, modifiers, key, {});
    }
    void ungrab_all() override { (void)submit(GrabRequest::Kind::UngrabAll, 0, {}, {}); }

  private:
    // Hands one request to the thread and waits for its result. It fails at once while the
    // connection is not open or while an earlier caller's abandoned request is still with the
    // thread, so callers do not pile up behind a silent display.
    Result<void> submit(GrabRequest::Kind kind, std::uint8_t modifiers, std::string key,
                        std::string label) {
        const auto asked = std::chrono::steady_clock::now();
        auto request = std::make_shared<GrabRequest>();
        request->kind = kind;
        request->modifiers = modifiers;
        request->key = std::move(key);
        request->label = std::move(label);
        KeysShared& shared = *shared_;
        std::unique_lock lock(shared.mutex);
        if (shared.waiting) return fail(keys_waiting(*shared.waiting));
        if (shared.abandoned) return fail(keys_waiting(*shared.abandoned));
        shared.queue.push_back(request);
        shared.wake();
        while (!shared.answered.wait_for(lock, kKeysSilenceCheck, [&] { return request->done; })) {
            // Checked every 50 ms. If the display last answered before the ask, the caller gives
            // up once 3 s have passed since the ask; an answer in between restarts that count, but
            // from 3.8 s on 1 s of silence is enough.
            if (auto silence = shared.answers.given_up(asked)) {
                // Finding the words may probe the display for up to 300 ms, and the thread needs
                // this mutex to store its results.
                lock.unlock();
                std::string why = shared.answers.words(*silence);
                lock.lock();
                // The request may have been served while the lock was free; its real result then
                // counts, not the silence.
                if (request->done) break;
                // Later callers get the same words until the thread has finished the batch. The
                // request itself is not withdrawn and may still be served.
                shared.abandoned = why;
                return fail(keys_waiting(why));
            }
        }
        if (request->failure) return fail(std::move(*request->failure));
        return {};
    }

    const std::shared_ptr<KeysShared> shared_;
};

}  // namespace

Result<std::unique_ptr<KeyGrabber>> make_x11_key_grabber(std::optional<std::string> display_name,
                                                         KeyEventSink sink,
                                                         KeysChangedSink changed) {
    // The name is settled once, here, so later reconnections go to the same display even if
    // $DISPLAY changes. A missing $DISPLAY or missing X libraries fail the call before a thread
    // exists; a display that does not open is left to the thread's retries.
    std::string name = TRY(x11_display_name(display_name));
    TRY(load_xlib());
    // Non-blocking, so that emptying it cannot hold up the thread, and closed on exec, so that
    // programs started by the process do not inherit it.
    const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0)
        return fail(
            fmt::format("could not create the X key thread's wake-up: {}", std::strerror(errno)));
    return std::unique_ptr<KeyGrabber>(std::make_unique<X11KeyGrabber>(std::make_shared<KeysShared>(
        std::move(name), wake_fd, std::move(sink), std::move(changed))));
}

}  // namespace kyv::platform
