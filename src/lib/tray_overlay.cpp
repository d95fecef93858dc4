// "Show Overlay" from the tray. The overlay module fills this in: when its
// OverlayState is registered, switch the overlay to the mode overlay with
// operator-initiated true and drop the result. Until that module exists the
// entry does nothing.
#include "lib/tray.hpp"

namespace kyv::lib {

void show_overlay_from_tray(const shell::AppHandle&) {}

}  // namespace kyv::lib
