// scripts/check-layers on small planted trees: what counts as an arrow, each
// kind of break it reports, and where it says a break comes from.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/build_paths.hpp"
#include "fixtures/run_program.hpp"
#include "fixtures/temp_dir.hpp"

namespace kyv::testing {
namespace {

namespace fs = std::filesystem;

// A checkout whose src/ holds `files` (path -> content) and a README with
// `layers` as its layer block.
struct PlantedTree {
    // Paths in `files` are relative to src/, so {"a/a.cpp", ...} lands at src/a/a.cpp, the form in
    // which the expected breaks name it.
    PlantedTree(const std::vector<std::pair<std::string, std::string>>& files,
                const std::string& layers) {
        // Each file's folders are made before the file is written; folders that exist already are
        // no error, so several files may share one.
        for (const auto& [path, content] : files) {
            fs::create_directories((dir.path() / "src" / path).parent_path());
            write_file(dir.path() / "src" / path, content);
        }
        // With no files the loop makes nothing, as in ALayerListIsRequired, and the README below
        // still needs its folder.
        fs::create_directories(dir.path() / "src");
        // `layers` goes between the fences as it stands, so it must end in a newline: without one
        // the closing fence would join the last layer's names.
        write_file(dir.path() / "src" / "README.md",
                   "# Map\n\n## Layers\n\nGround first:\n\n```\n" + layers + "```\n\n## Next\n");
    }
    // The script comes from the real source tree but is pointed at the planted one. It is given
    // the checkout's root, not src/.
    ProgramOutcome check() const {
        return run_program(
            {(fs::path(source_dir()) / "scripts" / "check-layers").string(), dir.path().string()});
    }
    // The breaks printed, one a line, without the closing count.
    std::vector<std::string> breaks() const {
        // One run supplies both the lines and the exit code, so the check below compares results
        // that belong together.
        const ProgramOutcome checked = check();
        std::vector<std::string> lines;
        std::istringstream out(checked.out);
        for (std::string line; std::getline(out, line);)
            if (!line.starts_with("check-layers: ")) lines.push_back(line);
        // Ties the status to the output: 0 with no break printed, 1 with one or more. A run that
        // stops with 2 therefore fails here even when no break was expected, and its stderr is
        // shown. EXPECT does not return, so the caller still compares the lines.
        EXPECT_EQ(checked.exit_code, lines.empty() ? 0 : 1) << checked.out << checked.err;
        return lines;
    }
    // Holds the tree for as long as the PlantedTree lives. Tests reach it directly to put files
    // outside src/ or to replace the README.
    TempDir dir;
};

// util <- low <- high <- lib, each including the one below it.
std::vector<std::pair<std::string, std::string>> layered_files() {
    // FindsEachKindOfBreak expects breaks at src/high/h.cpp:2, src/low/l.hpp:2 and
    // src/lib/run.cpp:2, so the include that makes each arrow must stay on its file's second line.
    // main.cpp lies in no module and adds no arrow.
    return {{"util/u.hpp", "#pragma once\n"},
            {"low/l.hpp", "#pragma once\n#include \"util/u.hpp\"\n"},
            {"high/h.cpp", "#include \"high/h.hpp\"\n#include \"low/l.hpp\"\n"},
            {"high/h.hpp", "#pragma once\n"},
            {"lib/run.cpp", "#include <vector>\n#include \"high/h.hpp\"\n"},
            {"main.cpp", "#include \"lib/run.hpp\"\n"}};
}
// One layer a line, counted from 1 at the ground: util is 1, low 2, high 3 and lib 4. The expected
// messages quote these numbers.
constexpr const char* kPlantedLayers = "util\nlow\nhigh\nlib\n";

// The layer list is turned so that an arrow shows up as a printed break; an include that is no
// arrow must leave no line at all.
TEST(CheckLayers, ReadsArrowsFromQuotedIncludesOfOtherModules) {
    // Every arrow below runs up (a is the ground): each one found is a break.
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
                     "a\nb c d\n");
    // In a.cpp the spaced include is the sixth line and b/again.hpp the seventh. Both reach b, yet
    // one break is expected, at the first. No line names d, since just a text file and a file
    // outside the modules include it.
    EXPECT_EQ(tree.breaks(),
              (std::vector<std::string>{
                  "a (layer 1) includes b (layer 2), which is above it, first at src/a/a.cpp:6",
                  "a (layer 1) includes c (layer 2), which is above it, first at "
                  "src/a/deep/er/x.h:1"}));
}

TEST(CheckLayers, ReadsNoIncludeInACommentOrAGroupDroppedForZero) {
    // a is the ground, so an include of b is a break, named at its line;
    // every file's last include is live unless the case says none is.
    struct Case {
        // Printed when a case fails, since all cases share one comparison.
        const char* name;
        std::string source;
        // Counted from 1 in `source`, with the lines of comments, strings and dropped groups
        // included.
        int line;  // of the first live include; 0: none
    };
    const std::vector<Case> cases{
        {"a block comment on one line", "/* #include \"b/b.hpp\" */\n", 0},
        {"a block comment over lines", "/*\n#include \"b/b.hpp\"\n*/\n#include \"b/b.hpp\"\n", 4},
        {"code after a block comment", "/* x */ #include \"b/b.hpp\"\n", 1},
        {"a \"/*\" in a string", "auto s = \"/*\";\n#include \"b/b.hpp\"\n", 2},
        {"a \"/*\" in a raw string", "auto s = R\"x(/*)x\";\n#include \"b/b.hpp\"\n", 2},
        {"a digit separator", "int n = 1'000; /* ' */ char c = 'a';\n#include \"b/b.hpp\"\n", 2},
        {"a \"/*\" in a line comment", "// /*\n#include \"b/b.hpp\"\n", 2},
        {"#if 0", "#if 0\n#include \"b/b.hpp\"\n#endif\n", 0},
        {"#if 0 with a group nested in it",
         "#if 0\n#ifdef X\n#endif\n#include \"b/b.hpp\"\n#endif\n", 0},
        {"#if 0 ended", "#if 0 // off\n#endif\n#include \"b/b.hpp\"\n", 3},
        {"#if 0 then #else", "#if 0\n#include \"b/b.hpp\"\n#else\n#include \"b/b.hpp\"\n#endif\n",
         4},
        {"#elif 0 then #elif",
         "#if 0\n#include \"b/b.hpp\"\n#elif 0\n#include \"b/b.hpp\"\n"
         "#elif Y\n#include \"b/b.hpp\"\n#endif\n",
         6},
        {"another condition", "#ifdef X\n#include \"b/b.hpp\"\n#endif\n", 2},
        {"a raw string over lines", "auto s = R\"(\n#include \"b/b.hpp\"\n)\";\n", 0},
        {"a raw string of a delimiter, a \")\"\" inside",
         "auto s = R\"x(\n)\"\n#include \"b/b.hpp\"\n)x\";\n#include \"b/b.hpp\"\n", 5},
        {"a raw string with a prefix", "auto s = u8R\"--(\n#include \"b/b.hpp\"\n)--\";\n", 0},
        {"#if 0 in a raw string", "auto s = R\"(\n#if 0\n)\";\n#include \"b/b.hpp\"\n", 4},
        {"a string continued by a backslash", "auto s = \"\\\n#include \\\"b/b.hpp\\\"\";\n", 0},
    };
    // Each case gets a tree of its own, with just a.cpp varying, so one case's files cannot reach
    // the next.
    for (const Case& c : cases) {
        PlantedTree tree({{"a/a.cpp", c.source}, {"b/b.hpp", ""}}, "a\nb\n");
        // The message ends in the line number, so a case's line is simply appended; 0 asks for an
        // empty list instead.
        const std::vector<std::string> want =
            c.line == 0 ? std::vector<std::string>{}
                        : std::vector<std::string>{
                              "a (layer 1) includes b (layer 2), which is above it, first at "
                              "src/a/a.cpp:" +
                              std::to_string(c.line)};
        EXPECT_EQ(tree.breaks(), want) << c.name;
    }
}

// The order of search shows in the results: the including file's own folder first, then src/. With
// a/deep/b/b.hpp planted, "b/b.hpp" is found in module a and is no break; without it, the same
// text reaches src/b/b.hpp and is one.
TEST(CheckLayers, FindsAnIncludedFileAsTheCompilerDoes) {
    // a is the ground, so reaching b is a break; the including file is
    // src/a/deep/f.cpp, its include on line 1.
    struct Case {
        const char* name;
        std::string include;
        // Paths are relative to src/, as the PlantedTree constructor takes them.
        std::vector<std::pair<std::string, std::string>> planted;  // beside b/b.hpp
        bool breaks;
    };
    // The dots are resolved from src/a/deep: "../../b/b.hpp" gives src/b/b.hpp, and
    // "../../../src/b/b.hpp" climbs to the checkout and comes back in. gone.hpp exists nowhere,
    // yet its path leads into b, so it is still a break.
    const std::vector<Case> cases{
        {"the include root", "b/b.hpp", {}, true},
        {"up from the file's folder", "../../b/b.hpp", {}, true},
        {"up from a folder of the root", "a/../b/b.hpp", {}, true},
        {"up and down again", "./../../a/../b/./b.hpp", {}, true},
        {"out of src and back", "../../../src/b/b.hpp", {}, true},
        {"a file in neither place", "../../b/gone.hpp", {}, true},
        {"found beside the file first", "b/b.hpp", {{"a/deep/b/b.hpp", ""}}, false},
        {"its own module", "../own.hpp", {{"a/own.hpp", ""}}, false},
        {"up to its own module", "../../a/own.hpp", {{"a/own.hpp", ""}}, false},
        {"a file outside src", "../../../outside.hpp", {}, false},
        {"a file of src in no module", "../../main.hpp", {{"main.hpp", ""}}, false},
    };
    for (const Case& c : cases) {
        // A copy, because the case is const and the two files common to all cases are added to it.
        auto files = c.planted;
        files.emplace_back("b/b.hpp", "");
        files.emplace_back("a/deep/f.cpp", "#include \"" + c.include + "\"\n");
        PlantedTree tree(files, "a\nb\n");
        // Written past the constructor, which places files under src/ alone. It is there in every
        // case, but one case includes it.
        write_file(tree.dir.path() / "outside.hpp", "");
        const std::vector<std::string> want =
            c.breaks ? std::vector<std::string>{"a (layer 1) includes b (layer 2), which is above "
                                                "it, first at src/a/deep/f.cpp:1"}
                     : std::vector<std::string>{};
        EXPECT_EQ(tree.breaks(), want) << c.name;
    }
}

TEST(CheckLayers, FindsEachKindOfBreak) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> planted;  // added to the layered tree
        // Given per case, because some cases add a module to a layer or name one that has no
        // folder.
        std::string layers;
        std::vector<std::string> breaks;
    };
    // The order of the expected lines matters, since the vectors are compared whole: upward
    // includes come before circles. One include can cause both, as util -> lib does by running up
    // and closing the circle. Modules of one layer may include each other one way; only the way
    // back makes a break. A circle names its modules and arrows in alphabetical order, whatever
    // their layers.
    const std::vector<Case> cases{
        {"the layered tree", {}, kPlantedLayers, {}},
        {"an upward include",
         {{"low/up.cpp", "\n#include \"high/h.hpp\"\n"}},
         kPlantedLayers,
         {"low (layer 2) includes high (layer 3), which is above it, first at src/low/up.cpp:2",
          "the modules high <-> low include one another: high -> low (src/high/h.cpp:2), "
          "low -> high (src/low/up.cpp:2)"}},
        {"an upward include without a way back",
         {{"util/up.hpp", "#include \"side/s.hpp\"\n"}, {"side/s.hpp", ""}},
         "util\nlow\nhigh side\nlib\n",
         {"util (layer 1) includes side (layer 3), which is above it, first at "
          "src/util/up.hpp:1"}},
        {"a circle on one layer",
         {{"side/s.hpp", "#include \"high/h.hpp\"\n"},
          {"high/to_side.hpp", "#include \"side/s.hpp\"\n"}},
         "util\nlow\nhigh side\nlib\n",
         {"the modules high <-> side include one another: high -> side "
          "(src/high/to_side.hpp:1), side -> high (src/side/s.hpp:1)"}},
        {"a circle across three layers",
         {{"util/loop.hpp", "#include \"lib/run.hpp\"\n"}},
         kPlantedLayers,
         {"util (layer 1) includes lib (layer 4), which is above it, first at "
          "src/util/loop.hpp:1",
          "the modules high <-> lib <-> low <-> util include one another: high -> low "
          "(src/high/h.cpp:2), lib -> high (src/lib/run.cpp:2), low -> util (src/low/l.hpp:2), "
          "util -> lib (src/util/loop.hpp:1)"}},
        {"a module without a layer",
         {{"side/s.hpp", ""}},
         kPlantedLayers,
         {"the module side has no layer in the layer list"}},
        {"a layer without a folder",
         {},
         "util\nlow\nhigh gone\nlib\n",
         {"the layer list names gone, which has no folder"}},
    };
    for (const Case& c : cases) {
        auto files = layered_files();
        // The planted files join the layered tree rather than replace it, so its downward arrows
        // also take part in a circle.
        files.insert(files.end(), c.planted.begin(), c.planted.end());
        PlantedTree tree(files, c.layers);
        EXPECT_EQ(tree.breaks(), c.breaks) << c.name;
    }
}

// Without a layer list there is nothing to judge against, which is told apart from a found break:
// status 2 rather than 1, and the message on stderr.
TEST(CheckLayers, ALayerListIsRequired) {
    PlantedTree tree({}, "");
    // Replaces the README the constructor wrote, which has a layer block. The fenced block here
    // stands under the next heading, so a search that ran past the end of the section would
    // wrongly accept it.
    write_file(tree.dir.path() / "src" / "README.md",
               "# Map\n\n## Layers\n\nNo block here.\n\n## Next\n\n```\na\n```\n");
    // Uses check() and not breaks(), which would expect status 0 here because no break is printed.
    const ProgramOutcome checked = tree.check();
    EXPECT_EQ(checked.exit_code, 2);
    EXPECT_EQ(checked.err, "check-layers: src/README.md has no fenced block under \"## Layers\"\n");
}

}  // namespace
}  // namespace kyv::testing
