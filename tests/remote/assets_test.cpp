// The phone page's assets as the binary carries them: byte for byte the files
// of the source tree, and safe to splice into an HTML script element.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "fixtures/build_paths.hpp"
#include "fixtures/temp_dir.hpp"
#include "remote/assets.hpp"

namespace kyv::remote {
namespace {

std::string lower_ascii(std::string_view text) {
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lowered;
}

TEST(RemoteAssetsTest, EnvCoreIsTheSourceFileByteForByte) {
    const std::string file = kyv::testing::read_file(std::string(kyv::testing::source_dir()) +
                                                     "/src/remote/assets/env_core.js");
    ASSERT_GT(file.size(), 10000u);
    const std::string_view embedded = assets::env_core();
    EXPECT_EQ(embedded.size(), file.size());
    EXPECT_TRUE(embedded == file);
    EXPECT_EQ(embedded.data()[embedded.size()], '\0');
}

TEST(RemoteAssetsTest, EnvCoreCannotEndTheScriptElementItIsSplicedInto) {
    const std::string text = lower_ascii(assets::env_core());
    EXPECT_EQ(text.find("</script"), std::string::npos);
    EXPECT_EQ(text.find("<!--"), std::string::npos);
    EXPECT_EQ(text.find("/*kyv_env_core*/"), std::string::npos);
}

}  // namespace
}  // namespace kyv::remote
