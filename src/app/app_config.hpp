// The application configuration embedded in Kyv: product name, version,
// bundle identifier, the windows "main" and "overlay", the icon, the front
// end with its content security policy, and the updater's configuration.
#pragma once

#include <string>
#include <string_view>

#include "shell/config.hpp"
#include "shell/plugins.hpp"

namespace kyv::app {

// The content security policy of the front end's pages, completed with the
// origin the IPC gateway serves them from: it is both the asset origin and
// the IPC origin (whose event channel is the WebSocket on the same port).
std::string content_security_policy(std::string_view gateway_origin);

// Builds the configuration (on the configuration thread, see run.cpp).
shell::AppConfig app_config();

// The updater plugin's configuration.
shell::UpdaterPlugin updater_plugin();

}  // namespace kyv::app
