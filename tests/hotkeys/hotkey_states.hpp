// What a test application needs for hotkey passes: the states a pass reads
// and the default binding a first start seeds.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "command/managed_state.hpp"
#include "hotkeys/registrar.hpp"
#include "hotkeys/store.hpp"
#include "overlay/state.hpp"
#include "settings/store.hpp"
#include "shell/app_handle.hpp"

namespace kyv::testing {

// Manages the database path `db`, the overlay, the action map and the last
// outcomes on `app`; the overlay's state.
inline overlay::OverlayState* manage_hotkey_states(const shell::AppHandle& app,
                                                   const std::filesystem::path& db) {
    app.manage(command::DbPath{db});
    app.manage(overlay::OverlayState{});
    app.manage(hotkeys::HotkeyActionMap{});
    app.manage(hotkeys::LastOutcomes{});
    return app.try_state<overlay::OverlayState>();
}

// Stores the default binding, as a first start does.
inline void seed_default_hotkey(const std::filesystem::path& db) {
    auto conn = settings::open(db);
    ASSERT_TRUE(conn) << conn.error();
    EXPECT_TRUE(hotkeys::store::seed_default(*conn, 1));
}

}  // namespace kyv::testing
