// The artifact folder as the image tools read it back: files anyone may have
// put there, read by image_verify (commerce::images::verify: read whole,
// judged by their first bytes, decoded) and image_upscale
// (commerce::images::upscale: decoded by their extension, whatever they
// hold, enlarged and stored as a new artifact), and the names of its entries,
// from which the next artifact's number is taken
// (commerce::images::next_artifact_name). The input's first byte picks:
//   % 3 == 0  names: the rest, cut at each NUL into entry names (those a
//             file may have), made as empty files in an empty folder. The
//             next name is "image-", one above the largest number an entry
//             names ("image-", an optional "+", decimal digits of a value
//             up to 4294967295, ".png", read here by a pattern of its own),
//             at least four digits, ".png".
//   % 3 == 1  a check: the rest is a file, named by the first byte's
//             extension (/ 3 % 7: .png .jpg .jpeg .webp .PNG .gif or none).
//             A check that passes names the format of the first bytes,
//             their size, and the size that decoding them by content gives.
//   % 3 == 2  an enlargement of the same: one that passes stored a new
//             artifact under the name it gave, a PNG twice the size (at most
//             8192 a side) of the picture its extension's decoder read.
// Every failure is a tool error text.
//
// Decoding is held to 256 KiB of pixels here (a small lossless WebP is a
// legal picture of any size, see the image target), so that an enlargement
// and its check stay well under a second.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include <fmt/format.h>

#include "commerce/images.hpp"
#include "fuzz_input.hpp"
#include "fuzz_session.hpp"
#include "platform/files.hpp"
#include "platform/image.hpp"
#include "platform/image_decode.hpp"

namespace {

using namespace kyv;
namespace fs = std::filesystem;

constexpr std::size_t kPixelBytes = 256 * 1024;
constexpr std::uint32_t kMaxSide = 8192;

const fs::path& root() {
    static const fs::path folder = fuzz::private_folder() / "artifacts";
    return folder;
}

std::optional<std::string> environment(const char* name) {
    if (std::string_view(name) == "KYV_ARTIFACTS_DIR") return root().string();
    return std::nullopt;
}

bool is_tool_error(const std::string& text) {
    for (const std::string_view code :
         {"NOT_FOUND: ", "PERMISSION_DENIED: ", "INVALID_STATE: ", "TIMEOUT: ", "TOOL_FAILURE: "})
        if (text.starts_with(code) && text.size() > code.size()) return true;
    return false;
}

// Empties the folder (it holds only what this target made).
void empty_root() {
    for (const auto& entry : fs::directory_iterator(root()))
        if (::unlink(entry.path().c_str()) != 0) std::abort();
}

// The number of an artifact name, read apart from the tools' own reader.
std::optional<std::uint64_t> number_named(const std::string& name) {
    static const std::regex pattern(R"(image-\+?0*([0-9]+)\.png)");
    std::smatch match;
    if (!std::regex_match(name, match, pattern)) return std::nullopt;
    const std::string digits = match[1];
    if (digits.size() > 10) return std::nullopt;
    const std::uint64_t value = std::stoull(digits);
    if (value > 0xFFFFFFFFULL) return std::nullopt;
    return value;
}

void names(std::string_view rest) {
    std::uint64_t largest = 0;
    for (std::size_t count = 0; !rest.empty() && count < 64; ++count) {
        const auto cut = rest.find('\0');
        const std::string name(rest.substr(0, std::min<std::size_t>(cut, 255)));
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
            continue;
        const int fd = ::open((root() / name).c_str(),
                              O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 || ::close(fd) != 0) std::abort();
        largest = std::max(largest, number_named(name).value_or(0));
    }
    if (commerce::images::next_artifact_name(root()) != fmt::format("image-{:04}.png", largest + 1))
        std::abort();
    empty_root();
}

std::optional<std::string_view> mime_of(std::string_view data) {
    if (data.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
    if (data.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
    if (data.size() >= 12 && data.starts_with("RIFF") && data.substr(8, 4) == "WEBP")
        return "image/webp";
    return std::nullopt;
}

void check(const fs::path& file, std::string_view data) {
    const auto info = commerce::images::verify(environment, file, kPixelBytes);
    if (!info) {
        if (!is_tool_error(info.error())) std::abort();
        return;
    }
    const auto decoded = commerce::images::decode_by_content(data, kPixelBytes);
    if (info->mime != mime_of(data) || info->bytes != data.size() || !decoded ||
        decoded->width != info->width || decoded->height != info->height || info->width == 0 ||
        info->height == 0)
        std::abort();
}

void enlarge(const fs::path& file, std::string_view data) {
    const auto made = commerce::images::upscale(environment, file, kPixelBytes);
    if (!made) {
        if (!is_tool_error(made.error())) std::abort();
        return;
    }
    const auto source = platform::decode_image(*platform::image_format_for(file), data, kPixelBytes);
    if (!source || made->size() != 1) std::abort();
    const commerce::images::ImageArtifact& artifact = made->front();
    const std::uint32_t width = std::min<std::uint64_t>(std::uint64_t{source->width} * 2, kMaxSide);
    const std::uint32_t height =
        std::min<std::uint64_t>(std::uint64_t{source->height} * 2, kMaxSide);
    if (artifact.width != width || artifact.height != height ||
        artifact.path != (root() / artifact.title).string())
        std::abort();
    const auto stored = commerce::images::verify(environment, artifact.path, kPixelBytes * 4);
    if (!stored || stored->mime != "image/png" || stored->width != width ||
        stored->height != height)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fs::create_directories(root());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::text_of(data, size);
    const std::uint8_t first = fuzz::first_byte(input);
    const std::string_view rest = input.empty() ? input : input.substr(1);
    if (first % 3 == 0) return names(rest), 0;
    constexpr std::string_view kExtensions[] = {".png", ".jpg", ".jpeg", ".webp",
                                                ".PNG", ".gif", ""};
    const fs::path file = root() / fmt::format("artifact{}", kExtensions[first / 3 % 7]);
    if (!platform::write_file_no_follow(file, rest, platform::IfExists::Replace)) std::abort();
    if (first % 3 == 1)
        check(file, rest);
    else
        enlarge(file, rest);
    empty_root();
    return 0;
}
