// The setup hook, step by step in the order the rest of the system relies on:
// the database is migrated before any other connection opens, and every
// managed state is registered before the first command can run.
#include "app/setup.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agents/assistant.hpp"
#include "app/database_checks.hpp"
#include "app/db_health.hpp"
#include "app/tray.hpp"
#include "boot/journal.hpp"
#include "boot/startup_log.hpp"
#include "command/managed_state.hpp"
#include "db/connection.hpp"
#include "db/db.hpp"
#include "db/own_journal.hpp"
#include "db/schema.hpp"
#include "hotkeys/registrar.hpp"
#include "hotkeys/store.hpp"
#include "inbox/reminder.hpp"
#include "mobile/native_app.hpp"
#include "overlay/position.hpp"
#include "overlay/state.hpp"
#include "remote/phone_answerer.hpp"
#include "remote/startup.hpp"
#include "remote/state.hpp"
#include "schedule/engine.hpp"
#include "schedule/runner.hpp"
#include "settings/store.hpp"
#include "util/clock.hpp"
#include "util/panic.hpp"
#include "util/spare_memory.hpp"
#include "workflows/runner.hpp"

namespace kyv::app {
namespace {

// A file db::open made in this start: it holds what the one transaction that
// made it wrote, the whole schema and the first rows, among them the
// assistant's row with this id.
struct MadeHere {
    db::Db db;
    std::string assistant_id;
};

// Where the hook's database steps run. On a file this start made, on db::Db's
// own connection, which has the schema parsed already, instead of each on a
// connection of its own that would parse it again; nothing but this hook has
// touched that file yet. On any other file, each step on a connection of its
// own, as always.
class HookDatabase {
  public:
    HookDatabase(std::filesystem::path path, std::optional<MadeHere> made_here)
        : path_(std::move(path)), made_here_(std::move(made_here)) {}

    const std::filesystem::path& path() const { return path_; }
    const MadeHere* made_here() const { return made_here_ ? &*made_here_ : nullptr; }

    // body(db::Connection&) -> Result<T> on a step's connection (a store's
    // connection, db::Connection::open); the opening's error when it fails.
    template <class F>
    auto run(F&& body) const {
        return on([](const std::filesystem::path& path) { return db::Connection::open(path); },
                  std::forward<F>(body));
    }
    // The same on a settings connection (settings::open).
    template <class F>
    auto settings(F&& body) const {
        return on(settings::open, std::forward<F>(body));
    }

  private:
    template <class Open, class F>
    auto on(Open&& open, F&& body) const -> std::invoke_result_t<F&, db::Connection&> {
        if (made_here_) return made_here_->db.with(body);
        auto conn = open(path_);
        if (!conn) return std::unexpected(std::move(conn).error());
        return body(*conn);
    }

    std::filesystem::path path_;
    std::optional<MadeHere> made_here_;
};

// Remote access's state, empty, and the answerer of the web-paired phones
// over the database at `db_path`; remote access itself waits until the
// gateway listens (start_deferred).
void register_remote_state(const shell::AppHandle& app, const std::filesystem::path& db_path) {
    remote::RemoteState remote;
    remote::CeremonyState ceremony;
    remote.await_start();
    ceremony.await_start();
    app.manage(std::move(remote));
    app.manage(std::move(ceremony));
    app.manage(remote::phone::Answerer(remote::phone::app_hooks(app, db_path)));
}

// The scheduler: its thread, detached for the life of the
// process, with a reminder deliverer and a workflow launcher of its own over
// the path (a thread that cannot be created ends the start); then the managed
// ScheduleRunner, with its own pair, that the schedule commands take.
void start_scheduler(const shell::AppHandle& app, const HookDatabase& database) {
    const std::filesystem::path& db_path = database.path();
    if (const auto* made = database.made_here())
        made->db.with([](db::Connection& conn) { schedule::engine::release_at_start(conn); });
    else
        schedule::engine::release_at_start(db_path);
    schedule::engine::start_thread(db_path, std::make_unique<inbox::ReminderDeliverer>(db_path),
                                   std::make_unique<workflows::Launcher>(db_path));
    app.manage(schedule::ScheduleRunner{db_path,
                                        std::make_shared<inbox::ReminderDeliverer>(db_path),
                                        std::make_shared<workflows::Launcher>(db_path)});
}

// The hotkeys: registers the shell-side state (OverlayState, HotkeyActionMap,
// LastOutcomes), seeds the default binding through a settings connection,
// then registers every enabled binding and logs one line each.
void seed_and_register_hotkeys(const shell::AppHandle& app, const HookDatabase& database) {
    app.manage(overlay::OverlayState{});
    app.manage(hotkeys::HotkeyActionMap{});
    app.manage(hotkeys::LastOutcomes{});
    const auto seeded = database.settings([](db::Connection& settings) -> Result<Result<void>> {
        return hotkeys::store::seed_default(settings, util::now_ms());
    });
    if (!seeded)
        boot::log_line(
            fmt::format("[hotkeys] could not open settings to seed a default: {}", seeded.error()));
    else if (!*seeded)
        boot::log_line(
            fmt::format("[hotkeys] could not seed the default binding: {}", seeded->error()));
    const auto bindings =
        database.settings([](db::Connection& settings) -> Result<std::vector<hotkeys::Binding>> {
            return hotkeys::store::load(settings);
        });
    for (const auto& outcome : hotkeys::registrar::register_all(
             app, bindings ? *bindings : std::vector<hotkeys::Binding>{}))
        boot::log_line(fmt::format("[hotkeys] {}", outcome.debug()));
}

// The overlay's place: moves the overlay window to its stored position and
// starts storing its moves.
void place_overlay(const shell::AppHandle& app, const HookDatabase& database) {
    const auto stored = database.settings(
        [](db::Connection& settings) -> Result<std::optional<overlay::OverlayPosition>> {
            return overlay::position::load_position(settings);
        });
    if (stored) overlay::position::restore_position(app, *stored);
    overlay::position::track_position(app, database.path());
}

// The rows a new database starts with, written by db::open in the
// transaction that makes the file instead of in two commits of their own:
// the assistant's own agent row and the default hotkey binding. The install
// pass and the hotkey seed then find them there; should they fail here,
// those steps make them and report as always. Returns the assistant's id.
Result<std::string> first_rows(db::Connection& conn) {
    auto assistant = TRY(agents::assistant::ensure_assistant(conn));
    TRY(hotkeys::store::seed_default(conn, util::now_ms()));
    return std::move(assistant.id);
}

// The migration pass: WAL and the migrations again, on the hook's connection
// (busy timeout raised to 30 s). True when it left the schema as it found
// it (nothing applied: a failed migration is rolled back).
bool migration_pass(const HookDatabase& database, const SetupOptions& options) {
    bool applied = false;
    const auto passed = database.run([&](db::Connection& conn) -> Result<void> {
        TRY(conn.set_busy_timeout(db::kLongBusyTimeout));
        if (auto mode = db::migrations::enable_wal(conn))
            boot::log_line(fmt::format("[db] journal mode: {}", *mode));
        else
            boot::log_line(fmt::format("[db] could not enable WAL: {}", mode.error()));
        const auto report =
            db::migrations::run(conn, database.path(), {.registry = options.migrations});
        if (report) {
            boot::log_line(fmt::format("[db] schema v{} -> v{} ({} migration(s) applied)",
                                       report->from_version, report->to_version,
                                       report->applied.size()));
            applied = !report->applied.empty();
        } else {
            boot::record_failure(kMigrationFailureKind, kMigrationFailureSummary,
                                 report.error().display());
        }
        return {};
    });
    if (!passed)
        boot::record_failure(kMigrationFailureKind, kMigrationFailureSummary, passed.error());
    return !applied;
}

// The install pass, first part: the agents schema on a first connection.
// False when it failed
// (recorded after the diagnosis: a file we may not use, else the journal or
// the schema); the second connection is then skipped.
bool install_agents_schema(const std::filesystem::path& db_path) {
    const Result<void> installed = [&]() -> Result<void> {
        auto conn = TRY(db::Connection::open(db_path));
        return db::schema::install_agents_schema(conn);
    }();  // the connection is closed here, before the diagnosis copies the file
    if (installed) return true;
    if (const auto unusable = boot::journal::unusable_file(db_path))
        boot::record_failure(kAccessFailureKind, kAccessFailureSummary,
                             fmt::format("{} ({})", *unusable, installed.error()));
    else if (boot::journal::diagnose_open_failure(db_path))
        boot::record_failure(kJournalFailureKind, kJournalFailureSummary, installed.error());
    else
        boot::record_failure(kSchemaFailureKind, kSchemaFailureSummary, installed.error());
    return false;
}

// The install pass, second part: the other subsystems' tables (and those no
// migration makes) and the assistant's row on a second connection. The first
// failing batch stops the pass.
void install_tables_and_assistant(const std::filesystem::path& db_path) {
    const auto assistant = [&]() -> Result<agents::Agent> {
        auto conn = TRY(db::Connection::open(db_path));
        for (const std::string_view batch : db::schema::kInstallBatches)
            TRY(conn.exec_batch(batch));
        return agents::assistant::ensure_assistant(conn);
    }();
    if (assistant)
        boot::log_line(fmt::format("[agents] Kyv ready ({})", assistant->id));
    else
        boot::record_failure(kInstallFailureKind, kInstallFailureSummary, assistant.error());
}

// The start-up's passing work (the schema, the certificates, the database
// check's page cache) leaves freed memory in the allocator's arenas, which
// keeps it for the life of the process unless told otherwise: each one-off
// task after the first answer hands it back when it ends.
void return_spare_memory() {
    util::return_spare_memory(0);
}

}  // namespace

Result<void> setup(const shell::AppHandle& app) {
    return setup_with(app, {});
}

Result<void> setup_with(const shell::AppHandle& app, const SetupOptions& options) {
    // The data folder.
    const auto data_dir = app.app_data_dir();
    if (!data_dir) util::panic("could not resolve the application data directory");
    // A journal that does not belong to the file is set aside before
    // anything opens the file; from then on Kyv marks the file's generation
    // in the journal it writes.
    const JournalAtStart journal = set_aside_journal_not_its_own(*data_dir / db::kDbFileName);
    const auto& journal_aside = journal.aside;
    db::keep_own_journal(*data_dir / db::kDbFileName);
    // Whether the file is as Kyv's last clean stop left it, before anything
    // opens it: its checks are paid once per change of the file.
    DatabaseChecks checks(*data_dir / db::kDbFileName);
    // Whether nothing but Kyv changed the file since its last mark: its own
    // journal, or its last clean stop, vouches for it. When neither does,
    // the file gets a fresh generation before this run's journal names
    // one: at once when it is as Kyv's last clean stop left it, else once
    // its check has found it sound (a damaged file is left as it is).
    const bool vouched = journal.own_folded || checks.vouches_for_generation();
    if (!vouched) checks.owe_fresh_generation();
    // An empty or missing file where Kyv has run before is looked for before
    // opening makes a new one.
    const auto earlier_missing = earlier_data_missing(*data_dir);
    // The database, opened and migrated (a new one with its first rows; the
    // migrations applied go to the start-up log); a file that cannot be read
    // or written stops the start here, any other failure inside.
    std::optional<std::string> made_with_assistant;  // set only when db::open makes the file
    auto db = db::open(
        *data_dir,
        [&](db::Connection& conn) -> Result<void> {
            made_with_assistant = TRY(first_rows(conn));
            return {};
        },
        boot::log_lines, !vouched && !checks.checks_file());
    if (!db)
        stop_on_unusable_database(
            db.error(), journal_aside ? std::optional(journal_aside->path) : std::nullopt);
    std::optional<MadeHere> made_here;
    if (made_with_assistant) made_here = MadeHere{*db, std::move(*made_with_assistant)};
    app.manage(std::move(*db));
    checks.opened();
    app.manage(std::move(checks));
    // The database path.
    const HookDatabase database(*data_dir / db::kDbFileName, std::move(made_here));
    const std::filesystem::path& db_path = database.path();
    // Remote access's state; remote access itself comes once the gateway listens.
    register_remote_state(app, db_path);
    if (earlier_missing) record_earlier_data_missing(db_path, *earlier_missing);
    record_partial_recovery(db_path);
    record_journals_set_aside(db_path, journal_aside);
    record_files_kept_before_fold(db_path);
    // The migration pass.
    const bool schema_as_found = migration_pass(database, options);
    // The install pass: on a file this start made whose schema the migration
    // pass left alone, it would run again only what made the file (every
    // table, index and late column, the assistant's row), so its outcome is
    // known: the assistant is ready.
    if (const auto* made = database.made_here(); made != nullptr && schema_as_found)
        boot::log_line(fmt::format("[agents] Kyv ready ({})", made->assistant_id));
    else if (install_agents_schema(db_path))
        install_tables_and_assistant(db_path);
    // What the start itself did to the file; from now on, damage any read
    // meets is reported.
    db::note_own_writes(db_path);
    report_damage_met(db_path);
    // The identity commands' state.
    app.manage(command::IdentityDbPath{db_path});
    // The scheduler, then the state the schedule and other commands take.
    start_scheduler(app, database);
    app.manage(command::DbPath{db_path});
    // The hotkeys' state, default binding and registration.
    seed_and_register_hotkeys(app, database);
    // The overlay window's place.
    place_overlay(app, database);
    // The tray; without it the start goes on.
    if (auto tray = build_tray(app); !tray)
        boot::log_line(fmt::format("[tray] could not install: {}", tray.error()));
    return {};
}

void start_deferred(const shell::AppHandle& app) {
    // Remote access: remote::startup::init_state makes the certificates and
    // starts the command and ceremony servers on threads of their own, when
    // first needed (a paired phone, or a remote command). Its failures stay
    // inside it (each logged as a "[remote] ..." line): only a database it
    // cannot open ends the process; a port it cannot bind leaves the state
    // empty.
    remote::startup::start_on_first_need(app, mobile::native_app(), return_spare_memory);
    if (auto* checks = app.try_state<DatabaseChecks>()) checks->start();
}

}  // namespace kyv::app
