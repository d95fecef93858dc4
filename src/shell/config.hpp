// The application configuration the shell runs with: product facts, the
// windows it creates at start (with every attribute a window has), the
// default window icon, the embedded front end and its content security
// policy. The embedded configuration of Kyv itself is built in app/.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyv::shell {

// An image as the shell keeps it: RGBA pixels, row by row.
struct Icon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
    bool operator==(const Icon&) const = default;
};

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    bool operator==(const Rgba&) const = default;
};

enum class Theme { Light, Dark };

// Sizes and positions in logical pixels (the shell's scale factor is 1, so
// they equal physical pixels).
struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Size&) const = default;
};
struct Position {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const Position&) const = default;
};

struct WindowConfig {
    std::string label;
    std::string url = "index.html";
    std::string title;
    Size size{800, 600};
    std::optional<Size> min_size;
    std::optional<Size> max_size;
    std::optional<Position> position;  // none: centred or placed by the shell
    bool center = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool visible = true;
    bool focused = true;
    bool decorations = true;
    bool shadow = true;
    bool skip_taskbar = false;
    bool transparent = false;
    bool always_on_top = false;
    std::optional<Theme> theme;
    std::optional<Rgba> background_color;
    bool drag_drop_enabled = true;
};

// One file of the embedded front end, served by the IPC gateway at "/" + path.
struct Asset {
    std::string path;  // "index.html", "app.js"
    std::string content_type;
    // Bytes that live as long as the program (the embedded files), read
    // where they are rather than copied at every start.
    std::string_view body;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;  // also the name of the per-user data folder
    std::string frontend_dist = "embedded";
    std::vector<WindowConfig> windows;
    std::optional<Icon> default_window_icon;
    // The front end; "index.html" is also served at "/".
    std::vector<Asset> assets;
    // The policy the front end's pages are served under, completed with the
    // origin the gateway serves them from ("http://127.0.0.1:{port}").
    std::function<std::string(std::string_view origin)> content_security_policy;
};

}  // namespace kyv::shell
