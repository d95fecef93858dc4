// "Show Overlay" from the tray: the overlay goes to the mode overlay as the
// operator's own request; the result of the switch is dropped.
#include "app/tray.hpp"
#include "overlay/commands.hpp"

namespace kyv::app {

void show_overlay_from_tray(const shell::AppHandle& app) {
    if (auto* state = app.try_state<overlay::OverlayState>())
        (void)overlay::commands::overlay_set_mode(app, *state, overlay::OverlayMode::Overlay, true);
}

}  // namespace kyv::app
