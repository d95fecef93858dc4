// The phone page's assets as the binary carries them (byte for byte the files
// of the source tree), the joining of its modules into one module script,
// and the page the build joins and the ceremony server serves: that script in
// the template's script element, named by its hash in a security policy that
// allows nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures/build_paths.hpp"
#include "fixtures/run_program.hpp"
#include "fixtures/temp_dir.hpp"
#include "remote/assets.hpp"
#include "remote/page.hpp"
#include "util/crypto.hpp"

namespace kyv::remote {
namespace {

using assets::EmbeddedText;
using kyv::testing::join_page_binary;
using kyv::testing::ProgramOutcome;
using kyv::testing::read_file;
using kyv::testing::run_program;
using kyv::testing::TempDir;
using kyv::testing::write_file;

// Checks the phone page in stages: the embedded texts against the source folder, the joiner and
// the page builder on small inline modules with exact expected text or errors, then both on the
// real embedded assets, and last the build program run on files in a temporary folder. The tests
// share no state. This helper reads the source file that an embedded text is compared with, and a
// second helper computes the hash that the security policy must name.
std::string assets_source(std::string_view file) {
    return kyv::testing::read_file(std::string(kyv::testing::source_dir()) + "/src/remote/assets/" +
                                   std::string(file));
}

TEST(RemoteAssetsTest, AssetsAreTheSourceFilesByteForByte) {
    std::set<std::string> on_disk;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(kyv::testing::source_dir()) +
                                                                 "/src/remote/assets"))
        if (entry.path().extension() == ".mjs") on_disk.insert(entry.path().filename().string());
    std::set<std::string> embedded;
    // The template is not among the modules, so it is added to a copy of the list and one loop
    // checks both kinds. It is kept out of `embedded` below, because `on_disk` holds only .mjs
    // names.
    std::vector<EmbeddedText> all(assets::page_modules().begin(), assets::page_modules().end());
    all.push_back({"page.html", assets::page_template()});
    for (const EmbeddedText& asset : all) {
        SCOPED_TRACE(asset.name);
        if (asset.name != "page.html") embedded.insert(std::string(asset.name));
        const std::string file = assets_source(asset.name);
        EXPECT_EQ(asset.text.size(), file.size());
        EXPECT_TRUE(asset.text == file);
        // The byte just past the text must be a zero that is part of the embedded storage. The
        // size excludes it, so the comparisons above would not notice if it were gone.
        EXPECT_EQ(asset.text.data()[asset.text.size()], '\0');
    }
    // Comparing the sets catches a module added to the folder but never embedded, which the loop
    // above cannot see because it visits only embedded texts.
    EXPECT_EQ(embedded, on_disk);
    EXPECT_TRUE(on_disk.contains(std::string(page::kEntryModule)));
}

// Two small modules and the entry: the imports become bindings from the
// modules run before, `export` comes off declarations, and each scope hands
// on what it exports.
TEST(RemoteAssetsTest, ModulesJoinInImportOrderWithTheirExportsHandedOn) {
    // The list order is page, words, numbers, but the expected order is words, numbers, page. Only
    // following the imports gives that: page needs numbers first, and numbers needs words before
    // it.
    const EmbeddedText modules[] = {
        {"page.mjs",
         "import { twice, LIMIT as most } from './numbers.mjs';\n"
         "import * as words from './words.mjs';\n"
         "\n"
         "document.title = words.hello + twice(most);\n"},
        {"words.mjs", "export const hello = 'hi';\n"},
        {"numbers.mjs",
         "import {\n  hello,\n} from './words.mjs';\n"
         "const LIMIT = 3;\n"
         "export function twice(n) {\n  return n * 2 + hello.length;\n}\n"
         "export { LIMIT };\n"
         "export { hello as greeting } from './words.mjs';\n"},
    };
    const auto bundle = page::bundle_modules(modules, "page.mjs");
    ASSERT_TRUE(bundle.has_value()) << bundle.error();
    // The renamed import `LIMIT as most` turns into the destructuring `LIMIT: most`. The re-export
    // of `hello` as `greeting` reads straight from the words object and makes no local binding.
    // Two modules import words, yet its scope appears once, and the import spread over three lines
    // leaves a single line.
    EXPECT_EQ(*bundle,
              "const kyv_module_words = (() => {\n"
              "const hello = 'hi';\n"
              "return Object.freeze({ hello: hello });\n"
              "})();\n"
              "const kyv_module_numbers = (() => {\n"
              "const { hello: hello } = kyv_module_words;\n"
              "const LIMIT = 3;\n"
              "function twice(n) {\n  return n * 2 + hello.length;\n}\n"
              "return Object.freeze({ twice: twice, LIMIT: LIMIT, greeting: kyv_module_words.hello });\n"
              "})();\n"
              "const kyv_module_page = (() => {\n"
              "const { twice: twice, LIMIT: most } = kyv_module_numbers;\n"
              "const words = kyv_module_words;\n"
              "\n"
              "document.title = words.hello + twice(most);\n"
              "return Object.freeze({  });\n"
              "})();\n");
}

TEST(RemoteAssetsTest, ModulesThatCannotBeJoinedAreRefusedByName) {
    // In the cycle row page.mjs imports a, a imports b and b imports a. The error starts at a.mjs
    // because page.mjs leads into the loop without being part of it.
    const struct {
        const char* what;
        // Several rows import or re-export from ./a.mjs without listing it and still expect an
        // error about the statement itself, so a statement's form is judged before its module is
        // looked up. The last row's a-b.mjs is refused although nothing imports it: names are
        // checked for listed modules, not just reached ones.
        std::vector<EmbeddedText> modules;
        std::string error;
    } refusals[] = {
        {"a missing module", {{"page.mjs", "import { a } from './gone.mjs';\n"}},
         "page.mjs imports ./gone.mjs, which is not among the page's modules"},
        {"a name not exported",
         {{"page.mjs", "import { b } from './a.mjs';\n"}, {"a.mjs", "export const a = 1;\n"}},
         "page.mjs imports b from ./a.mjs, which does not export it"},
        {"a cycle",
         {{"page.mjs", "import { a } from './a.mjs';\n"},
          {"a.mjs", "import { b } from './b.mjs';\nexport const a = 1;\n"},
          {"b.mjs", "import { a } from './a.mjs';\nexport const b = 2;\n"}},
         "the page's modules import each other in a cycle: a.mjs → b.mjs → a.mjs"},
        {"an outside source", {{"page.mjs", "import { a } from 'https://example.test/a.mjs';\n"}},
         "page.mjs: cannot import from 'https://example.test/a.mjs' (only ./name.mjs of the page's "
         "modules)"},
        {"a parent folder", {{"page.mjs", "import { a } from '../a.mjs';\n"}},
         "page.mjs: cannot import from '../a.mjs' (only ./name.mjs of the page's modules)"},
        {"a default export", {{"page.mjs", "export default 1;\n"}},
         "page.mjs: cannot bundle \"export default 1;\""},
        {"an exported let", {{"page.mjs", "export let count = 0;\n"}},
         "page.mjs: cannot bundle \"export let count = 0;\""},
        {"a star export", {{"page.mjs", "export * from './a.mjs';\n"}},
         "page.mjs: cannot bundle \"export * from './a.mjs';\""},
        {"a name exported twice", {{"page.mjs", "export const a = 1;\nexport { a };\n"}},
         "page.mjs exports a twice"},
        {"an import without its end", {{"page.mjs", "import { a } from './a.mjs'\n"}},
         "page.mjs: \"import { a } from './a.mjs'\" has no end"},
        {"a bare import", {{"page.mjs", "import './a.mjs';\n"}, {"a.mjs", ""}},
         "page.mjs: cannot read \"'./a.mjs'\""},
        {"a module name", {{"page.mjs", ""}, {"a-b.mjs", ""}},
         "a-b.mjs: a page module's name is letters, digits and _ and ends in .mjs"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.what);
        const auto bundle = page::bundle_modules(c.modules, "page.mjs");
        // The streamed `*bundle` is evaluated only when the assertion fails, which is exactly when
        // there is a value to show. The assertion also has to come before `error()`, which needs a
        // result without a value.
        ASSERT_FALSE(bundle.has_value()) << *bundle;
        EXPECT_EQ(bundle.error(), c.error);
    }
}

// Builds a policy hash source: the algorithm's name, a dash and the Base64 of the digest. It
// covers the exact script bytes, so even one added newline gives a different hash.
std::string assets_script_hash(std::string_view script) {
    return "sha256-" + util::base64(util::sha256(script));
}

TEST(RemoteAssetsTest, ServedPageHoldsTheScriptAndItsHashOnce) {
    const EmbeddedText modules[] = {{"page.mjs", "document.title = 'x';\n"}};
    // Written out by hand rather than taken from the joiner, so the expected hash does not depend
    // on the code under test. A module without exports still returns a frozen object, hence the
    // two spaces between the braces.
    const std::string script = "const kyv_module_page = (() => {\ndocument.title = 'x';\n"
                               "return Object.freeze({  });\n})();\n";
    const auto served = page::served_page(
        "<meta content=\"script-src 'KYV_PAGE_SCRIPT_HASH'\"><script type=\"module\">/*KYV_PAGE_SCRIPT*/"
        "</script>",
        modules);
    ASSERT_TRUE(served.has_value()) << served.error();
    EXPECT_EQ(*served, "<meta content=\"script-src '" + assets_script_hash(script) +
                           "'\"><script type=\"module\">" + script + "</script>");

    // The first row shows that the hash marker does not count as a script marker, though it begins
    // with the same letters: the script marker includes its comment signs. `</SCRIPT>` is refused
    // in capitals too, because HTML matches tag names without regard to case and would end the
    // element even inside a JavaScript string.
    const struct {
        const char* what;
        std::string_view page_template;
        std::string_view module;
        std::string error;
    } refusals[] = {
        {"no script marker", "KYV_PAGE_SCRIPT_HASH", "",
         "the page template must hold /*KYV_PAGE_SCRIPT*/ exactly once"},
        {"two hash markers", "KYV_PAGE_SCRIPT_HASH KYV_PAGE_SCRIPT_HASH /*KYV_PAGE_SCRIPT*/", "",
         "the page template must hold KYV_PAGE_SCRIPT_HASH exactly once"},
        {"an element end", "KYV_PAGE_SCRIPT_HASH /*KYV_PAGE_SCRIPT*/", "const s = '</SCRIPT>';\n",
         "the page's script holds \"</script\", which would end its element"},
        {"a comment opening", "KYV_PAGE_SCRIPT_HASH /*KYV_PAGE_SCRIPT*/", "const s = '<!--';\n",
         "the page's script holds \"<!--\", which would end its element"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.what);
        const EmbeddedText one[] = {{"page.mjs", c.module}};
        const auto refused = page::served_page(c.page_template, one);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), c.error);
    }
}

// The page as served: one script, which the policy names by its hash, and
// nothing else the policy would let run or load.
TEST(RemoteAssetsTest, ServedPageRunsOnlyItsOwnScript) {
    const auto served = page::served_page(assets::page_template(), assets::page_modules());
    ASSERT_TRUE(served.has_value()) << served.error();
    const std::string& text = *served;
    const std::size_t open = text.find("<script type=\"module\">");
    ASSERT_NE(open, std::string::npos);
    const std::size_t body = open + std::string_view("<script type=\"module\">").size();
    // The first end tag after the body is where a browser ends the script. The page builder
    // refuses a script holding `</script`, so this is the element's own end tag.
    const std::size_t close = text.find("</script>", body);
    ASSERT_NE(close, std::string::npos);
    // The search starts behind the opening tag, so the element just found is not counted again.
    // The script's own text is searched as well.
    EXPECT_EQ(text.find("<script", body), std::string::npos);
    // This shorter text is contained in both markers, so one search shows that neither was left
    // unreplaced.
    EXPECT_EQ(text.find("KYV_PAGE_SCRIPT"), std::string::npos);

    // A policy in a meta element counts only inside the head, so the search is limited to it.
    const std::string head = text.substr(0, text.find("</head>"));
    // The match holds iterators into `head`, which therefore has to be a named string that
    // outlives it.
    std::smatch policy;
    // The raw string needs its own delimiter `re` because the pattern contains a closing
    // parenthesis followed by a quote, which would end a plain raw string early.
    ASSERT_TRUE(std::regex_search(
        head, policy, std::regex(R"re(http-equiv="Content-Security-Policy" content="([^"]*)")re")));
    // The hash is computed again from the bytes between the tags as served, and the whole policy
    // is compared, so an added or loosened directive fails here too.
    EXPECT_EQ(policy[1].str(),
              "default-src 'none'; script-src '" +
                  assets_script_hash(std::string_view(text).substr(body, close - body)) +
                  "'; style-src 'unsafe-inline'; img-src data:; connect-src wss:; base-uri 'none'; "
                  "form-action 'none'");
}

// The page the build joined and embedded is the joiner's page of the
// embedded template and modules, byte for byte.
TEST(RemoteAssetsTest, TheBuildEmbedsTheJoinedPage) {
    const auto served = page::served_page(assets::page_template(), assets::page_modules());
    ASSERT_TRUE(served.has_value()) << served.error();
    // This ties the page made at build time to the function tested above, so what those tests show
    // about `served_page` on the real assets holds for the embedded page as well.
    EXPECT_EQ(assets::phone_page(), *served);
}

// The build step: a module the joiner refuses fails it with the joiner's text
// and leaves no page behind; good modules give the joiner's page.
TEST(RemoteAssetsTest, TheBuildStepFailsOnAModuleItCannotJoin) {
    TempDir dir;
    const std::string page_template = "KYV_PAGE_SCRIPT_HASH <script>/*KYV_PAGE_SCRIPT*/</script>";
    write_file(dir / "page.html", page_template);
    write_file(dir / "page.mjs", "import { gone } from './helper.mjs';\n");
    write_file(dir / "helper.mjs", "export const here = 1;\n");
    // Both runs use the same arguments: the template, the output, then the modules. Only the
    // content of page.mjs changes between them.
    const auto join = [&] {
        return run_program({join_page_binary(), (dir / "page.html").string(),
                            (dir / "out.html").string(), (dir / "page.mjs").string(),
                            (dir / "helper.mjs").string()});
    };
    const ProgramOutcome refused = join();
    EXPECT_EQ(refused.exit_code, 1);
    // The program gets full paths, yet the message names modules by file name alone. The whole
    // error output is compared, so an extra line would fail.
    EXPECT_EQ(refused.err,
              "kyv_join_page: page.mjs imports gone from ./helper.mjs, which does not export "
              "it\n");
    // Has to be checked before the second run, which writes to the same path.
    EXPECT_FALSE(std::filesystem::exists(dir / "out.html"));

    write_file(dir / "page.mjs", "import { here } from './helper.mjs';\nconsole.log(here);\n");
    const ProgramOutcome joined = join();
    ASSERT_EQ(joined.exit_code, 0) << joined.err;
    const EmbeddedText modules[] = {
        {"page.mjs", "import { here } from './helper.mjs';\nconsole.log(here);\n"},
        {"helper.mjs", "export const here = 1;\n"}};
    // The table above repeats the files' text under their bare names, so the output matches only
    // if the program drops the folder from each module path.
    EXPECT_EQ(read_file(dir / "out.html"), page::served_page(page_template, modules).value());
}

}  // namespace
}  // namespace kyv::remote
