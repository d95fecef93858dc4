// Screen observations: the still pictures of a display or a window, and what
// the observation paths record of each look at the screen.
//
// Capture (observation_capture.cpp) writes one PNG file per capture into a
// capture folder, named by the caller's capture identifier plus ".png", and
// decides nothing: permission, capture rules and records belong to the
// observation paths, which hand a window capture the judge it asks before it
// writes anything. The screen comes from a platform::ScreenFacility (the
// process's X display in the system; tests bring their own). The capture
// folder is made private to this user (0700; an existing one must be a real
// folder of ours) and each capture file is created new (O_EXCL, O_NOFOLLOW,
// mode 0600); a failed capture leaves no file. `take_screenshot` writes the
// first display to a path the caller names, never following a link there.
// Failures are texts; the fixed ones are below.
//
// Observations (observation.cpp): one permitted, audited capture for one
// agent. Both paths check OBSERVE_SCREEN and record the decision (a DECIDE
// event), refuse unless it is allowed, for a target apply the capture rules
// (to a window as the capture reads it, before anything is written), capture
// into the capture folder under a new id, store the row, prune to the
// newest 12 rows over all agents (the pruned rows' files are removed, only
// regular files directly in the capture folder), and write an OBSERVE event.
// Audit writes never change an outcome. The rows are `agent_observations`
// (db::schema::kPerceptionTables); everything runs on the caller's
// connection, on which the capability tables exist, without a transaction:
// concurrent observers meet in SQLite, and both pruning statements cut at the
// same rows (time, then id), so no row loses its file nor a file its row.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "environment/capability.hpp"
#include "environment/capture_store.hpp"
#include "platform/screen.hpp"
#include "util/result.hpp"

namespace kyv::environment::observation {

inline constexpr std::string_view kBackendName = "x11";
inline constexpr std::string_view kNoDisplayFound = "no display found";
inline constexpr std::string_view kNoDisplayWith = "no display with id/index ";
inline constexpr std::string_view kNoScreenFound = "no screen found";
inline constexpr std::string_view kUnknownWindow = "unknown window";
inline constexpr std::string_view kUnknownProcess = "unknown process";
inline constexpr std::string_view kBufferMismatch =
    "captured buffer did not match the reported window dimensions";

// What a capture produced: the PNG file, and for a window its owning
// process's name and its title; `display` is the captured display's
// identifier read as signed, -1 for a window. A window capture its judge
// refused wrote nothing: `refused_by` names the window that refused it, and
// nothing else is set.
struct Capture {
    std::string image_path;
    std::optional<std::string> app;
    std::optional<std::string> window;
    std::int32_t display = -1;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::optional<capture_store::JudgedWindow> refused_by;
};

// What decides whether a window may be captured: the window by which the
// groups (judged_windows) refuse it, none when they do not.
using CaptureJudge = std::function<std::optional<capture_store::JudgedWindow>(
    const std::vector<capture_store::JudgedGroup>&)>;

// One window that could be captured: its title (untrimmed), handle and
// owning process id (0 when unknown).
using WindowEntry = platform::WindowInfo;
using platform::WindowPixels;

// A window's owning process's name and its title, each none when unknown.
struct WindowIdentity {
    std::optional<std::string> app;
    std::optional<std::string> window;
};

// The capture operations as one object, so that a caller can be handed
// another implementation.
class Capturer {
  public:
    virtual ~Capturer() = default;
    // The first display.
    virtual Result<Capture> capture_display(const std::filesystem::path& folder,
                                            std::string_view capture_id) = 0;
    virtual std::string backend_name() const = 0;
    // The window of a WINDOW target, judged by `judge` by what the capture
    // reads of it before anything is written (a refusal writes nothing), the
    // display of a SCREEN target.
    virtual Result<Capture> capture_window(const std::filesystem::path& folder,
                                           std::string_view capture_id,
                                           const capture_store::CaptureTarget& target,
                                           const CaptureJudge& judge) = 0;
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
                                   const capture_store::CaptureTarget& target,
                                   const CaptureJudge& judge) override;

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
// judged by `judge` (none: nothing refuses) by the windows it is judged by
// (judged_windows), its pixels read only when that lets them be, as the
// window tree stood then (ScreenFacility::judged_window_pixels); a refusal
// writes nothing, not even the folder. A capture carries the title and
// process of the first window judged (identify_window). A failure to read
// the pixels reads "window capture for {title} ({process}): {failure}",
// with "unknown window" and "unknown process" for what could not be read
// (and nothing more asked of a display that does not answer).
Result<Capture> capture_window(platform::ScreenFacility& screen,
                               const std::filesystem::path& folder, std::string_view capture_id,
                               const capture_store::CaptureTarget& target,
                               const CaptureJudge& judge = {});

// The title and the owning process's name (process_name of its pid when the
// pid is known and not 0) of the top-level client window that holds `hwnd`
// (ScreenFacility::client_window): an untitled child window inside another
// is recorded as that window (and judged with it, judged_windows), and still
// captured as itself.
WindowIdentity identify_window(platform::ScreenFacility& screen, std::int64_t hwnd);

// The windows a capture of `hwnd` is judged by, in groups of one application
// each (ScreenFacility::window_groups), with their owning processes' names:
// first the window asked for with the client that holds it
// (identify_window), the top-level window that contains it and the client
// found inside that one, the last two standing for the application only when
// that client is the one that holds `hwnd`, and every window between `hwnd`
// and the root and every window inside `hwnd` that lies in no other client;
// then each client above the one that holds `hwnd`, and each other client
// inside `hwnd`; then, each judged as if asked for by itself, the window a
// dialog is transient for and the windows whose client opened a popup; a
// walk that reaches its bound ends them with a window nobody knows. Whichever
// window a DENY rule matches refuses the capture; each group must meet an
// ALLOW rule, when there is one, by a window that stands for it. So a
// capture is refused when it holds, lies in or belongs to a window that would
// be refused by itself.
std::vector<capture_store::JudgedGroup> judged_windows(platform::ScreenFacility& screen,
                                                       std::int64_t hwnd);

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

// capture_folder, when its path is valid UTF-8: every capture's path leaves
// Kyv as text (rows, replies, events), so a folder whose path is not text is
// refused before anything is captured, with "could not use the folder
// {path, bad bytes as U+FFFD}: its path is not valid UTF-8 text; set TMPDIR to
// a folder whose path is".
Result<std::filesystem::path> usable_capture_folder();
inline constexpr std::string_view kCaptureFolderNotTextHead = "could not use the folder ";
inline constexpr std::string_view kCaptureFolderNotTextTail =
    ": its path is not valid UTF-8 text; set TMPDIR to a folder whose path is";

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

// How many observation rows are kept, over all agents.
inline constexpr std::int64_t kKeptObservations = 12;
// How many env_recent_observations answers when no limit is given.
inline constexpr std::uint64_t kDefaultRecent = 6;
inline constexpr std::string_view kUnidentifiedProcess = "unidentified process";
inline constexpr std::string_view kUnidentifiedWindow = "unidentified window";

// One row of `agent_observations`.
struct Observation {
    std::string capture_id;
    std::string agent_id;
    std::int64_t at = 0;
    std::int32_t display = 0;  // -1 for a window
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string image_path;
    std::optional<std::string> app;
    std::optional<std::string> window;
    bool operator==(const Observation&) const = default;
};
// {"captureId","agentId","at","display","width","height","imagePath","app","window"}
void to_json(nlohmann::ordered_json& out, const Observation& observation);

// One thing that could be captured, and whether the rules would refuse it.
struct CaptureSource {
    capture_store::CaptureTarget target;
    std::string label;
    std::optional<std::string> process;
    std::optional<std::string> title;
    bool denied = false;
};
// {"target","label","process","title","denied"}
void to_json(nlohmann::ordered_json& out, const CaptureSource& source);

// The first display for `agent_id`, at `now`, into usable_capture_folder.
// Refusals: "{agent} may not observe the screen: {diagnostic}" (only the
// DECIDE event written), the capture's own text or the folder's refusal
// (after an OBSERVE event DENIED "capture failed: …"), or the database's text
// when the row cannot be stored (the file stays).
Result<Observation> observe_screen(db::Connection& conn, std::string_view agent_id,
                                   Capturer& capturer, std::int64_t now);

// `target` for `agent_id` under `rules` (capture_store::list_rules), at
// `now`. As observe_screen, and: a window of which a group (judged_windows,
// as the capturer reads them for the capture) has a client with neither
// title nor process, or what the rules deny by any of those groups, is
// refused with "capture policy denies this target ({process} / {title})",
// naming the window that refused, and an OBSERVE event DENIED with the same
// words; the capturer judges before it writes anything, so a refused window
// never reaches the disk. A screen target is judged before it is captured.
Result<Observation> observe_target(db::Connection& conn, std::string_view agent_id,
                                   Capturer& capturer, const capture_store::CaptureTarget& target,
                                   const std::vector<capture_store::CaptureRule>& rules,
                                   std::int64_t now);

// The selected capture target (capture_store::selected_target) under the
// stored rules, or the first display when none is selected; as observe_target
// and observe_screen.
Result<Observation> observe_selected(db::Connection& conn, std::string_view agent_id,
                                     Capturer& capturer, std::int64_t now);

// Stores the row, then removes every row but the newest 12 (time, then id)
// with its file, in one transaction. A failed file removal is ignored.
Result<void> insert_observation(db::Connection& conn, const Observation& observation);

// The agent's observations, newest first, at most `limit`. Texts are read
// leniently (bad UTF-8 as U+FFFD), so a row stored by an older build never
// fails the list.
Result<std::vector<Observation>> recent(db::Connection& conn, std::string_view agent_id,
                                        std::uint64_t limit);

// The displays (never denied), then the listed windows judged by `rules` as
// observe_target judges them, on the process's X display or on `screen`. Never fails: what cannot
// be listed is left out.
std::vector<CaptureSource> capture_sources(const std::vector<capture_store::CaptureRule>& rules);
std::vector<CaptureSource> capture_sources(platform::ScreenFacility& screen,
                                           const std::vector<capture_store::CaptureRule>& rules);

}  // namespace kyv::environment::observation
