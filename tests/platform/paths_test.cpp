// Per-user folders: the data folder and the key folder, from the environment.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "fixtures/env.hpp"
#include "platform/paths.hpp"

namespace kyv::platform {
namespace {

// An empty or relative XDG_DATA_HOME counts as unset and falls back to HOME. HOME has to be
// absolute as well, and with neither usable the call fails instead of giving a path relative to
// the working directory.
TEST(AppDataDir, FollowsXdgThenHome) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string want;
    } cases[] = {
        {{{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}}, "/x/data/com.vemar.kyv-agent"},
        {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/com.vemar.kyv-agent"},
        {{{"XDG_DATA_HOME", "rel/data"}, {"HOME", "/home/u"}},
         "/home/u/.local/share/com.vemar.kyv-agent"},
        {{{"HOME", "/home/u"}}, "/home/u/.local/share/com.vemar.kyv-agent"},
        {{{"HOME", "relative"}}, "error"},
        {{}, "error"},
    };
    for (const auto& c : cases) {
        // The variables come from the case's map, so the result does not depend on the environment
        // the tests run in.
        auto got = app_data_dir("com.vemar.kyv-agent", testing::env_from(c.env));
        EXPECT_EQ(got ? got->string() : "error", c.want);
    }
}

// Each variable is tried in turn and passed over when empty or relative, so the third case skips
// two before it reaches HOME.
TEST(KeyFolder, FollowsAppDataThenXdgConfigThenHome) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string want;
    } cases[] = {
        {{{"APPDATA", "/a"}, {"XDG_CONFIG_HOME", "/x"}, {"HOME", "/home/u"}}, "/a/kyv-agent"},
        {{{"APPDATA", ""}, {"XDG_CONFIG_HOME", "/x"}, {"HOME", "/home/u"}}, "/x/kyv-agent"},
        {{{"APPDATA", "rel"}, {"XDG_CONFIG_HOME", "rel"}, {"HOME", "/home/u"}},
         "/home/u/.config/kyv-agent"},
        {{{"HOME", "/home/u"}}, "/home/u/.config/kyv-agent"},
        {{{"HOME", "relative"}}, "error"},
    };
    for (const auto& c : cases) {
        auto got = key_folder(testing::env_from(c.env));
        // Any failure reads as "error", which lets paths and failures share one table; the message
        // itself is not checked.
        EXPECT_EQ(got ? got->string() : "error", c.want);
    }
}

}  // namespace
}  // namespace kyv::platform
