// Observations: the audited capture paths, the observation rows with their
// pruning, and the list of capture sources (contract in observation.hpp).
#include "environment/observation.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "platform/files.hpp"
#include "platform/x11.hpp"
#include "text/text.hpp"
#include "util/id.hpp"

namespace kyv::environment::observation {
namespace {

using capability::AuditDecision;
using capability::Capability;

// The order is shared by three places that must change together: the nine placeholders and the
// value list in insert_observation, and the column indexes in read_observation. `recent` appends
// rowid after these, which makes it column 9.
constexpr std::string_view kObservationColumns =
    "capture_id, agent_id, at, display, width, height, image_path, app, window";

// What is not among the newest rows, the same cut for files and rows.
constexpr std::string_view kNotNewest =
    "capture_id NOT IN (SELECT capture_id FROM agent_observations "
    "ORDER BY at DESC, capture_id DESC LIMIT ?1)";

// An OBSERVE event; its outcome never changes the observation's.
void record_observe(db::Connection& conn, std::string_view agent_id, AuditDecision decision,
                    std::string_view detail, std::int64_t now) {
    (void)capability::record_event(conn, agent_id, "OBSERVE", Capability::ObserveScreen,
                                   std::nullopt, decision, detail, now);
}

// The check and its DECIDE event; the refusal text unless allowed.
Result<void> check_observe(db::Connection& conn, std::string_view agent_id, std::int64_t now) {
    // Asked without a scope, and at the caller's `now`, which the later events and the row of the
    // same observation carry too.
    const auto result =
        capability::check(conn, agent_id, Capability::ObserveScreen, std::nullopt, now);
    (void)record_decision(conn, result);
    // The DECIDE event is written before this branch, so a refusal leaves the same kind of trace
    // as a permission. permits() alone decides: whatever the reason, a verdict that does not
    // permit ends the observation here.
    if (result.verdict.permits()) return {};
    return fail(fmt::format("{} may not observe the screen: {}", agent_id,
                            capability::diagnostic(result.verdict)));
}

// Captures through `take`; a failure is audited (OBSERVE DENIED "capture
// failed: …") and answered with its own text.
template <class Take>
Result<Capture> take_capture(db::Connection& conn, std::string_view agent_id,
                             std::string_view capture_id, std::int64_t now, Take&& take) {
    auto folder = usable_capture_folder();
    // A folder failure is turned into a failed capture instead of returning at once, so that it
    // passes through the audit branch below like a failure of the capturer. A capture refused by
    // its judge is not a failure here: it comes back as a success with `refused_by` set, which
    // observe_target must test.
    auto capture = folder ? take(*folder, capture_id) : Result<Capture>(fail(folder.error()));
    if (!capture) {
        record_observe(conn, agent_id, AuditDecision::Denied,
                       fmt::format("capture failed: {}", capture.error()), now);
        // Moves the error's text out, so this has to come after the event that quotes it.
        return fail(std::move(capture).error());
    }
    return capture;
}

// The row and the event of a finished capture.
Result<Observation> store_capture(db::Connection& conn, std::string_view agent_id,
                                  Capturer& capturer, std::int64_t now, std::string capture_id,
                                  Capture capture) {
    Observation observation{.capture_id = std::move(capture_id),
                            .agent_id = std::string(agent_id),
                            .at = now,
                            .display = capture.display,
                            .width = capture.width,
                            .height = capture.height,
                            .image_path = std::move(capture.image_path),
                            .app = std::move(capture.app),
                            .window = std::move(capture.window)};
    // The row comes before the event: when it cannot be stored, TRY returns here and no OBSERVE
    // event reports a finished capture.
    TRY(insert_observation(conn, observation));
    // The detail for a capture of 1920 by 1080 pixels by a backend named "x11" reads "1920x1080
    // via x11".
    record_observe(
        conn, agent_id, AuditDecision::Event,
        fmt::format("{}x{} via {}", observation.width, observation.height, capturer.backend_name()),
        now);
    return observation;
}

// The window by which the rules refuse a capture, judged by `groups`
// (judged_windows: the group of the window asked for first, its client
// first) or, for a display, by nothing of a window; none when the capture may
// go on. A group whose client has neither title nor process is refused as
// that client, whatever the rules say.
std::optional<capture_store::JudgedWindow> refusal(
    const std::vector<capture_store::CaptureRule>& rules,
    const std::vector<capture_store::JudgedGroup>& groups, bool is_window) {
    if (!is_window) {
        // A display has no process or title, so the rules are asked about one window with both
        // left empty. Returned as the refusing window, it makes refuse_capture write "unidentified
        // process / unidentified window".
        const capture_store::JudgedWindow display;
        if (capture_store::refusing_window(rules, {&display, 1})) return display;
        return std::nullopt;
    }
    // No groups means that nothing could be learned about the window, which counts as a refusal
    // and not as a free pass.
    if (groups.empty()) return capture_store::JudgedWindow{};
    // Each group is put to the rules by itself, so one that passes cannot cover for another. With
    // a first group that passes and a second refused at index 1, the answer is the second group's
    // window 1, and later groups are not looked at.
    for (const auto& group : groups) {
        // The emptiness test must come first, since front() of an empty vector is undefined.
        // Looking at front() relies on judged_windows placing the client first in its group.
        if (group.empty() || (!group.front().process_name && !group.front().window_title))
            return capture_store::JudgedWindow{};
        if (const auto index = capture_store::refusing_window(rules, group)) return group[*index];
    }
    return std::nullopt;
}

// The refusal of a capture by `refused`: its OBSERVE event and its text.
std::unexpected<std::string> refuse_capture(db::Connection& conn, std::string_view agent_id,
                                            const capture_store::JudgedWindow& refused,
                                            std::int64_t now) {
    // Each part falls back on its own, so a process "editor" without a title gives "capture policy
    // denied editor / unidentified window". The views borrow from `refused`, which must live until
    // both messages are formatted.
    const std::string_view process =
        refused.process_name ? *refused.process_name : kUnidentifiedProcess;
    const std::string_view title =
        refused.window_title ? *refused.window_title : kUnidentifiedWindow;
    record_observe(conn, agent_id, AuditDecision::Denied,
                   fmt::format("capture policy denied {} / {}", process, title), now);
    return fail(fmt::format("capture policy denies this target ({} / {})", process, title));
}

// The indexes follow kObservationColumns, and the first column that does not read ends the
// function with its error. The numbers are stored as 64-bit integers and narrowed here; a display
// of -1, which marks a window, stays -1.
Result<Observation> read_observation(const db::Row& row) {
    Observation o;
    o.capture_id = TRY(row.lenient_text(0));
    o.agent_id = TRY(row.lenient_text(1));
    o.at = TRY(row.checked_int64(2));
    o.display = static_cast<std::int32_t>(TRY(row.checked_int64(3)));
    o.width = static_cast<std::uint32_t>(TRY(row.checked_int64(4)));
    o.height = static_cast<std::uint32_t>(TRY(row.checked_int64(5)));
    o.image_path = TRY(row.lenient_text(6));
    o.app = TRY(row.lenient_optional_text(7));
    o.window = TRY(row.lenient_optional_text(8));
    return o;
}

// read_observation of a listed row, whose rowid follows the nine columns: a
// row that does not read fails with its capture id (its rowid when the id
// itself is damaged), so that it can be found and mended.
Result<Observation> read_listed_observation(const db::Row& row) {
    auto observation = read_observation(row);
    if (observation) return observation;
    // The id is quoted only when the column really holds text, with bad bytes replaced so that the
    // message itself is valid. Otherwise the rowid stands in, as in "observation at rowid 17: ..."
    // followed by the reading error.
    const std::string id = row.type(0) == db::Row::Type::Text
                               ? text::from_utf8_lossy(row.text_view(0))
                               : fmt::format("at rowid {}", row.int64(9));
    return fail(fmt::format("observation {}: {}", id, observation.error()));
}

}  // namespace

// Takes the agent, scope and time from `result` and not from separate arguments, so the event
// describes exactly the check that was made.
Result<std::string> record_decision(db::Connection& conn, const capability::CheckResult& result) {
    return capability::record_event(
        conn, result.agent_id, "DECIDE", result.capability, result.scope,
        result.verdict.permits() ? AuditDecision::Allowed : AuditDecision::Denied,
        capability::diagnostic(result.verdict), result.at);
}

std::optional<std::int64_t> last_capture_at(db::Connection& conn) {
    // MAX over an empty table still answers one row, holding NULL, which is why the column is read
    // as optional.
    const auto newest =
        conn.query_one("SELECT MAX(at) FROM agent_observations",
                       [](const db::Row& row) { return row.checked_optional_int64(0); });
    // Merges two cases: a failed query and a table without captures both give none.
    return newest ? *newest : std::nullopt;
}

void to_json(nlohmann::ordered_json& out, const Observation& o) {
    // `app` and `window` start as null, so both keys are present and in their places; assigning to
    // an existing key below changes its value, not its position.
    out = {{"captureId", o.capture_id}, {"agentId", o.agent_id}, {"at", o.at},
           {"display", o.display},      {"width", o.width},      {"height", o.height},
           {"imagePath", o.image_path}, {"app", nullptr},        {"window", nullptr}};
    if (o.app) out["app"] = *o.app;
    if (o.window) out["window"] = *o.window;
}

void to_json(nlohmann::ordered_json& out, const CaptureSource& source) {
    out = nlohmann::ordered_json::object();
    out["target"] = source.target;
    out["label"] = source.label;
    // The text is wrapped so that both branches of the conditional become JSON, and a missing
    // value is written as null.
    out["process"] = source.process ? nlohmann::ordered_json(*source.process) : nullptr;
    out["title"] = source.title ? nlohmann::ordered_json(*source.title) : nullptr;
    out["denied"] = source.denied;
}

Result<Observation> observe_screen(db::Connection& conn, std::string_view agent_id,
                                   Capturer& capturer, std::int64_t now) {
    TRY(check_observe(conn, agent_id, now));
    // Made here and not in the capturer because it names both the picture file and the database
    // row.
    std::string capture_id = util::new_id();
    auto capture = TRY(take_capture(conn, agent_id, capture_id, now,
                                    [&](const std::filesystem::path& folder, std::string_view id) {
                                        return capturer.capture_display(folder, id);
                                    }));
    // `capture_id` is given away only now, since the capturer received a view of it above.
    return store_capture(conn, agent_id, capturer, now, std::move(capture_id), std::move(capture));
}

Result<Observation> observe_target(db::Connection& conn, std::string_view agent_id,
                                   Capturer& capturer, const capture_store::CaptureTarget& target,
                                   const std::vector<capture_store::CaptureRule>& rules,
                                   std::int64_t now) {
    TRY(check_observe(conn, agent_id, now));
    const bool is_window = std::holds_alternative<capture_store::WindowTarget>(target);
    // A display can be judged before an id is made or a folder touched. A window cannot: what the
    // rules need to know of it is read by the capturer, which calls the judge below.
    if (!is_window) {
        if (const auto refused = refusal(rules, {}, false))
            return refuse_capture(conn, agent_id, *refused, now);
    }
    // Holds `rules` by reference, which is sound because the judge is used only while this
    // function runs.
    const CaptureJudge judge = [&rules](const std::vector<capture_store::JudgedGroup>& groups) {
        return refusal(rules, groups, true);
    };
    std::string capture_id = util::new_id();
    auto capture = TRY(take_capture(conn, agent_id, capture_id, now,
                                    [&](const std::filesystem::path& folder, std::string_view id) {
                                        // Targets of both kinds go through this call; the capturer
                                        // itself tells a window from a display.
                                        return capturer.capture_window(folder, id, target, judge);
                                    }));
    // Must come before store_capture: a refused capture is a successful Result with no picture,
    // and would otherwise be stored as a row with an empty path and a size of 0 by 0.
    if (capture.refused_by) return refuse_capture(conn, agent_id, *capture.refused_by, now);
    return store_capture(conn, agent_id, capturer, now, std::move(capture_id), std::move(capture));
}

Result<Observation> observe_selected(db::Connection& conn, std::string_view agent_id,
                                     Capturer& capturer, std::int64_t now) {
    const auto target = capture_store::selected_target(conn);
    if (!target) return observe_screen(conn, agent_id, capturer, now);
    // The stored rules are read only when a target is selected. The temporary list lives until
    // this call has returned, so observe_target can hold it by reference.
    return observe_target(conn, agent_id, capturer, *target, capture_store::list_rules(conn), now);
}

Result<void> insert_observation(db::Connection& conn, const Observation& o) {
    // One transaction: no other observation stored meanwhile changes which
    // rows are the newest between choosing the files and deleting the rows.
    auto tx = TRY(conn.transaction(db::TransactionKind::Immediate));
    // Inserted before the cut is made, so the new row counts among the newest. With 12 rows
    // stored, a newer thirteenth pushes out the oldest; a row with an earlier time than all 12 is
    // itself pruned at once.
    TRY(conn.execute(fmt::format("INSERT INTO agent_observations ({}) "
                                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                                 kObservationColumns),
                     {o.capture_id, o.agent_id, o.at, o.display, o.width, o.height, o.image_path,
                      o.app, o.window}));
    // The paths have to be collected before the DELETE, as they are known only from the rows it
    // removes. A NULL path is allowed for and skipped below.
    const auto pruned = TRY(conn.query_all(
        fmt::format("SELECT image_path FROM agent_observations WHERE {}", kNotNewest),
        {kKeptObservations}, [](const db::Row& row) { return row.optional_text(0); }));
    // Only our own regular files directly in the capture folder: a stored
    // path that leads anywhere else removes nothing.
    const auto folder = capture_folder();
    for (const auto& path : pruned)
        if (path) (void)platform::remove_own_file(folder, *path);
    // Uses the same condition and the same bound as the SELECT above, so inside this transaction
    // it removes exactly the rows whose files were chosen.
    TRY(conn.execute(fmt::format("DELETE FROM agent_observations WHERE {}", kNotNewest),
                     {kKeptObservations}));
    return tx.commit();
}

Result<std::vector<Observation>> recent(db::Connection& conn, std::string_view agent_id,
                                        std::uint64_t limit) {
    // Beyond int64 every row fits anyway.
    const auto bound = static_cast<std::int64_t>(
        std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(INT64_MAX)));
    // The clamp above matters because SQLite takes a negative LIMIT as no limit, and a larger
    // number could turn negative in the cast. The order is the one pruning uses, so captures of
    // equal time are ranked by id in both. The rowid at the end serves read_listed_observation's
    // error text.
    return conn.query_all(fmt::format("SELECT {}, rowid FROM agent_observations WHERE agent_id = "
                                      "?1 ORDER BY at DESC, capture_id DESC LIMIT ?2",
                                      kObservationColumns),
                          {agent_id, bound}, read_listed_observation);
}

std::vector<CaptureSource> capture_sources(const std::vector<capture_store::CaptureRule>& rules) {
    return capture_sources(platform::x11_screen(), rules);
}

std::vector<CaptureSource> capture_sources(platform::ScreenFacility& screen,
                                           const std::vector<capture_store::CaptureRule>& rules) {
    std::vector<CaptureSource> sources;
    // When the displays cannot be read they are left out and the windows are still listed.
    if (auto displays = screen.displays()) {
        for (const auto& display : *displays) {
            sources.push_back(
                {.target = capture_store::ScreenTarget{static_cast<std::int32_t>(display.id)},
                 .label =
                     fmt::format("Display {} ({}x{})", display.id, display.width, display.height)});
        }
    }
    for (const auto& entry : list_windows(screen)) {
        // A pid of 0 means unknown, so no name is looked up. The name is for showing only; the
        // verdict below uses what judged_windows reads for itself.
        auto process = entry.pid != 0 ? process_name(entry.pid) : std::nullopt;
        // The same two functions decide here as for a real capture, with the windows as they stand
        // now. The flag is a forecast: observe_target has the window judged again, so the answer
        // can differ if its title or surroundings change in between.
        const bool denied = refusal(rules, judged_windows(screen, entry.handle), true).has_value();
        sources.push_back({.target = capture_store::WindowTarget{entry.handle},
                           .label = entry.title,
                           .process = std::move(process),
                           .title = entry.title,
                           .denied = denied});
    }
    return sources;
}

}  // namespace kyv::environment::observation
