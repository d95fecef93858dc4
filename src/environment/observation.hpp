// Screen observations: the still pictures of a display or a window, and what
// the observation paths record of each look at the screen.
//
// Capture (observation_capture.cpp) writes one PNG file per capture into a
// capture folder, named by the caller's capture identifier plus ".png", and
// checks nothing: permission, capture rules and records belong to the
// observation paths. The screen comes from a platform::ScreenFacility (the
// process's X display in the system; tests bring their own). The capture
// folder is made private to this user (0700; an existing one must be a real
// folder of ours) and each capture file is created new (O_EXCL, O_NOFOLLOW,
// mode 0600); a failed capture leaves no file. `take_screenshot` writes the
// first display to a path the caller names, never following a link there.
// Failures are texts; the fixed ones are below.
//
// Records: the decision a path took on its capability check goes to the audit
// trail as a DECIDE event; the captures themselves are rows of
// `agent_observations` (db::schema::PERCEPTION_TABLES). Everything runs on the
// caller's connection, on which the capability tables exist.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "environment/capability.hpp"
#include "environment/capture_store.hpp"
#include "platform/screen.hpp"
#include "util/result.hpp"

namespace kyv::environment::observation {

inline constexpr std::string_view BACKEND_NAME = "x11";
inline constexpr std::string_view NO_DISPLAY_FOUND = "no display found";
inline constexpr std::string_view NO_DISPLAY_WITH = "no display with id/index ";
inline constexpr std::string_view NO_SCREEN_FOUND = "no screen found";
inline constexpr std::string_view UNKNOWN_WINDOW = "unknown window";
inline constexpr std::string_view UNKNOWN_PROCESS = "unknown process";
inline constexpr std::string_view BUFFER_MISMATCH =
    "captured buffer did not match the reported window dimensions";

// What a capture produced: the PNG file, and for a window its owning
// process's name and its title; `display` is the captured display's
// identifier read as signed, -1 for a window.
struct Capture {
    std::string image_path;
    std::optional<std::string> app;
    std::optional<std::string> window;
    std::int32_t display = -1;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// One window that could be captured: its title (untrimmed), handle and
// owning process id (0 when unknown).
using WindowEntry = platform::WindowInfo;
using platform::WindowPixels;

// The capture operations as one object, so that a caller can be handed
// another implementation.
class Capturer {
  public:
    virtual ~Capturer() = default;
    // The first display.
    virtual Result<Capture> capture_display(const std::filesystem::path& folder,
                                            std::string_view capture_id) = 0;
    virtual std::string backend_name() const = 0;
    // The window of a WINDOW target, the display of a SCREEN target.
    virtual Result<Capture> capture_window(const std::filesystem::path& folder,
                                           std::string_view capture_id,
                                           const capture_store::CaptureTarget& target) = 0;
};

// The system's capturer: the functions below on a screen facility (the
// process's X display unless another is given). Holds no state of its own.
class X11Capturer final : public Capturer {
  public:
    X11Capturer();
    explicit X11Capturer(platform::ScreenFacility& screen) : screen_(screen) {}
    Result<Capture> capture_display(const std::filesystem::path& folder,
                                    std::string_view capture_id) override;
    std::string backend_name() const override;
    Result<Capture> capture_window(const std::filesystem::path& folder, std::string_view capture_id,
                                   const capture_store::CaptureTarget& target) override;

  private:
    platform::ScreenFacility& screen_;
};

// Captures one display into `folder`/`capture_id`.png. A negative number
// chooses the first display ("no display found" without any); 0 or more the
// display with that identifier, else the one at that position, else fails
// with "no display with id/index N".
Result<Capture> capture_display_png(platform::ScreenFacility& screen,
                                    const std::filesystem::path& folder,
                                    std::string_view capture_id, std::int32_t display_number);

// capture_display_png of the first display.
Result<Capture> capture_display(platform::ScreenFacility& screen,
                                const std::filesystem::path& folder, std::string_view capture_id);

// "x11".
std::string backend_name();

// A SCREEN target is capture_display_png of its display. A WINDOW target is
// captured with its title and owning process; a failure to read its pixels
// reads "window capture for {title} ({process}): {failure}", with "unknown
// window" and "unknown process" for what could not be read.
Result<Capture> capture_window(platform::ScreenFacility& screen,
                               const std::filesystem::path& folder, std::string_view capture_id,
                               const capture_store::CaptureTarget& target);

// The window's pixels as blue, green, red, alpha.
Result<WindowPixels> print_window(platform::ScreenFacility& screen, std::int64_t hwnd);

// The visible windows with a title that is not blank. Never fails.
std::vector<WindowEntry> list_windows(platform::ScreenFacility& screen);

// The name of the running process `pid` (its executable's file name, else
// the kernel's short name); none when no such process runs.
std::optional<std::string> process_name(std::uint32_t pid);

// The folder "kyv-observations" in the system's temporary folder. Creates
// nothing.
std::filesystem::path capture_folder();

// Writes the first display to `out_path` in the format its extension names
// and answers `out_path` unchanged. Nothing is checked or recorded.
Result<std::string> take_screenshot(std::string out_path);
// take_screenshot on `screen`.
Result<std::string> take_screenshot_on(platform::ScreenFacility& screen, std::string out_path);

// Writes the DECIDE event of `result`: its agent, capability and requested
// scope, ALLOWED when the verdict permits and DENIED otherwise, the verdict's
// diagnostic text as the detail, at the check's time. The new event's id.
Result<std::string> record_decision(db::Connection& conn, const capability::CheckResult& result);

// The newest capture time of `agent_observations`; none when there is no
// capture or it cannot be read.
std::optional<std::int64_t> last_capture_at(db::Connection& conn);

}  // namespace kyv::environment::observation
