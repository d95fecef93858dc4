// scripts/check-try on small planted trees: each shape of initializer it
// refuses a TRY in (braces, and an aggregate's parentheses once a field stands
// before it), the blocks, calls and literals it tells apart from one, and the
// source tree itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/build_paths.hpp"
#include "fixtures/run_program.hpp"
#include "fixtures/temp_dir.hpp"

namespace kyv::testing {
namespace {

namespace fs = std::filesystem;

// Takes any checkout root, so the planted trees and the real source tree go through the same
// command.
ProgramOutcome check_try_on(const fs::path& root) {
    return run_program(
        {(fs::path(source_dir()) / "scripts" / "check-try").string(), root.string()});
}

// The lines check-try prints for a checkout holding `files` (path -> content).
ProgramOutcome check_try_planted(const std::vector<std::pair<std::string, std::string>>& files) {
    // The tree has to last only for the run: the outcome is made before `dir` goes out of scope at
    // the return.
    TempDir dir;
    // Paths are relative to the checkout's root, so a case names src/, tests/ or bench/ itself.
    for (const auto& [path, content] : files) {
        fs::create_directories((dir.path() / path).parent_path());
        write_file(dir.path() / path, content);
    }
    return check_try_on(dir.path());
}

// `where` is "path:line", as in "src/m/f.cpp:2". The text ends in a newline, so refusals can be
// joined one after another into the whole expected output.
std::string refusal_at(const std::string& where) {
    return where +
           ": TRY inside an initializer leaks the fields built before it; read it into a "
           "local first\n";
}

// Compares the whole output, so a missed TRY, an extra one or a wrong line fails the case.
TEST(CheckTry, RefusesTryInEachShapeOfInitializer) {
    const struct {
        const char* name;
        std::string body;  // of a function in src/m/f.cpp, from line 2
        // One entry for each refused TRY, not for each line: two on the same line give {2, 2}.
        std::vector<int> lines;
    } cases[] = {
        {"designated", "return Rec{.a = TRY(x()), .b = TRY(y())};\n", {2, 2}},
        {"over lines",
         "return Rec{\n"
         "    .a = TRY(x()),\n"
         "    .b = TRY(y()),\n"
         "};\n",
         {3, 4}},
        {"positional", "Rec rec{a, TRY(y())};\n", {2}},
        {"the first and only field", "return Rec{TRY(x())};\n", {2}},
        {"a return's braces", "return {TRY(x()),\n TRY(y())};\n", {2, 3}},
        {"after =", "Rec rec = {a, TRY(y())};\n", {2}},
        {"a template's braces", "return std::vector<std::string>{TRY(x())};\n", {2}},
        {"nested in an argument", "return Kind(Step{.detail = f(TRY(x()))});\n", {2}},
        {"an initializer inside an initializer", "return Out{.in = In{a, {TRY(x())}}};\n", {2}},
        {"braces among arguments", "call(a, {b, TRY(x())});\n", {2}},
        {"a range", "for (auto v : {TRY(x()), b}) use(v);\n", {2}},
        {"spaced out", "return Rec { . a = TRY ( x ( ) ) };\n", {2}},
        // A brace after decltype's parenthesis initializes; it opens no block.
        {"decltype's braces", "return decltype(r){std::string(40, 'a'), TRY(g())};\n", {2}},
        // An aggregate's parentheses, once a field is built before the TRY.
        {"a type's parentheses", "return Rec(std::string(40, 'a'), TRY(g()));\n", {2}},
        {"a declaration's parentheses", "Rec rec(a, TRY(y()));\n", {2}},
        {"a template's parentheses", "return Box<std::string>(a, TRY(x()));\n", {2}},
        {"decltype's parentheses", "return decltype(r)(a, TRY(g()));\n", {2}},
        {"nested in a later field", "return Rec(a,\n f(TRY(x())));\n", {3}},
    };
    for (const auto& c : cases) {
        const ProgramOutcome checked =
            check_try_planted({{"src/m/f.cpp", "Result<Rec> read() {\n" + c.body + "}\n"}});
        // Refusals are expected in the order the TRYs stand in the file, then the closing count.
        std::string expected;
        for (const int line : c.lines)
            expected += refusal_at("src/m/f.cpp:" + std::to_string(line));
        // The count agrees with its noun: one line gives "1 TRY inside an initializer", two give
        // "2 TRYs inside an initializer".
        expected += "check-try: " + std::to_string(c.lines.size()) + " TRY" +
                    (c.lines.size() == 1 ? "" : "s") + " inside an initializer\n";
        EXPECT_EQ(checked.exit_code, 1) << c.name;
        EXPECT_EQ(checked.out, expected) << c.name;
    }
}

// The counterpart of the refusals: braces and parentheses that look like an initializer but must
// pass. All of it is one file, so a wrong refusal shows in the printed output with its line.
TEST(CheckTry, PassesTryInBlocksLambdasCallsAndFirstFields) {
    // The closing count proves that the TRYs were seen and not skipped: 23 stand in live code. The
    // five mentions in the two comments, the macro's definition, the string and the raw string are
    // not counted. A lambda's body is a block of its own, so a TRY in it passes even where the
    // lambda stands inside Rec{...}. Adding or removing a TRY here means changing the 23 below.
    const std::string file =
        "// TRY in a comment: Rec{.a = TRY(x())}\n"
        "/* and in a block comment: {TRY(x())} */\n"
        "#define MACRO(x) Rec{TRY(x)}\n"
        "namespace n {\n"
        "struct Rec { int a{1}; };\n"
        "Result<Rec> read(const Row& row) {\n"
        "    Rec rec;\n"
        "    rec.a = TRY(row.text(0));\n"
        "    auto b = TRY(row.text(1));\n"
        "    if (b.empty()) { TRY(check(b)); } else { TRY(other()); }\n"
        "    for (int i = 0; i < 1'000; ++i) { TRY(step(i)); }\n"
        "    while (more()) TRY(step(0));\n"
        "    switch (k) { case 1: { TRY(one()); break; } default: TRY(two()); }\n"
        "    try { TRY(attempt()); } catch (...) {}\n"
        "    do { TRY(step(1)); } while (false);\n"
        "    const char c = '{'; const char* s = \"{ TRY(\"; auto r = R\"x({TRY(y)})x\";\n"
        "    call(TRY(x()), TRY(y()), {a, b});\n"
        "    conn.query(sql, {a, b}, [&](const Row& r) -> Result<std::vector<int>> {\n"
        "        auto v = TRY(r.get(0));\n"
        "        return std::vector<int>{v};\n"
        "    });\n"
        "    run([&] { return TRY(x()); }, [&]() mutable { TRY(y()); });\n"
        "    return Rec{.a = [&]() -> Result<int> { return TRY(x()); }().value_or(0)};\n"
        "}\n"
        // A type's parentheses with the TRY first (nothing is built before
        // it), a lambda's body among them, calls of functions, of a standard
        // type's constructor and of a C function, a trailing decltype.
        "Result<Connection> open(const Name& name) {\n"
        "    Rec one(TRY(x()), b);\n"
        "    use(Rec(a, [&] { return TRY(y()); }));\n"
        "    auto s = std::string(n, TRY(c()));\n"
        "    EVP_thing(a, TRY(x()));\n"
        "    if (a > b(c, TRY(d()))) { return Connection(TRY(open_display(name))); }\n"
        "}\n"
        "auto last() -> decltype(x) { TRY(y()); return x; }\n"
        "}  // namespace n\n";
    const ProgramOutcome checked = check_try_planted({{"src/m/f.cpp", file}});
    EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
    // An exact match on purpose: status 0 alone would also come from a checker that had read no
    // TRY.
    EXPECT_EQ(checked.out, "check-try: 1 files, 23 TRY uses, none inside an initializer\n");
}

// Shows which folders and endings are read and that the order of the report does not depend on the
// order of planting.
TEST(CheckTry, ReadsEveryTreeOfSourcesInPathOrder) {
    const std::string refused = "Result<Rec> f() { return Rec{TRY(x())}; }\n";
    const ProgramOutcome checked = check_try_planted({{"tests/t/t_test.cpp", refused},
                                                      {"src/b/b.hpp", "\n" + refused},
                                                      {"src/a/deep/a.h", refused},
                                                      {"bench/b_bench.cpp", refused},
                                                      {"fuzz/f.cpp", refused},
                                                      {"src/a/notes.txt", refused},
                                                      {"other/o.cpp", refused}});
    EXPECT_EQ(checked.exit_code, 1);
    // Seven files hold the same refused text but five are reported: notes.txt has no source ending
    // and other/ is not among the trees read. The files were planted with tests/ first, while the
    // report runs bench, fuzz, src/a, src/b, tests.
    EXPECT_EQ(checked.out, refusal_at("bench/b_bench.cpp:1") + refusal_at("fuzz/f.cpp:1") +
                               refusal_at("src/a/deep/a.h:1") + refusal_at("src/b/b.hpp:2") +
                               refusal_at("tests/t/t_test.cpp:1") +
                               "check-try: 5 TRYs inside an initializer\n");
}

// Runs on the real checkout, so a refused TRY added anywhere the script reads fails this test,
// with its place in the failure text.
TEST(CheckTry, TheSourceTreeHasNoTryInABracedInitializer) {
    const ProgramOutcome checked = check_try_on(source_dir());
    EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
    // Only the start is compared, because the counts after it change whenever the sources do.
    EXPECT_TRUE(checked.out.starts_with("check-try: ")) << checked.out;
    EXPECT_EQ(checked.err, "");
}

}  // namespace
}  // namespace kyv::testing
