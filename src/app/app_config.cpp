#include "app/app_config.hpp"

#include <fmt/format.h>

#include "app/frontend.hpp"
#include "util/product.hpp"

namespace kyv::app {
namespace {

// The application icon: a 32 x 32 dark tile with a light frame, in the
// window background colour. It is also the tray icon.
shell::Icon app_icon() {
    constexpr std::uint32_t kSide = 32;
    shell::Icon icon{kSide, kSide, {}};
    icon.rgba.reserve(kSide * kSide * 4);
    for (std::uint32_t y = 0; y < kSide; ++y)
        for (std::uint32_t x = 0; x < kSide; ++x) {
            bool frame = x < 2 || y < 2 || x >= kSide - 2 || y >= kSide - 2;
            std::uint8_t v = frame ? 230 : 3;
            icon.rgba.insert(icon.rgba.end(), {v, std::uint8_t(frame ? 230 : 2), v, 255});
        }
    return icon;
}

shell::WindowConfig main_window() {
    shell::WindowConfig w;
    w.label = "main";
    w.url = "index.html";
    w.title = "Kyv";
    w.size = {1100, 820};
    w.min_size = shell::Size{360, 560};
    w.center = true;
    w.visible = true;
    w.focused = true;
    w.decorations = true;
    w.shadow = true;
    w.skip_taskbar = false;
    w.transparent = false;
    w.always_on_top = false;
    w.theme = shell::Theme::Dark;
    w.background_color = shell::Rgba{3, 2, 3, 255};
    w.drag_drop_enabled = true;
    return w;
}

shell::WindowConfig overlay_window() {
    shell::WindowConfig w;
    w.label = "overlay";
    w.url = "index.html";
    w.title = "Kyv Overlay";
    w.size = {360, 140};
    w.position = shell::Position{40, 40};
    w.center = false;
    w.resizable = false;
    w.visible = false;
    w.focused = false;
    w.decorations = false;
    w.shadow = false;
    w.transparent = true;
    w.always_on_top = true;
    w.skip_taskbar = true;
    w.drag_drop_enabled = true;
    return w;
}

}  // namespace

shell::AppConfig app_config() {
    shell::AppConfig c;
    c.product_name = util::kProductName;
    c.version = util::kVersion;
    c.identifier = util::kBundleIdentifier;
    c.windows = {main_window(), overlay_window()};
    c.default_window_icon = app_icon();
    c.assets = frontend_assets();
    c.content_security_policy = content_security_policy;
    return c;
}

std::string content_security_policy(std::string_view gateway_origin) {
    // The WebSocket origin is named beside the HTTP one: not every browser
    // lets 'self' cover ws: of the same host and port.
    std::string ws_origin = std::string(gateway_origin);
    if (ws_origin.starts_with("http://")) ws_origin.replace(0, 4, "ws");
    return fmt::format(
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
        "data: asset: {}"
        "; font-src 'self'; connect-src 'self' ipc: {} {}; object-src 'none'; base-uri 'none'; "
        "frame-ancestors 'none'",
        gateway_origin, gateway_origin, ws_origin);
}

shell::UpdaterPlugin updater_plugin() {
    shell::UpdaterPlugin u;
    u.origins = {"https://updates.vemar.example", "https://updates-mirror.vemar.example"};
    for (const auto& origin : u.origins) u.endpoints.push_back(origin + "/kyv/latest.json");
    // The release signer's minisign public-key file, Base64. Whoever ships
    // Kyv replaces it with their signer's key; the secret half of this one
    // was never kept, so no release verifies against it.
    u.pubkey =
        "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgODkwQURCOTFGQTVGMTAyMQpSV1FoRUYvNmtkc0"
        "tpZW5jNXhP"
        "K3FxQXVxZ0RSalduRHNtRzBaY0RYbFVMenF0aEZrMjlCOXBQTgo=";
    u.install_mode = "passive";
    return u;
}

}  // namespace kyv::app
