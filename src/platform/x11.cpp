#include "platform/x11.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "platform/x11_display.hpp"
#include "platform/x11_library.hpp"
#include "platform/x11_worker.hpp"
#include "text/text.hpp"

namespace kyv::platform {
namespace {

constexpr std::int64_t kMaxWindowId = 0x1FFFFFFF;
constexpr std::size_t kTitleUnits = 511;
// Further above a window, and more windows below a frame, than any real
// window tree has.
constexpr std::size_t kMaxWindowDepth = 256;
constexpr std::size_t kMaxWindowsSearched = 4096;
// 4096 bytes: more than 511 UTF-16 units can take in UTF-8.
constexpr long kTitleLongs = 1024;
// How far a judgement follows what a window belongs to (a dialog's owner's
// owner ...), and how many windows it reads at most (window_groups).
constexpr int kMaxOwnerDepth = 8;
constexpr std::size_t kMaxWindowsJudged = 4096;
// How long a window's client gets to repaint after its window was redirected.
constexpr auto kRepaintGrace = std::chrono::milliseconds(50);
// How often a capture judges a window whose tree changed before its pixels
// could be copied, and how long it may judge it again while holding the
// display.
constexpr int kJudgeAttempts = 4;
constexpr auto kHeldJudgement = std::chrono::milliseconds(50);

constexpr std::string_view kNamePixmapFailed = "XCompositeNameWindowPixmap failed";
constexpr std::string_view kSizeUnreadable = "could not read window size";
constexpr std::string_view kPixelsUnreadable = "XGetImage could not read the captured pixels";
constexpr std::string_view kConnectionLost = "the connection to the X display was lost";
constexpr std::string_view kTreeUnsettled = "the window tree kept changing while it was judged";

bool names_a_window(std::int64_t handle) {
    return handle >= 1 && handle <= kMaxWindowId;
}

using Clock = std::chrono::steady_clock;

// What a judgement reads of a window, and so what is watched of it.
enum class Reading {
    Itself,      // its parent, whether it exists, its properties
    Children,    // and which windows lie in it
    ChildOrder,  // and the order they are stacked in
};

// The windows a judgement read, each watched from before it was read for
// the changes that would change what was read: the server reports them to
// the connection as events.
class TreeWatch {
  public:
    // Watches `window` for what `reading` reads of it, from now on.
    void add(Display* display, Window window, Reading reading) {
        long mask = StructureNotifyMask | PropertyChangeMask;
        if (reading != Reading::Itself) mask |= SubstructureNotifyMask;
        if (reading == Reading::ChildOrder) ordered_.insert(window);
        long& watched = masks_[window];
        if ((watched | mask) == watched) return;
        watched |= mask;
        xlib().XSelectInput(display, window, watched);
    }

    // Whether the server told of a change to what was read since it was
    // read (waiting for every event sent so far), forgetting the events, or
    // a top-level window judged is handled otherwise now. A judgement reads
    // no size or place, nor whether a window is mapped.
    bool changed(Display* display, const std::set<Atom>& judged_atoms) {
        xlib().XSync(display, False);
        (void)x11_take_error();  // what was read has been judged
        bool changed = false;
        while (xlib().XPending(display) > 0) {
            XEvent event;
            xlib().XNextEvent(display, &event);
            switch (event.type) {
                case CreateNotify:
                case DestroyNotify:
                case ReparentNotify:
                case CirculateNotify:
                    changed = true;
                    break;
                case ConfigureNotify:
                    // Told to the parent: a child moved in the stack.
                    changed = changed || (event.xconfigure.event != event.xconfigure.window &&
                                          ordered_.contains(event.xconfigure.event));
                    break;
                case PropertyNotify:
                    changed = changed || judged_atoms.contains(event.xproperty.atom);
                    break;
                case MapNotify:
                    // A top-level window mapped, perhaps no longer (or now)
                    // handled by no window manager.
                    changed = changed || (event.xmap.event != event.xmap.window &&
                                          event.xmap.event == DefaultRootWindow(display));
                    break;
                default:
                    break;
            }
        }
        // Whether a window manager handles a window is told by no event.
        for (const auto& [window, flag] : override_redirect_) {
            XWindowAttributes attributes{};
            const int ok = xlib().XGetWindowAttributes(display, window, &attributes);
            const bool gone = x11_take_error() != 0 || ok == 0;
            changed = changed || gone || (attributes.override_redirect != 0) != flag;
        }
        return changed;
    }

    // That `window` was judged as one no window manager handles, or not.
    void note_override_redirect(Window window, bool flag) { override_redirect_[window] = flag; }

    // Watches nothing any more and forgets every event.
    void clear(Display* display) {
        for (const auto& [window, mask] : masks_) xlib().XSelectInput(display, window, NoEventMask);
        masks_.clear();
        ordered_.clear();
        override_redirect_.clear();
        xlib().XSync(display, False);
        (void)x11_take_error();  // windows gone meanwhile
        while (xlib().XPending(display) > 0) {
            XEvent event;
            xlib().XNextEvent(display, &event);
        }
    }

  private:
    std::map<Window, long> masks_;
    std::set<Window> ordered_;
    std::map<Window, bool> override_redirect_;  // of the top-level windows judged
};

// A worker's connection to the display (x11_worker.hpp), for one piece of
// work.
class Connection {
  public:
    explicit Connection(Display* display) : display_(display) {}

    Display* get() const { return display_; }
    Window root() const { return DefaultRootWindow(display_); }

    // After a request with a reply (which Xlib waits for, and for the errors
    // of the requests before it): true when an X error came since the last
    // call, or the connection is gone.
    bool failed() {
        const bool had_error = x11_take_error() != 0;
        return had_error || x11_connection_lost();
    }
    // failed() after requests without a reply: waits for the replies of
    // everything sent so far first.
    bool sync_failed() {
        if (!x11_connection_lost()) xlib().XSync(display_, False);
        return failed();
    }

    // `text`, unless the real cause is the lost connection.
    std::string failure(std::string_view text) const {
        return std::string(x11_connection_lost() ? kConnectionLost : text);
    }

    Atom atom(const char* name) { return xlib().XInternAtom(display_, name, False); }

    // Before `window` is read for `reading`: watched from now on, while the
    // work watches what it reads (watch_reads).
    void reading(Window window, Reading reading) {
        if (watch_ != nullptr) watch_->add(display_, window, reading);
    }
    void watch_reads(TreeWatch* watch) { watch_ = watch; }
    // That `window` was read as one no window manager handles, or not: read
    // again when the watch is asked whether anything changed.
    void read_override_redirect(Window window, bool flag) {
        if (watch_ != nullptr) watch_->note_override_redirect(window, flag);
    }

    // Work that must end by `deadline`: whether it has passed.
    void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }
    bool past_deadline() const { return deadline_ && Clock::now() > *deadline_; }

    // Whether the server answers X-Resource 1.2's client id queries.
    bool has_client_ids() {
        if (!client_ids_) {
            int event_base = 0;
            int error_base = 0;
            int major = 0;
            int minor = 0;
            client_ids_ = xlib().XResQueryExtension(display_, &event_base, &error_base) != 0 &&
                          xlib().XResQueryVersion(display_, &major, &minor) != 0 &&
                          (major > 1 || (major == 1 && minor >= 2));
        }
        return *client_ids_;
    }

  private:
    Display* display_ = nullptr;
    TreeWatch* watch_ = nullptr;
    std::optional<Clock::time_point> deadline_;
    std::optional<bool> client_ids_;
};

// `work` (Connection&) -> Result<T> run on `worker`: its outcome, or why it
// could not run. What `work` holds is copied to the worker.
template <class Work>
auto on_worker(X11Worker& worker, Work work) -> std::invoke_result_t<Work&, Connection&> {
    using Outcome = std::invoke_result_t<Work&, Connection&>;
    auto outcome = std::make_shared<std::optional<Outcome>>();
    TRY(worker.run([outcome, work = std::move(work)](Display* display) mutable {
        Connection conn(display);
        *outcome = work(conn);
    }));
    return std::move(**outcome);
}

// on_worker on a worker of the display `name`.
template <class Work>
auto on_display(const std::optional<std::string>& name, Work work)
    -> std::invoke_result_t<Work&, Connection&> {
    auto worker = TRY(reserve_x11_worker(name));
    return on_worker(worker, std::move(work));
}

// Frees what Xlib allocated for us.
struct XFreeDeleter {
    void operator()(void* data) const {
        if (data != nullptr) xlib().XFree(data);
    }
};
struct ImageDeleter {
    void operator()(XImage* image) const {
        if (image != nullptr) XDestroyImage(image);
    }
};
using ImagePtr = std::unique_ptr<XImage, ImageDeleter>;

struct PixmapHolder {
    Display* display;
    Pixmap pixmap;
    PixmapHolder(Display* d, Pixmap p) : display(d), pixmap(p) {}
    PixmapHolder(PixmapHolder&& other) noexcept
        : display(other.display), pixmap(std::exchange(other.pixmap, 0)) {}
    PixmapHolder& operator=(PixmapHolder&&) = delete;
    ~PixmapHolder() {
        if (pixmap != 0) xlib().XFreePixmap(display, pixmap);
    }
};

struct Property {
    Atom type = 0;
    int format = 0;
    std::string bytes;                 // format 8
    std::vector<unsigned long> items;  // format 32 (Xlib hands them as longs)
};

// The property, at most `longs` 32-bit units of it; none when it is absent,
// unreadable or the window is gone.
std::optional<Property> read_property(Connection& conn, Window window, Atom name, Atom type,
                                      long longs) {
    Atom actual_type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* raw = nullptr;
    conn.reading(window, Reading::Itself);
    const int status = xlib().XGetWindowProperty(conn.get(), window, name, 0, longs, False, type,
                                                 &actual_type, &format, &count, &after, &raw);
    const std::unique_ptr<unsigned char, XFreeDeleter> data(raw);
    if (conn.failed() || status != Success || actual_type == 0 || data == nullptr) return {};
    Property out{.type = actual_type, .format = format};
    if (format == 8) {
        out.bytes.assign(reinterpret_cast<const char*>(data.get()), count);
    } else if (format == 32) {
        const auto* values = reinterpret_cast<const unsigned long*>(data.get());
        out.items.assign(values, values + count);
    }
    return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out += c;
        } else {
            out += static_cast<char>(0xC0 | (byte >> 6));
            out += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return out;
}

// The first `n` UTF-16 units of `s` (valid UTF-8). A scalar outside the
// Basic Multilingual Plane that the cut splits leaves a lone high surrogate,
// which reads as U+FFFD.
std::string cut_to_utf16_units(std::string_view s, std::size_t n) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < s.size();) {
        const auto lead = static_cast<unsigned char>(s[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        const std::size_t width = length == 4 ? 2 : 1;
        if (units + width > n) {
            std::string out(s.substr(0, i));
            if (units < n) out += "\uFFFD";
            return out;
        }
        units += width;
        i += length;
    }
    return std::string(s);
}

std::optional<std::string> read_title(Connection& conn, Window window) {
    std::string title;
    const auto net_name = read_property(conn, window, conn.atom("_NET_WM_NAME"),
                                        conn.atom("UTF8_STRING"), kTitleLongs);
    if (net_name && !net_name->bytes.empty()) {
        title = text::from_utf8_lossy(net_name->bytes);
    } else if (const auto name =
                   read_property(conn, window, XA_WM_NAME, AnyPropertyType, kTitleLongs)) {
        title = name->type == XA_STRING ? latin1_to_utf8(name->bytes)
                                        : text::from_utf8_lossy(name->bytes);
    }
    title = cut_to_utf16_units(title, kTitleUnits);
    if (title.empty()) return {};
    return title;
}

struct Tree {
    Window root = 0;
    Window parent = 0;             // 0 for the root
    std::vector<Window> children;  // from the bottom of the stack up
};

// Where `window` stands in the window tree, read for `reading`; none when it
// cannot be read.
std::optional<Tree> query_tree(Connection& conn, Window window, Reading reading) {
    Tree tree;
    conn.reading(window, reading);
    Window* children = nullptr;
    unsigned int count = 0;
    const int ok =
        xlib().XQueryTree(conn.get(), window, &tree.root, &tree.parent, &children, &count);
    const std::unique_ptr<Window, XFreeDeleter> owned(children);
    if (conn.failed() || ok == 0) return {};
    if (children != nullptr) tree.children.assign(children, children + count);
    return tree;
}

// The connection to the display that created `window`, as the base of its
// resource ids; none when the server cannot tell.
std::optional<XID> client_of_window(Connection& conn, Window window) {
    if (!conn.has_client_ids()) return {};
    XResClientIdSpec spec{.client = window, .mask = XRES_CLIENT_ID_XID_MASK};
    long count = 0;
    XResClientIdValue* values = nullptr;
    const int status = xlib().XResQueryClientIds(conn.get(), 1, &spec, &count, &values);
    std::optional<XID> base;
    if (status == Success) {
        for (long i = 0; i < count && !base; ++i)
            if (values[i].spec.mask == XRES_CLIENT_ID_XID_MASK) base = values[i].spec.client;
        xlib().XResClientIdsDestroy(count, values);
    }
    if (conn.failed()) return {};
    return base;
}

std::optional<std::uint32_t> read_pid(Connection& conn, Window window) {
    Display* display = conn.get();
    if (conn.has_client_ids()) {
        XResClientIdSpec spec{.client = window, .mask = XRES_CLIENT_ID_PID_MASK};
        long count = 0;
        XResClientIdValue* values = nullptr;
        const int status = xlib().XResQueryClientIds(display, 1, &spec, &count, &values);
        std::optional<std::uint32_t> pid;
        if (status == Success) {
            for (long i = 0; i < count && !pid; ++i) {
                const pid_t found = xlib().XResGetClientPid(&values[i]);
                if (found > 0) pid = static_cast<std::uint32_t>(found);
            }
            xlib().XResClientIdsDestroy(count, values);
        }
        if (!conn.failed() && pid) return pid;
    }
    const auto net_pid = read_property(conn, window, conn.atom("_NET_WM_PID"), XA_CARDINAL, 1);
    if (net_pid && !net_pid->items.empty() && net_pid->items[0] > 0 &&
        net_pid->items[0] <= 0xFFFFFFFFUL) {
        return static_cast<std::uint32_t>(net_pid->items[0]);
    }
    return {};
}

bool has_wm_state(Connection& conn, Atom wm_state, Window window) {
    return read_property(conn, window, wm_state, AnyPropertyType, 2).has_value();
}

// `window` and its ancestors below the root, nearest first: the last is the
// top-level window (the root alone when it is asked for). None when the tree
// cannot be read or the top-level window lies more than kMaxWindowDepth
// levels above.
std::optional<std::vector<Window>> ancestry(Connection& conn, Window window) {
    std::vector<Window> line{window};
    for (;;) {
        const auto tree = query_tree(conn, line.back(), Reading::Itself);
        if (!tree) return {};
        if (line.back() == tree->root || tree->parent == tree->root) return line;
        if (line.size() > kMaxWindowDepth) return {};
        line.push_back(tree->parent);
    }
}

// The client a window manager's frame holds: the first window below `frame`
// that carries WM_STATE, else the frame itself. None when more than
// kMaxWindowsSearched windows would have to be read, or the work's deadline
// passed.
std::optional<Window> client_below(Connection& conn, Atom wm_state, Window frame) {
    std::deque<Window> below{frame};
    for (std::size_t seen = 0; !below.empty(); ++seen) {
        if (seen == kMaxWindowsSearched || conn.past_deadline()) return {};
        const Window next = below.front();
        below.pop_front();
        if (next != frame && has_wm_state(conn, wm_state, next)) return next;
        if (const auto tree = query_tree(conn, next, Reading::ChildOrder))
            below.insert(below.end(), tree->children.begin(), tree->children.end());
    }
    return frame;
}

// The client window that holds the first window of `line` (its ancestry):
// the nearest window of it that carries WM_STATE, else the client found
// below the top-level window. None when that search reached its bound.
std::optional<Window> client_in(Connection& conn, Atom wm_state, const std::vector<Window>& line) {
    for (const Window window : line)
        if (has_wm_state(conn, wm_state, window)) return window;
    if (line.back() == conn.root()) return line.back();
    return client_below(conn, wm_state, line.back());
}

// ScreenFacility::client_window on `conn`; none when a walk reached its bound
// or the tree cannot be read.
std::optional<Window> client_of(Connection& conn, Atom wm_state, Window handle) {
    const auto line = ancestry(conn, handle);
    if (!line) return {};
    return client_in(conn, wm_state, *line);
}

// Whether no window manager handles `window` (a menu, a tooltip).
bool is_override_redirect(Connection& conn, Window window) {
    XWindowAttributes attributes{};
    conn.reading(window, Reading::Itself);
    const int ok = xlib().XGetWindowAttributes(conn.get(), window, &attributes);
    return !conn.failed() && ok != 0 && attributes.override_redirect != 0;
}

// The window `window` is transient for (WM_TRANSIENT_FOR), when that names
// a window other than the root.
std::optional<Window> transient_owner(Connection& conn, Window window) {
    const auto owner = read_property(conn, window, XA_WM_TRANSIENT_FOR, XA_WINDOW, 1);
    if (!owner || owner->items.empty()) return {};
    const auto id = static_cast<std::int64_t>(owner->items[0]);
    if (!names_a_window(id) || static_cast<Window>(id) == conn.root()) return {};
    if (!query_tree(conn, static_cast<Window>(id), Reading::Itself)) return {};
    return static_cast<Window>(id);
}

// ScreenFacility::window_groups on one connection. Every walk is bounded
// (kMaxWindowDepth, kMaxWindowsSearched, kMaxWindowsJudged, kMaxOwnerDepth);
// one that reaches its bound ends the judgement with an unknown window.
class Judgement {
  public:
    explicit Judgement(Connection& conn) : conn_(conn), wm_state_(conn.atom("WM_STATE")) {}

    // The groups of `window` asked for by itself, then, `depth` + 1 deep,
    // those of what it belongs to. A window judged once is not judged again.
    void judge(Window window, int depth) {
        if (cut_ || !judged_.insert(window).second) return;
        if (depth > kMaxOwnerDepth) return cut();
        const auto line = ancestry(conn_, window);
        if (!line) return cut();
        const Window top = line->back();
        std::vector<bool> marked;
        for (const Window w : *line) marked.push_back(has_wm_state(conn_, wm_state_, w));
        // The client the top-level window holds, and the one that holds the
        // window (client_in).
        const std::optional<Window> top_client = marked.back() || top == conn_.root()
                                                     ? std::optional(top)
                                                     : client_below(conn_, wm_state_, top);
        const auto nearest = std::ranges::find(marked, true);
        const std::optional<Window> client =
            nearest == marked.end()
                ? top_client
                : std::optional((*line)[static_cast<std::size_t>(nearest - marked.begin())]);
        if (!client || !top_client) return cut();
        const bool top_stands = *top_client == *client;
        const std::size_t own = open_group();
        add(own, *client, true);
        add(own, top, top_stands);
        add(own, *top_client, top_stands);
        add(own, window, false);
        std::vector<Window> clients = {*client, top, *top_client};
        // Above it, from the top-level window down: each window in the group
        // of the client it lies in, a client above the one that holds it
        // being an application of its own.
        std::size_t group = own;
        for (std::size_t i = line->size(); i-- > 1;) {
            const Window above = (*line)[i];
            if (above == *client) {
                group = own;
            } else if (marked[i]) {
                group = open_group();
                add(group, above, true);
                clients.push_back(above);
            } else {
                add(group, above, false);
            }
        }
        // Inside it: each window with the client it lies in.
        std::deque<std::pair<Window, std::size_t>> below;
        const auto push_children = [&](Window parent, std::size_t holder) {
            if (const auto tree = query_tree(conn_, parent, Reading::Children))
                for (const Window child : tree->children) below.emplace_back(child, holder);
        };
        push_children(window, own);
        while (!below.empty() && !cut_) {
            auto [inside, holder] = below.front();
            below.pop_front();
            if (inside != *client && inside != *top_client &&
                has_wm_state(conn_, wm_state_, inside)) {
                holder = open_group();
                add(holder, inside, true);
                clients.push_back(inside);
            } else {
                add(holder, inside, false);
            }
            push_children(inside, holder);
        }
        // What they belong to.
        std::vector<Window> owners;
        for (const Window c : clients)
            if (const auto owner = transient_owner(conn_, c)) owners.push_back(*owner);
        const bool popup = is_override_redirect(conn_, top);
        conn_.read_override_redirect(top, popup);
        if (popup && !transient_owner(conn_, top))
            for (const Window c : clients_of_same_connection(top)) owners.push_back(c);
        for (const Window owner : owners) judge(owner, depth + 1);
    }

    std::vector<WindowGroup> groups() && { return std::move(groups_); }

  private:
    std::size_t open_group() {
        groups_.emplace_back();
        return groups_.size() - 1;
    }

    // The window's facts into `group`, once.
    void add(std::size_t group, Window window, bool stands) {
        const auto handle = static_cast<std::int64_t>(window);
        if (std::ranges::any_of(groups_[group],
                                [&](const WindowFacts& f) { return f.handle == handle; }))
            return;
        if (++read_ > kMaxWindowsJudged || conn_.past_deadline()) return cut();
        WindowFacts facts{.handle = handle, .stands_for_application = stands};
        // X-Resource names the client of any id that client could own, so
        // only a window that exists is asked for.
        XWindowAttributes attributes{};
        conn_.reading(window, Reading::Itself);
        const int exists = xlib().XGetWindowAttributes(conn_.get(), window, &attributes);
        if (!conn_.failed() && exists != 0) {
            facts.title = read_title(conn_, window);
            facts.pid = read_pid(conn_, window);
        }
        groups_[group].push_back(std::move(facts));
    }

    // The managed windows (top-level ones, or the clients in their frames)
    // that the connection which created `popup` created too.
    std::vector<Window> clients_of_same_connection(Window popup) {
        std::vector<Window> out;
        const auto base = client_of_window(conn_, popup);
        const auto tree = base ? query_tree(conn_, conn_.root(), Reading::Children) : std::nullopt;
        if (!tree) return out;
        for (const Window top : tree->children) {
            if (top == popup || is_override_redirect(conn_, top)) continue;
            if (client_of_window(conn_, top) == base) {
                out.push_back(top);
                continue;
            }
            const auto inside = client_in(conn_, wm_state_, {top});
            if (!inside) {
                cut();
                break;
            }
            if (*inside != top && client_of_window(conn_, *inside) == base) out.push_back(*inside);
        }
        return out;
    }

    // Judged no further: a window nobody knows stands for what was not read.
    void cut() {
        if (cut_) return;
        cut_ = true;
        groups_.push_back({WindowFacts{}});
    }

    Connection& conn_;
    Atom wm_state_;
    std::set<Window> judged_;
    std::vector<WindowGroup> groups_;
    std::size_t read_ = 0;
    bool cut_ = false;
};

// How the pixels of `image`, drawn in `visual` of `depth`, are laid out. The
// bits of a 32-bit visual that no colour uses are its alpha channel; other
// visuals are opaque.
PixelLayout layout_of(const XImage& image, const Visual& visual, int depth) {
    const auto red = static_cast<std::uint32_t>(visual.red_mask);
    const auto green = static_cast<std::uint32_t>(visual.green_mask);
    const auto blue = static_cast<std::uint32_t>(visual.blue_mask);
    return {.bits_per_pixel = image.bits_per_pixel,
            .bytes_per_line = static_cast<std::size_t>(image.bytes_per_line),
            .big_endian = image.byte_order == MSBFirst,
            .red_mask = red,
            .green_mask = green,
            .blue_mask = blue,
            .alpha_mask = depth == 32 ? ~(red | green | blue) : 0};
}

Result<std::vector<std::uint8_t>> image_pixels(const XImage& image, const Visual& visual, int depth,
                                               std::uint32_t width, std::uint32_t height,
                                               ChannelOrder order) {
    const auto size = static_cast<std::size_t>(image.bytes_per_line) * height;
    return convert_pixels(layout_of(image, visual, depth),
                          {reinterpret_cast<const std::uint8_t*>(image.data), size}, width, height,
                          order);
}

// Holds the display for the connection alone: while held, the server runs
// no request of any other client, so nothing read can change in between.
// Released when it goes; closing the connection would release it too.
// No display of the process opens meanwhile (X11Hold).
class ServerGrab {
  public:
    explicit ServerGrab(Connection& conn) : display_(conn.get()) { xlib().XGrabServer(display_); }
    ServerGrab(const ServerGrab&) = delete;
    ServerGrab& operator=(const ServerGrab&) = delete;
    ~ServerGrab() {
        xlib().XUngrabServer(display_);
        xlib().XFlush(display_);
    }

  private:
    const X11Hold hold_;  // taken before the grab, given back after it
    Display* display_;
};

// A window's content as its Composite pixmap held it, copied into a pixmap
// of ours.
struct WindowCopy {
    PixmapHolder copy;
    const Visual* visual = nullptr;
    int depth = 0;
    unsigned int width = 0;
    unsigned int height = 0;
};

// The content of `window`, which someone redirects, copied by the server
// from its pixmap at once: the window's size and content as they are now,
// to be read (read_copy) when the display is no longer held.
Result<WindowCopy> copy_window(Connection& conn, Window window) {
    Display* display = conn.get();
    XWindowAttributes attributes{};
    if (xlib().XGetWindowAttributes(display, window, &attributes) == 0 || conn.failed()) {
        return fail(conn.failure(kWindowGone));
    }
    const Pixmap named = xlib().XCompositeNameWindowPixmap(display, window);
    if (conn.sync_failed()) return fail(conn.failure(kNamePixmapFailed));
    const PixmapHolder pixmap{display, named};

    Window root = 0;
    int x = 0;
    int y = 0;
    unsigned int pixmap_width = 0;
    unsigned int pixmap_height = 0;
    unsigned int border = 0;
    unsigned int depth = 0;
    if (xlib().XGetGeometry(display, named, &root, &x, &y, &pixmap_width, &pixmap_height, &border,
                            &depth) == 0 ||
        conn.failed()) {
        return fail(conn.failure(kSizeUnreadable));
    }
    // The pixmap holds the window with its border; the content sits inside.
    const auto inset = static_cast<unsigned int>(std::max(attributes.border_width, 0));
    const unsigned int width =
        std::max(1U, std::min(static_cast<unsigned int>(std::max(attributes.width, 0)),
                              pixmap_width > 2 * inset ? pixmap_width - 2 * inset : 0U));
    const unsigned int height =
        std::max(1U, std::min(static_cast<unsigned int>(std::max(attributes.height, 0)),
                              pixmap_height > 2 * inset ? pixmap_height - 2 * inset : 0U));
    if (inset + width > pixmap_width || inset + height > pixmap_height) {
        return fail(std::string(kSizeUnreadable));
    }
    WindowCopy out{.copy = {display, xlib().XCreatePixmap(display, root, width, height, depth)},
                   .visual = attributes.visual,
                   .depth = attributes.depth,
                   .width = width,
                   .height = height};
    XGCValues values{};
    values.graphics_exposures = False;
    GC gc = xlib().XCreateGC(display, out.copy.pixmap, GCGraphicsExposures, &values);
    xlib().XCopyArea(display, named, out.copy.pixmap, gc, static_cast<int>(inset),
                     static_cast<int>(inset), width, height, 0, 0);
    xlib().XFreeGC(display, gc);
    if (conn.sync_failed()) return fail(conn.failure(kPixelsUnreadable));
    return out;
}

// The pixels of a copy_window.
Result<WindowPixels> read_copy(Connection& conn, const WindowCopy& window) {
    const ImagePtr image(xlib().XGetImage(conn.get(), window.copy.pixmap, 0, 0, window.width,
                                          window.height, AllPlanes, ZPixmap));
    if (conn.failed() || image == nullptr) return fail(conn.failure(kPixelsUnreadable));
    auto bgra = TRY(image_pixels(*image, *window.visual, window.depth, window.width, window.height,
                                 ChannelOrder::Bgra));
    return WindowPixels{.bgra = std::move(bgra), .width = window.width, .height = window.height};
}

// The pixels a capture copied with the display held, and the window groups
// read again in that hold when what was judged before it had changed (none
// when it had not); out of time when they could not be read again within
// kHeldJudgement (nothing copied then).
struct HeldRead {
    WindowPixels pixels;
    std::optional<std::vector<WindowGroup>> regrouped;
    bool out_of_time = false;
};

// The windows Kyv's captures redirected, by display and window, with how
// many captures use each redirect and when it was first made. The server
// keeps one redirect per connection, and a window stays redirected while
// any stands: so a capture that finds a window Kyv redirected adds its own
// redirect on its own connection, and one capture that ends and undoes its
// redirect never takes the window from another that still copies it.
// Finding out who redirects a window and redirecting it (or undoing a
// redirect and forgetting it) is one step (RedirectStep) that no other
// capture of the window takes meanwhile, so no capture takes Kyv's redirect
// for another program's. The lock is held only to look and note, never
// across a request: captures of other windows never wait for the server on
// behalf of this one.
struct KyvRedirect {
    int captures = 0;
    Clock::time_point made;
};
using RedirectKey = std::pair<std::string, Window>;  // display name, window
struct KyvRedirects {
    std::mutex mutex;
    std::condition_variable stepped;             // a step ended
    std::map<RedirectKey, KyvRedirect> windows;  // guarded by mutex
    std::set<RedirectKey> stepping;              // guarded by mutex: a step runs
};

KyvRedirects& kyv_redirects() {
    static auto* redirects = new KyvRedirects;
    return *redirects;
}

// One capture's step on the redirects of a window, while it lives.
class RedirectStep {
  public:
    RedirectStep(std::string display_name, Window window)
        : redirects_(kyv_redirects()), key_(std::move(display_name), window) {
        std::unique_lock lock(redirects_.mutex);
        redirects_.stepped.wait(lock, [&] { return !redirects_.stepping.contains(key_); });
        redirects_.stepping.insert(key_);
    }
    ~RedirectStep() {
        const std::lock_guard lock(redirects_.mutex);
        redirects_.stepping.erase(key_);
        redirects_.stepped.notify_all();
    }
    RedirectStep(const RedirectStep&) = delete;
    RedirectStep& operator=(const RedirectStep&) = delete;

    // When Kyv first redirected the window, for those of its captures that
    // redirect it now; none when none does.
    std::optional<Clock::time_point> kyvs() {
        const std::lock_guard lock(redirects_.mutex);
        const auto it = redirects_.windows.find(key_);
        if (it == redirects_.windows.end()) return std::nullopt;
        return it->second.made;
    }
    // One capture more (the first, redirecting it at `made`) or one less.
    void add_capture(Clock::time_point made) {
        const std::lock_guard lock(redirects_.mutex);
        ++redirects_.windows.try_emplace(key_, KyvRedirect{.made = made}).first->second.captures;
    }
    void remove_capture() {
        const std::lock_guard lock(redirects_.mutex);
        const auto it = redirects_.windows.find(key_);
        if (it != redirects_.windows.end() && --it->second.captures == 0)
            redirects_.windows.erase(it);
    }

  private:
    KyvRedirects& redirects_;
    const RedirectKey key_;
};

// One window capture's state on its worker's connection, from one step to
// the next; end() undoes what the capture changed there.
class WindowSession {
  public:
    explicit WindowSession(Window window) : window_(window) {}

    // The window's groups (ScreenFacility::window_groups), each window they
    // were read from watched for change from before it was read.
    std::vector<WindowGroup> judge(Connection& conn) {
        watch_.clear(conn.get());
        conn.watch_reads(&watch_);
        Judgement judgement(conn);
        judgement.judge(window_, 0);
        return std::move(judgement).groups();
    }

    // The window exists and someone redirects it, so that its pixmap can be
    // named: another program (a compositing manager), else this capture
    // (automatically, so the screen does not change), with every other
    // capture of Kyv's that uses the redirect (KyvRedirects). The window's
    // client gets kRepaintGrace from the first of these redirects to repaint
    // (wait_for_repaint).
    Result<void> prepare(Connection& conn) {
        Display* display = conn.get();
        XWindowAttributes attributes{};
        if (xlib().XGetWindowAttributes(display, window_, &attributes) == 0 || conn.failed()) {
            return fail(conn.failure(kWindowGone));
        }
        int event_base = 0;
        int error_base = 0;
        int major = 0;
        int minor = 0;
        if (xlib().XCompositeQueryExtension(display, &event_base, &error_base) == 0 ||
            xlib().XCompositeQueryVersion(display, &major, &minor) == 0 ||
            (major == 0 && minor < 2)) {
            return fail(std::string(kNamePixmapFailed));
        }
        if (redirected_at_) return {};
        RedirectStep step(DisplayString(display), window_);
        if (const auto made = step.kyvs()) {
            xlib().XCompositeRedirectWindow(display, window_, CompositeRedirectAutomatic);
            if (conn.sync_failed()) return fail(conn.failure(kNamePixmapFailed));
            step.add_capture(*made);
            redirected_at_ = made;
            redirected_on_ = DisplayString(display);
            return {};
        }
        const Pixmap named = xlib().XCompositeNameWindowPixmap(display, window_);
        if (!conn.sync_failed()) {
            xlib().XFreePixmap(display, named);
            return {};
        }
        if (attributes.map_state != IsViewable) return fail(conn.failure(kNamePixmapFailed));
        xlib().XCompositeRedirectWindow(display, window_, CompositeRedirectAutomatic);
        if (conn.sync_failed()) return fail(conn.failure(kNamePixmapFailed));
        redirected_at_ = Clock::now();
        redirected_on_ = DisplayString(display);
        step.add_capture(*redirected_at_);
        return {};
    }

    // Once the window is prepared: its pixels, copied with the display held
    // (ServerGrab) while what the last judge() read is as it was read (the
    // watch tells of no change), else read again there within
    // kHeldJudgement; read once the display is free again.
    Result<HeldRead> read_held(Connection& conn) {
        wait_for_repaint();
        const std::set<Atom> atoms = judged_atoms(conn);
        HeldRead out;
        std::optional<WindowCopy> copy;
        {
            const ServerGrab grab(conn);
            const auto held_since = Clock::now();
            if (watch_.changed(conn.get(), atoms)) {
                conn.watch_reads(&watch_);
                conn.set_deadline(held_since + kHeldJudgement);
                Judgement judgement(conn);
                judgement.judge(window_, 0);
                if (conn.past_deadline()) {
                    out.out_of_time = true;
                    return out;
                }
                out.regrouped = std::move(judgement).groups();
            }
            copy.emplace(TRY(copy_window(conn, window_)));
        }
        out.pixels = TRY(read_copy(conn, *copy));
        return out;
    }

    // Once the window is prepared: its pixels, the display not held.
    Result<WindowPixels> read(Connection& conn) {
        wait_for_repaint();
        const auto copy = TRY(copy_window(conn, window_));
        return read_copy(conn, copy);
    }

    // Watches nothing and undoes this capture's redirect. With no connection
    // (the one it ran on is gone, and what it watched and redirected there
    // with it) it only forgets the redirect.
    void end(Display* display) {
        if (display != nullptr) watch_.clear(display);
        if (!redirected_at_) return;
        RedirectStep step(*redirected_on_, window_);
        if (display != nullptr) {
            xlib().XCompositeUnredirectWindow(display, window_, CompositeRedirectAutomatic);
            xlib().XSync(display, False);
            (void)x11_take_error();
        }
        step.remove_capture();
    }

  private:
    void wait_for_repaint() const {
        if (redirected_at_) std::this_thread::sleep_until(*redirected_at_ + kRepaintGrace);
    }

    // What judge() reads of the windows' properties.
    static std::set<Atom> judged_atoms(Connection& conn) {
        return {conn.atom("WM_STATE"), conn.atom("_NET_WM_NAME"), XA_WM_NAME,
                conn.atom("_NET_WM_PID"), XA_WM_TRANSIENT_FOR};
    }

    Window window_;
    TreeWatch watch_;
    std::optional<Clock::time_point> redirected_at_;
    std::optional<std::string> redirected_on_;  // the display's name, with redirected_at_
};

// A window capture on a worker of the display: its steps run there, one
// after the other, and what they changed on the connection is undone when
// the capture goes, also after its caller stopped waiting.
class WindowCapture {
  public:
    WindowCapture(X11Worker worker, Window window)
        : worker_(std::move(worker)), session_(std::make_shared<WindowSession>(window)) {}
    WindowCapture(const WindowCapture&) = delete;
    WindowCapture& operator=(const WindowCapture&) = delete;
    ~WindowCapture() {
        worker_.then([session = session_](Display* display) { session->end(display); });
    }

    // `step` (Connection&, WindowSession&) -> Result<T> on the worker.
    template <class Step>
    auto run(Step step) {
        return on_worker(worker_, [session = session_, step](Connection& conn) mutable {
            return step(conn, *session);
        });
    }

  private:
    X11Worker worker_;
    std::shared_ptr<WindowSession> session_;
};

class X11Screen final : public ScreenFacility {
  public:
    explicit X11Screen(std::optional<std::string> name) : name_(std::move(name)) {}

    Result<std::vector<DisplayInfo>> displays() override {
        return on_display(name_, [](Connection& conn) -> Result<std::vector<DisplayInfo>> {
            Display* display = conn.get();
            int event_base = 0;
            int error_base = 0;
            int major = 0;
            int minor = 0;
            if (xlib().XRRQueryExtension(display, &event_base, &error_base) == 0 ||
                xlib().XRRQueryVersion(display, &major, &minor) == 0 || (major == 1 && minor < 5)) {
                const int screen = DefaultScreen(display);
                return std::vector<DisplayInfo>{
                    {.id = 0,
                     .width = static_cast<std::uint32_t>(DisplayWidth(display, screen)),
                     .height = static_cast<std::uint32_t>(DisplayHeight(display, screen))}};
            }
            int count = 0;
            XRRMonitorInfo* monitors = xlib().XRRGetMonitors(display, conn.root(), True, &count);
            if (conn.failed() || monitors == nullptr) {
                if (monitors != nullptr) xlib().XRRFreeMonitors(monitors);
                return fail(conn.failure("could not list the monitors of the X display"));
            }
            std::vector<DisplayInfo> primary;
            std::vector<DisplayInfo> others;
            for (int i = 0; i < count; ++i) {
                const XRRMonitorInfo& m = monitors[i];
                if (m.width <= 0 || m.height <= 0) continue;
                const DisplayInfo info{.id = static_cast<std::uint32_t>(m.name),
                                       .x = m.x,
                                       .y = m.y,
                                       .width = static_cast<std::uint32_t>(m.width),
                                       .height = static_cast<std::uint32_t>(m.height)};
                (m.primary != 0 ? primary : others).push_back(info);
            }
            xlib().XRRFreeMonitors(monitors);
            primary.insert(primary.end(), others.begin(), others.end());
            return primary;
        });
    }

    Result<RgbaImage> capture(const DisplayInfo& info) override {
        return on_display(name_, [info](Connection& conn) -> Result<RgbaImage> {
            Display* display = conn.get();
            const int screen = DefaultScreen(display);
            // The part of the monitor that lies on the screen.
            const std::int64_t left = std::max<std::int64_t>(info.x, 0);
            const std::int64_t top = std::max<std::int64_t>(info.y, 0);
            const std::int64_t right = std::min<std::int64_t>(std::int64_t{info.x} + info.width,
                                                              DisplayWidth(display, screen));
            const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{info.y} + info.height,
                                                               DisplayHeight(display, screen));
            if (right <= left || bottom <= top) {
                return fail(fmt::format("display {} lies outside the X screen", info.id));
            }
            const auto width = static_cast<std::uint32_t>(right - left);
            const auto height = static_cast<std::uint32_t>(bottom - top);
            const ImagePtr image(xlib().XGetImage(display, conn.root(), static_cast<int>(left),
                                                  static_cast<int>(top), width, height, AllPlanes,
                                                  ZPixmap));
            if (conn.failed() || image == nullptr) {
                return fail(conn.failure("XGetImage could not read the display's pixels"));
            }
            auto rgba =
                TRY(image_pixels(*image, *DefaultVisual(display, screen),
                                 DefaultDepth(display, screen), width, height, ChannelOrder::Rgba));
            return RgbaImage{.rgba = std::move(rgba), .width = width, .height = height};
        });
    }

    std::optional<std::string> window_title(std::int64_t handle) override {
        if (!names_a_window(handle)) return {};
        auto title =
            on_display(name_, [handle](Connection& conn) -> Result<std::optional<std::string>> {
                return read_title(conn, static_cast<Window>(handle));
            });
        return title ? std::move(*title) : std::nullopt;
    }

    std::int64_t client_window(std::int64_t handle) override {
        if (!names_a_window(handle)) return handle;
        const auto client =
            on_display(name_, [handle](Connection& conn) -> Result<std::optional<Window>> {
                return client_of(conn, conn.atom("WM_STATE"), static_cast<Window>(handle));
            });
        return client && *client ? static_cast<std::int64_t>(**client) : handle;
    }

    std::int64_t top_level_window(std::int64_t handle) override {
        if (!names_a_window(handle)) return handle;
        const auto line = on_display(
            name_, [handle](Connection& conn) -> Result<std::optional<std::vector<Window>>> {
                return ancestry(conn, static_cast<Window>(handle));
            });
        return line && *line ? static_cast<std::int64_t>((*line)->back()) : handle;
    }

    std::vector<WindowGroup> window_groups(std::int64_t handle) override {
        const std::vector<WindowGroup> unknown = {{WindowFacts{.handle = handle}}};
        if (!names_a_window(handle)) return unknown;
        auto groups =
            on_display(name_, [handle](Connection& conn) -> Result<std::vector<WindowGroup>> {
                Judgement judgement(conn);
                judgement.judge(static_cast<Window>(handle), 0);
                return std::move(judgement).groups();
            });
        return groups ? std::move(*groups) : unknown;
    }

    std::optional<std::uint32_t> window_pid(std::int64_t handle) override {
        if (!names_a_window(handle)) return {};
        const auto pid =
            on_display(name_, [handle](Connection& conn) -> Result<std::optional<std::uint32_t>> {
                XWindowAttributes attributes{};
                const int ok = xlib().XGetWindowAttributes(conn.get(), static_cast<Window>(handle),
                                                           &attributes);
                if (conn.failed() || ok == 0) return std::nullopt;
                return read_pid(conn, static_cast<Window>(handle));
            });
        return pid ? *pid : std::nullopt;
    }

    Result<WindowPixels> window_pixels(std::int64_t handle) override {
        if (!names_a_window(handle)) return fail(std::string(kWindowGone));
        WindowCapture capture(TRY(reserve_x11_worker(name_)), static_cast<Window>(handle));
        return capture.run([](Connection& conn, WindowSession& session) -> Result<WindowPixels> {
            TRY(session.prepare(conn));
            return session.read(conn);
        });
    }

    Result<JudgedPixels> judged_window_pixels(std::int64_t handle,
                                              const WindowJudge& may_capture) override;

    std::vector<WindowInfo> windows() override {
        auto listed = on_display(name_, [](Connection& conn) -> Result<std::vector<WindowInfo>> {
            Display* display = conn.get();
            std::vector<Window> candidates;
            const auto clients =
                read_property(conn, conn.root(), conn.atom("_NET_CLIENT_LIST"), XA_WINDOW, 1 << 16);
            if (clients && clients->type == XA_WINDOW && clients->format == 32) {
                candidates.assign(clients->items.begin(), clients->items.end());
            } else if (const auto tree = query_tree(conn, conn.root(), Reading::Children)) {
                // XQueryTree lists from the bottom of the stack up.
                candidates.assign(tree->children.rbegin(), tree->children.rend());
            }
            std::vector<WindowInfo> out;
            for (const Window window : candidates) {
                if (!names_a_window(static_cast<std::int64_t>(window))) continue;
                XWindowAttributes attributes{};
                const int ok = xlib().XGetWindowAttributes(display, window, &attributes);
                if (conn.failed() || ok == 0 || attributes.map_state != IsViewable) continue;
                auto title = read_title(conn, window);
                if (!title || text::is_blank(*title)) continue;
                out.push_back({.title = std::move(*title),
                               .handle = static_cast<std::int64_t>(window),
                               .pid = read_pid(conn, window).value_or(0)});
            }
            return out;
        });
        return listed ? std::move(*listed) : std::vector<WindowInfo>{};
    }

  private:
    std::optional<std::string> name_;
};

Result<JudgedPixels> X11Screen::judged_window_pixels(std::int64_t handle,
                                                     const WindowJudge& may_capture) {
    // A window nobody knows stands for what could not be judged.
    const std::vector<WindowGroup> unknown = {{WindowFacts{.handle = handle}}};
    if (!names_a_window(handle)) {
        if (!may_capture(unknown)) return JudgedPixels{.groups = unknown};
        return fail(std::string(kWindowGone));
    }
    WindowCapture capture(TRY(reserve_x11_worker(name_)), static_cast<Window>(handle));
    bool prepared = false;
    for (int attempt = 0; attempt < kJudgeAttempts; ++attempt) {
        auto groups = TRY(capture.run(
            [](Connection& conn, WindowSession& session) -> Result<std::vector<WindowGroup>> {
                return session.judge(conn);
            }));
        if (!may_capture(groups)) return JudgedPixels{.groups = std::move(groups)};
        if (!prepared) {
            TRY(capture.run([](Connection& conn, WindowSession& session) -> Result<void> {
                return session.prepare(conn);
            }));
            prepared = true;
        }
        auto held = TRY(capture.run(
            [](Connection& conn, WindowSession& session) { return session.read_held(conn); }));
        if (held.out_of_time) continue;
        // Judged again in the hold that copied the pixels: that judgement
        // is theirs.
        if (held.regrouped && *held.regrouped != groups) {
            groups = std::move(*held.regrouped);
            if (!may_capture(groups)) return JudgedPixels{.groups = std::move(groups)};
        }
        return JudgedPixels{.pixels = std::move(held.pixels), .groups = std::move(groups)};
    }
    // The tree changed faster than it could be judged.
    const std::vector<WindowGroup> unjudged = {{WindowFacts{}}};
    if (!may_capture(unjudged)) return JudgedPixels{.groups = unjudged};
    return fail(std::string(kTreeUnsettled));
}

}  // namespace

std::unique_ptr<ScreenFacility> make_x11_screen(std::optional<std::string> display_name) {
    return std::make_unique<X11Screen>(std::move(display_name));
}

ScreenFacility& x11_screen() {
    static X11Screen screen{std::nullopt};
    return screen;
}

}  // namespace kyv::platform
