// The source tree keeps the layers its README gives: no include runs up, no
// modules include one another, every module folder has its layer
// (fixtures/module_graph.hpp says how the graph is read).
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fixtures/build_paths.hpp"
#include "fixtures/module_graph.hpp"

namespace kyv::testing {
namespace {

// Breaks that are known and not mended yet, by their key ("a -> b", a circle
// as "a <-> b"). An entry that no longer breaks anything fails the test too,
// so the list only shrinks.
const std::set<std::string> kKnownBreaks{};

TEST(Layers, NoIncludeOfTheSourceTreeRunsUpOrInACircle) {
    const std::filesystem::path src = std::filesystem::path(source_dir()) / "src";
    const auto layers = read_layers(src / "README.md");
    ASSERT_TRUE(layers) << layers.error();
    std::set<std::string> found;
    for (const LayerFinding& finding : layer_findings(read_module_graph(src), *layers)) {
        found.insert(finding.key);
        EXPECT_TRUE(kKnownBreaks.contains(finding.key)) << finding.text;
    }
    for (const std::string& known : kKnownBreaks) {
        EXPECT_TRUE(found.contains(known))
            << "\"" << known << "\" no longer breaks the layers: take it off the known breaks";
    }
}

}  // namespace
}  // namespace kyv::testing
