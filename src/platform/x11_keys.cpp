// Key grabs on an X11 display (contract in x11_keys.hpp). Only this file and
// the other X11 units see Xlib.
#include "platform/x11_keys.hpp"

#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/x11_display.hpp"
#include "platform/x11_library.hpp"
#include "util/thread.hpp"

namespace kyv::platform {
namespace {

constexpr std::string_view kKeysConnectionLost = "the connection to the X display was lost";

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
    if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z') return XK_a + KeySym(key[0] - 'A');
    if (key.size() == 1 && key[0] >= '0' && key[0] <= '9') return XK_0 + KeySym(key[0] - '0');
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
    enum class Kind { Grab, Ungrab, UngrabAll, Stop };
    Kind kind = Kind::Grab;
    std::uint8_t modifiers = 0;
    std::string key;
    std::string label;
    std::promise<Result<void>> done;
};

class X11KeyGrabber final : public KeyGrabber {
  public:
    X11KeyGrabber(Display* display, int wake_fd, KeyEventSink sink)
        : display_(display), wake_fd_(wake_fd), sink_(std::move(sink)) {
        lock_variants_ = lock_variants();
        Bool supported = False;
        xlib().XkbSetDetectableAutoRepeat(display_, True, &supported);
        thread_ = util::spawn_named("kyv-x11-keys", [this] { run(); });
    }

    ~X11KeyGrabber() override {
        (void)submit(GrabRequest::Kind::Stop, 0, {}, {});
        if (thread_.joinable()) thread_.join();
        x11_close_display(display_);
        ::close(wake_fd_);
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
    // The combination of a grab as the server reports its events.
    struct Held {
        std::uint8_t modifiers = 0;
        std::string key;
    };
    using GrabKey = std::pair<unsigned, unsigned>;  // keycode, chord mask

    Result<void> submit(GrabRequest::Kind kind, std::uint8_t modifiers, std::string key,
                        std::string label) {
        auto request = std::make_shared<GrabRequest>();
        request->kind = kind;
        request->modifiers = modifiers;
        request->key = std::move(key);
        request->label = std::move(label);
        auto answer = request->done.get_future();
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(request);
        }
        const std::uint64_t one = 1;
        if (::write(wake_fd_, &one, sizeof one) < 0 && errno != EAGAIN)
            return fail(fmt::format("could not wake the X key thread: {}", std::strerror(errno)));
        if (answer.wait_for(kGrabAnswerLimit) != std::future_status::ready)
            return fail(
                fmt::format("the X display did not answer within {} s", kGrabAnswerLimit.count()));
        return answer.get();
    }

    // 0, Caps Lock, Num Lock and both, as masks (Num Lock's modifier is
    // whichever holds its keycode; none on a keyboard without one).
    std::vector<unsigned> lock_variants() {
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
        if (num_lock != 0 && num_lock != LockMask) {
            variants.push_back(num_lock);
            variants.push_back(num_lock | LockMask);
        }
        return variants;
    }

    void run() {
        const int x_fd = ConnectionNumber(display_);
        for (;;) {
            while (!x11_connection_lost() && xlib().XPending(display_) > 0) {
                XEvent event;
                xlib().XNextEvent(display_, &event);
                dispatch(event);
            }
            std::array<pollfd, 2> fds{
                {{wake_fd_, POLLIN, 0}, {x11_connection_lost() ? -1 : x_fd, POLLIN, 0}}};
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;  // EINTR
            if (!(fds[0].revents & POLLIN)) continue;
            std::uint64_t count = 0;
            (void)!::read(wake_fd_, &count, sizeof count);
            std::deque<std::shared_ptr<GrabRequest>> requests;
            {
                std::lock_guard lock(mutex_);
                requests.swap(queue_);
            }
            bool stop = false;
            for (auto& request : requests) {
                if (request->kind == GrabRequest::Kind::Stop) stop = true;
                request->done.set_value(serve(*request));
            }
            if (stop) return;
        }
    }

    Result<void> serve(const GrabRequest& request) {
        if (request.kind == GrabRequest::Kind::Stop) return {};
        if (x11_connection_lost()) return fail(std::string(kKeysConnectionLost));
        switch (request.kind) {
            case GrabRequest::Kind::Grab:
                return take(request);
            case GrabRequest::Kind::Ungrab: {
                const KeySym sym = keysym_of(request.key);
                const KeyCode code = sym == NoSymbol ? 0 : xlib().XKeysymToKeycode(display_, sym);
                if (code != 0) release({code, x11_mask_of(request.modifiers)});
                break;
            }
            case GrabRequest::Kind::UngrabAll:
            case GrabRequest::Kind::Stop:
                while (!held_.empty()) release(held_.begin()->first);
                break;
        }
        xlib().XSync(display_, False);
        (void)x11_take_error();
        return {};
    }

    Result<void> take(const GrabRequest& request) {
        const KeySym sym = keysym_of(request.key);
        const KeyCode code = sym == NoSymbol ? 0 : xlib().XKeysymToKeycode(display_, sym);
        if (code == 0)
            return fail(fmt::format("{} cannot be typed: no key of this keyboard gives {}",
                                    request.label, request.key));
        const GrabKey grab{code, x11_mask_of(request.modifiers)};
        const Window root = DefaultRootWindow(display_);
        (void)x11_take_error();
        for (const unsigned variant : lock_variants_)
            xlib().XGrabKey(display_, code, grab.second | variant, root, False, GrabModeAsync,
                            GrabModeAsync);
        xlib().XSync(display_, False);
        const int error = x11_take_error();
        if (x11_connection_lost()) return fail(std::string(kKeysConnectionLost));
        if (error != 0) {
            // Ungrabbing gives back only what this client holds; another
            // client's grab stays as it was.
            release(grab);
            xlib().XSync(display_, False);
            (void)x11_take_error();
            if (error == BadAccess)
                return fail(fmt::format("{} is held by another program", request.label));
            return fail(
                fmt::format("the X server refused to grab {} (X error {})", request.label, error));
        }
        held_[grab] = Held{request.modifiers, request.key};
        return {};
    }

    void release(const GrabKey& grab) {
        const Window root = DefaultRootWindow(display_);
        for (const unsigned variant : lock_variants_)
            xlib().XUngrabKey(display_, int(grab.first), grab.second | variant, root);
        held_.erase(grab);
        down_.erase(grab);
    }

    void dispatch(const XEvent& event) {
        if (event.type != KeyPress && event.type != KeyRelease) return;
        const GrabKey grab{event.xkey.keycode, event.xkey.state & kChordMask};
        const auto it = held_.find(grab);
        if (it == held_.end()) return;
        const bool pressed = event.type == KeyPress;
        // With detectable auto-repeat a held key repeats only its press: the
        // combination fires once per press of the key.
        if (pressed && !down_.insert(grab).second) return;
        if (!pressed) down_.erase(grab);
        sink_(it->second.modifiers, it->second.key, pressed);
    }

    Display* const display_;
    const int wake_fd_;
    const KeyEventSink sink_;
    std::vector<unsigned> lock_variants_;  // set before the thread starts

    std::mutex mutex_;
    std::deque<std::shared_ptr<GrabRequest>> queue_;  // guarded by mutex_

    // Owned by the thread.
    std::map<GrabKey, Held> held_;
    std::set<GrabKey> down_;

    std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<KeyGrabber>> make_x11_key_grabber(std::optional<std::string> display_name,
                                                         KeyEventSink sink) {
    Display* display = TRY(x11_open_display(display_name));
    const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
        x11_close_display(display);
        return fail(
            fmt::format("could not create the X key thread's wake-up: {}", std::strerror(errno)));
    }
    return std::unique_ptr<KeyGrabber>(
        std::make_unique<X11KeyGrabber>(display, wake_fd, std::move(sink)));
}

}  // namespace kyv::platform
