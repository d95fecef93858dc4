// The image commands in the real binary, through its gateway: the key file
// turns the engine on, an image placed in the default custody root (the key
// folder's "artifacts") is checked and enlarged into a numbered artifact, a
// path outside the root is refused, and a damaged JPEG is an error text after
// which the process still answers.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/kyv_process.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/image.hpp"

namespace kyv {
namespace {

std::string images_png(std::uint32_t width, std::uint32_t height) {
    const std::vector<std::uint8_t> rgba(std::size_t{width} * height * 4, 200);
    return *platform::encode_image(platform::ImageFormat::Png, {rgba, width, height});
}

TEST(Images, CheckAndEnlargeInTheDefaultRootAndSurviveADamagedFile) {
    testing::TempDir home;
    testing::KyvProcess kyv(home.path());
    const auto folder = home / ".config" / "kyv-agent";
    const auto root = folder / "artifacts";

    EXPECT_EQ(kyv.call("image_engine_configured"), "resolved false");
    std::filesystem::create_directories(folder / "providers");
    testing::write_file(folder / "providers" / "image.key", "k-1\n");
    EXPECT_EQ(kyv.call("image_engine_configured"), "resolved true");
    EXPECT_EQ(kyv.call("image_create", R"({"prompt":" ","width":64,"height":64,"quantity":1})"),
              "rejected INVALID_STATE: empty image prompt");

    std::filesystem::create_directories(root);
    testing::write_file(root / "photo.png", images_png(30, 20));
    const auto source = nlohmann::json{{"path", (root / "photo.png").string()}};
    const nlohmann::json artifact = {{"title", "image-0001.png"},
                                     {"path", (root / "image-0001.png").string()},
                                     {"width", 60},
                                     {"height", 40}};
    EXPECT_EQ(kyv.call_resolved("image_upscale", source), nlohmann::json::array({artifact}));
    const auto info =
        kyv.call_resolved("image_verify", {{"path", (root / "image-0001.png").string()}});
    EXPECT_EQ(info["mime"], "image/png");
    EXPECT_EQ(info["width"], 60);
    EXPECT_EQ(info["height"], 40);

    EXPECT_EQ(kyv.call("image_verify", R"({"path":"/etc/passwd"})"),
              "rejected PERMISSION_DENIED: path escapes the artifact custody root");
    testing::write_file(root / "broken.jpg", "\xFF\xD8\xFF\xE0 not really a JPEG");
    const std::string broken =
        kyv.call("image_upscale", nlohmann::json{{"path", (root / "broken.jpg").string()}}.dump());
    EXPECT_TRUE(broken.starts_with("rejected TOOL_FAILURE: cannot decode source artifact: JPEG: "))
        << broken;
    EXPECT_EQ(kyv.call("image_engine_configured"), "resolved true");
}

}  // namespace
}  // namespace kyv
