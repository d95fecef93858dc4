// The source tree keeps the layers its README gives: scripts/check-layers
// (the one home of the rule, run before the build too) finds no break in it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fixtures/build_paths.hpp"
#include "fixtures/run_program.hpp"

namespace kyv::testing {
namespace {

TEST(Layers, NoIncludeOfTheSourceTreeRunsUpOrInACircle) {
    const std::filesystem::path root = source_dir();
    const ProgramOutcome checked =
        run_program({(root / "scripts" / "check-layers").string(), root.string()});
    EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
    EXPECT_TRUE(checked.out.starts_with("check-layers: ")) << checked.out;
    EXPECT_EQ(checked.err, "");
}

}  // namespace
}  // namespace kyv::testing
