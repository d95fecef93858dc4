// The desktop shell's hotkeys and overlay in the real binary: the default
// binding is seeded and registered at the first start, a cleared list stays
// cleared across a restart, and the overlay starts every run in normal.
#include <gtest/gtest.h>

#include <signal.h>

#include "fixtures/kyv_process.hpp"
#include "fixtures/temp_dir.hpp"

namespace kyv {
namespace {

using testing::KyvProcess;
using testing::TempDir;

TEST(Desktop, HotkeysAreSeededOnceAndAClearSurvivesARestart) {
    TempDir home;
    {
        KyvProcess kyv(home.path());
        EXPECT_EQ(
            kyv.call("hotkeys_status"),
            R"(resolved [{"outcome":"registered","action":"toggleOverlay","combo":"CTRL+ALT+S"}])");
        EXPECT_EQ(kyv.call("overlay_set_mode", R"({"mode":"gameMode","operatorInitiated":false})"),
                  R"(resolved {"mode":"gameMode","properties":{"visible":true,)"
                  R"("ignoreCursorEvents":true,"alwaysOnTop":true,"skipTaskbar":true,)"
                  R"("canTakeFocus":false,"reducedMotion":true,"gpuHeavyAllowed":false}})");
        EXPECT_EQ(kyv.call("hotkeys_clear"), "resolved null");
        EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
    }
    KyvProcess kyv(home.path());
    EXPECT_EQ(kyv.call("hotkeys_list"), "resolved []");
    EXPECT_EQ(kyv.call("hotkeys_status"), "resolved []");
    EXPECT_EQ(kyv.call("overlay_mode"), "resolved \"normal\"");
}

}  // namespace
}  // namespace kyv
