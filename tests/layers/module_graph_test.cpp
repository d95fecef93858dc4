// The layer checker on small planted trees: what counts as an arrow, and each
// kind of break it reports.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/module_graph.hpp"
#include "fixtures/temp_dir.hpp"

namespace kyv::testing {
namespace {

namespace fs = std::filesystem;

// A tree of `files` (path -> content) and a README with `layers` as its
// layer block.
struct PlantedTree {
    // Here the modules lie directly under the temporary folder, with no src/ between, so places
    // read "a/a.cpp:6" without a prefix.
    PlantedTree(const std::vector<std::pair<std::string, std::string>>& files,
                const std::string& layers) {
        for (const auto& [path, content] : files) {
            fs::create_directories((dir.path() / path).parent_path());
            write_file(dir.path() / path, content);
        }
        // Written even when `files` is empty, since its folder is the temporary one itself.
        // `layers` must end in a newline to keep the closing fence on its own line.
        write_file(dir / "README.md",
                   "# Map\n\n## Layers\n\nGround first:\n\n```\n" + layers + "```\n\n## Next\n");
    }
    // Reads the layers and the graph afresh from disk on each call and keeps the order in which
    // the findings come, which the tests compare.
    std::vector<std::string> keys() const {
        auto layers = read_layers(dir / "README.md");
        // A README that cannot be read is reported with the reader's own message.
        EXPECT_TRUE(layers) << layers.error();
        std::vector<std::string> found;
        for (const LayerFinding& finding : layer_findings(read_module_graph(dir.path()), *layers))
            found.push_back(finding.key);
        return found;
    }
    TempDir dir;
};

// util <- low <- high <- lib, each including the one below it.
std::vector<std::pair<std::string, std::string>> layered_files() {
    return {{"util/u.hpp", "#pragma once\n"},
            {"low/l.hpp", "#pragma once\n#include \"util/u.hpp\"\n"},
            {"high/h.cpp", "#include \"high/h.hpp\"\n#include \"low/l.hpp\"\n"},
            {"high/h.hpp", "#pragma once\n"},
            {"lib/run.cpp", "#include <vector>\n#include \"high/h.hpp\"\n"},
            {"main.cpp", "#include \"lib/run.hpp\"\n"}};
}
// The ground comes first, so util is layer 1 and lib layer 4.
constexpr const char* kPlantedLayers = "util\nlow\nhigh\nlib\n";

// Checks the graph itself rather than the breaks: a stands above b, c and d, so its arrows run
// down and must be found without giving any finding.
TEST(ModuleGraph, ReadsArrowsFromQuotedIncludesOfOtherModules) {
    PlantedTree tree({{"a/a.cpp",
                       "#include \"a/own.hpp\"\n"           // its own module
                       "#include <b/angle.hpp>\n"           // angle brackets
                       "// #include \"b/comment.hpp\"\n"    // a comment
                       "#include \"b\"\n"                   // no folder part
                       "#include \"fixtures/f.hpp\"\n"      // no such module
                       "  #  include   \"b/spaced.hpp\"\n"  // spaced out: an arrow
                       "#include \"b/again.hpp\"\n"},
                      {"a/deep/er/x.h", "#include \"c/c.hpp\"\n"},  // any depth, .h too
                      {"a/notes.txt", "#include \"d/d.hpp\"\n"},    // not a source file
                      {"b/b.hpp", ""},
                      {"c/c.hpp", ""},
                      {"d/d.hpp", ""},
                      {"top.cpp", "#include \"d/d.hpp\"\n"}},  // outside every module
                     "b c d\na\n");
    // d is a module because it has a folder, though no arrow reaches it.
    const ModuleGraph graph = read_module_graph(tree.dir.path());
    EXPECT_EQ(graph.modules, (std::vector<std::string>{"a", "b", "c", "d"}));
    const decltype(graph.arrows) expected{{{"a", "b"}, "a/a.cpp:6"},
                                          {{"a", "c"}, "a/deep/er/x.h:1"}};
    EXPECT_EQ(graph.arrows, expected);
    // The same arrows judged against the layers: a is on layer 2 and the others on layer 1, so
    // nothing is found.
    EXPECT_EQ(tree.keys(), std::vector<std::string>{});
}

TEST(ModuleGraph, FindsEachKindOfBreak) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> planted;  // added to the layered tree
        std::string layers;
        // Short forms of the findings: "x -> y" for an upward include, "x <-> y" for a circle, "x:
        // no layer" and "x: no folder" for a mismatch with the list.
        std::vector<std::string> keys;
    };
    // low -> high with the way back gives two findings, the upward one first. The circle's key
    // lists its modules alphabetically, so it reads "high <-> low" even though low is the lower
    // layer.
    const std::vector<Case> cases{
        {"the layered tree", {}, kPlantedLayers, {}},
        {"an upward include",
         {{"low/up.cpp", "#include \"high/h.hpp\"\n"}},
         kPlantedLayers,
         {"low -> high", "high <-> low"}},
        {"an upward include without a way back",
         {{"util/up.hpp", "#include \"side/s.hpp\"\n"}, {"side/s.hpp", ""}},
         "util\nlow\nhigh side\nlib\n",
         {"util -> side"}},
        {"a circle on one layer",
         {{"side/s.hpp", "#include \"high/h.hpp\"\n"},
          {"high/to_side.hpp", "#include \"side/s.hpp\"\n"}},
         "util\nlow\nhigh side\nlib\n",
         {"high <-> side"}},
        {"a module without a layer", {{"side/s.hpp", ""}}, kPlantedLayers, {"side: no layer"}},
        {"a layer without a folder", {}, "util\nlow\nhigh gone\nlib\n", {"gone: no folder"}},
    };
    for (const Case& c : cases) {
        // A fresh copy of the layered tree for each case, so that files planted for one do not
        // carry over.
        auto files = layered_files();
        files.insert(files.end(), c.planted.begin(), c.planted.end());
        PlantedTree tree(files, c.layers);
        EXPECT_EQ(tree.keys(), c.keys) << c.name;
    }
}

TEST(ModuleGraph, SaysWhereAnUpwardArrowAndACircleComeFrom) {
    auto files = layered_files();
    files.emplace_back("low/up.cpp", "\n#include \"high/h.hpp\"\n");
    PlantedTree tree(files, kPlantedLayers);
    auto layers = read_layers(tree.dir / "README.md");
    // Stops the test here, because the next line reads the value.
    ASSERT_TRUE(layers);
    const auto findings = layer_findings(read_module_graph(tree.dir.path()), *layers);
    // Also an ASSERT, as findings[0] and findings[1] are read right after it.
    ASSERT_EQ(findings.size(), 2u);
    EXPECT_EQ(findings[0].text,
              "low (layer 2) includes high (layer 3), which is above it, first at low/up.cpp:2");
    EXPECT_EQ(findings[1].text,
              "the modules high <-> low include one another: high -> low (high/h.cpp:2), "
              "low -> high (low/up.cpp:2)");
}

TEST(ModuleGraph, ALayerListIsRequired) {
    TempDir dir;
    // The folder is still empty, so a missing README must give an error as well as one without a
    // layer block.
    EXPECT_FALSE(read_layers(dir / "README.md"));
    // The block under "## Next" must not be taken for the layer list, which has to stand within
    // its own section.
    write_file(dir / "README.md",
               "# Map\n\n## Layers\n\nNo block here.\n\n## Next\n\n```\na\n```\n");
    const auto layers = read_layers(dir / "README.md");
    // Must hold before error() is read, since a result that has a value holds no error.
    ASSERT_FALSE(layers);
    EXPECT_EQ(layers.error(),
              (dir / "README.md").string() + " has no fenced block under \"## Layers\"");
}

}  // namespace
}  // namespace kyv::testing
