// The capture operations of environment::observation (see observation.hpp):
// displays and windows to PNG files in the capture folder, the window list,
// process names, and take_screenshot.
#include <sys/types.h>

#include <algorithm>
#include <climits>
#include <map>

#include <fmt/format.h>

#include "environment/observation.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/image.hpp"
#include "platform/paths.hpp"
#include "platform/processes.hpp"
#include "platform/x11.hpp"
#include "text/text.hpp"
#include "util/checked.hpp"

namespace kyv::environment::observation {
namespace {

constexpr std::string_view kCaptureFolderName = "kyv-observations";

// The capture folder with its missing parents; the folder itself private to
// this user, since its parent is usually the shared temporary folder.
Result<void> prepare_folder(const std::filesystem::path& folder) {
    if (folder.has_parent_path()) TRY(platform::create_folders(folder.parent_path()));
    return platform::ensure_private_folder(folder);
}

// Writes `image` as a new PNG file `folder`/`capture_id`.png; its path.
Result<std::filesystem::path> write_capture(const std::filesystem::path& folder,
                                            std::string_view capture_id,
                                            const platform::RgbaView& image) {
    const std::filesystem::path path = folder / fmt::format("{}.png", capture_id);
    const auto png = TRY(platform::encode_image(platform::ImageFormat::Png, image));
    TRY(platform::write_file_no_follow(path, png, platform::IfExists::Fail));
    return path;
}

Result<platform::DisplayInfo> choose_display(const std::vector<platform::DisplayInfo>& displays,
                                             std::int32_t number) {
    if (number < 0) {
        if (displays.empty()) return fail(std::string(kNoDisplayFound));
        return displays.front();
    }
    for (const auto& display : displays) {
        if (display.id == static_cast<std::uint32_t>(number)) return display;
    }
    if (static_cast<std::size_t>(number) < displays.size()) return displays[number];
    return fail(fmt::format("{}{}", kNoDisplayWith, number));
}

// The groups with their owning processes' names; the windows of a tree
// mostly share a few processes.
std::vector<capture_store::JudgedGroup> named_groups(
    const std::vector<platform::WindowGroup>& groups) {
    std::map<std::uint32_t, std::optional<std::string>> names;
    const auto name_of = [&](std::optional<std::uint32_t> pid) -> std::optional<std::string> {
        if (!pid || *pid == 0) return std::nullopt;
        auto [at, added] = names.try_emplace(*pid);
        if (added) at->second = process_name(*pid);
        return at->second;
    };
    std::vector<capture_store::JudgedGroup> judged;
    for (const auto& group : groups) {
        capture_store::JudgedGroup& out = judged.emplace_back();
        for (const auto& window : group)
            out.push_back({.process_name = name_of(window.pid),
                           .window_title = window.title,
                           .stands_for_application = window.stands_for_application});
    }
    return judged;
}

Result<Capture> capture_window_pixels(platform::ScreenFacility& screen,
                                      const std::filesystem::path& folder,
                                      std::string_view capture_id, std::int64_t hwnd,
                                      const CaptureJudge& judge) {
    // The judgement of the groups the pixels are read with: the last asked.
    std::vector<capture_store::JudgedGroup> judged;
    std::optional<capture_store::JudgedWindow> refused;
    auto read =
        screen.judged_window_pixels(hwnd, [&](const std::vector<platform::WindowGroup>& groups) {
            judged = named_groups(groups);
            refused = judge ? judge(judged) : std::nullopt;
            return !refused.has_value();
        });
    if (!read) {
        // A display that does not answer is asked nothing more.
        const auto [app, title] = platform::is_display_silent(read.error())
                                      ? WindowIdentity{}
                                      : identify_window(screen, hwnd);
        return fail(fmt::format("window capture for {} ({}): {}",
                                title ? std::string_view(*title) : kUnknownWindow,
                                app ? std::string_view(*app) : kUnknownProcess, read.error()));
    }
    if (!read->pixels)
        return Capture{.refused_by = refused.value_or(capture_store::JudgedWindow{})};
    // The client that holds the window comes first (identify_window).
    std::optional<std::string> app;
    std::optional<std::string> title;
    if (!judged.empty() && !judged.front().empty()) {
        app = judged.front().front().process_name;
        title = judged.front().front().window_title;
    }
    TRY(prepare_folder(folder));
    auto& pixels = *read->pixels;
    auto& bytes = pixels.bgra;
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) std::swap(bytes[i], bytes[i + 2]);
    const auto row = util::checked_mul<std::size_t>(pixels.width, 4);
    const auto total = row ? util::checked_mul<std::size_t>(*row, pixels.height) : std::nullopt;
    if (!total || *total > bytes.size()) return fail(std::string(kBufferMismatch));
    const auto path = TRY(write_capture(folder, capture_id, {bytes, pixels.width, pixels.height}));
    return Capture{.image_path = path.string(),
                   .app = std::move(app),
                   .window = std::move(title),
                   .display = -1,
                   .width = pixels.width,
                   .height = pixels.height};
}

// The title and owning process of `window` itself.
WindowIdentity identify_itself(platform::ScreenFacility& screen, std::int64_t window) {
    const auto pid = screen.window_pid(window);
    return {pid && *pid != 0 ? process_name(*pid) : std::nullopt, screen.window_title(window)};
}

}  // namespace

X11Capturer::X11Capturer() : screen_(platform::x11_screen()) {}

Result<Capture> X11Capturer::capture_display(const std::filesystem::path& folder,
                                             std::string_view capture_id) {
    return observation::capture_display(screen_, folder, capture_id);
}

std::string X11Capturer::backend_name() const {
    return observation::backend_name();
}

Result<Capture> X11Capturer::capture_window(const std::filesystem::path& folder,
                                            std::string_view capture_id,
                                            const capture_store::CaptureTarget& target,
                                            const CaptureJudge& judge) {
    return observation::capture_window(screen_, folder, capture_id, target, judge);
}

WindowIdentity identify_window(platform::ScreenFacility& screen, std::int64_t hwnd) {
    return identify_itself(screen, screen.client_window(hwnd));
}

std::vector<capture_store::JudgedGroup> judged_windows(platform::ScreenFacility& screen,
                                                       std::int64_t hwnd) {
    return named_groups(screen.window_groups(hwnd));
}

Result<Capture> capture_display_png(platform::ScreenFacility& screen,
                                    const std::filesystem::path& folder,
                                    std::string_view capture_id, std::int32_t display_number) {
    TRY(prepare_folder(folder));
    const auto displays = TRY(screen.displays());
    const auto chosen = TRY(choose_display(displays, display_number));
    const auto image = TRY(screen.capture(chosen));
    const auto path =
        TRY(write_capture(folder, capture_id, {image.rgba, image.width, image.height}));
    return Capture{.image_path = path.string(),
                   .display = static_cast<std::int32_t>(chosen.id),
                   .width = image.width,
                   .height = image.height};
}

Result<Capture> capture_display(platform::ScreenFacility& screen,
                                const std::filesystem::path& folder, std::string_view capture_id) {
    return capture_display_png(screen, folder, capture_id, -1);
}

std::string backend_name() {
    return std::string(kBackendName);
}

Result<Capture> capture_window(platform::ScreenFacility& screen,
                               const std::filesystem::path& folder, std::string_view capture_id,
                               const capture_store::CaptureTarget& target,
                               const CaptureJudge& judge) {
    if (const auto* window = std::get_if<capture_store::WindowTarget>(&target)) {
        return capture_window_pixels(screen, folder, capture_id, window->hwnd, judge);
    }
    return capture_display_png(screen, folder, capture_id,
                               std::get<capture_store::ScreenTarget>(target).display);
}

Result<WindowPixels> print_window(platform::ScreenFacility& screen, std::int64_t hwnd) {
    return screen.window_pixels(hwnd);
}

std::vector<WindowEntry> list_windows(platform::ScreenFacility& screen) {
    return screen.windows();
}

std::optional<std::string> process_name(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return {};
    const auto process = platform::read_process(static_cast<pid_t>(pid));
    if (!process) return {};
    std::string_view name = process->exe_name;
    // A program replaced on disk while it runs shows its old file as deleted.
    constexpr std::string_view deleted = " (deleted)";
    if (name.ends_with(deleted)) name.remove_suffix(deleted.size());
    if (name.empty()) name = process->comm;
    return text::from_utf8_lossy(name);
}

std::filesystem::path capture_folder() {
    return platform::temp_folder() / kCaptureFolderName;
}

Result<std::filesystem::path> usable_capture_folder() {
    auto folder = capture_folder();
    if (!text::is_valid_utf8(folder.native()))
        return fail(fmt::format("{}{}{}", kCaptureFolderNotTextHead,
                                text::from_utf8_lossy(folder.native()), kCaptureFolderNotTextTail));
    return folder;
}

Result<std::string> take_screenshot(std::string out_path) {
    return take_screenshot_on(platform::x11_screen(), std::move(out_path));
}

Result<std::string> take_screenshot_on(platform::ScreenFacility& screen, std::string out_path) {
    TRY(platform::check_path_text(out_path));
    const auto displays = TRY(screen.displays());
    if (displays.empty()) return fail(std::string(kNoScreenFound));
    const auto image = TRY(screen.capture(displays.front()));
    const std::filesystem::path path(out_path);
    const auto format = TRY(platform::image_format_for(path));
    const auto bytes = TRY(platform::encode_image(format, {image.rgba, image.width, image.height}));
    TRY(platform::write_file_no_follow(path, bytes, platform::IfExists::Replace));
    return out_path;
}

}  // namespace kyv::environment::observation
