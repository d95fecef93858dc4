// The format of kyv.db: every CREATE statement of the baseline schema, grouped
// by the store that owns the tables, and the columns added to older tables.
//
// These texts are the single source of each statement, and only the start
// runs them: db::open brings the file to this build's schema (a new file gets
// every table at once, an older one the migrations it lacks; see
// migrations.hpp), and the setup hook's install pass runs the install batches
// below again, which also brings the tables no migration makes to files of
// older builds. Stores and command bodies never create a table: they open a
// connection and work on what the start made.
// Every statement carries IF NOT EXISTS: running a batch again changes nothing.
// No table declares a foreign key; rows refer to each other by id values.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace kyv::db {
class Connection;
}

namespace kyv::db::schema {

// Migration 1, in this order (the five batches below, then the phone path's
// six, then the late columns and the state_since back-fill).
extern const std::string_view kCoreTables;              // context, tasks, entities
extern const std::string_view kAgentsTables;            // agents family, messages, tasks, teams
extern const std::string_view kPerceptionTables;        // capabilities, audit, observations
extern const std::string_view kVisualObservationTable;  // with idx_visual_agent
extern const std::string_view kVisionActivityTable;     // agent_vision_activity
// The phone path: kPhonePathBatches, in this order.
extern const std::string_view kRemotePairingTables;     // web-client offers, devices
extern const std::string_view kRemoteCapabilityTables;  // remote_capabilities
extern const std::string_view kMobileCapabilityTable;   // mobile_capabilities
extern const std::string_view kMobileSessionTables;     // sessions, replay window
extern const std::string_view kMobilePairingTable;      // native-app offers
extern const std::string_view kMobileEventTable;        // security event log
extern const std::span<const std::string_view> kPhonePathBatches;

// Migration 2: task_schedules, then the schedule columns of agent_tasks,
// then kTaskScheduleIndex (which needs those columns).
extern const std::string_view kTaskSchedulesTable;
extern const std::string_view kTaskScheduleIndex;

extern const std::string_view kAgentIdentityTable;  // migration 3
extern const std::string_view kAppSettingsTable;    // migration 4
extern const std::string_view kNotificationsTable;  // migration 5
extern const std::string_view kOfficeLayoutTables;  // migration 6
// Migration 7: idx_mem_rank, the agent memories ordered by
// kMemoryScoreCeiling: importance weight x confidence factor, the most a
// memory's listing score can be for any search text at any time (the
// recency factor and the match fraction are at most 1); with created_at,
// importance and confidence, which make the score of a full match, so that
// a listing reads them without the rows. An importance word
// the listing does not know and a confidence that is not stored as a REAL
// get the highest ceiling (4, infinity), so the ceiling never falls below
// the score; a negative one belongs to a memory whose every score is below 0.
extern const std::string_view kMemoryRankIndex;
extern const std::string_view kMemoryScoreCeiling;
// Migration 8: idx_mem_damaged, the agent memories that hold in some column
// a value of another storage class than the listing reads there (text where
// a number belongs, a BLOB list): empty while every row is whole, so that a
// listing finds a damaged row without reading every row. kMemoryDamaged is
// its condition, in parentheses, which a query names to use the index.
extern const std::string_view kMemoryDamageIndex;
extern const std::string_view kMemoryDamaged;
// Migration 9: the word index of the agent memories, which tells a listing
// with a search text which rows may match it without reading them.
// agent_memory_words, an FTS5 table with SQLite's 'ascii' tokenizer (runs of
// ASCII letters and digits; every byte of 128 or more a letter), holds at a
// row's rowid the distinct tokens of its search text as the listing cuts
// them, joined by spaces: Kyv's code writes them (agents/memory_words.hpp),
// since SQL cannot cut a text as the listing does. A row whose tokens the
// index lacks or may hold stale has its rowid in agent_memory_unindexed, and
// a listing reads such rows whatever they hold. Triggers keep that true for
// every write, by any client: an inserted row, or one whose content, tags or
// rowid change, is marked unindexed (its old words go), a deleted one leaves
// both tables (its words with it), and a row whose memory_id a write takes
// (which a REPLACE deletes without the delete trigger) loses its words and is
// marked. kMemoryWordFill marks every row of
// a file that had no index. agent_memory_word_rows (fts5vocab, instance)
// lists the index's (term, rowid) pairs in term order, read lazily: the rows
// whose words begin with a stem are a range of it, and a LIMIT stops the
// reading there (a prefix MATCH gathers every such row first).
extern const std::string_view kMemoryWordIndex;
extern const std::string_view kMemoryWordFill;
// Migration 10: the trigger that takes a memory_id's words from the row that
// held it (agent_memory_words_taken_by_insert) made again to run only when a
// row holds the id an insert brings, so that an insert of a new id (every
// insert of the memory store) looks the id up once and leaves the word index
// alone. kMemoryWordIndex makes it so already; a new file runs this after it
// all the same, so that its objects stand in the order the migrations leave.
extern const std::string_view kMemoryWordTakenGuard;
// The tables a file's triggers fill as rows are written to the others
// (agent_memory_unindexed): a copy of a file's rows into a new one leaves
// them out, and the new file's triggers fill them as the rows go in. (The
// word index itself is a virtual table, no table of rows.)
extern const std::span<const std::string_view> kTriggerFilledTables;
// The word index made anew (dropped first, kMemoryWordIndex, kMemoryWordFill)
// in the caller's transaction.
Result<void> rebuild_memory_words(Connection& conn);
// Nothing when the index's tables and triggers are all there; else
// rebuild_memory_words, in a transaction of its own unless one is open.
Result<void> ensure_memory_words(Connection& conn);

// Not versioned: no migration makes these. A new file gets them with the
// rest; the install pass makes them on an older one (kInstallBatches).
// workflows, workflow_runs, then idx_workflow_runs_recent.
extern const std::string_view kWorkflowTables;
// capture_rules, capture_rules_seeded, capture_selected_target.
extern const std::string_view kCaptureTables;
// The two above, in this order.
extern const std::span<const std::string_view> kUnversionedBatches;

// Which state of the file a journal was written for (db/journal_mark.hpp):
// one row, made by db::open once the schema is up to date. Not versioned,
// and never read by a migration.
extern const std::string_view kJournalMarkTable;

// Created by the migration runner inside every migration's transaction.
extern const std::string_view kSchemaMigrationsTable;

// A column added to a table created before the column existed.
struct LateColumn {
    std::string_view table;
    std::string_view column;
    std::string_view declaration;
};

// Added by migration 1 (and by the agents store), in this order.
extern const std::span<const LateColumn> kAgentsLateColumns;
// Added by migration 2 (and by the schedule store), in this order.
extern const std::span<const LateColumn> kScheduleTaskColumns;

// Agents that predate state_since get their created_at there.
extern const std::string_view kStateSinceBackfill;

// Adds each column its table does not list yet, in order.
Result<void> add_late_columns(Connection& conn, std::span<const LateColumn> columns);

// `batch` with each of `columns` written into its table's CREATE statement,
// in order, as SQLite keeps a table after ALTER TABLE ADD COLUMN: ", {column}
// {declaration}" right before the parenthesis that closes the statement (the
// tables given end with their last column, no table constraint). Fails when
// the batch has no such table.
Result<std::string> with_late_columns(std::string_view batch, std::span<const LateColumn> columns);

// The schema migrations 1 to kLatestVersion leave, made at once on a new,
// empty file inside the caller's transaction: the same statements in the same
// order (schema_migrations after the first migration's tables, where the
// runner makes it), each late column already in its table's statement, so
// no ALTER TABLE re-reads the whole schema. Records no migration.
Result<void> create_latest(Connection& conn);

// The start-up install pass, on a file db::open has brought up to date: what
// a hand or an older build may have left out is made again, nothing else
// changes. First the agents schema (kAgentsTables, kMemoryRankIndex,
// kMemoryDamageIndex, the word index (ensure_memory_words) and
// kAgentsLateColumns, then kStateSinceBackfill for rows an older build stored
// with 0), on a connection of its own; then kInstallBatches, in order, on
// another: the capability, audit and observation tables; agent_identity; the
// office tables; then the kUnversionedBatches.
Result<void> install_agents_schema(Connection& conn);
extern const std::span<const std::string_view> kInstallBatches;

// The schedule tables as migration 2 makes them (agent_tasks must exist):
// kTaskSchedulesTable, the kScheduleTaskColumns that are missing, then
// kTaskScheduleIndex. Idempotent.
Result<void> ensure_task_schedules(Connection& conn);

}  // namespace kyv::db::schema
