// The setup hook. For now it holds only its last step, installing the tray;
// the steps before it (data folder, database, managed state, remote access,
// scheduler, hotkeys, overlay placement) join as their modules arrive.
#include "lib/setup.hpp"

#include "lib/tray.hpp"

namespace kyv::lib {

Result<void> setup(const shell::AppHandle& app) {
    // A tray that cannot be installed does not stop the start.
    (void)build_tray(app);
    return {};
}

}  // namespace kyv::lib
