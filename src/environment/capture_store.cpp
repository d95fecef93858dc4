// Capture rules and the selected capture target (contract in capture_store.hpp).
#include "environment/capture_store.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "command/command_args.hpp"
#include "db/connection.hpp"
#include "environment/capability.hpp"
#include "text/text.hpp"
#include "util/clock.hpp"
#include "util/id.hpp"

namespace kyv::environment::capture_store {
namespace {

using nlohmann::json;

// These two words are both the JSON tag and the text stored in `capture_selected_target.kind`.
// Changing one makes rows already written with it unreadable to selected_target, which then
// answers as if nothing were selected.
constexpr std::string_view kScreenWord = "SCREEN";
constexpr std::string_view kWindowWord = "WINDOW";
// The members of a capture target and of a capture rule.
constexpr std::string_view kKindKey = "kind";
constexpr std::string_view kDisplayKey = "display";
constexpr std::string_view kHwndKey = "hwnd";
constexpr std::string_view kFieldKey = "field";
constexpr std::string_view kModeKey = "mode";
constexpr std::string_view kPatternKey = "pattern";

// Shared by the target's tag and the two rule words, so an unaccepted word gets the same form of
// message everywhere in this module.
std::string unknown_variant(std::string_view word, std::string_view first,
                            std::string_view second) {
    return fmt::format("unknown variant `{}`, expected `{}` or `{}`", word, first, second);
}

// The members of a two-member enumeration (RuleField, RuleMode).
template <class Enum>
constexpr std::array<Enum, 2> kBoth = {static_cast<Enum>(0), static_cast<Enum>(1)};

// The member whose word (to_string) is `word`, exactly.
template <class Enum>
std::optional<Enum> member_named(std::string_view word) {
    // The walk covers the enumerators with values 0 and 1 only. A third member added to RuleField
    // or RuleMode would not be recognised here until kBoth grows, and renumbering the members
    // would break the casts behind it.
    for (const Enum member : kBoth<Enum>)
        if (to_string(member) == word) return member;
    return std::nullopt;
}

template <class Enum>
command::ArgShape both_words(std::string_view name) {
    // The words come from to_string, the same function member_named compares with, so the
    // described words and the accepted ones cannot drift apart.
    return command::word_shape(name, kBoth<Enum>, [](Enum e) { return to_string(e); });
}

// Such a member read from a record argument.
template <class Enum>
Result<Enum> read_word(const json& object, std::string_view key) {
    const std::string word = TRY(command::read_field<std::string>(object, key));
    if (const auto member = member_named<Enum>(word)) return *member;
    // Both expected words are named in declaration order: a bad mode is answered with "expected
    // `ALLOW` or `DENY`".
    return fail(
        unknown_variant(word, to_string(static_cast<Enum>(0)), to_string(static_cast<Enum>(1))));
}

CaptureRule default_deny(RuleField field, std::string_view pattern) {
    return {field, RuleMode::Deny, std::string(pattern)};
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const CaptureTarget& target) {
    if (const auto* screen = std::get_if<ScreenTarget>(&target)) {
        out = {{kKindKey, kScreenWord}, {kDisplayKey, screen->display}};
    } else {
        // std::get is sound here because the variant has just two alternatives and the first was
        // ruled out above; with a third alternative it would throw for that one.
        out = {{kKindKey, kWindowWord}, {kHwndKey, std::get<WindowTarget>(target).hwnd}};
    }
}

Result<CaptureTarget> parse_arg(std::type_identity<CaptureTarget>, const json& value) {
    // The shape is tested before any member is looked up, then the tag, then the one member that
    // tag calls for. The first failing step decides the error text.
    if (!value.is_object())
        return fail(command::invalid_type_text(value, "internally tagged enum CaptureTarget"));
    const json* kind = TRY(command::record_member(value, kKindKey));
    if (!kind->is_string()) return fail(command::invalid_type_text(*kind, "variant identifier"));
    const auto& word = kind->get_ref<const std::string&>();
    // The tag alone decides which member is read: with SCREEN an `hwnd` in the same object is
    // never looked at, and with WINDOW a `display` is not.
    if (word == kScreenWord) {
        const json* display = TRY(command::record_member(value, kDisplayKey));
        const std::int32_t display_id = TRY(command::read_i32(*display));
        return CaptureTarget(ScreenTarget{display_id});
    }
    if (word == kWindowWord) {
        const std::int64_t hwnd = TRY(command::read_field<std::int64_t>(value, kHwndKey));
        return CaptureTarget(WindowTarget{hwnd});
    }
    return fail(unknown_variant(word, kScreenWord, kWindowWord));
}

const command::ArgShape& arg_shape(std::type_identity<CaptureTarget>) {
    // Static because the function returns a reference; it is built on the first call and shared by
    // all later ones.
    static const command::ArgShape shape{
        .name = "CaptureTarget",
        .tag_key = kKindKey,
        .variants = {{kScreenWord, {{kDisplayKey, "i32"}}}, {kWindowWord, {{kHwndKey, "i64"}}}}};
    return shape;
}

std::string_view to_string(RuleField field) {
    return field == RuleField::ProcessName ? "PROCESS_NAME" : "WINDOW_TITLE";
}

std::string_view to_string(RuleMode mode) {
    return mode == RuleMode::Allow ? "ALLOW" : "DENY";
}

void to_json(nlohmann::ordered_json& out, const CaptureRule& rule) {
    out = {{kFieldKey, to_string(rule.field)},
           {kModeKey, to_string(rule.mode)},
           {kPatternKey, rule.pattern}};
}

Result<CaptureRule> parse_arg(std::type_identity<CaptureRule>, const json& value) {
    if (!value.is_object()) return fail(command::invalid_type_text(value, "struct CaptureRule"));
    CaptureRule rule;
    // Members are read in the order field, mode, pattern, so an object with several mistakes
    // reports the first of them in that order.
    rule.field = TRY(read_word<RuleField>(value, kFieldKey));
    rule.mode = TRY(read_word<RuleMode>(value, kModeKey));
    rule.pattern = TRY(command::read_field<std::string>(value, kPatternKey));
    return rule;
}

const command::ArgShape& arg_shape(std::type_identity<CaptureRule>) {
    // The word shapes must be static: the lambdas below capture nothing, and only a variable with
    // static storage can be named in them and returned by reference.
    static const command::ArgShape field = both_words<RuleField>("RuleField");
    static const command::ArgShape mode = both_words<RuleMode>("RuleMode");
    static const command::ArgShape shape{
        .name = "CaptureRule",
        .members = {{kFieldKey, {}, true, [] -> const command::ArgShape& { return field; }},
                    {kModeKey, {}, true, [] -> const command::ArgShape& { return mode; }},
                    {kPatternKey, "text"}}};
    return shape;
}

Result<db::Connection> open(const std::filesystem::path& path) {
    auto conn = TRY(capability::open(path));
    // Seeding runs on each open, normally ending at the marker check. If it fails, the open fails
    // too and no connection is handed out.
    TRY(seed_defaults(conn, util::now_ms()));
    return conn;
}

const std::array<CaptureRule, 16>& default_rules() {
    using enum RuleField;
    // The array size must equal the number of entries. More would not compile, but fewer would
    // leave default-built rules at the end: DENY on the process name with an empty pattern, which
    // rule_matches finds in every known process name. An edit here reaches only databases not yet
    // seeded, since the marker stops the others.
    static const std::array<CaptureRule, 16> rules = {
        default_deny(ProcessName, "1password"),
        default_deny(ProcessName, "bitwarden"),
        default_deny(ProcessName, "keepass"),
        default_deny(ProcessName, "lastpass"),
        default_deny(ProcessName, "dashlane"),
        default_deny(ProcessName, "nordpass"),
        default_deny(WindowTitle, "windows security"),
        default_deny(WindowTitle, "credential manager"),
        default_deny(ProcessName, "credentialuibroker"),
        default_deny(ProcessName, "consentui"),
        default_deny(ProcessName, "lsass"),
        default_deny(WindowTitle, "inprivate"),
        default_deny(WindowTitle, "incognito"),
        default_deny(WindowTitle, "private browsing"),
        default_deny(ProcessName, "quicken"),
        default_deny(ProcessName, "turbotax"),
    };
    return rules;
}

Result<void> seed_defaults(db::Connection& conn, std::int64_t now) {
    // COUNT(*) yields a row even when the table is empty, so an unseeded database reads as 0 and
    // not as a missing row.
    const auto seeded = TRY(conn.query_one("SELECT COUNT(*) FROM capture_rules_seeded WHERE id = 1",
                                           [](const db::Row& row) { return row.int64(0); }));
    if (seeded >= 1) return {};
    // The rules go in before the marker. A failure returns from here with no marker written, so
    // the next call tries again; writing the marker first would make a partial set permanent.
    for (const CaptureRule& rule : default_rules()) TRY(add_rule(conn, rule, now));
    // The upsert lets two connections that both saw no marker finish without a conflict on id 1;
    // the later one just replaces the time.
    TRY(
        conn.execute("INSERT INTO capture_rules_seeded (id, seeded_at) VALUES (1, ?1) "
                     "ON CONFLICT(id) DO UPDATE SET seeded_at = excluded.seeded_at",
                     {now}));
    return {};
}

std::vector<CaptureRule> list_rules(db::Connection& conn) {
    std::vector<CaptureRule> rules;
    // rowid after the time: the defaults share one time and keep their order.
    auto stmt = conn.prepare_cached(
        "SELECT field, mode, pattern FROM capture_rules ORDER BY created_at ASC, rowid ASC");
    if (!stmt) return rules;
    while (true) {
        const auto more = stmt->step();
        if (!more || !*more) break;
        const db::Row row = stmt->row();
        auto field = row.checked_text(0);
        auto mode = row.checked_text(1);
        auto pattern = row.checked_text(2);
        // An unreadable column skips just this row, whereas a failed step above ends the loop with
        // the rules gathered so far.
        if (!field || !mode || !pattern) continue;
        // The stored words are matched exactly, so a row whose mode is "deny" in lower case is
        // left out of the list.
        const auto f = member_named<RuleField>(*field);
        const auto m = member_named<RuleMode>(*mode);
        if (!f || !m) continue;
        rules.push_back({*f, *m, std::move(*pattern)});
    }
    return rules;
}

Result<void> add_rule(db::Connection& conn, const CaptureRule& rule, std::int64_t created_at) {
    TRY(conn.execute(
        "INSERT INTO capture_rules (rule_id, field, mode, pattern, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5)",
        {util::new_id(), to_string(rule.field), to_string(rule.mode), rule.pattern, created_at}));
    return {};
}

Result<bool> remove_rule(db::Connection& conn, const CaptureRule& rule) {
    // The pattern is compared as stored, not folded as in rule_matches: removing "Quicken" leaves
    // a stored "quicken" in place, although both match the same windows.
    const int removed = TRY(
        conn.execute("DELETE FROM capture_rules WHERE field = ?1 AND mode = ?2 AND pattern = ?3",
                     {to_string(rule.field), to_string(rule.mode), rule.pattern}));
    return removed > 0;
}

bool rule_matches(const CaptureRule& rule, const std::optional<std::string>& process_name,
                  const std::optional<std::string>& window_title) {
    const auto& subject = rule.field == RuleField::ProcessName ? process_name : window_title;
    // An unknown text matches nothing, so it can neither trigger a DENY rule nor satisfy an ALLOW
    // rule.
    if (!subject) return false;
    // Both sides are folded on each call because the pattern is kept as received: "KeePass"
    // becomes "keepass" and is found in "KeePassXC.exe" folded to "keepassxc.exe". An empty
    // pattern is found in any text that is present.
    return text::to_unicode_lower(*subject).find(text::to_unicode_lower(rule.pattern)) !=
           std::string::npos;
}

bool is_denied(const std::vector<CaptureRule>& rules,
               const std::optional<std::string>& process_name,
               const std::optional<std::string>& window_title) {
    // The window keeps the default stands_for_application = true, so an ALLOW rule can admit it.
    // With one window the index could only be 0, hence only its presence is used.
    const JudgedWindow window{.process_name = process_name, .window_title = window_title};
    return refusing_window(rules, {&window, 1}).has_value();
}

std::optional<std::size_t> refusing_window(const std::vector<CaptureRule>& rules,
                                           std::span<const JudgedWindow> windows) {
    const auto denies = [&](const JudgedWindow& window) {
        return std::ranges::any_of(rules, [&](const CaptureRule& rule) {
            return rule.mode == RuleMode::Deny &&
                   rule_matches(rule, window.process_name, window.window_title);
        });
    };
    // Named by its title when a denied window has one.
    std::optional<std::size_t> denied;
    // Every window is tested against the DENY rules before any ALLOW rule is considered, so an
    // allowed window cannot cover for a denied neighbour. If windows 0 and 2 are denied and only 2
    // has a title, the answer is 2; if neither has one, it is 0.
    for (std::size_t i = 0; i < windows.size(); ++i) {
        if (!denies(windows[i])) continue;
        if (windows[i].window_title) return i;
        if (!denied) denied = i;
    }
    if (denied) return denied;
    const auto is_allow = [](const CaptureRule& rule) { return rule.mode == RuleMode::Allow; };
    // Without ALLOW rules, passing the DENY test is enough.
    if (std::ranges::none_of(rules, is_allow)) return std::nullopt;
    std::optional<std::size_t> first;
    // One match by one window standing for the application admits the whole group. With the single
    // rule ALLOW "notepad" on process names and window 0 not standing for the application, a
    // second window of "notepad.exe" gives none, and one of "calc.exe" gives 1.
    for (std::size_t i = 0; i < windows.size(); ++i) {
        if (!windows[i].stands_for_application) continue;
        if (!first) first = i;
        for (const CaptureRule& rule : rules) {
            if (is_allow(rule) &&
                rule_matches(rule, windows[i].process_name, windows[i].window_title))
                return std::nullopt;
        }
    }
    // Nothing there stands for an application: the rules cannot allow it.
    if (!first && !windows.empty()) first = 0;
    // Still unset only for an empty span, which therefore gives none even when ALLOW rules exist.
    return first;
}

std::optional<CaptureTarget> selected_target(db::Connection& conn) {
    struct Stored {
        std::string kind;
        std::optional<std::int64_t> display;
        std::optional<std::int64_t> hwnd;
    };
    const auto stored =
        conn.query_optional("SELECT kind, display, hwnd FROM capture_selected_target WHERE id = 1",
                            [](const db::Row& row) -> Result<Stored> {
                                Stored target;
                                // The kind must be readable text, while either number may be NULL,
                                // as select_target leaves the unused one.
                                target.kind = TRY(row.checked_text(0));
                                target.display = TRY(row.checked_optional_int64(1));
                                target.hwnd = TRY(row.checked_optional_int64(2));
                                return target;
                            });
    // The outer test is for a failed query or an unreadable column, the inner one for the absence
    // of a row; both end as no selection.
    if (!stored || !*stored) return std::nullopt;
    const Stored& row = **stored;
    // A stored display is the 32-bit number sign-extended: its low 32 bits.
    if (row.kind == kScreenWord && row.display)
        return ScreenTarget{static_cast<std::int32_t>(static_cast<std::uint32_t>(*row.display))};
    // A row whose number for its own kind is NULL, or whose kind is another word, falls through to
    // no selection.
    if (row.kind == kWindowWord && row.hwnd) return WindowTarget{*row.hwnd};
    return std::nullopt;
}

Result<void> select_target(db::Connection& conn, const CaptureTarget& target) {
    // Exactly one of the two pointers is set, and the other variant's column is written as NULL.
    // Since the update replaces all three columns, switching from a window to a display leaves no
    // old handle behind. The fixed id 1 keeps the table at one row.
    const auto* screen = std::get_if<ScreenTarget>(&target);
    const auto* window = std::get_if<WindowTarget>(&target);
    TRY(conn.execute(
        "INSERT INTO capture_selected_target (id, kind, display, hwnd) VALUES (1, ?1, ?2, ?3) "
        "ON CONFLICT(id) DO UPDATE SET kind = excluded.kind, display = excluded.display, "
        "hwnd = excluded.hwnd",
        {screen ? kScreenWord : kWindowWord,
         screen ? std::optional<std::int64_t>(screen->display) : std::nullopt,
         window ? std::optional<std::int64_t>(window->hwnd) : std::nullopt}));
    return {};
}

Result<void> clear_target(db::Connection& conn) {
    // The number of deleted rows is ignored, so clearing twice succeeds both times.
    TRY(conn.execute("DELETE FROM capture_selected_target WHERE id = 1"));
    return {};
}

}  // namespace kyv::environment::capture_store
