// The tray model of the headless shell: menu items with ids and texts, a
// menu, and tray icons with an icon, a tooltip, the menu, the
// menu-on-left-click switch and two handlers (menu choices, mouse events on
// the icon). `TrayIcon` is a handle; the application keeps every icon added
// to it until the process ends.
//
// Driving: `click`, `send` and `choose` stand in for the user. Events reach
// the handlers on the event-loop thread (at once when called there, else
// posted). A right-button release opens the menu, and so does a left-button
// release when menu-on-left-click is on, as a desktop tray does.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/config.hpp"
#include "util/result.hpp"

namespace kyv::shell {

class AppHandle;

struct MenuItem {
    enum class State : std::uint8_t { Enabled, Disabled };

    std::string id;
    std::string text;
    State state = State::Enabled;
    bool operator==(const MenuItem&) const = default;

    // Fails on an empty id or text.
    static Result<MenuItem> create(std::string id, std::string text, State state = State::Enabled);
};

struct Menu {
    std::vector<MenuItem> items;

    // Fails when two items share an id.
    static Result<Menu> with_items(std::vector<MenuItem> items);
};

struct MenuEvent {
    std::string id;
};

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };
enum class TrayIconEventKind { Click, DoubleClick, Enter, Move, Leave };

struct TrayIconEvent {
    TrayIconEventKind kind = TrayIconEventKind::Click;
    MouseButton button = MouseButton::Left;                // Click, DoubleClick
    MouseButtonState button_state = MouseButtonState::Up;  // Click
    Position position;
};

using MenuEventHandler = std::function<void(const AppHandle&, const MenuEvent&)>;
using TrayIconEventHandler = std::function<void(const AppHandle&, const TrayIconEvent&)>;

struct TrayIconSpec {
    std::string id = "main";
    Icon icon;
    std::string tooltip;
    Menu menu;
    bool menu_on_left_click = true;
    MenuEventHandler on_menu_event;
    TrayIconEventHandler on_tray_icon_event;
};

namespace detail {
struct TrayState;
}

class TrayIcon {
  public:
    explicit TrayIcon(std::shared_ptr<detail::TrayState> state);

    const std::string& id() const;
    const std::string& tooltip() const;
    const Icon& icon() const;
    const Menu& menu() const;
    bool menu_on_left_click() const;
    // How often the menu opened so far.
    int menu_open_count() const;

    // A mouse click (press or release) on the icon.
    void click(MouseButton button, MouseButtonState state);
    // Any mouse event on the icon.
    void send(TrayIconEvent event);
    // The user picks the item `id` from the open menu. Fails when the menu
    // has no enabled item of that id.
    Result<void> choose(std::string_view id);

  private:
    std::shared_ptr<detail::TrayState> state_;
};

}  // namespace kyv::shell
