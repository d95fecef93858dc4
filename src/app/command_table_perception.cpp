// The command table's rows for perception: capabilities, capture, vision and
// speech, in the order command_rows() lists them. Binding a row to its body:
// app/command_table_rows.hpp.
#include "app/command_table_rows.hpp"

#include "environment/capability.hpp"
#include "environment/commands.hpp"
#include "environment/observation.hpp"
#include "speech/whisper/commands.hpp"
#include "vision/activity.hpp"
#include "vision/commands.hpp"

namespace kyv::app {
namespace {
using namespace kyv::command;
using enum CommandKind;

// Three groups of bodies share this array: environment, speech and vision, with kyv_look bound to
// a vision body despite its prefix. env_check, env_grant and env_revoke use one capability word
// set, a different one from that of the mobile rows. env_check and env_grant accept an optional
// scope, but env_revoke has no such argument and is called with agent and capability alone. The
// rule rows for adding and removing both take a whole CaptureRule, so a caller removes a rule by
// sending the record and not an id. The speech rows take no state, so their bodies get only what
// the caller sends.
constexpr CommandRow kRows[] = {
    // clang-format off
    row("env_audit", Sync, {kDbPath}, {u64_opt("limit")},
        bind<environment::commands::env_audit>),
    row("env_capabilities", Sync, {kDbPath}, {text("agentId")},
        bind<environment::commands::env_capabilities>),
    row("env_capture_dir", Sync, {}, {}, bind<environment::commands::env_capture_dir>),
    row("env_capture_rule_add", Sync, {kDbPath}, {record("rule", "CaptureRule")},
        bind<environment::commands::env_capture_rule_add>),
    row("env_capture_rule_remove", Sync, {kDbPath}, {record("rule", "CaptureRule")},
        bind<environment::commands::env_capture_rule_remove>),
    row("env_capture_rules", Sync, {kDbPath}, {}, bind<environment::commands::env_capture_rules>),
    on_pool(row("env_capture_sources", Sync, {kDbPath}, {},
        bind<environment::commands::env_capture_sources>)),
    row("env_capture_target_clear", Sync, {kDbPath}, {},
        bind<environment::commands::env_capture_target_clear>),
    row("env_capture_target_get", Sync, {kDbPath}, {},
        bind<environment::commands::env_capture_target_get>),
    row("env_capture_target_set", Sync, {kDbPath}, {record("target", "CaptureTarget")},
        bind<environment::commands::env_capture_target_set>),
    row("env_check", Sync, {kDbPath},
        {text("agentId"), text("capability", environment::capability::capability_words), text_opt("scope")},
        bind<environment::commands::env_check>),
    row("env_grant", Sync, {kDbPath},
        {text("agentId"), text("capability", environment::capability::capability_words), text_opt("scope"), i64_opt("ttlMs")},
        bind<environment::commands::env_grant>),
    row("env_indicator", Sync, {kDbPath}, {}, bind<environment::commands::env_indicator>),
    on_pool(row("env_observe", Sync, {kDbPath}, {text("agentId")},
        bind<environment::commands::env_observe>)),
    on_pool(row("env_observe_target", Sync, {kDbPath},
        {text("agentId"), record("target", "CaptureTarget")},
        bind<environment::commands::env_observe_target>)),
    row("env_recent_observations", Sync, {kDbPath},
        {text("agentId"), u64_opt("limit")},
        bind<environment::commands::env_recent_observations>),
    row("env_revoke", Sync, {kDbPath}, {text("agentId"), text("capability", environment::capability::capability_words)},
        bind<environment::commands::env_revoke>),
    row("env_revoke_all", Sync, {kDbPath}, {text("agentId")},
        bind<environment::commands::env_revoke_all>),
    row("kyv_look", Async, {kDbPath},
        {text("asked"), text_opt("visionModel"), text_opt("model")},
        bind<vision::commands::kyv_look>),
    row("speech_status", Async, {}, {}, bind<speech::whisper::speech_status>),
    row("speech_transcribe", Async, {}, {text("audioBase64"), u32("sampleRate")},
        bind<speech::whisper::speech_transcribe>),
    on_pool(row("take_screenshot", Sync, {}, {text("outPath")},
        bind<environment::observation::take_screenshot>)),
    row("vision_forget", Sync, {kDbPath}, {text("agentId")}, bind<vision::commands::vision_forget>),
    row("vision_indicator", Sync, {kDbPath}, {}, bind<vision::activity::vision_indicator>),
    row("vision_recent", Sync, {kDbPath}, {text("agentId"), u64_opt("limit")},
        bind<vision::commands::vision_recent>),
    row("vision_status", Async, {kDbPath}, {text_opt("model")},
        bind<vision::commands::vision_status>),
    // clang-format on
};
// Names with the kyv_ prefix are split between this family and the agents family, and this check
// cannot see the other array. A new kyv_ row has to be compared with both; a clash between them
// compiles and then panics in build().
static_assert(distinct_names(kRows));

}  // namespace

// Returns a view and copies nothing; the table makes its own rows from it, once, when table() is
// first called.
std::span<const command::StoredRow> perception_rows() {
    // The conversion to a span carries the length with it, so a row added to kRows is counted by
    // build() with no size to update by hand.
    return command::stored_rows<kRows>;
}

}  // namespace kyv::app
