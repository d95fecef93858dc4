// Tray icons of the headless shell (see tray.hpp).
#include "shell/tray.hpp"

#include <atomic>
#include <set>

#include <fmt/format.h>

#include "shell/app_core.hpp"

namespace kyv::shell {
namespace detail {

struct TrayState {
    // Weak, so an icon handle does not keep the application alive; send and choose lock it for
    // each event.
    std::weak_ptr<AppCore> app;
    TrayIconSpec spec;  // never changes after the icon is added
    // Atomic because the delivered event raises it while menu_open_count may read it from another
    // thread.
    std::atomic<int> menu_opened{0};
};

}  // namespace detail

Result<MenuItem> MenuItem::create(std::string id, std::string text, State state) {
    if (id.empty()) return fail("a menu item needs an id");
    if (text.empty()) return fail(fmt::format("menu item \"{}\" needs a text", id));
    return MenuItem{.id = std::move(id), .text = std::move(text), .state = state};
}

Result<Menu> Menu::with_items(std::vector<MenuItem> items) {
    std::set<std::string> ids;
    // Ids must be unique because choose finds an item by its id. Empty ids and texts are checked
    // in MenuItem::create, not here.
    for (const auto& item : items)
        if (!ids.insert(item.id).second)
            return fail(fmt::format("menu item id \"{}\" is used twice", item.id));
    return Menu{std::move(items)};
}

TrayIcon::TrayIcon(std::shared_ptr<detail::TrayState> state) : state_(std::move(state)) {}

const std::string& TrayIcon::id() const {
    return state_->spec.id;
}
const std::string& TrayIcon::tooltip() const {
    return state_->spec.tooltip;
}
const Icon& TrayIcon::icon() const {
    return state_->spec.icon;
}
const Menu& TrayIcon::menu() const {
    return state_->spec.menu;
}
bool TrayIcon::menu_on_left_click() const {
    return state_->spec.menu_on_left_click;
}
int TrayIcon::menu_open_count() const {
    return state_->menu_opened.load();
}

void TrayIcon::click(MouseButton button, MouseButtonState state) {
    send(TrayIconEvent{TrayIconEventKind::Click, button, state, {}});
}

void TrayIcon::send(TrayIconEvent event) {
    auto app = state_->app.lock();
    if (!app) return;
    // The closure owns the application and the tray state, so a posted event still finds both
    // after the TrayIcon handle is gone.
    app->deliver([app, tray = state_, event] {
        const auto& spec = tray->spec;
        // The handler runs before the count is raised, so reading menu_open_count inside it gives
        // the number without this click.
        if (spec.on_tray_icon_event) spec.on_tray_icon_event(AppHandle(app), event);
        bool release =
            event.kind == TrayIconEventKind::Click && event.button_state == MouseButtonState::Up;
        // With menu_on_left_click off, a left release gives false and a right release true; a
        // press or a double click opens nothing for either button.
        bool opens = release && (event.button == MouseButton::Right ||
                                 (event.button == MouseButton::Left && spec.menu_on_left_click));
        // A menu without items does not count as opened.
        if (opens && !spec.menu.items.empty()) tray->menu_opened++;
    });
}

Result<void> TrayIcon::choose(std::string_view id) {
    const auto& items = state_->spec.menu.items;
    // A disabled item is passed over, so choosing it fails with the same text as an unknown id.
    auto it = std::find_if(items.begin(), items.end(), [&](const MenuItem& m) {
        return m.id == id && m.state == MenuItem::State::Enabled;
    });
    if (it == items.end()) return fail(fmt::format("the tray menu has no item \"{}\"", id));
    auto app = state_->app.lock();
    // With the application gone there is no handler to call, and the choice still counts as made.
    if (!app) return {};
    app->deliver([app, tray = state_, event = MenuEvent{it->id}] {
        if (tray->spec.on_menu_event) tray->spec.on_menu_event(AppHandle(app), event);
    });
    return {};
}

namespace detail {

const std::string& tray_id(const TrayState& tray) {
    return tray.spec.id;
}

Result<std::shared_ptr<TrayState>> make_tray_state(std::weak_ptr<AppCore> app, TrayIconSpec spec) {
    const Icon& icon = spec.icon;
    // Four bytes for each pixel: 32x32 needs exactly 4096. The cast makes the product be computed
    // as size_t.
    if (icon.width == 0 || icon.height == 0 ||
        icon.rgba.size() != std::size_t(icon.width) * icon.height * 4)
        return fail(fmt::format("the tray icon image of {}x{} pixels holds {} bytes", icon.width,
                                icon.height, icon.rgba.size()));
    auto state = std::make_shared<TrayState>();
    state->app = std::move(app);
    // `icon` refers into `spec`, so the checks and their message have to come before this move.
    state->spec = std::move(spec);
    return state;
}

}  // namespace detail
}  // namespace kyv::shell
