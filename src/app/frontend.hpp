// Kyv's embedded front end as the IPC gateway serves it: the desktop page,
// compiled into the binary from src/app/assets/ at build time
// (cmake/embed_text.cmake). It takes the gateway token from its address
// fragment ("#token=..."), which never reaches a server or a log; shows how
// the start went (`boot_health`) and, while the model server is not ready,
// its state and what to do (`setup_readiness`); keeps the conversation with
// the assistant (the operator's words above each answer) while it is open;
// shows what the phones paired through the web client ask Kyv, as Kyv
// answers them; folds the raw events away; and says that it is
// disconnected, and how to come back, when Kyv stops or restarts.
#pragma once

#include <string_view>
#include <vector>

#include "shell/config.hpp"

namespace kyv::app {

// "index.html", the module "app.js" and the module it imports,
// kLongTextModule, which is the phone page's (remote/assets/). The page runs
// no inline script: the content security policy allows scripts from the
// gateway's own origin only.
std::vector<shell::Asset> frontend_assets();

namespace frontend {

// How both pages show texts of any length without freezing.
inline constexpr std::string_view kLongTextModule = "long_text.mjs";

// The bytes of src/app/assets/index.html and app.js.
std::string_view desktop_index_html();
std::string_view desktop_app_js();

}  // namespace frontend

}  // namespace kyv::app
