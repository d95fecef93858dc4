// The start's checks of its database file, paid once per change of the file,
// and what a stop does with them.
//
// Before anything opens the file, the start compares it with the record of
// Kyv's last clean stop (db/own_file.hpp). A file as that stop left it is known good,
// and none of the checks that read the whole file runs ("[db] the database
// is as Kyv's last clean stop left it, after checks that passed: it is not
// checked again"). Any other file but a new one is checked ("[db] checking
// the database: {why}") on a thread of its own, "kyv-db-check", once the
// gateway listens:
//   1. PRAGMA quick_check (db_health.hpp): until it has ended, writes to the
//      file wait and so does boot_health (db::hold_writes), so that nothing
//      is acknowledged into a damaged file nor the file said to be sound
//      before it was seen; damage is recorded and ends the checks;
//   2. the memories marked for indexing are indexed, the reason logged
//      first ("[agents] indexing the words of {n} memories marked for it
//      ({why})"), at the thread's normal priority: listings read them
//      through the index within seconds, and a busy machine does not starve
//      them;
//   3. the memories' word index is compared with the memories and made anew
//      when it does not match, the reason logged first;
//   4. at the lowest priority, on an idle machine only, the full PRAGMA
//      integrity_check: damage is recorded.
// Then "[db] the database passed its checks". On a known-good file the
// thread runs step 2 alone (the last memories Kyv stored before it stopped).
//
// A stop (stop, then record_clean_stop) first stops the thread: what it runs
// is interrupted and it is joined (waiting at most kStopWait), so no read of
// it keeps the checkpoint from folding the journal into the file. After the
// checkpoint, a file that is known good is recorded for the next start:
// trusted at this start or passed every check, no damage met by any
// connection of the process since (db/damage_watch.hpp), its writes not
// refused, the file the start checked or trusted (not replaced), and no
// change to it since but Kyv's own (db/own_journal.hpp): a file another
// program wrote while Kyv ran is checked again at the next start.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

namespace kyv::app {

inline constexpr std::chrono::seconds kStopWait{5};

class DatabaseChecks {
  public:
    // Compares the file at `db_path` with the record of Kyv's last clean
    // stop and logs what the start will do; before anything opens the file.
    explicit DatabaseChecks(std::filesystem::path db_path);
    // Stops the checks (see stop).
    ~DatabaseChecks();
    DatabaseChecks(DatabaseChecks&&) noexcept;
    DatabaseChecks& operator=(DatabaseChecks&&) = delete;

    // Once the file is open: a file the start made anew is known good as made.
    void opened();
    // Starts the thread (once).
    void start();
    // Ends the thread: a stop is requested, what it runs is interrupted, and
    // it is joined, or left to end alone after kStopWait.
    void stop();
    // After the stop's checkpoint: records the clean stop when the journal
    // was `folded` into the file and the file is known good (the file head),
    // else removes any record. A failure to record is logged ("[db] no clean
    // stop recorded: {}").
    void record_clean_stop(bool folded) const;

    // Whether the file is known good now.
    bool known_good() const;
    // Whether the start checks the file (it changed since Kyv's last clean
    // stop).
    bool checks_file() const;
    // The start cannot vouch for the generation the file holds: once the
    // quick check has found it sound, before the writes held meanwhile go
    // on, it gets a fresh one (db::checkpoint), when the start checks it.
    void owe_fresh_generation();
    // Whether the file is as Kyv's last clean stop left it and holds the
    // generation that stop recorded (db/own_file.hpp's clean_stop_vouches).
    bool vouches_for_generation() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace kyv::app
