// The start's checks of the database file and the stop's record of them (see
// database_checks.hpp).
#include "app/database_checks.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "agents/memory_words.hpp"
#include "app/db_health.hpp"
#include "boot/startup_log.hpp"
#include "db/own_file.hpp"
#include "db/connection.hpp"
#include "db/db.hpp"
#include "db/damage_watch.hpp"
#include "db/own_journal.hpp"
#include "util/spare_memory.hpp"
#include "util/thread.hpp"

namespace kyv::app {
namespace {

constexpr std::string_view kCheckThreadName = "kyv-db-check";
// Why memories of a known-good file wait for their words: fewer than a run
// of Kyv leaves (it indexes every agents::memory::kIndexEvery memories,
// whoever wrote them), or more, which another program stored while Kyv ran.
constexpr std::string_view kLeftSinceIndexed =
    "stored after the memories were last indexed, which Kyv does every few memories";
constexpr std::string_view kStoredByAnotherProgram =
    "the file changed while Kyv last ran: more memories wait than Kyv leaves, so another program "
    "stored memories in it";

// "1 memory", "2 memories"
std::string memories(std::int64_t count) {
    return fmt::format("{} {}", count, count == 1 ? "memory" : "memories");
}

}  // namespace

struct DatabaseChecks::State {
    std::filesystem::path db_path;
    // None when the file is known good at start.
    std::optional<std::string> check_because;
    std::optional<std::uint64_t> inode;
    bool vouched = false;
    bool fresh_generation_owed = false;
    // The file was missing and this start made it: it holds no memory
    // marked for indexing.
    bool made_here = false;
    std::atomic<bool> passed{false};
    std::stop_source stop;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable ended_cv;
    bool ended = false;  // guarded by mutex

    // Indexes the memories marked for indexing, saying why first (on a
    // known-good file, none: by their number); false when that failed or was
    // stopped.
    bool index_marked(std::optional<std::string_view> why) {
        const auto token = stop.get_token();
        auto conn = db::Connection::open(db_path);
        if (!conn) return log_index_failure(conn.error());
        const db::InterruptOnStop interrupt(*conn, token);
        const auto marked = agents::memory::count_unindexed(*conn);
        if (!marked) return log_index_failure(marked.error());
        if (*marked == 0) return true;
        if (!why)
            why =
                *marked < agents::memory::kIndexEvery ? kLeftSinceIndexed : kStoredByAnotherProgram;
        boot::log_line(fmt::format("[agents] indexing the words of {} marked for it ({})",
                                   memories(*marked), *why));
        if (const auto indexed = agents::memory::index_unindexed(*conn, token); !indexed)
            return log_index_failure(indexed.error());
        return !token.stop_requested();
    }

    // Compares the word index with the memories and makes it anew when it
    // does not match, saying why first; false when that failed or was stopped.
    bool check_word_index() {
        const auto token = stop.get_token();
        auto conn = db::Connection::open(db_path);
        if (!conn) return log_index_failure(conn.error());
        const db::InterruptOnStop interrupt(*conn, token);
        if (token.stop_requested()) return false;
        const auto mismatch = agents::memory::word_index_mismatch(*conn);
        if (!mismatch) return log_index_failure(mismatch.error());
        if (!*mismatch) return true;
        boot::log_line(
            fmt::format("[agents] the memories' word index did not match them ({}); making it anew",
                        **mismatch));
        const auto indexed = agents::memory::remake_word_index(*conn, token);
        if (!indexed) return log_index_failure(indexed.error());
        if (token.stop_requested()) return false;
        boot::log_line(
            fmt::format("[agents] made the memories' word index anew with {}", memories(*indexed)));
        return true;
    }

    // A failure of the word index's work: the rows stay unindexed, which
    // listings read all the same.
    static bool log_index_failure(const std::string& error) {
        boot::log_line(fmt::format("[agents] could not index the memories' words: {}", error));
        return false;
    }

    void run() {
        const auto token = stop.get_token();
        if (!check_because) {
            if (!made_here) (void)index_marked(std::nullopt);
            return;
        }
        const CheckOutcome quick = quick_check_database(db_path, token);
        // A file found sound gets the fresh generation it is owed before
        // any write of this run goes into its journal.
        if (fresh_generation_owed && quick == CheckOutcome::Sound)
            if (auto fresh = db::checkpoint(db_path); !fresh)
                boot::log_line(fmt::format(
                    "[db] the database's new mark could not be copied into it: {}", fresh.error()));
        // Writes held since the thread started go on, or fail as refused.
        db::release_writes(db_path);
        if (quick == CheckOutcome::Damaged) return;
        (void)index_marked(*check_because);
        if (quick != CheckOutcome::Sound || token.stop_requested()) return;
        const bool index_matches = check_word_index();
        if (token.stop_requested()) return;
        // What the quick check does not compare (an index against its table)
        // takes reading the whole file again: it waits for an idle machine.
        util::lower_current_thread_priority();
        if (full_check_database(db_path, token) != CheckOutcome::Sound || !index_matches) return;
        passed = true;
        boot::log_line("[db] the database passed its checks");
    }
};

DatabaseChecks::DatabaseChecks(std::filesystem::path db_path) : state_(std::make_shared<State>()) {
    state_->db_path = std::move(db_path);
    auto found = db::changes_since_clean_stop(state_->db_path);
    state_->vouched = db::clean_stop_vouches(state_->db_path, found);
    state_->check_because = std::move(found.check_because);
    state_->inode = found.inode;
    state_->made_here = !found.check_because && !found.inode;
    if (state_->check_because)
        boot::log_line(fmt::format("[db] checking the database: {}", *state_->check_because));
    else if (state_->inode)
        boot::log_line(
            "[db] the database is as Kyv's last clean stop left it, after checks that passed: "
            "it is not checked again");
}

DatabaseChecks::~DatabaseChecks() {
    if (state_) stop();
}

DatabaseChecks::DatabaseChecks(DatabaseChecks&&) noexcept = default;

void DatabaseChecks::opened() {
    if (!state_->inode) state_->inode = db::inode_of(state_->db_path);
}

void DatabaseChecks::start() {
    if (state_->thread.joinable() || state_->stop.stop_requested()) return;
    // Until the quick check has found the file sound, no write goes into it.
    if (state_->check_because) db::hold_writes(state_->db_path);
    state_->thread = util::spawn_named(std::string(kCheckThreadName), [state = state_] {
        state->run();
        // The checks' page cache and the rest of the start's passing work
        // go back to the system.
        util::return_spare_memory(0);
        std::lock_guard lock(state->mutex);
        state->ended = true;
        state->ended_cv.notify_all();
    });
}

void DatabaseChecks::stop() {
    state_->stop.request_stop();
    db::release_writes(state_->db_path);
    if (!state_->thread.joinable()) return;
    std::unique_lock lock(state_->mutex);
    const bool ended = state_->ended_cv.wait_for(lock, kStopWait, [&] { return state_->ended; });
    lock.unlock();
    if (ended)
        state_->thread.join();
    else
        state_->thread.detach();  // it ends alone; the state lives on in it
}

bool DatabaseChecks::checks_file() const {
    return state_->check_because.has_value();
}

void DatabaseChecks::owe_fresh_generation() {
    state_->fresh_generation_owed = true;
}

bool DatabaseChecks::vouches_for_generation() const {
    return state_->vouched;
}

bool DatabaseChecks::known_good() const {
    return (!state_->check_because || state_->passed) && state_->inode &&
           !db::writes_refused(state_->db_path) && !db::damage_seen() &&
           !db::changed_by_another_program(state_->db_path);
}

void DatabaseChecks::record_clean_stop(bool folded) const {
    if (!folded || !known_good()) {
        db::forget_clean_stop(state_->db_path);
        return;
    }
    if (auto recorded = db::record_clean_stop(state_->db_path, *state_->inode); !recorded)
        boot::log_line(fmt::format("[db] no clean stop recorded: {}", recorded.error()));
}

}  // namespace kyv::app
