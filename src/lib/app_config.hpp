// The application configuration embedded in Kyv: product name, version,
// bundle identifier, the windows "main" and "overlay", the icon, the content
// security policy, and the updater's configuration.
#pragma once

#include <string_view>

#include "shell/config.hpp"
#include "shell/plugins.hpp"

namespace kyv::lib {

// Origins of the shell's asset and IPC channels, as the content security
// policy names them.
inline constexpr std::string_view kAssetOrigin = "kyv-asset://localhost";
inline constexpr std::string_view kIpcOrigin = "kyv-ipc://localhost";

// Builds the configuration (on the configuration thread, see run.cpp).
shell::AppConfig app_config();

// The updater plugin's configuration.
shell::UpdaterPlugin updater_plugin();

}  // namespace kyv::lib
