// The shell's plugins as the application configures them. The updater and
// the opener are configuration kept in the managed state (`try_state<
// UpdaterPlugin>()`, `try_state<OpenerPlugin>()`) for the modules that use
// them; the global-shortcut plugin brings the shortcut registry with its one
// press handler (`AppHandle::global_shortcuts()`).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/global_shortcut.hpp"
#include "util/result.hpp"

namespace kyv::shell {

struct UpdaterPlugin {
    // The update service's origins (https, no path), in order: the Stable
    // endpoints below are built from them, and so is the Beta list.
    std::vector<std::string> origins;
    std::vector<std::string> endpoints;  // release documents, tried in order
    std::string pubkey;                  // minisign public key file, Base64
    std::string install_mode = "passive";
    // PEM file of the only roots the update service's certificates may chain
    // to; empty: the system's trust store. (Tests trust their own CA.)
    std::string trust_file;
    // The executable an install replaces; empty: the running program's file.
    std::filesystem::path install_path;
};

// Links the user follows leave the application for the desktop's own
// handler.
struct OpenerPlugin {
    bool intercept_links = true;
    std::string program = "xdg-open";

    // Hands `url` to `program` as its one argument and does not wait for it
    // (the child is reaped in the background). Only http, https and mailto
    // links are handed on: anything else (file:, custom schemes, a text that
    // starts like an option) could make the handler run or open local things.
    Result<void> open_url(std::string_view url) const;
};

struct GlobalShortcutPlugin {
    ShortcutHandler on_shortcut;
    // The system grabber the registry sits on; none: shortcuts stay inside
    // the application.
    SystemKeysFactory system_keys;
    // Run when that grabber's shortcuts changed by themselves.
    SystemKeysHandler on_system_keys;
};

using Plugin = std::variant<UpdaterPlugin, OpenerPlugin, GlobalShortcutPlugin>;

}  // namespace kyv::shell
