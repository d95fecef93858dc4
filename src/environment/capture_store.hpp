// What may be captured, machine-wide: the capture rules and the operator's
// selected capture target.
//
// Rules. A rule names a text to look for (case folded by full Unicode
// lower-casing, as a contiguous part, no wildcards) in a window's title or
// its owning process's name, and whether a match allows or denies. With no
// ALLOW rule a target is denied exactly when a DENY rule matches; once any
// ALLOW rule exists a target must also match one of them; a matching DENY
// rule always wins. A window is judged together with the windows around it
// (refusing_window): a DENY rule that matches any of them refuses it. Rules live in `capture_rules`
// (no uniqueness: the same rule may be stored twice); the sixteen defaults are installed once per
// database, and the marker `capture_rules_seeded` keeps them from coming back
// after the operator removed them.
//
// Target. What a capture shows: a display or one top-level window. The one
// selection is the single row of `capture_selected_target` (its columns
// mirror the variants); no row means "the first display".
//
// Every operation but `open` runs on its caller's connection; none
// runs in a transaction, and no lock is held in memory. Errors are the
// database's display texts.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace kyv::command {
struct ArgShape;
}
namespace kyv::db {
class Connection;
}

namespace kyv::environment::capture_store {

// A display: a negative number means the first display; 0 or more is matched
// against the display identifiers first, then used as a position in the list.
struct ScreenTarget {
    std::int32_t display = -1;
    bool operator==(const ScreenTarget&) const = default;
};

// A top-level window by its handle, as the system gives it.
struct WindowTarget {
    std::int64_t hwnd = 0;
    bool operator==(const WindowTarget&) const = default;
};

using CaptureTarget = std::variant<ScreenTarget, WindowTarget>;

// {"kind":"SCREEN","display":N} or {"kind":"WINDOW","hwnd":N}.
void to_json(nlohmann::ordered_json& out, const CaptureTarget& target);
// Reads that form: `kind` exactly SCREEN or WINDOW and the variant's integer
// within its range; other keys are ignored. Texts in the argument reader's
// words ("missing field `display`", "unknown variant `screen`, expected
// `SCREEN` or `WINDOW`", "invalid value: integer `2147483648`, expected i32").
Result<CaptureTarget> parse_arg(std::type_identity<CaptureTarget>, const nlohmann::json& value);
const command::ArgShape& arg_shape(std::type_identity<CaptureTarget>);

enum class RuleField { ProcessName, WindowTitle };
enum class RuleMode { Allow, Deny };
// "PROCESS_NAME", "WINDOW_TITLE"; "ALLOW", "DENY".
std::string_view to_string(RuleField field);
std::string_view to_string(RuleMode mode);

struct CaptureRule {
    RuleField field = RuleField::ProcessName;
    RuleMode mode = RuleMode::Deny;
    std::string pattern;  // as received: not trimmed, not folded
    bool operator==(const CaptureRule&) const = default;
};
// {"field","mode","pattern"}
void to_json(nlohmann::ordered_json& out, const CaptureRule& rule);
// All three keys required, the words exactly; other keys ignored.
Result<CaptureRule> parse_arg(std::type_identity<CaptureRule>, const nlohmann::json& value);
const command::ArgShape& arg_shape(std::type_identity<CaptureRule>);

// A connection on `path` (environment::capability::open) with the defaults
// seeded once (the tables are made at start).
Result<db::Connection> open(const std::filesystem::path& path);

// The sixteen default DENY rules, in the order they are installed.
const std::array<CaptureRule, 16>& default_rules();

// Installs the defaults at `now` unless the marker says this database was
// seeded; then writes the marker. Not a transaction: a seeding cut short is
// done again from the first rule (a duplicate changes no decision).
Result<void> seed_defaults(db::Connection& conn, std::int64_t now);

// Every readable rule, oldest first (insertion order among equal times). A
// row that is not a rule is left out; any other failure ends the list there;
// nothing is reported.
std::vector<CaptureRule> list_rules(db::Connection& conn);

// Stores the rule as given under a new id.
Result<void> add_rule(db::Connection& conn, const CaptureRule& rule, std::int64_t created_at);

// Removes every stored copy of the rule (exact, case-sensitive pattern);
// true when one was removed.
Result<bool> remove_rule(db::Connection& conn, const CaptureRule& rule);

// Whether the rule's text (process name or title, by its field) is present
// and contains its pattern, both lower-cased. The mode plays no part.
bool rule_matches(const CaptureRule& rule, const std::optional<std::string>& process_name,
                  const std::optional<std::string>& window_title);

// Whether the rules refuse a capture of what has this process name and title.
bool is_denied(const std::vector<CaptureRule>& rules,
               const std::optional<std::string>& process_name,
               const std::optional<std::string>& window_title);

// One window a capture is judged by: its owning process's name and its title
// (each none when unknown), and whether it stands for the application the
// capture shows (a top-level window, or the client found in one), so that an
// ALLOW rule can let the capture through by it.
struct JudgedWindow {
    std::optional<std::string> process_name;
    std::optional<std::string> window_title;
    bool stands_for_application = true;
};

// The windows of one application, judged together.
using JudgedGroup = std::vector<JudgedWindow>;

// The window of `windows` by which the rules refuse a capture: of those a
// DENY rule matches, the first with a title, else the first; else, when an
// ALLOW rule exists and matches none of those that stand for the
// application, the first of those (the first window when none does). None
// when the capture may go on. For one window that stands for the application
// this is is_denied.
std::optional<std::size_t> refusing_window(const std::vector<CaptureRule>& rules,
                                           std::span<const JudgedWindow> windows);

// The selection; none when nothing is selected, the row cannot be read or
// the table does not exist.
std::optional<CaptureTarget> selected_target(db::Connection& conn);
// Replaces the selection.
Result<void> select_target(db::Connection& conn, const CaptureTarget& target);
// Removes the selection (no error when there is none).
Result<void> clear_target(db::Connection& conn);

}  // namespace kyv::environment::capture_store
