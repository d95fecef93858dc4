/*
 * Generates, checks and enlarges images kept in one custody folder. Creation validates the
 * request, posts the prompt to an HTTP engine and turns the base64 images of the reply into
 * freshly encoded PNG files there. Verifying and upscaling start from a caller's path instead: it
 * is resolved, must lie inside the folder both before and after it is opened, and is read under a
 * size cap before decoding. New files get their number from a listing of the folder and are
 * created exclusively, so no counter is kept in memory and callers racing for a number end up with
 * different names.
 */
#include "commerce/images.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "json/reader.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "platform/files.hpp"
#include "platform/image.hpp"
#include "platform/image_decode.hpp"
#include "platform/image_resize.hpp"
#include "platform/unique_fd.hpp"
#include "settings/endpoint.hpp"
#include "text/text.hpp"
#include "tools/tool_error.hpp"
#include "util/crypto.hpp"

namespace kyv::commerce::images {
namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;
using nlohmann::ordered_json;
using platform::ImageFormat;
using tools::ToolErrorCode;

constexpr const char* kKeyVar = "KYV_IMAGE_API_KEY";
constexpr const char* kEndpointVar = "KYV_IMAGE_API_URL";
constexpr std::string_view kKeyFile = "providers/image.key";
// Shared by contain_path and by the callers of open_inside, so an escape reads the same whether it
// is found before or after the open.
constexpr std::string_view kEscapes = "path escapes the artifact custody root";
constexpr std::string_view kUnrecognised = "The image format could not be determined";
constexpr std::string_view kNoPlainKey =
    "a key is sent only over HTTPS or to a loopback address; nothing was sent";

// The code and message are flattened into one text here. A text that already went through
// ToolError must be returned with plain fail, or it would be wrapped twice.
std::unexpected<std::string> image_fail(ToolErrorCode code, std::string_view message) {
    return std::unexpected(tools::ToolError{code, std::string(message)}.text());
}

// ---- Signatures -------------------------------------------------------------

// A file's leading bytes; '.' in `mask` lets any byte stand at that place.
struct Signature {
    // The table writes these with the sv suffix because several contain zero bytes, at which a
    // conversion from a plain C string would stop.
    std::string_view bytes;
    // Empty when every byte must match; otherwise exactly as long as `bytes`, since signature_of
    // indexes both with the same position.
    std::string_view mask;
    std::string_view mime;  // empty: not permitted
    // Absent for a format that is recognised but refused. Callers test this field, which lets them
    // tell a refused format from unknown data.
    std::optional<ImageFormat> format;
    std::string_view name;
};

// In order; the first match decides.
constexpr Signature kSignatures[] = {
    {"\x89PNG\r\n\x1a\n"sv, {}, "image/png", ImageFormat::Png, "PNG"},
    {"\xFF\xD8\xFF"sv, {}, "image/jpeg", ImageFormat::Jpeg, "JPEG"},
    {"GIF89a"sv, {}, {}, {}, "GIF"},
    {"GIF87a"sv, {}, {}, {}, "GIF"},
    {"RIFF\0\0\0\0WEBP"sv, "xxxx....xxxx", "image/webp", ImageFormat::Webp, "WebP"},
    {"MM\0*"sv, {}, {}, {}, "TIFF"},
    {"II*\0"sv, {}, {}, {}, "TIFF"},
    {"DDS "sv, {}, {}, {}, "DDS"},
    {"BM"sv, {}, {}, {}, "BMP"},
    {"\0\0\1\0"sv, {}, {}, {}, "ICO"},
    {"#?RADIANCE"sv, {}, {}, {}, "Radiance HDR"},
    {"\0\0\0\0ftypavif"sv, "xx..xxxxxxxx", {}, {}, "AVIF"},
    {"\x76\x2F\x31\x01"sv, {}, {}, {}, "OpenEXR"},
    {"qoif"sv, {}, {}, {}, "QOI"},
    {"P1"sv, {}, {}, {}, "PNM"},
    {"P2"sv, {}, {}, {}, "PNM"},
    {"P3"sv, {}, {}, {}, "PNM"},
    {"P4"sv, {}, {}, {}, "PNM"},
    {"P5"sv, {}, {}, {}, "PNM"},
    {"P6"sv, {}, {}, {}, "PNM"},
    {"P7"sv, {}, {}, {}, "PNM"},
    {"farbfeld"sv, {}, {}, {}, "farbfeld"},
};

// Null when nothing matches, which includes empty input. For WebP the mask skips places 4 to 7, so
// "RIFF", any four bytes and "WEBP" match, while a RIFF file with another tag at place 8 does not.
const Signature* signature_of(std::string_view data) {
    for (const Signature& s : kSignatures) {
        // Data shorter than the signature cannot match, and the check keeps data[i] in range
        // below.
        if (data.size() < s.bytes.size()) continue;
        bool match = true;
        for (std::size_t i = 0; i < s.bytes.size() && match; ++i)
            match = (!s.mask.empty() && s.mask[i] == '.') || data[i] == s.bytes[i];
        if (match) return &s;
    }
    return nullptr;
}

// ---- Folders and files ------------------------------------------------------

// Creates `path` with every missing parent (new folders 0700); 0 or the errno
// of the first failure.
int make_folders(const fs::path& path) {
    if (path.empty()) return ENOENT;
    fs::path prefix;
    for (const fs::path& part : path) {
        // For /a/b the prefixes tried are "/", "/a" and "/a/b", each parent before its child.
        prefix /= part;
        // An existing entry is accepted whatever it is; a plain file in the middle makes the next
        // mkdir fail, and one at the end is caught by the stat below.
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// Whether `path` lies at or below `root`, component by component; both are
// real paths.
bool is_inside(const fs::path& root, const fs::path& path) {
    // Comparing components rather than text keeps /data/art2/x out of the root /data/art, which a
    // string prefix test would let in. The root itself counts as inside.
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

// Tells a path that left the root from an ordinary system error. Callers look at `escaped` first;
// os_error is 0 when the check after the open found the escape, as no system call failed there.
struct OpenFailure {
    bool escaped = false;
    int os_error = 0;
};

// Opens the real path `real`, already found inside `root`, for reading: a
// final link is not followed, and the opened file's own path must still lie
// inside the root, so a folder on the way swapped for a link since the check
// is caught. A FIFO or device does not block the open.
std::expected<platform::UniqueFd, OpenFailure> open_inside(const fs::path& root,
                                                           const fs::path& real) {
    // The root is resolved again because /proc reports the opened file's path with links resolved,
    // and the two can be compared only in that form.
    std::error_code error;
    const fs::path root_real = fs::canonical(root, error);
    if (error) return std::unexpected(OpenFailure{false, error.value()});
    platform::UniqueFd fd(::open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // O_NOFOLLOW makes open answer ELOOP when the last component is a link. `real` had its links
    // resolved, so one found now was put there since, and it counts as an escape.
    if (!fd) return std::unexpected(OpenFailure{errno == ELOOP, errno});
    // Asks the kernel where the descriptor really points, instead of resolving the name a second
    // time, which could give a different file.
    const fs::path opened = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd.get()), error);
    if (error) return std::unexpected(OpenFailure{false, error.value()});
    if (!is_inside(root_real, opened)) return std::unexpected(OpenFailure{true, 0});
    return fd;
}

// The whole content of a regular file, at most kMaxArtifactFileBytes; errno
// on failure (EISDIR for a folder, EFBIG for a larger file, EINVAL for
// anything but a file).
std::expected<std::string, int> read_capped(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno);
    // Folders and special files have to be turned away here, because a read-only, non-blocking
    // open succeeds on them.
    if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
    if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
    if (static_cast<std::uint64_t>(st.st_size) > kMaxArtifactFileBytes)
        return std::unexpected(EFBIG);
    // The size from fstat is a first guess; the loop below reads to the end of the file whatever
    // it said.
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t filled = 0;
    for (;;) {
        // A full buffer does not prove the end of the file, so it grows and reads again. With a
        // 10000-byte file and a cap that leaves room, the first read fills 10000, the buffer
        // doubles to 20000, the next read gives 0 and the final resize cuts it back to 10000. The
        // minimum of 4096 lets a file reported as empty grow too.
        if (filled == data.size()) {
            // The file may have grown since fstat.
            if (data.size() >= kMaxArtifactFileBytes) {
                // At the cap there is no room left to grow, so a single byte tells a file of
                // exactly the cap, which is accepted, from a longer one.
                char probe = 0;
                const ssize_t more = ::read(fd, &probe, 1);
                if (more < 0) return std::unexpected(errno);
                if (more > 0) return std::unexpected(EFBIG);
                break;
            }
            data.resize(
                std::min(kMaxArtifactFileBytes, std::max<std::size_t>(data.size() * 2, 4096)));
        }
        const ssize_t got = ::read(fd, data.data() + filled, data.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    data.resize(filled);
    return data;
}

// File names on Linux may hold any bytes, while JSON text must be valid UTF-8, so the path is made
// printable. The result is for showing: for an odd name it may differ from the real path.
std::string path_text(const fs::path& path) {
    return text::from_utf8_lossy(path.native());
}

// The number in an artifact's name, when the name is one.
std::optional<std::uint32_t> artifact_number(std::string_view name) {
    constexpr std::string_view kHead = "image-";
    constexpr std::string_view kTail = ".png";
    if (name.size() < kHead.size() + kTail.size() || !name.starts_with(kHead) ||
        !name.ends_with(kTail)) {
        return std::nullopt;
    }
    std::string_view digits = name.substr(kHead.size(), name.size() - kHead.size() - kTail.size());
    // One leading plus sign is accepted, so "image-+7.png" counts as 7, just as "image-0007.png"
    // does.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        // Tests before multiplying so the value cannot wrap: 429496729 followed by 5 gives
        // 4294967295 and passes, while followed by 6 the limit drops to 429496728 and the name is
        // not counted.
        if (value > (std::numeric_limits<std::uint32_t>::max() - (c - '0')) / 10)
            return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return value;
}

// One above the largest number in use, so gaps are not refilled: with 1, 2 and 5 present the
// answer is 6. An empty or unreadable folder gives 1. The 64-bit type leaves room for the step
// past the largest 32-bit number.
std::uint64_t next_artifact_number(const fs::path& root) {
    std::uint64_t largest = 0;
    std::error_code error;
    for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        const std::string name = text::from_utf8_lossy(it->path().filename().native());
        if (const auto number = artifact_number(name))
            largest = std::max<std::uint64_t>(largest, *number);
    }
    return largest + 1;
}

// Four digits are a minimum width, not a limit: 7 gives image-0007.png and 12345 gives
// image-12345.png. artifact_number has to accept what this writes.
std::string artifact_name(std::uint64_t number) {
    return fmt::format("image-{:04}.png", number);
}

// Stores `png` as a new artifact in `root`: created exclusively under the next
// free number, never through a link. Its name, or the tool error.
Result<std::string> store_artifact(const fs::path& root, std::string_view png) {
    // The new file is created, and if need be removed, relative to this descriptor, so both act on
    // the same folder even if the path is renamed or replaced meanwhile.
    platform::UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        return image_fail(ToolErrorCode::PermissionDenied, tools::os_error_description(errno));
    // Just a starting point: the listing may be out of date at once, and the exclusive create
    // below settles who gets a number.
    std::uint64_t number = next_artifact_number(root);
    for (;; ++number) {
        const std::string name = artifact_name(number);
        platform::UniqueFd file(::openat(folder.get(), name.c_str(),
                                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                         0600));
        if (!file) {
            if (errno == EEXIST) continue;  // taken since the listing, or a planted link
            return image_fail(ToolErrorCode::PermissionDenied, tools::os_error_description(errno));
        }
        if (!platform::write_all(file.get(), png)) {
            // Saved first, because unlinkat may change errno before the message is built.
            const int error = errno;
            // A torn PNG is no artifact; the file is ours, created just now.
            ::unlinkat(folder.get(), name.c_str(), 0);
            return image_fail(ToolErrorCode::PermissionDenied, tools::os_error_description(error));
        }
        return name;
    }
}

ImageArtifact artifact_record(const fs::path& root, std::string name, std::uint32_t width,
                              std::uint32_t height) {
    std::string path = path_text(root / name);
    return ImageArtifact{
        .title = std::move(name), .path = std::move(path), .width = width, .height = height};
}

// ---- The service ------------------------------------------------------------

std::string endpoint_of(const platform::EnvReader& env) {
    // A value that is not valid UTF-8 is treated like an unset one and gives the default endpoint.
    auto value = env(kEndpointVar);
    if (value && text::is_valid_utf8(*value)) return std::move(*value);
    return std::string(kDefaultEndpoint);
}

// The product is formed in 64 bits, so a side above 2147483647 cannot wrap before the cap applies.
// Each side is capped separately, so an image with one side at the cap changes its proportions.
std::uint32_t doubled_side(std::uint32_t side) {
    const std::uint64_t doubled = std::uint64_t{side} * 2;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(doubled, kMaxUpscaledSide));
}

}  // namespace

// nlohmann::json finds this by argument-dependent lookup, so it must stay in the type's namespace.
// The ordered variant writes the keys in the order given here.
void to_json(ordered_json& out, const ImageArtifact& artifact) {
    out = ordered_json{{"title", artifact.title},
                       {"path", artifact.path},
                       {"width", artifact.width},
                       {"height", artifact.height}};
}

void to_json(ordered_json& out, const ImageInfo& info) {
    out = ordered_json{
        {"mime", info.mime}, {"width", info.width}, {"height", info.height}, {"bytes", info.bytes}};
}

// Finds the folder and creates it on first use, so create, verify and upscale can each begin with
// it. A folder that exists but belongs to another user is refused, even if it is writable.
Result<fs::path> custody_root(const platform::EnvReader& env) {
    auto location = platform::artifacts_folder(env);
    if (!location)
        return image_fail(ToolErrorCode::InvalidState, "no artifact custody root available");
    const fs::path root = std::move(*location);
    if (const int error = make_folders(root); error != 0) {
        return image_fail(ToolErrorCode::PermissionDenied,
                          "cannot create custody root: " + tools::os_error_description(error));
    }
    struct stat st {};
    // Compared with the effective user, the one whose rights apply to the files created here.
    if (::stat(root.c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
        return image_fail(ToolErrorCode::PermissionDenied,
                          "cannot create custody root: the folder belongs to another user");
    }
    return root;
}

std::optional<std::string> provider_config(const platform::EnvReader& env) {
    return platform::service_key(env, kKeyVar, fs::path(kKeyFile));
}

// Both paths are resolved before they are compared, so ".." and links cannot make an outside file
// look inside. Resolving needs the file to exist, hence NotFound for a missing one. A relative
// path is taken from the working directory, not from the root.
Result<fs::path> contain_path(const fs::path& root, const fs::path& path) {
    std::error_code error;
    const fs::path root_real = fs::canonical(root, error);
    if (error) {
        return image_fail(
            ToolErrorCode::InvalidState,
            "custody root unavailable: " + tools::os_error_description(error.value()));
    }
    fs::path real = fs::canonical(path, error);
    if (error)
        return image_fail(ToolErrorCode::NotFound, tools::os_error_description(error.value()));
    if (!is_inside(root_real, real)) return image_fail(ToolErrorCode::PermissionDenied, kEscapes);
    return real;
}

// A forecast that reserves nothing: store_artifact moves on to a later number if this one is taken
// first.
std::string next_artifact_name(const fs::path& root) {
    return artifact_name(next_artifact_number(root));
}

std::string missing_payload_error() {
    return tools::ToolError{ToolErrorCode::ToolFailure, "engine item has no b64_json payload"}
        .text();
}

Result<std::vector<std::string>> call_engine(const EngineSetup& setup, std::string_view endpoint,
                                             std::string_view key, std::string_view prompt,
                                             std::uint32_t width, std::uint32_t height,
                                             std::uint32_t quantity) {
    auto url = net::parse_url(endpoint);
    if (!url) return image_fail(ToolErrorCode::ToolFailure, url.error());
    net::Target target = std::move(url->target);
    target.trust_file = setup.trust_file;
    // The key travels only where nobody on the way can read it: verified
    // HTTPS, or plain HTTP to this machine, dialled at exactly the loopback
    // addresses the rule checked.
    if (target.scheme == net::Scheme::Http) {
        const auto loopback = settings::check_loopback_endpoint(endpoint);
        // The host that was checked must be the host that will be dialled; if the two readings of
        // the endpoint differ, the key is not sent.
        if (!loopback || loopback->host != target.host)
            return image_fail(ToolErrorCode::ToolFailure, kNoPlainKey);
        target.addresses = loopback->addresses;
    }

    net::Request request;
    request.method = "POST";
    request.path = std::move(url->path);
    request.headers = {{"Content-Type", "application/json"},
                       {"Authorization", fmt::format("Bearer {}", key)}};
    // With the replace handler, invalid UTF-8 in the prompt becomes U+FFFD; the default handler
    // would throw from dump.
    request.body = ordered_json{
        {"prompt", prompt},
        {"n", quantity},
        {"size", fmt::format("{}x{}", width, height)},
        {"response_format",
         "b64_json"}}.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    const net::Timeouts timeouts = net::Timeouts::within(setup.time_limit);
    net::Limits limits;
    limits.max_body_bytes = kMaxEngineBodyBytes;

    auto response = net::exchange(target, request, timeouts, limits);
    if (!response) {
        if (response.error().kind == net::TransportError::Kind::TimedOut) {
            // Rounded up, so that a limit below one second would read as 1s and not 0s.
            const auto seconds = std::chrono::ceil<std::chrono::seconds>(setup.time_limit).count();
            return image_fail(ToolErrorCode::Timeout,
                              fmt::format("image engine did not respond within {}s", seconds));
        }
        return image_fail(ToolErrorCode::ToolFailure, response.error().text());
    }
    return read_engine_reply(*response);
}

// An image file whose format is told by its content.
Result<platform::RgbaImage> decode_by_content(std::string_view data, std::size_t max_pixel_bytes) {
    // The errors are plain reasons without a tool code, because create puts them inside a message
    // of its own.
    const Signature* signature = signature_of(data);
    if (signature == nullptr) return fail(std::string(kUnrecognised));
    if (!signature->format)
        return fail(fmt::format("The image format {} is not supported", signature->name));
    return platform::decode_image(*signature->format, data, max_pixel_bytes);
}

Result<std::vector<std::string>> read_engine_reply(net::Response& response) {
    const int status = response.status();
    if (status < 200 || status > 299) {
        // 401 and 403 are the statuses for a rejected key or missing rights, so they are set apart
        // from other engine failures.
        const auto code = status == 401 || status == 403 ? ToolErrorCode::PermissionDenied
                                                         : ToolErrorCode::ToolFailure;
        return image_fail(code, fmt::format("image engine returned HTTP {}", status));
    }
    // Read only after the status check, so an error reply is reported by its status and its body
    // is left alone.
    auto body = response.read_body();
    if (!body)
        return image_fail(ToolErrorCode::ToolFailure,
                          "unparseable engine response: " + body.error());
    auto answer = kyv::json::read(*body);
    if (!answer) {
        return image_fail(ToolErrorCode::ToolFailure,
                          "unparseable engine response: " + answer.error().text());
    }
    const auto data = answer->is_object() ? answer->find("data") : answer->end();
    if (!answer->is_object() || data == answer->end() || !data->is_array())
        return image_fail(ToolErrorCode::ToolFailure, "engine response has no data list");

    // All or nothing: one bad item fails the whole reply, before create has stored a file. An
    // empty list passes here and is refused by create.
    std::vector<std::string> files;
    for (const auto& item : *data) {
        const auto payload = item.is_object() ? item.find("b64_json") : item.end();
        // The text comes ready made with its code, hence fail and not image_fail.
        if (!item.is_object() || payload == item.end() || !payload->is_string())
            return fail(missing_payload_error());
        auto file = util::base64_decode(payload->get_ref<const std::string&>());
        if (!file)
            return image_fail(ToolErrorCode::ToolFailure,
                              "invalid base64 from engine: " + file.error());
        files.push_back(std::move(*file));
    }
    return files;
}

// Argument checks come first, then the key, then the folder, and the engine is called last, so a
// request that cannot succeed locally costs no engine call.
Result<std::vector<ImageArtifact>> create(const EngineSetup& setup, std::string_view prompt,
                                          std::uint32_t width, std::uint32_t height,
                                          std::uint32_t quantity) {
    const std::string_view trimmed = text::trim(prompt);
    if (trimmed.empty()) return image_fail(ToolErrorCode::InvalidState, "empty image prompt");
    if (width < kMinSide || width > kMaxSide || height < kMinSide || height > kMaxSide) {
        return image_fail(ToolErrorCode::InvalidState,
                          fmt::format("dimensions must be {}-{} per side", kMinSide, kMaxSide));
    }
    if (quantity < 1 || quantity > kMaxQuantity)
        return image_fail(ToolErrorCode::InvalidState,
                          fmt::format("quantity must be 1-{}", kMaxQuantity));
    const auto key = provider_config(setup.env);
    if (!key) return image_fail(ToolErrorCode::InvalidState, "no image engine configured");
    const fs::path root = TRY(custody_root(setup.env));
    const auto files =
        TRY(call_engine(setup, endpoint_of(setup.env), *key, trimmed, width, height, quantity));
    if (files.empty()) return image_fail(ToolErrorCode::ToolFailure, "engine returned no images");

    std::vector<ImageArtifact> artifacts;
    // Images are stored one by one, and an error does not undo earlier ones: if the second of
    // three cannot be decoded, the first stays in the folder although the call fails.
    for (const std::string& file : files) {
        const auto image = decode_by_content(file);
        if (!image) {
            return image_fail(ToolErrorCode::ToolFailure,
                              "engine returned undecodable image data: " + image.error());
        }
        // Encoding again makes the content fit the .png name whatever permitted format the engine
        // sent, and what is stored is built from the decoded pixels, not from the engine's own
        // bytes.
        const auto png = platform::encode_image(ImageFormat::Png, image->view());
        if (!png)
            return image_fail(ToolErrorCode::ToolFailure, "re-encoding artifact: " + png.error());
        std::string name = TRY(store_artifact(root, *png));
        artifacts.push_back(artifact_record(root, std::move(name), image->width, image->height));
    }
    return artifacts;
}

Result<ImageInfo> verify(const platform::EnvReader& env, const fs::path& path,
                         std::size_t max_pixel_bytes) {
    TRY(tools::check_tool_path(path.native()));
    const fs::path root = TRY(custody_root(env));
    const fs::path real = TRY(contain_path(root, path));
    auto fd = open_inside(root, real);
    if (!fd) {
        if (fd.error().escaped) return image_fail(ToolErrorCode::PermissionDenied, kEscapes);
        const int error = fd.error().os_error;
        // ENOENT is possible although contain_path just found the file: it may have been removed
        // in between.
        return image_fail(
            error == ENOENT ? ToolErrorCode::NotFound : ToolErrorCode::PermissionDenied,
            tools::os_error_description(error));
    }
    auto data = read_capped(fd->get());
    if (!data) {
        if (data.error() == EFBIG) {
            return image_fail(
                ToolErrorCode::ToolFailure,
                fmt::format("artifact is larger than {} bytes", kMaxArtifactFileBytes));
        }
        return image_fail(ToolErrorCode::PermissionDenied,
                          tools::os_error_description(data.error()));
    }
    // The content decides the format, not the extension: a PNG named photo.jpg is reported as
    // image/png.
    const Signature* signature = signature_of(*data);
    if (signature == nullptr)
        return image_fail(ToolErrorCode::ToolFailure,
                          fmt::format("unrecognized image data: {}", kUnrecognised));
    if (!signature->format)
        return image_fail(ToolErrorCode::ToolFailure, "artifact is not a permitted image format");
    // Decodes the whole image, not just its leading bytes, so a file with a good signature and a
    // damaged body fails. The width and height reported come from this decoding.
    const auto image = platform::decode_image(*signature->format, *data, max_pixel_bytes);
    if (!image)
        return image_fail(ToolErrorCode::ToolFailure,
                          "undecodable image artifact: " + image.error());
    return ImageInfo{.mime = std::string(signature->mime),
                     .width = image->width,
                     .height = image->height,
                     .bytes = data->size()};
}

// The source file is left as it is; the larger image becomes a new artifact, so upscaling the
// result again doubles it again until the cap holds it.
Result<std::vector<ImageArtifact>> upscale(const platform::EnvReader& env, const fs::path& path,
                                           std::size_t max_pixel_bytes) {
    TRY(tools::check_tool_path(path.native()));
    const fs::path root = TRY(custody_root(env));
    const fs::path real = TRY(contain_path(root, path));
    const auto cannot_decode = [](std::string_view why) {
        return image_fail(ToolErrorCode::ToolFailure,
                          fmt::format("cannot decode source artifact: {}", why));
    };
    const std::string extension = path_text(real.extension());
    // Unlike verify, this goes by the name and not the content. It is the name of the resolved
    // file, so the extension of a link leading to it does not matter.
    const auto format = platform::image_format_for(real);
    if (!format) {
        if (extension.empty()) return cannot_decode(kUnrecognised);
        return cannot_decode(
            fmt::format("The file extension {} was not recognized as an image format", extension));
    }
    auto fd = open_inside(root, real);
    if (!fd) {
        if (fd.error().escaped) return image_fail(ToolErrorCode::PermissionDenied, kEscapes);
        return cannot_decode(tools::os_error_description(fd.error().os_error));
    }
    const auto data = read_capped(fd->get());
    if (!data) {
        if (data.error() == EFBIG)
            return cannot_decode(
                fmt::format("the file is larger than {} bytes", kMaxArtifactFileBytes));
        return cannot_decode(tools::os_error_description(data.error()));
    }
    const auto image = platform::decode_image(*format, *data, max_pixel_bytes);
    if (!image) return cannot_decode(image.error());

    // 800x600 becomes 1600x1200 when the cap allows. The record below reports these new sides, not
    // the source's.
    const std::uint32_t width = doubled_side(image->width);
    const std::uint32_t height = doubled_side(image->height);
    const platform::RgbaImage larger = platform::resize_lanczos3(*image, width, height);
    const auto png = platform::encode_image(ImageFormat::Png, larger.view());
    if (!png) return image_fail(ToolErrorCode::PermissionDenied, png.error());
    std::string name = TRY(store_artifact(root, *png));
    return std::vector<ImageArtifact>{artifact_record(root, std::move(name), width, height)};
}

Result<std::vector<ImageArtifact>> image_create(std::string prompt, std::uint32_t width,
                                                std::uint32_t height, std::uint32_t quantity) {
    return create(EngineSetup{}, prompt, width, height, quantity);
}

Result<ImageInfo> image_verify(std::string path) {
    return verify(platform::process_env, path);
}

Result<std::vector<ImageArtifact>> image_upscale(std::string path) {
    return upscale(platform::process_env, path);
}

// Tells whether a key is found and nothing more: neither the key nor the endpoint is tried.
bool image_engine_configured() {
    return provider_config(platform::process_env).has_value();
}

}  // namespace kyv::commerce::images
