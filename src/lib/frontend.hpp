// Kyv's embedded front end as the IPC gateway serves it: a minimal page that
// proves the channel. It takes the gateway token from its address fragment
// ("#token=..."), which never reaches a server or a log, asks for
// `boot_health` and shows the answer, and lists the events it receives.
#pragma once

#include <vector>

#include "shell/config.hpp"

namespace kyv::lib {

// "index.html" and "app.js". The page runs no inline script: the content
// security policy allows scripts from the gateway's own origin only.
std::vector<shell::Asset> frontend_assets();

}  // namespace kyv::lib
