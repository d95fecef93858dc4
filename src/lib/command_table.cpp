// The command table, as data: one row per command with its name, its kind
// (Sync: runs to its reply on the event-loop thread; Async: one task on the
// blocking pool), the managed state it takes in order, its JSON arguments in
// reading order with their types, and its body. ipc/command_row.hpp explains the
// row and its wrapper; ipc/command_args.hpp what each argument type accepts.
//
// A synchronous command whose body may wait long (it talks to the network,
// runs a child process, works through files or runs due workflows) has its
// row wrapped in `on_pool(...)`: it runs on the blocking pool, so that it
// never freezes the other commands; its reply does not change.
//
// Filling in a body (each module does this for its own rows):
//  1. In the module, write the body as a plain function whose parameters are
//     the row's state, in order, then the row's arguments, in order:
//       App -> shell::AppHandle             DbPath -> const ipc::DbPath&
//       Db -> db::Db&                       IdentityDbPath -> const ipc::IdentityDbPath&
//       ScheduleRunner -> schedule::ScheduleRunner&
//       RemoteState -> remote::RemoteState& CeremonyState -> remote::CeremonyState&
//       OverlayState -> overlay::OverlayState&
//       text -> std::string                 text? -> std::optional<std::string>
//       bool -> bool                        u32 -> std::uint32_t
//       u64 -> std::uint64_t                i64 -> std::int64_t
//       f64 -> double                       list of text -> std::vector<std::string>
//       object -> nlohmann::json            (any type with `?`: std::optional of it)
//       record("k", "Name") -> the module's type Name, with
//           `Result<Name> parse_arg(std::type_identity<Name>, const nlohmann::json&)`
//       record_list("k", "Name") -> std::vector<Name>
//     It returns a value, or Result<T> whose error text is the rejection as is,
//     or void / Result<void> for a null reply. A record brings its
//     `to_json(nlohmann::ordered_json&, const T&)`.
//       e.g. Result<OfficeZone> office::office_zone_add(const ipc::DbPath& db,
//                std::string name, double x, double y, double w, double h);
//  2. Include the module's header below and replace the row's `unavailable`
//     with `bind<office::office_zone_add>`.
//  3. Build: a body whose parameters do not match its row fails to compile
//     ("the body's argument types differ from the row's"), so the row stays
//     the one description of the command. The row's name, kind, state and
//     arguments do not change.
//
// A command's body can be found from its name: its row below names the
// function.
#include "lib/command_table.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "boot/startup_log.hpp"
#include "commands/say.hpp"
#include "context/commands.hpp"
#include "models/commands.hpp"
#include "models/propose.hpp"
#include "reasoning/commands.hpp"
#include "settings/commands.hpp"
#include "setup/commands/readiness.hpp"
#include "setup/commands/setup_state.hpp"
#include "setup/commands/start_runtime.hpp"

namespace kyv::lib {
using namespace kyv::ipc;  // the table is written in the row vocabulary
namespace {

// The array has exactly this many elements. A row beyond the count does not compile, and a count
// above the list would leave elements at the end that no row fills, so the two change together.
// The one-byte fields of the index below depend on it as well: 184 rows give row numbers up to
// 183, and with the one alias there are 185 names.
constexpr std::size_t kRowCount = 184;

// Being consteval, this runs in the compiler alone, so a row that cannot be built as a constant
// stops the build and not the program. The order of the rows is the order in which command_rows()
// hands them out, and so the order of the command help. Lookup does not depend on it, because
// build_index sorts a list of its own; a new row can go wherever its subject fits.
consteval std::array<CommandRow, kRowCount> make_rows() {
    using enum CommandKind;
    using enum StateKind;
    // The outer braces are the std::array, the inner ones the built-in array inside it. In a row
    // the state list comes before the argument list, and either may be empty but keeps its place.
    // Since the body gets its arguments by position, the type check cannot notice two of the same
    // type changing places: with text("key") and text("value") swapped in set_context the row
    // would still compile, and the body would take the value for the key.
    return {{
        // clang-format off
        // 1. Application core and storage
        row("boot_health", Sync, {}, {}, bind<boot::boot_health>),
        row("boot_log_path", Sync, {}, {}, bind<boot::boot_log_path>),
        row("boot_log_tail", Sync, {}, {u64_opt("lines")}, bind<boot::boot_log_tail>),
        row("get_context", Sync, {Db}, {text("key")}, bind<context::get_context>),
        row("get_most_recent_entity", Sync, {Db}, {text_list("allowedTypes")},
            bind<context::get_most_recent_entity>),
        row("get_task_history", Sync, {Db}, {}, bind<context::get_task_history>),
        row("record_entity", Sync, {Db},
            {text("entityType"), text("value"), text("taskId"), i64("createdAt")},
            bind<context::record_entity>),
        row("record_task", Sync, {Db},
            {text("id"), text("rawInput"), text("state"), text("json"), i64("createdAt")},
            bind<context::record_task>),
        row("set_context", Sync, {Db}, {text("key"), text("value")}, bind<context::set_context>),
        row("settings_clear", Sync, {DbPath}, {text("key")}, bind<settings::settings_clear>),
        row("settings_runtime", Sync, {DbPath}, {}, bind<settings::settings_runtime>),
        row("settings_set", Sync, {DbPath}, {text("key"), text("value")}, bind<settings::settings_set>),

        // 2. Local model runtime and reasoning
        row("model_configured", Sync, {}, {}, bind<models::propose::model_configured>),
        on_pool(row("model_propose", Sync, {},
                    {text("utterance"), record_list("surface", "SurfaceRow")},
                    bind<models::propose::model_propose>)),
        row("models_cancel", Sync, {DbPath}, {text("jobId")}, bind<models::commands::models_cancel>),
        row("models_install", Sync, {DbPath}, {text("model")}, bind<models::commands::models_install>),
        row("models_jobs", Sync, {}, {}, bind<models::commands::models_jobs>),
        on_pool(row("models_overview", Sync, {DbPath}, {},
                    bind<models::commands::models_overview>)),
        on_pool(row("models_remove", Sync, {DbPath}, {text("model")},
                    bind<models::commands::models_remove>)),
        on_pool(row("models_set_default", Sync, {DbPath}, {text("role"), text("model")},
                    bind<models::commands::models_set_default>)),
        row("models_test", Sync, {DbPath}, {text("model")}, bind<models::commands::models_test>),
        row("reasoning_generate", Async, {DbPath},
            {text("prompt"), text_opt("system"), text_opt("model"), u32_opt("maxTokens"),
             text_opt("mode")},
            bind<reasoning::commands::reasoning_generate>),
        row("reasoning_models", Async, {DbPath}, {}, bind<reasoning::commands::reasoning_models>),
        row("reasoning_status", Async, {DbPath}, {text_opt("model")},
            bind<reasoning::commands::reasoning_status>),
        row("setup_complete", Sync, {DbPath}, {}, bind<setup::commands::setup_complete>),
        row("setup_readiness", Async, {DbPath}, {}, bind<setup::commands::setup_readiness>),
        row("setup_start_runtime", Async, {DbPath}, {}, bind<setup::commands::setup_start_runtime>),
        row("setup_state", Sync, {DbPath}, {}, bind<setup::commands::setup_state>),

        // 3. Agents core and identity
        row("identity_apply_profile", Sync, {IdentityDbPath},
            {text("agentId"), text("profileId")},
            unavailable),
        row("identity_get", Sync, {IdentityDbPath}, {text("agentId")}, unavailable),
        row("identity_preview", Sync, {IdentityDbPath},
            {text("agentId"), object("identity")},
            unavailable),
        row("identity_profiles", Sync, {}, {}, unavailable),
        row("identity_set", Sync, {IdentityDbPath},
            {text("agentId"), object("identity")},
            unavailable),

        // 4. Assistant conversation and agent commands
        row("agents_archive", Sync, {DbPath}, {text("agentId"), boolean("archived")}, unavailable),
        row("agents_assign_task", Sync, {DbPath},
            {text("title"), text_opt("description"), text_opt("agentId"), text_opt("teamId"),
             text_opt("creator")},
            unavailable),
        row("agents_conversation", Sync, {DbPath}, {text("agentA"), text("agentB")}, unavailable),
        row("agents_create", Sync, {DbPath},
            {text("name"), text("role"), text_opt("description"), text_opt("instructions"),
             text_list_opt("goals"), object_opt("personality"), text_opt("initialMemory"),
             text_opt("teamId"), text_opt("teamRole")},
            unavailable),
        row("agents_delete", Sync, {DbPath}, {text("agentId")}, unavailable),
        row("agents_list", Sync, {DbPath}, {}, unavailable),
        row("agents_list_all", Sync, {DbPath}, {}, unavailable),
        row("agents_memories", Sync, {DbPath},
            {text("agentId"), text_opt("text"), text_opt("class"), u64_opt("limit")},
            unavailable),
        row("agents_memory_add", Sync, {DbPath},
            {text("agentId"), text("content"), text_opt("class"), text_opt("importance")},
            unavailable),
        row("agents_memory_forget", Sync, {DbPath}, {text("memoryId")}, unavailable),
        row("agents_memory_pin", Sync, {DbPath},
            {text("memoryId"), boolean("pinned")},
            unavailable),
        row("agents_office_snapshot", Sync, {DbPath}, {}, unavailable),
        row("agents_profile", Sync, {DbPath}, {text("agentId")}, unavailable),
        row("agents_recover", Sync, {DbPath}, {i64("staleAfterMs")}, unavailable),
        row("agents_relationship", Sync, {DbPath},
            {text("viewer"), text("agentA"), text("agentB")},
            unavailable),
        row("agents_relationships", Sync, {DbPath}, {}, unavailable),
        row("agents_send_message", Sync, {DbPath},
            {text("from"), text("to"), text("content"), text_opt("kind"), boolean_opt("toTeam"),
             boolean_opt("everyone")},
            unavailable),
        row("agents_tasks", Sync, {DbPath}, {}, unavailable),
        row("agents_tasks_for", Sync, {DbPath}, {text("agentId")}, unavailable),
        row("agents_team_status", Async, {DbPath}, {text_opt("model")}, unavailable),
        row("agents_think", Async, {DbPath}, {text("agentId"), text_opt("model")}, unavailable),
        row("agents_thread", Sync, {DbPath}, {text("threadId")}, unavailable),
        row("agents_tick", Sync, {DbPath}, {}, unavailable),
        row("agents_update", Sync, {DbPath},
            {text("agentId"), record("edit", "AgentEdit")},
            unavailable),
        row("intent_propose", Sync, {}, {text("text"), i64("nowMs"), text("tz")}, unavailable),
        row("kyv_addressable", Sync, {DbPath}, {}, unavailable),
        row("kyv_cancel_stream", Sync, {}, {text("streamId")}, bind<commands::say::kyv_cancel_stream>),
        row("kyv_delegate", Sync, {DbPath},
            {text("to"), text("text"), boolean_opt("asTask"), boolean_opt("everyone")},
            unavailable),
        row("kyv_forget_this", Sync, {DbPath}, {text("hint")}, unavailable),
        row("kyv_recall", Sync, {DbPath}, {text_opt("about"), u64_opt("limit")}, unavailable),
        row("kyv_remember_this", Sync, {DbPath}, {text("text")}, unavailable),
        row("kyv_say", Async, {DbPath}, {text("text"), text_opt("model")}, bind<commands::say::kyv_say>),
        row("kyv_say_streaming", Async, {App, DbPath},
            {text("text"), text_opt("model"), text("streamId")},
            bind<commands::say::kyv_say_streaming>),
        row("tasks_close", Sync, {DbPath},
            {text("taskId"), record("outcome", "CloseOutcome"), text_opt("note")},
            unavailable),
        row("teams_add_member", Sync, {DbPath},
            {text("teamId"), text("agentId"), text_opt("teamRole")},
            unavailable),
        row("teams_archive", Sync, {DbPath}, {text("teamId"), boolean("archived")}, unavailable),
        row("teams_create", Sync, {DbPath}, {text("name"), text_opt("description")}, unavailable),
        row("teams_list", Sync, {DbPath}, {boolean_opt("includeArchived")}, unavailable),
        row("teams_remove_member", Sync, {DbPath}, {text("teamId"), text("agentId")}, unavailable),
        row("teams_roster", Sync, {DbPath}, {text("teamId")}, unavailable),
        row("teams_update", Sync, {DbPath},
            {text("teamId"), text("name"), text_opt("description")},
            unavailable),

        // 6. Perception
        row("env_audit", Sync, {DbPath}, {u64_opt("limit")}, unavailable),
        row("env_capabilities", Sync, {DbPath}, {text("agentId")}, unavailable),
        row("env_capture_dir", Sync, {}, {}, unavailable),
        row("env_capture_rule_add", Sync, {DbPath}, {record("rule", "CaptureRule")}, unavailable),
        row("env_capture_rule_remove", Sync, {DbPath},
            {record("rule", "CaptureRule")},
            unavailable),
        row("env_capture_rules", Sync, {DbPath}, {}, unavailable),
        row("env_capture_sources", Sync, {DbPath}, {}, unavailable),
        row("env_capture_target_clear", Sync, {DbPath}, {}, unavailable),
        row("env_capture_target_get", Sync, {DbPath}, {}, unavailable),
        row("env_capture_target_set", Sync, {DbPath},
            {record("target", "CaptureTarget")},
            unavailable),
        row("env_check", Sync, {DbPath},
            {text("agentId"), text("capability"), text_opt("scope")},
            unavailable),
        row("env_grant", Sync, {DbPath},
            {text("agentId"), text("capability"), text_opt("scope"), i64_opt("ttlMs")},
            unavailable),
        row("env_indicator", Sync, {DbPath}, {}, unavailable),
        row("env_observe", Sync, {DbPath}, {text("agentId")}, unavailable),
        row("env_observe_target", Sync, {DbPath},
            {text("agentId"), record("target", "CaptureTarget")},
            unavailable),
        row("env_recent_observations", Sync, {DbPath},
            {text("agentId"), u64_opt("limit")},
            unavailable),
        row("env_revoke", Sync, {DbPath}, {text("agentId"), text("capability")}, unavailable),
        row("env_revoke_all", Sync, {DbPath}, {text("agentId")}, unavailable),
        row("kyv_look", Async, {DbPath},
            {text("asked"), text_opt("visionModel"), text_opt("model")},
            unavailable),
        row("speech_status", Async, {}, {}, unavailable),
        row("speech_transcribe", Async, {}, {text("audioBase64"), u32("sampleRate")}, unavailable),
        row("take_screenshot", Sync, {}, {text("outPath")}, unavailable),
        row("vision_forget", Sync, {DbPath}, {text("agentId")}, unavailable),
        row("vision_indicator", Sync, {DbPath}, {}, unavailable),
        row("vision_recent", Sync, {DbPath}, {text("agentId"), u64_opt("limit")}, unavailable),
        row("vision_status", Async, {DbPath}, {text_opt("model")}, unavailable),

        // 7. Schedules, inbox and workflows
        row("inbox_delete", Sync, {DbPath}, {text("notificationId")}, unavailable),
        row("inbox_list", Sync, {DbPath}, {i64_opt("limit")}, unavailable),
        row("inbox_mark_all_read", Sync, {DbPath}, {}, unavailable),
        row("inbox_mark_read", Sync, {DbPath}, {text("notificationId")}, unavailable),
        row("inbox_unread", Sync, {DbPath}, {}, unavailable),
        row("schedules_cancel", Sync, {DbPath, ScheduleRunner}, {text("scheduleId")}, unavailable),
        row("schedules_create", Sync, {DbPath},
            {text("title"), text_opt("description"), text("rule"), text_opt("ruleDetail"),
             text_opt("localTime"), text("tz"), i64_opt("firstFireAt"), text_opt("catchUp"),
             i64_opt("graceMs"), text_list_opt("channels"), text_opt("assignTo"),
             text_opt("assignTeam")},
            unavailable),
        row("schedules_create_for_workflow", Sync, {DbPath},
            {text("workflowId"), text("title"), text_opt("description"), text("rule"),
             text_opt("ruleDetail"), text_opt("localTime"), text("tz"), i64_opt("firstFireAt"),
             text_opt("catchUp"), i64_opt("graceMs")},
            unavailable),
        row("schedules_history", Sync, {DbPath, ScheduleRunner}, {text("scheduleId")}, unavailable),
        row("schedules_list", Sync, {DbPath}, {}, unavailable),
        row("schedules_skip_next", Sync, {DbPath, ScheduleRunner},
            {text("scheduleId")},
            unavailable),
        on_pool(row("schedules_tick", Sync, {DbPath, ScheduleRunner}, {}, unavailable)),
        row("schedules_update", Sync, {DbPath},
            {text("scheduleId"), text_opt("title"), text_opt("rule"), text_opt("ruleDetail"),
             text_opt("localTime"), text_opt("tz")},
            unavailable),
        row("workflows_cancel", Sync, {}, {text("runId")}, unavailable),
        row("workflows_create", Sync, {DbPath},
            {text("name"), record_list("steps", "WorkflowStep")},
            unavailable),
        row("workflows_delete", Sync, {DbPath}, {text("workflowId")}, unavailable),
        row("workflows_list", Sync, {DbPath}, {}, unavailable),
        row("workflows_run", Async, {DbPath}, {text("workflowId"), text("runId")}, unavailable),
        row("workflows_runs", Sync, {DbPath}, {i64_opt("limit")}, unavailable),

        // 8. Tools and commerce
        row("commerce_order_get", Sync, {},
            {u32_opt("targetId"), text_opt("selectorDim"), boolean_opt("selectorMinimize")},
            unavailable),
        row("commerce_orders_list", Sync, {}, {}, unavailable),
        row("commerce_product_create", Sync, {},
            {text("title"), text("idempotencyKey")},
            unavailable),
        row("commerce_product_delete", Sync, {},
            {u32_opt("targetId"), text_opt("targetName"), text("idempotencyKey")},
            unavailable),
        row("commerce_product_detail", Sync, {},
            {u32_opt("targetId"), text_opt("targetName"), text_opt("selectorDim"),
             boolean_opt("selectorMinimize")},
            unavailable),
        row("commerce_product_get", Sync, {}, {u32("id")}, unavailable),
        row("commerce_product_rename", Sync, {},
            {u32_opt("targetId"), text_opt("targetName"), text("newTitle"), text("idempotencyKey")},
            unavailable),
        row("commerce_products_list", Sync, {}, {}, unavailable),
        row("commerce_store_configured", Sync, {}, {}, unavailable),
        row("commerce_store_reset", Sync, {}, {}, unavailable),
        on_pool(row("fs_create_folder", Sync, {}, {text("path")}, unavailable)),
        on_pool(row("fs_delete_path", Sync, {}, {text("path")}, unavailable)),
        on_pool(row("fs_exists", Sync, {}, {text("path")}, unavailable)),
        on_pool(row("fs_list_dir", Sync, {}, {text("path"), text_opt("extensionFilter")},
                    unavailable)),
        on_pool(row("fs_move_files", Sync, {}, {text_list("paths"), text("destDir")}, unavailable)),
        on_pool(row("image_create", Sync, {},
                    {text("prompt"), u32("width"), u32("height"), u32("quantity")},
                    unavailable)),
        row("image_engine_configured", Sync, {}, {}, unavailable),
        on_pool(row("image_upscale", Sync, {}, {text("path")}, unavailable)),
        on_pool(row("image_verify", Sync, {}, {text("path")}, unavailable)),
        on_pool(row("process_find_by_name", Sync, {}, {text("name")}, unavailable)),
        on_pool(row("process_kill_by_name", Sync, {}, {text("name")}, unavailable)),
        on_pool(row("process_launch", Sync, {}, {text("appPathOrName")}, unavailable)),
        on_pool(row("process_list", Sync, {}, {}, unavailable)),
        on_pool(row("run_powershell", Sync, {}, {text("command")}, unavailable)),
        on_pool(row("web_search", Sync, {},
                    {text("query"), text("vertical"), record_list("filters", "SearchFilterArg"),
                     text_opt("sort"), u32_opt("limit")},
                    unavailable)),
        row("web_search_configured", Sync, {}, {}, unavailable),

        // 9. Office
        row("office_assign_agent", Sync, {DbPath},
            {text("objectId"), text_opt("agentId")},
            unavailable),
        row("office_kinds", Sync, {}, {}, unavailable),
        row("office_layout", Sync, {DbPath}, {}, unavailable),
        row("office_object_add", Sync, {DbPath},
            {record("kind", "ObjectKind"), f64("x"), f64("y")},
            unavailable),
        row("office_object_delete", Sync, {DbPath}, {text("objectId")}, unavailable),
        row("office_object_duplicate", Sync, {DbPath}, {text("objectId")}, unavailable),
        row("office_object_set_zone", Sync, {DbPath},
            {text("objectId"), text_opt("zoneId")},
            unavailable),
        row("office_object_update", Sync, {DbPath},
            {text("objectId"), record("patch", "ObjectPatch")},
            unavailable),
        row("office_reset", Sync, {DbPath}, {}, unavailable),
        row("office_set_theme", Sync, {DbPath}, {text("theme")}, unavailable),
        row("office_themes", Sync, {}, {}, unavailable),
        row("office_zone_add", Sync, {DbPath},
            {text("name"), f64("x"), f64("y"), f64("w"), f64("h")},
            unavailable),
        row("office_zone_delete", Sync, {DbPath}, {text("zoneId")}, unavailable),
        row("office_zone_rename", Sync, {DbPath}, {text("zoneId"), text("name")}, unavailable),

        // 10. Remote access
        row("remote_devices", Sync, {Db}, {}, unavailable),
        row("remote_open_pairing", Sync, {Db, RemoteState, CeremonyState}, {}, unavailable),
        row("remote_revoke", Sync, {Db}, {text("deviceId")}, unavailable),
        row("remote_send", Sync, {RemoteState}, {u64("connId"), text("frame")}, unavailable),
        row("remote_status", Sync, {RemoteState, CeremonyState}, {}, unavailable),

        // 11. Mobile gateway
        row("mobile_devices", Sync, {DbPath}, {}, unavailable),
        on_pool(row("mobile_diagnose", Sync, {App, DbPath, RemoteState},
                    {text_opt("address"), boolean_opt("includePairing")},
                    unavailable)),
        row("mobile_grant", Sync, {DbPath},
            {text("deviceId"), text("capability"), i64_opt("ttlMs")},
            unavailable),
        row("mobile_open_pairing", Sync, {App, DbPath, RemoteState}, {}, unavailable),
        row("mobile_protocol_info", Sync, {}, {}, unavailable),
        row("mobile_revoke_capability", Sync, {DbPath},
            {text("deviceId"), text("capability")},
            unavailable),
        row("mobile_revoke_device", Sync, {DbPath}, {text("deviceId")}, unavailable),
        row("mobile_security_events", Sync, {DbPath},
            {text_opt("deviceId"), u64_opt("limit")},
            unavailable),

        // 12. Desktop shell
        row("hotkeys_clear", Sync, {App, DbPath}, {}, unavailable),
        row("hotkeys_list", Sync, {DbPath}, {}, unavailable),
        row("hotkeys_set", Sync, {App, DbPath},
            {record_list("bindings", "HotkeyBindingInput")},
            unavailable),
        row("hotkeys_status", Sync, {App}, {}, unavailable),
        row("overlay_mode", Sync, {OverlayState}, {}, unavailable),
        row("overlay_set_mode", Sync, {App, OverlayState},
            {record("mode", "OverlayMode"), boolean("operatorInitiated")},
            unavailable),
        row("update_check", Async, {App, DbPath}, {boolean("force")}, unavailable),
        row("update_install", Async, {App, DbPath}, {boolean("operatorAsked")}, unavailable),
        row("update_restart", Sync, {App}, {}, unavailable),
        row("update_set_auto_check", Sync, {DbPath}, {boolean("enabled")}, unavailable),
        row("update_set_channel", Sync, {DbPath}, {text("channel")}, unavailable),
        row("update_state", Sync, {DbPath}, {}, unavailable),
        // clang-format on
    }};
}

// The one copy of the rows. It is a compile-time constant, so it is ready before any code runs,
// start-up initialisers included, and threads can read it without a lock because nothing writes to
// it. find_command returns pointers into it and command_rows a view of it; both stay valid for the
// whole run.
constexpr std::array<CommandRow, kRowCount> kRows = make_rows();

// Each entry is the extra name, then the name of the row it stands for. The target must be a row's
// own name: row_of searches the rows alone, so an alias of an alias does not build. A call to
// commerce_inventory_list thus reaches the row of commerce_products_list, with the same arguments
// and body. The number in the type grows with the list.
constexpr std::array<CommandAlias, 1> kAliases{{
    {"commerce_inventory_list", "commerce_products_list"},
}};

// Names sorted by length then bytes, with the start of each length, so that a
// lookup compares only the names of the call's length.
constexpr std::size_t kNameCount = kRowCount + kAliases.size();
// The length of kyv_say, the shortest name in the table. It is written by hand, so a command or
// alias with a shorter name needs it lowered; find_command turns shorter names away before it
// looks at the index.
constexpr std::size_t kShortest = 7;
// The length of schedules_create_for_workflow. It is kept by hand like kShortest, and it also sets
// the size of NameIndex::first, so a longer command or alias name needs it raised before
// find_command can reach that name.
constexpr std::size_t kLongest = 29;

// One name a call may use, a row's own or an alias, with the row it leads to. Keeping aliases in
// the same list as the rows' names means a lookup needs one search and no second step from alias
// to target.
struct NameEntry {
    std::string_view name;
    // Position in kRows; for an alias, the position of its target. One byte counts to 255, enough
    // for 256 rows. The casts that fill it would drop higher bits without a word, so a larger
    // table needs a wider type here and in row_of.
    std::uint8_t row = 0;
};

// The sorted names and, for each length, where its group begins. The names of length n are the
// entries from first[n] up to, but not including, first[n + 1]. The two arrays only make sense
// together: build_index sorts the first and then derives the second from it, and neither changes
// afterwards.
struct NameIndex {
    // In order the list begins kyv_say (7 bytes), kyv_look (8), then env_audit, env_check,
    // env_grant and fs_exists (9 each), and ends with schedules_create_for_workflow at position
    // 184.
    std::array<NameEntry, kNameCount> entries{};
    // Covers the lengths 0 to kLongest and one more, since a lookup for length n also reads
    // first[n + 1]. For the longest names that extra slot, first[30], holds 185, the end of the
    // list. The values are positions among the names, aliases counted, so the number of names has
    // to stay within 255 for this type.
    std::array<std::uint8_t, kLongest + 2> first{};  // first[n]: first entry of length n
};

// The position of the row with this name, used to resolve an alias while the index is built. A
// plain scan is enough, as its cost falls on the compiler and not on a call. For
// commerce_products_list it gives 126, counted from 0.
consteval std::uint8_t row_of(std::string_view name) {
    for (std::size_t i = 0; i < kRows.size(); ++i) {
        if (kRows[i].name == name) return static_cast<std::uint8_t>(i);
    }
    // A throw reached during constant evaluation is a compile error, so a misspelt alias target,
    // or a row renamed without its alias, stops the build at this line.
    throw "an alias names no row";
}

// Builds the lookup index in four steps that depend on their order: collect the names of rows and
// aliases, sort them, refuse duplicates, then note where each length begins. The duplicate check
// compares neighbours and the last step walks forward once, so both rely on the sort. All of it
// happens at compile time; the program carries just the finished arrays.
consteval NameIndex build_index() {
    NameIndex index;
    std::size_t n = 0;
    for (std::size_t i = 0; i < kRows.size(); ++i) {
        // The row's position is stored before the sort moves the entries, which is what still
        // links a name to its row afterwards. kyv_say starts at entry 64, moves to entry 0 and
        // keeps row 64.
        index.entries[n++] = {kRows[i].name, static_cast<std::uint8_t>(i)};
    }
    for (const CommandAlias& alias : kAliases)
        index.entries[n++] = {alias.name, row_of(alias.target)};
    // std::sort can run in constant evaluation since C++20, which this function needs.
    std::sort(
        index.entries.begin(), index.entries.end(), [](const NameEntry& a, const NameEntry& b) {
            // Length comes first so that names of one length stand together, which
            // NameIndex::first relies on. Within a length the order of the bytes puts equal names
            // side by side, as the duplicate check needs. A plain alphabetical sort would mix the
            // lengths and break the lookup.
            return a.name.size() != b.name.size() ? a.name.size() < b.name.size() : a.name < b.name;
        });
    // Starts at 1 because each entry is compared with the one before it. One pass finds two rows
    // of the same name, an alias that repeats a row's name and an alias given twice. Without the
    // check the lookup would stop at whichever of the two came first, and the other could not be
    // called.
    for (std::size_t i = 1; i < n; ++i) {
        if (index.entries[i].name == index.entries[i - 1].name)
            throw "a command name appears twice";
    }
    // Carried over from one length to the next and never set back, so the names are passed over
    // once in all. For each length it stops at the first name at least that long.
    std::size_t at = 0;
    for (std::size_t len = 0; len < index.first.size(); ++len) {
        while (at < n && index.entries[at].name.size() < len) ++at;
        // A length that no name has gets the same start as the next length, which makes its group
        // empty. The first values show it: first[0] to first[7] are 0, first[8] is 1, first[9] is
        // 2 and first[10] is 6. No name has 26, 27 or 28 bytes, so first[26] to first[29] are all
        // 184.
        index.first[len] = static_cast<std::uint8_t>(at);
    }
    return index;
}

// Making this a constexpr variable is what forces the index, and with it both checks, to be worked
// out during the build. Changing a row or an alias rebuilds it, so it cannot fall out of step with
// the table.
constexpr NameIndex kIndex = build_index();

}  // namespace

// A view of the constant table, not a copy: cheap to call repeatedly and valid for as long as the
// program runs. Aliases are not in it; a caller that wants every callable name has to read
// command_aliases() as well, as the command listing does.
std::span<const CommandRow> command_rows() {
    return kRows;
}

// The view holds names only. To get from an alias to its row, look the alias up with find_command,
// which needs no separate handling of aliases.
std::span<const CommandAlias> command_aliases() {
    return kAliases;
}

// The row a command name or alias stands for, or null when there is none. The match is exact, case
// included. For an alias the row carries the target's name, so a caller can tell an alias by
// comparing row->name with the name it asked for. It allocates nothing and takes no lock.
const CommandRow* find_command(std::string_view name) noexcept {
    const std::size_t len = name.size();
    // The upper bound is needed for the reads below: a name of 30 bytes would read first[31], past
    // the end of the array. The lower bound only saves work, because the groups of shorter lengths
    // are empty anyway. An empty name ends here.
    if (len < kShortest || len > kLongest) return nullptr;
    // For env_grant, 9 bytes long, this runs from first[9] = 2 up to first[10] = 6, so four names
    // are compared at most. It matches at entry 4, whose row number is 85. A call of 26 bytes gets
    // 184 for both ends and compares nothing.
    for (std::size_t i = kIndex.first[len]; i < kIndex.first[len + 1]; ++i) {
        if (kIndex.entries[i].name == name) return &kRows[kIndex.entries[i].row];
    }
    // No name of this length is equal. Callers have to test for null before using the row, as
    // command_help does when it returns an empty optional.
    return nullptr;
}

}  // namespace kyv::lib
