// The setup hook. For now it holds only its last step, installing the tray;
// the steps before it (data folder, database, managed state, remote access,
// scheduler, hotkeys, overlay placement) join as their modules arrive.
#include "lib/setup.hpp"

#include <fmt/format.h>

#include "boot/startup_log.hpp"
#include "lib/tray.hpp"

namespace kyv::lib {

Result<void> setup(const shell::AppHandle& app) {
    // A tray that cannot be installed does not stop the start.
    if (auto tray = build_tray(app); !tray) boot::log_line(fmt::format("[tray] could not install: {}", tray.error()));
    return {};
}

}  // namespace kyv::lib
