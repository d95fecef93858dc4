// The command table's rows for local model runtime, reasoning and setup, in the
// order command_rows() lists them. Binding a row to its body:
// app/command_table_rows.hpp.
#include "app/command_table_rows.hpp"

#include "models/catalogue.hpp"
#include "models/commands.hpp"
#include "models/propose.hpp"
#include "reasoning/commands.hpp"
#include "reasoning/generation.hpp"
#include "setup/commands/readiness.hpp"
#include "setup/commands/setup_state.hpp"
#include "setup/commands/start_runtime.hpp"

namespace kyv::app {
namespace {
using namespace kyv::command;
using enum CommandKind;

// Names are matched byte for byte, so the prefixes model_ and models_ are not interchangeable:
// model_propose is 13 bytes, and a call of models_propose (14 bytes) would not even be compared
// with it. The "mode" argument of reasoning_generate is a text with its own fixed words and has
// nothing to do with the row's sync or async mode. on_pool wraps a finished row, whose kind here
// remains Sync. A record_list argument is shown as a list of the named record, so "surface" reads
// "list of SurfaceRow".
constexpr CommandRow kRows[] = {
    // clang-format off
    row("model_configured", Sync, {}, {}, bind<models::propose::model_configured>),
    on_pool(row("model_propose", Sync, {},
                {text("utterance"), record_list("surface", "SurfaceRow")},
                bind<models::propose::model_propose>)),
    row("models_cancel", Sync, {kDbPath}, {text("jobId")}, bind<models::commands::models_cancel>),
    row("models_install", Sync, {kDbPath}, {text("model")}, bind<models::commands::models_install>),
    row("models_jobs", Sync, {}, {}, bind<models::commands::models_jobs>),
    on_pool(row("models_overview", Sync, {kDbPath}, {}, bind<models::commands::models_overview>)),
    on_pool(row("models_remove", Sync, {kDbPath}, {text("model")},
                bind<models::commands::models_remove>)),
    on_pool(row("models_set_default", Sync, {kDbPath}, {text("role", models::catalogue::role_words), text("model")},
                bind<models::commands::models_set_default>)),
    row("models_test", Sync, {kDbPath}, {text("model")}, bind<models::commands::models_test>),
    row("reasoning_generate", Async, {kDbPath},
        {text("prompt"), text_opt("system"), text_opt("model"), u32_opt("maxTokens"),
         text_opt("mode", reasoning::cognition_mode_words)},
        bind<reasoning::commands::reasoning_generate>),
    row("reasoning_models", Async, {kDbPath}, {}, bind<reasoning::commands::reasoning_models>),
    row("reasoning_status", Async, {kDbPath}, {text_opt("model")},
        bind<reasoning::commands::reasoning_status>),
    row("setup_complete", Sync, {kDbPath}, {}, bind<setup::commands::setup_complete>),
    row("setup_readiness", Async, {kDbPath}, {}, bind<setup::commands::setup_readiness>),
    row("setup_start_runtime", Async, {kDbPath}, {}, bind<setup::commands::setup_start_runtime>),
    row("setup_state", Sync, {kDbPath}, {}, bind<setup::commands::setup_state>),
    // clang-format on
};
// Keeps two rows of this array from sharing a name, which would leave a call of that name with two
// possible bodies.
static_assert(distinct_names(kRows));

}  // namespace

// Second in kFamilies, so model_configured follows the last settings row in the listing.
std::span<const command::StoredRow> models_rows() {
    return command::stored_rows<kRows>;
}

}  // namespace kyv::app
