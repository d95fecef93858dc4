// The screen as capture sees it: the displays with their pixels, and the
// top-level windows with their titles, owning processes and pixels. A
// `ScreenFacility` is the interface; platform/x11.hpp has the X11 one, tests
// may bring their own. Every operation is one self-contained round with the
// windowing system (nothing is kept between calls), may be called from any
// thread, and reports a failure as a text: a window that vanished or a
// windowing system that is gone never ends the process.
//
// Window handles are signed 64-bit numbers as the front end carries them; a
// handle that cannot name a window reads as "no window".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/image.hpp"
#include "util/result.hpp"

namespace kyv::platform {

// One display (monitor): an identifier that is stable while it stays
// connected, and its rectangle on the screen.
struct DisplayInfo {
    std::uint32_t id = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// 8-bit pixels as blue, green, red and alpha, rows from top to bottom.
struct WindowPixels {
    std::vector<std::uint8_t> bgra;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// One listed window: its title as read (not trimmed), its handle and the id
// of its owning process (0 when unknown).
struct WindowInfo {
    std::string title;
    std::int64_t handle = 0;
    std::uint32_t pid = 0;
};

// What the capture rules read of one window: its title (as
// ScreenFacility::window_title reads it) and the id of its owning process,
// each none when unknown, and whether it stands for the application of its
// group (ScreenFacility::window_groups).
struct WindowFacts {
    std::int64_t handle = 0;
    std::optional<std::string> title;
    std::optional<std::uint32_t> pid;
    bool stands_for_application = true;
    bool operator==(const WindowFacts&) const = default;
};
// The windows of one application, its client first.
using WindowGroup = std::vector<WindowFacts>;

// Whether a window may be captured, judged by its groups
// (ScreenFacility::window_groups).
using WindowJudge = std::function<bool(const std::vector<WindowGroup>&)>;

// The windows a capture of a window was judged by, and its pixels when the
// judgement let them be read (none when it refused them), as the window tree
// stood when they were read (ScreenFacility::judged_window_pixels).
struct JudgedPixels {
    std::optional<WindowPixels> pixels;
    std::vector<WindowGroup> groups;
};

// The failure texts shared by every facility: a window that is not there, a
// display that stopped answering: another program holds it (its server runs
// and does not answer), or it has not answered (its server is stopped, has
// not been seen to answer yet, or cannot be seen), or only Kyv's own
// connection waits for it (it answers others).
inline constexpr std::string_view kWindowGone = "window no longer exists";
// "the X display is held by another program: it has not answered for
// {silence} s" (whole seconds, at least 1).
std::string display_held(std::chrono::seconds silence);
// "the X display has not answered for {silence} s" (at least 1).
std::string display_unanswered(std::chrono::seconds silence);
// "Kyv's own connection to the X display is still waiting for the server,
// which answers other connections: it has not answered it for {silence} s"
// (at least 1).
std::string own_connection_waiting(std::chrono::seconds silence);
// Whether `text` is one display_held, display_unanswered or
// own_connection_waiting gives.
bool is_display_silent(std::string_view text);

class ScreenFacility {
  public:
    virtual ~ScreenFacility() = default;

    // The displays, the primary one first, the others in the system's order.
    virtual Result<std::vector<DisplayInfo>> displays() = 0;
    // The pixels of `display` (one of displays()).
    virtual Result<RgbaImage> capture(const DisplayInfo& display) = 0;
    // The top-level client window that holds `handle`, whose title and
    // process stand for what `handle` shows: the nearest of the window and
    // its ancestors below the root that a window manager marked as its client
    // (WM_STATE), else the ancestor that is a child of the root, or, when
    // that is a window manager's frame, the marked client inside it. The
    // handle itself when it names no window, is the root, or the tree cannot
    // be read; also for a facility without a window hierarchy.
    virtual std::int64_t client_window(std::int64_t handle) { return handle; }
    // The ancestor of `handle` (or the window itself) that is a child of the
    // root. The handle itself when it names no window, is the root, or the
    // tree cannot be read; also for a facility without a window hierarchy.
    virtual std::int64_t top_level_window(std::int64_t handle) { return handle; }
    // The windows a capture of `handle` is judged by, in groups, each judged
    // as one application asked for by itself, in this order:
    //  1. the window asked for: the client that holds it (client_window),
    //     the top-level window that contains it and the client found inside
    //     that one (these two stand for the application only when that client
    //     is the one that holds `handle`), `handle` itself, then every window
    //     between `handle` and the top-level window that lies in no other
    //     client, then every window inside `handle` that lies in no other
    //     client (these standing for nothing);
    //  2. each client between `handle` and the root above the one that holds
    //     it (a window a window manager would mark, WM_STATE), from the top
    //     down, with the windows between that lie in it;
    //  3. each other client inside `handle`, with the windows inside it;
    //  4. what these belong to, each judged in turn as asked for by itself:
    //     the window a client or the top-level window is transient for
    //     (WM_TRANSIENT_FOR: a dialog's owner); for a top-level window no
    //     window manager handles (override-redirect: a menu, a tooltip) that
    //     names none, the clients of the same connection to the display.
    // Every walk has a bound; one that reaches it ends the groups with a
    // group of one unknown window.
    // This default knows no hierarchy beyond client_window and
    // top_level_window: group 1 alone, without the windows inside.
    virtual std::vector<WindowGroup> window_groups(std::int64_t handle);
    // The window's title: at most 511 UTF-16 units, invalid text replaced by
    // U+FFFD; none when the window has no title or is no window.
    virtual std::optional<std::string> window_title(std::int64_t handle) = 0;
    // The id of the process that owns the window; none when unknown.
    virtual std::optional<std::uint32_t> window_pid(std::int64_t handle) = 0;
    // The window's own content, also where other windows cover it.
    virtual Result<WindowPixels> window_pixels(std::int64_t handle) = 0;
    // The window's groups judged by `may_capture` before any pixel is read,
    // and its pixels only when that lets them be read, with the groups as
    // they stood when the pixels were read: what was judged and changed
    // before that is judged again (`may_capture` may be asked more than
    // once; the groups answered are those it was last asked about). A window
    // whose tree keeps changing is judged at last as one group of a window
    // nobody knows. This default reads the groups, then the pixels.
    virtual Result<JudgedPixels> judged_window_pixels(std::int64_t handle,
                                                      const WindowJudge& may_capture);
    // The visible top-level windows with a title that is not blank, in the
    // system's order. Never fails: no windowing system lists nothing.
    virtual std::vector<WindowInfo> windows() = 0;
};

// How a packed pixel buffer is laid out: bits per pixel (16, 24 or 32), bytes
// per row, byte order of a pixel, and which bits hold each channel. An alpha
// mask of 0 means the pixels are opaque.
struct PixelLayout {
    int bits_per_pixel = 32;
    std::size_t bytes_per_line = 0;
    bool big_endian = false;
    std::uint32_t red_mask = 0xFF0000;
    std::uint32_t green_mask = 0xFF00;
    std::uint32_t blue_mask = 0xFF;
    std::uint32_t alpha_mask = 0;
};

enum class ChannelOrder { Rgba, Bgra };

// Converts `width` × `height` pixels of `layout` into 8-bit channels in
// `order`; channels narrower than 8 bits are scaled to the full range, alpha
// is 255 when the layout has none. Fails for a layout it cannot read or a
// buffer shorter than its rows.
Result<std::vector<std::uint8_t>> convert_pixels(const PixelLayout& layout,
                                                 std::span<const std::uint8_t> data,
                                                 std::uint32_t width, std::uint32_t height,
                                                 ChannelOrder order);

}  // namespace kyv::platform
