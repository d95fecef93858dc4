// The phone page's assets as the binary carries them: byte for byte the files
// of the source tree, the environment core safe to splice into an HTML script
// element, and the page start-up serves: the core in the template's plain
// script, with a security policy that allows exactly the page's two scripts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures/build_paths.hpp"
#include "fixtures/temp_dir.hpp"
#include "remote/assets.hpp"
#include "remote/startup.hpp"
#include "util/crypto.hpp"

namespace kyv::remote {
namespace {

std::string lower_ascii(std::string_view text) {
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lowered;
}

TEST(RemoteAssetsTest, AssetsAreTheSourceFilesByteForByte) {
    const struct {
        const char* file;
        std::string_view embedded;
    } assets_cases[] = {{"env_core.js", assets::env_core()},
                        {"page.html", assets::page_template()}};
    for (const auto& c : assets_cases) {
        SCOPED_TRACE(c.file);
        const std::string file = kyv::testing::read_file(std::string(kyv::testing::source_dir()) +
                                                         "/src/remote/assets/" + c.file);
        ASSERT_GT(file.size(), 10000u);
        EXPECT_EQ(c.embedded.size(), file.size());
        EXPECT_TRUE(c.embedded == file);
        EXPECT_EQ(c.embedded.data()[c.embedded.size()], '\0');
    }
}

TEST(RemoteAssetsTest, EnvCoreCannotEndTheScriptElementItIsSplicedInto) {
    const std::string text = lower_ascii(assets::env_core());
    EXPECT_EQ(text.find("</script"), std::string::npos);
    EXPECT_EQ(text.find("<!--"), std::string::npos);
    EXPECT_EQ(text.find("/*kyv_env_core*/"), std::string::npos);
}

TEST(RemoteAssetsTest, ServedPageHoldsTheCoreInItsPlainScriptBeforeThePageModule) {
    const std::string page = commands::served_page(assets::page_template(), assets::env_core());
    EXPECT_EQ(page.find(commands::ENV_CORE_MARKER), std::string::npos);
    const std::string plain = "<script>" + std::string(assets::env_core()) + "</script>";
    const std::size_t core_at = page.find(plain);
    ASSERT_NE(core_at, std::string::npos);
    EXPECT_EQ(page.find("<script", core_at + plain.size()),
              page.find("<script type=\"module\">", core_at + plain.size()));
    EXPECT_EQ(page.find("<script>"), core_at);

    // Every marker is replaced; the text around them stays.
    EXPECT_EQ(commands::served_page("a/*KYV_ENV_CORE*/b/*KYV_ENV_CORE*/", "X"), "aXbX");
    EXPECT_EQ(commands::served_page("no marker", "X"), "no marker");
}

// The policy names each inline script by its hash; a page or core edited
// without updating the policy would not run at all in a browser.
TEST(RemoteAssetsTest, SecurityPolicyAllowsExactlyThePageScripts) {
    const std::string page = commands::served_page(assets::page_template(), assets::env_core());
    std::vector<std::string> expected;
    for (std::size_t at = page.find("<script"); at != std::string::npos;
         at = page.find("<script", at)) {
        const std::size_t body = page.find('>', at) + 1;
        at = page.find("</script>", body);
        ASSERT_NE(at, std::string::npos);
        const std::string hex = util::sha256_hex(std::string_view(page).substr(body, at - body));
        std::vector<unsigned char> digest;
        for (std::size_t i = 0; i < hex.size(); i += 2)
            digest.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        expected.push_back("'sha256-" + util::base64(digest) + "'");
    }
    ASSERT_EQ(expected.size(), 2u);
    const std::string head = page.substr(0, page.find("</head>"));
    std::smatch policy;
    ASSERT_TRUE(std::regex_search(
        head, policy, std::regex(R"re(http-equiv="Content-Security-Policy" content="([^"]*)")re")));
    EXPECT_EQ(policy[1].str(), "default-src 'none'; script-src " + expected[0] + " " + expected[1] +
                                   "; style-src 'unsafe-inline'; img-src data:; connect-src wss:; "
                                   "base-uri 'none'; form-action 'none'");
}

}  // namespace
}  // namespace kyv::remote
