// The image engine against a loopback HTTPS stand-in for the image service (a
// plain fake behind a TLS front with a test CA), with real files in a temp
// custody root: the checks before any request, the request itself, statuses
// and broken answers, artifact naming and storing, containment, checking and
// enlarging.
#include "commerce/images.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fixtures/env.hpp"
#include "fixtures/fake_model_server.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/test_ca.hpp"
#include "fixtures/tls_front.hpp"
#include "platform/image.hpp"
#include "platform/image_decode.hpp"
#include "util/crypto.hpp"

namespace kyv::commerce::images {
namespace {

namespace fs = std::filesystem;
using kyv::testing::env_from;
using kyv::testing::Reply;
using kyv::testing::write_file;
using nlohmann::ordered_json;
using platform::ImageFormat;

constexpr const char* kGenerations = "/v1/images/generations";

// An image file of the given size and format.
std::string image_file(ImageFormat format, std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> rgba(std::size_t{width} * height * 4);
    // Each fourth byte is alpha and stays at 255, so the image is opaque; the other bytes vary
    // with their index, byte 40 for example being 280 & 0xFF = 24.
    for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = i % 4 == 3 ? 255 : (i * 7) & 0xFF;
    return *platform::encode_image(format, {rgba, width, height});
}

// Builds the service's answer with one `data` item per file, in the given order. `created` and
// `revised_prompt` are extra members the engine has to put up with. The files are not checked
// here, which lets a test pass a truncated one.
std::string engine_answer(const std::vector<std::string>& files) {
    ordered_json data = ordered_json::array();
    for (const std::string& file : files) {
        data.push_back(
            {{"revised_prompt", "x"},
             {"b64_json",
              util::base64({reinterpret_cast<const unsigned char*>(file.data()), file.size()})}});
    }
    return ordered_json{{"created", 1}, {"data", data}}.dump();
}

// lstat looks at the entry itself and not at a link's target. The mask keeps the permission bits
// with set-user-ID, set-group-ID and sticky, and drops the file type, so a result can be compared
// with 0600 directly.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Turns either outcome into one text, the error as it is or the value as compact JSON, so that a
// test compares a single string. ordered_json keeps members in the order they were added, so their
// order is part of what is checked.
template <class T>
std::string shown(const Result<T>& result) {
    if (!result) return result.error();
    return ordered_json(*result).dump();
}

class ImageEngineTest : public ::testing::Test {
  protected:
    ImageEngineTest() {
        const kyv::testing::TestCa ca;
        write_file(dir_ / "ca.pem", ca.cert_pem());
        front_ = std::make_unique<kyv::testing::TlsFront>(backend_.port(), ca.issue({"127.0.0.1"}));
        // The blanks around the key are there to be trimmed: the request test expects `Bearer
        // k-1`.
        vars_ = {{"KYV_ARTIFACTS_DIR", root().string()},
                 {"KYV_IMAGE_API_KEY", " k-1 "},
                 {"KYV_IMAGE_API_URL",
                  fmt::format("https://127.0.0.1:{}{}", front_->port(), kGenerations)}};
        setup_.trust_file = (dir_ / "ca.pem").string();
        setup_.time_limit = std::chrono::seconds(20);
        use(vars_);
    }

    fs::path root() const { return dir_ / "artifacts"; }
    void use(std::map<std::string, std::string> vars) { setup_.env = env_from(std::move(vars)); }
    void answer(Reply reply) { backend_.script("POST", kGenerations, std::move(reply)); }
    std::string run(std::string_view prompt = "a cat", std::uint32_t width = 64,
                    std::uint32_t height = 64, std::uint32_t quantity = 1) {
        return shown(create(setup_, prompt, width, height, quantity));
    }
    std::string artifact_json(std::string_view name, std::uint32_t width, std::uint32_t height) {
        return ordered_json{{"title", name},
                            {"path", (root() / name).string()},
                            {"width", width},
                            {"height", height}}
            .dump();
    }

    // Members are destroyed in reverse order, so the front goes before the backend it forwards to,
    // and the folder goes after both.
    kyv::testing::TempDir dir_;
    kyv::testing::FakeModelServer backend_;
    std::unique_ptr<kyv::testing::TlsFront> front_;
    std::map<std::string, std::string> vars_;
    EngineSetup setup_;
};

TEST_F(ImageEngineTest, ChecksComeInOrderBeforeAnyRequest) {
    // Without the key variable a key file below APPDATA could still supply one; that folder does
    // not exist here, so no key is found.
    auto without_key = vars_;
    without_key.erase("KYV_IMAGE_API_KEY");
    without_key["APPDATA"] = (dir_ / "appdata").string();
    use(without_key);
    // Cases that break several rules at once fix the order: prompt, then dimensions, then
    // quantity, then the key. So 2049 by 64 with quantity 9 reports the dimensions, and 2048 by 64
    // with quantity 4, at the edge of the ranges, gets as far as the missing engine.
    const struct {
        const char* prompt;
        std::uint32_t width, height, quantity;
        const char* want;
    } cases[] = {
        {" \t\u3000", 64, 64, 1, "INVALID_STATE: empty image prompt"},
        {"", 9999, 0, 0, "INVALID_STATE: empty image prompt"},
        {"x", 2049, 64, 9, "INVALID_STATE: dimensions must be 64-2048 per side"},
        {"x", 63, 64, 1, "INVALID_STATE: dimensions must be 64-2048 per side"},
        {"x", 64, 2049, 0, "INVALID_STATE: dimensions must be 64-2048 per side"},
        {"x", 2048, 64, 0, "INVALID_STATE: quantity must be 1-4"},
        {"x", 64, 2048, 5, "INVALID_STATE: quantity must be 1-4"},
        {"x", 2048, 64, 4, "INVALID_STATE: no image engine configured"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run(c.prompt, c.width, c.height, c.quantity), c.want) << c.prompt << c.width;
    EXPECT_EQ(backend_.requests().size(), 0u);
    EXPECT_FALSE(fs::exists(root()));
}

TEST_F(ImageEngineTest, TheRequestCarriesExactlyFourMembersAndTheBearerKey) {
    answer(Reply::json(engine_answer({image_file(ImageFormat::Png, 64, 64)})));
    // The request asks for two images of 2048 by 64 and the service sends one of 64 by 64. That is
    // accepted, and the sizes reported are those of the decoded image, not those asked for.
    EXPECT_EQ(run("  a cat\n", 2048, 64, 2), "[" + artifact_json("image-0001.png", 64, 64) + "]");

    const auto requests = backend_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, kGenerations);
    EXPECT_EQ(requests[0].body,
              R"({"prompt":"a cat","n":2,"size":"2048x64","response_format":"b64_json"})");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer k-1");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
}

TEST_F(ImageEngineTest, JpegAndWebpAnswersAreStoredAsPngWithTheirSizes) {
    // One image is asked for by default and three come back; the engine stores all three, numbered
    // in the order of the answer.
    answer(Reply::json(
        engine_answer({image_file(ImageFormat::Jpeg, 80, 40), image_file(ImageFormat::Webp, 30, 70),
                       image_file(ImageFormat::Png, 64, 64)})));
    EXPECT_EQ(run(), "[" + artifact_json("image-0001.png", 80, 40) + "," +
                         artifact_json("image-0002.png", 30, 70) + "," +
                         artifact_json("image-0003.png", 64, 64) + "]");
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{80, 40}, {30, 70}, {64, 64}};
    for (int i = 0; i < 3; ++i) {
        const fs::path file = root() / fmt::format("image-000{}.png", i + 1);
        const auto stored = platform::decode_image(ImageFormat::Png, kyv::testing::read_file(file));
        ASSERT_TRUE(stored) << stored.error();
        EXPECT_EQ(std::pair(stored->width, stored->height), sizes[i]);
        EXPECT_EQ(mode_of(file), 0600u);
    }
    EXPECT_EQ(mode_of(root()), 0700u);
}

TEST_F(ImageEngineTest, StatusesAndBrokenAnswersBecomeToolErrors) {
    const std::string png = image_file(ImageFormat::Png, 64, 64);
    const std::string good =
        util::base64({reinterpret_cast<const unsigned char*>(png.data()), png.size()});
    // 401 and 403 become PERMISSION_DENIED, the other statuses TOOL_FAILURE, a 302 among them. One
    // answer holds a good image before an item that is not valid base64: the bad item fails the
    // whole answer, and the check after the loop shows that the good one left no file.
    const struct {
        Reply reply;
        std::string want;  // a prefix when it ends in ": "
    } cases[] = {
        {Reply::text("no", 401), "PERMISSION_DENIED: image engine returned HTTP 401"},
        {Reply::text("no", 403), "PERMISSION_DENIED: image engine returned HTTP 403"},
        {Reply::text("slow", 408), "TOOL_FAILURE: image engine returned HTTP 408"},
        {Reply::text("busy", 429), "TOOL_FAILURE: image engine returned HTTP 429"},
        {Reply::text("oops", 500), "TOOL_FAILURE: image engine returned HTTP 500"},
        {Reply::text("moved", 302), "TOOL_FAILURE: image engine returned HTTP 302"},
        {Reply::json(R"({"data":[]})"), "TOOL_FAILURE: engine returned no images"},
        {Reply::json(R"({"data":{}})"), "TOOL_FAILURE: engine response has no data list"},
        {Reply::json(R"({"images":[]})"), "TOOL_FAILURE: engine response has no data list"},
        {Reply::json(R"([])"), "TOOL_FAILURE: engine response has no data list"},
        {Reply::json("<html>"), "TOOL_FAILURE: unparseable engine response: "},
        {Reply::json(R"({"data":[{"url":"https://x/"}]})"), missing_payload_error()},
        {Reply::json(R"({"data":[{"b64_json":5}]})"), missing_payload_error()},
        {Reply::json(R"({"data":["x"]})"), missing_payload_error()},
        {Reply::json(R"({"data":[{"b64_json":")" + good + R"("},{"b64_json":"abc"}]})"),
         "TOOL_FAILURE: invalid base64 from engine: "},
        {Reply::json(R"({"data":[{"b64_json":"aGVs bG8="}]})"),
         "TOOL_FAILURE: invalid base64 from engine: "},
        {Reply::json(R"({"data":[{"b64_json":"aGVsbG8gd29ybGQ="}]})"),
         "TOOL_FAILURE: engine returned undecodable image data: The image format could not be "
         "determined"},
        {Reply::json(R"({"data":[{"b64_json":"R0lGODlhAQABAAAAACw="}]})"),
         "TOOL_FAILURE: engine returned undecodable image data: The image format GIF is not "
         "supported"},
        {Reply::json(engine_answer({png.substr(0, png.size() / 2)})),
         "TOOL_FAILURE: engine returned undecodable image data: PNG: "},
        {Reply::drop(), "TOOL_FAILURE: "},
    };
    EXPECT_EQ(missing_payload_error(), "TOOL_FAILURE: engine item has no b64_json payload");
    for (const auto& c : cases) {
        answer(c.reply);
        const std::string got = run();
        if (c.want.ends_with(": ")) {
            EXPECT_TRUE(got.starts_with(c.want)) << got;
        } else {
            EXPECT_EQ(got, c.want);
        }
    }
    // Nothing decoded before a bad item is kept.
    EXPECT_TRUE(names_in(root()).empty());
}

TEST_F(ImageEngineTest, AServiceThatNeverAnswersTimesOut) {
    // The default is checked on a fresh setup, because the fixture has its own limit of 20
    // seconds. The limit in force is part of the message, hence `1s`.
    EXPECT_EQ(EngineSetup{}.time_limit, std::chrono::seconds(60));
    setup_.time_limit = std::chrono::seconds(1);
    answer(Reply::stall());
    EXPECT_EQ(run(), "TIMEOUT: image engine did not respond within 1s");
}

TEST_F(ImageEngineTest, TheKeyGoesOnlyOverVerifiedHttpsOrToThisMachine) {
    auto vars = vars_;
    vars["KYV_IMAGE_API_URL"] = "http://images.example/v1/images/generations";
    use(vars);
    // Plain HTTP to a host that is not loopback is refused before anything is sent, since the
    // request would carry the key in clear.
    EXPECT_EQ(run(),
              "TOOL_FAILURE: a key is sent only over HTTPS or to a loopback address; nothing was "
              "sent");
    vars["KYV_IMAGE_API_URL"] = "not a url";
    use(vars);
    EXPECT_TRUE(run().starts_with("TOOL_FAILURE: ")) << run();

    // A certificate the system does not trust: the service is never reached.
    setup_.trust_file.clear();
    // Restores the HTTPS address, but the test authority is no longer trusted, so the connection
    // fails and the request with the key is not sent. The count below covers the two refused
    // addresses as well.
    use(vars_);
    EXPECT_TRUE(run().starts_with("TOOL_FAILURE: ")) << run();
    EXPECT_EQ(backend_.requests().size(), 0u);

    // Plain HTTP to a loopback address is allowed.
    vars["KYV_IMAGE_API_URL"] = fmt::format("http://127.0.0.1:{}{}", backend_.port(), kGenerations);
    // The port is the backend's own, so this call goes past the TLS front and needs no trusted
    // certificate.
    use(vars);
    answer(Reply::json(engine_answer({image_file(ImageFormat::Png, 64, 64)})));
    EXPECT_EQ(run(), "[" + artifact_json("image-0001.png", 64, 64) + "]");
    ASSERT_EQ(backend_.requests().size(), 1u);
    EXPECT_EQ(backend_.requests()[0].header("Authorization"), "Bearer k-1");
}

TEST_F(ImageEngineTest, ArtifactsTakeTheNextNumberAndNeverFollowALink) {
    // The next number is one above the highest that counts, padded to four digits. A leading plus
    // and extra zeros are read (+41 gives 0042, 00099 gives 0100), and longer numbers keep their
    // length. 4294967295 still counts and gives 4294967296; a name that holds 4294967296 itself is
    // passed over, as are a missing number, a space, a minus, an exponent, another letter case and
    // a further suffix.
    const struct {
        std::vector<std::string> names;
        const char* want;
    } cases[] = {
        {{}, "image-0001.png"},
        {{"image-0007.png", "image-12.png", "image-x.png"}, "image-0013.png"},
        {{"image-+41.png", "image-9.png"}, "image-0042.png"},
        {{"image-00099.png"}, "image-0100.png"},
        {{"image-12345.png"}, "image-12346.png"},
        {{"image-4294967295.png"}, "image-4294967296.png"},
        {{"image-4294967296.png", "image-.png", "image-+.png", "image-1.PNG", "Image-5.png",
          "image-3.png.bak", "image- 9.png", "image--2.png", "image-1e3.png"},
         "image-0001.png"},
    };
    int folder = 0;
    for (const auto& c : cases) {
        const fs::path where = dir_ / fmt::format("names{}", folder++);
        fs::create_directories(where);
        for (const std::string& name : c.names) write_file(where / name, "");
        EXPECT_EQ(next_artifact_name(where), c.want) << where;
    }
    EXPECT_EQ(next_artifact_name(dir_ / "missing"), "image-0001.png");

    // A folder counts as well as a file; a planted link is never written through.
    fs::create_directories(root() / "image-0007.png");
    write_file(root() / "image-12.png", "");
    write_file(root() / "image-x.png", "");
    write_file(dir_ / "target", "keep");
    fs::create_symlink(dir_ / "target", root() / "image-0013.png");
    answer(Reply::json(engine_answer({image_file(ImageFormat::Png, 64, 64)})));
    EXPECT_EQ(run(), "[" + artifact_json("image-0014.png", 64, 64) + "]");
    EXPECT_EQ(kyv::testing::read_file(dir_ / "target"), "keep");
    EXPECT_TRUE(fs::is_symlink(root() / "image-0013.png"));
}

TEST_F(ImageEngineTest, TheCustodyRootAndTheKeyComeFromTheEnvironment) {
    const fs::path appdata = dir_ / "appdata";
    const auto env = env_from({{"APPDATA", appdata.string()}});
    // Asking for the root also creates it, with the folders above it that are missing. The mode
    // checks that follow depend on this call having run.
    EXPECT_EQ(custody_root(env), appdata / "kyv-agent" / "artifacts");
    EXPECT_EQ(mode_of(appdata / "kyv-agent" / "artifacts"), 0700u);
    EXPECT_EQ(mode_of(appdata / "kyv-agent"), 0700u);
    EXPECT_EQ(custody_root(env_from({})).error(),
              "INVALID_STATE: no artifact custody root available");
    write_file(dir_ / "file", "");
    for (const char* under_a_file : {"file", "file/sub"}) {
        EXPECT_EQ(
            custody_root(env_from({{"KYV_ARTIFACTS_DIR", (dir_ / under_a_file).string()}})).error(),
            "PERMISSION_DENIED: cannot create custody root: Not a directory (os error 20)");
    }

    // A blank key variable counts as unset, and no key file exists yet, so there is no engine.
    // This has to stay before the file is written below.
    EXPECT_FALSE(
        provider_config(env_from({{"APPDATA", appdata.string()}, {"KYV_IMAGE_API_KEY", " \t"}})));
    fs::create_directories(appdata / "kyv-agent" / "providers");
    write_file(appdata / "kyv-agent" / "providers" / "image.key", "\n file-key \n");
    EXPECT_EQ(
        provider_config(env_from({{"APPDATA", appdata.string()}, {"KYV_IMAGE_API_KEY", " \t"}})),
        "file-key");
    EXPECT_EQ(
        provider_config(env_from({{"APPDATA", appdata.string()}, {"KYV_IMAGE_API_KEY", "k"}})),
        "k");
}

// Adds a filled custody root to the engine fixture: valid images in three formats, a file whose
// name and content disagree, formats that are refused, truncated images, and files outside the
// root. check() and enlarge() take just the environment and a path, so no reply has to be
// scripted.
class ImageFilesTest : public ImageEngineTest {
  protected:
    ImageFilesTest() {
        fs::create_directories(root() / "sub");
        // The name starts with that of the root, so a check that compared paths as plain text
        // would take its files for ones inside.
        fs::create_directories(dir_ / "artifacts2");
        write_file(root() / "a.png", image_file(ImageFormat::Png, 10, 6));
        write_file(root() / "b.jpg", image_file(ImageFormat::Jpeg, 12, 8));
        write_file(root() / "c.webp", image_file(ImageFormat::Webp, 14, 4));
        write_file(root() / "png.jpg", image_file(ImageFormat::Png, 10, 6));
        write_file(root() / "anim.gif", "GIF89a\x01\x00\x01\x00");
        write_file(root() / "pic.bmp", "BM\x3a\x00\x00\x00");
        write_file(root() / "notes.txt", "just some words");
        const std::string jpeg = image_file(ImageFormat::Jpeg, 64, 64);
        write_file(root() / "broken.jpg", jpeg.substr(0, jpeg.size() / 2));
        const std::string png = image_file(ImageFormat::Png, 64, 64);
        // Cut near the end, so the format can still be recognised from the start of the file and
        // the fault shows up in decoding.
        write_file(root() / "broken.png", png.substr(0, png.size() - 30));
        write_file(dir_ / "outside.png", png);
        write_file(dir_ / "artifacts2" / "x.png", png);
        fs::create_symlink(dir_ / "outside.png", root() / "link.png");
    }
    std::string check(const fs::path& path) { return shown(verify(setup_.env, path)); }
    std::string enlarge(const fs::path& path) { return shown(upscale(setup_.env, path)); }
};

TEST_F(ImageFilesTest, PathsOutsideTheRootAreRefused) {
    const std::string escapes = "PERMISSION_DENIED: path escapes the artifact custody root";
    // Two of these begin with the root as written, the one with `..` and the link; both lead to a
    // file outside once resolved, and that is what counts.
    for (const fs::path& path :
         {dir_ / "outside.png", root() / ".." / "outside.png", root() / "link.png",
          dir_ / "artifacts2" / "x.png", fs::path("/etc/passwd")}) {
        EXPECT_EQ(check(path), escapes) << path;
        EXPECT_EQ(enlarge(path), escapes) << path;
    }
    EXPECT_EQ(check(root() / "missing.png"), "NOT_FOUND: No such file or directory (os error 2)");
    // Outside the root and missing at once: the missing file is what gets reported, so the path is
    // resolved before it is compared with the root.
    EXPECT_EQ(check(dir_ / "missing" / "x.png"),
              "NOT_FOUND: No such file or directory (os error 2)");
    // A link inside the root that stays inside is followed to its target.
    fs::create_symlink(root() / "a.png", root() / "alias.png");
    EXPECT_EQ(check(root() / "alias.png"), R"({"mime":"image/png","width":10,"height":6,"bytes":)" +
                                               std::to_string(fs::file_size(root() / "a.png")) +
                                               "}");
}

TEST_F(ImageFilesTest, VerifyTellsFormatsApartByTheirContent) {
    const auto info = [&](const char* name, const char* mime, int width, int height) {
        return fmt::format(R"({{"mime":"{}","width":{},"height":{},"bytes":{}}})", mime, width,
                           height, fs::file_size(root() / name));
    };
    // GIF and BMP are recognised and refused, while plain words are not recognised at all, hence
    // the two texts. The broken files pass recognition and fail afterwards, which shows that
    // verify() decodes the image and does not stop at its header.
    const struct {
        const char* name;
        std::string want;  // a prefix when it ends in ": "
    } cases[] = {
        {"a.png", info("a.png", "image/png", 10, 6)},
        {"b.jpg", info("b.jpg", "image/jpeg", 12, 8)},
        {"c.webp", info("c.webp", "image/webp", 14, 4)},
        {"png.jpg", info("png.jpg", "image/png", 10, 6)},
        {"anim.gif", "TOOL_FAILURE: artifact is not a permitted image format"},
        {"pic.bmp", "TOOL_FAILURE: artifact is not a permitted image format"},
        {"notes.txt",
         "TOOL_FAILURE: unrecognized image data: The image format could not be determined"},
        {"sub", "PERMISSION_DENIED: Is a directory (os error 21)"},
        {"broken.png", "TOOL_FAILURE: undecodable image artifact: PNG: "},
        {"broken.jpg", "TOOL_FAILURE: undecodable image artifact: JPEG: "},
    };
    for (const auto& c : cases) {
        const std::string got = check(root() / c.name);
        if (c.want.ends_with(": ")) {
            EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
        } else {
            EXPECT_EQ(got, c.want) << c.name;
        }
    }
}

TEST_F(ImageFilesTest, UpscaleDoublesEachSideUpTo8192) {
    write_file(root() / "small.png", image_file(ImageFormat::Png, 100, 50));
    write_file(root() / "wide.webp", image_file(ImageFormat::Webp, 5000, 1000));
    EXPECT_EQ(enlarge(root() / "small.png"), "[" + artifact_json("image-0001.png", 200, 100) + "]");
    // Each side is doubled and capped on its own: 5000 gives 10000, cut to 8192, while 1000 gives
    // 2000. The proportions therefore change from 5:1 to about 4.1:1.
    EXPECT_EQ(enlarge(root() / "wide.webp"),
              "[" + artifact_json("image-0002.png", 8192, 2000) + "]");
    const auto stored = platform::decode_image(ImageFormat::Png,
                                               kyv::testing::read_file(root() / "image-0002.png"));
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(std::pair(stored->width, stored->height), std::pair(8192u, 2000u));
    EXPECT_EQ(mode_of(root() / "image-0002.png"), 0600u);
}

TEST_F(ImageFilesTest, UpscaleDecodesByTheExtension) {
    // The extension picks the decoder, so PNG content named .jpg fails here although verify()
    // accepts it. `sub` has no extension to go by and gets the undetermined-format text, not the
    // directory error verify() gives.
    const std::string prefix = "TOOL_FAILURE: cannot decode source artifact: ";
    EXPECT_TRUE(enlarge(root() / "png.jpg").starts_with(prefix + "JPEG: "))
        << enlarge(root() / "png.jpg");
    EXPECT_TRUE(enlarge(root() / "broken.jpg").starts_with(prefix + "JPEG: "));
    EXPECT_EQ(enlarge(root() / "notes.txt"),
              prefix + "The file extension .txt was not recognized as an image format");
    EXPECT_EQ(enlarge(root() / "anim.gif"),
              prefix + "The file extension .gif was not recognized as an image format");
    EXPECT_EQ(enlarge(root() / "sub"), prefix + "The image format could not be determined");
    // The fixture's own files have other names, so an entry beginning with `image-` would be one
    // written by a failed call.
    for (const std::string& name : names_in(root()))
        EXPECT_FALSE(name.starts_with("image-")) << "no artifact is written: " << name;
}

}  // namespace
}  // namespace kyv::commerce::images
