// The statements of the baseline schema; schema.hpp says who runs them.
#include "db/schema.hpp"

#include <fmt/format.h>

#include <string>

#include "db/migrations.hpp"

namespace kyv::db::schema {

// Holds the database schema as SQL batches, and the functions that run them in the orders their
// dependencies need. Tables, indexes and triggers use IF NOT EXISTS, so a batch can run again, but
// it leaves an object that already has the name as it is. Columns added later are therefore lists
// of their own: add_late_columns puts them into existing tables, while with_late_columns writes
// them into the text that create_latest runs. The memory word index is checked by name and rebuilt
// as a whole by ensure_memory_words. No table declares a foreign key, so deleting a parent row
// leaves its children to the caller.
const std::string_view kCoreTables = R"sql(
CREATE TABLE IF NOT EXISTS context (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS tasks (
    id TEXT PRIMARY KEY,
    raw_input TEXT,
    state TEXT,
    json TEXT,
    created_at INTEGER
);
CREATE TABLE IF NOT EXISTS entities (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    entity_type TEXT NOT NULL,
    value TEXT NOT NULL,
    task_id TEXT NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_entities_type_id ON entities (entity_type, id DESC);
)sql";

// These are the first forms of the tables: state_since, archived_at, assigned_team, recipient_kind
// and the schedule columns come from the late column lists. with_late_columns searches this text
// for "CREATE TABLE IF NOT EXISTS {table} (" and for the first ");" after it, so keep that
// spelling and let a table that gains columns end with a plain column. The CHECK on
// agent_model_lease allows only id 1, so there is at most one lease row for all agents.
const std::string_view kAgentsTables = R"sql(
CREATE TABLE IF NOT EXISTS agents (
    agent_id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    role TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    personality TEXT NOT NULL DEFAULT '{}',
    instructions TEXT NOT NULL DEFAULT '',
    goals TEXT NOT NULL DEFAULT '[]',
    grants TEXT NOT NULL DEFAULT '[]',
    status TEXT NOT NULL DEFAULT 'IDLE',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_agents_name ON agents (name);
CREATE TABLE IF NOT EXISTS agent_memories (
    memory_id TEXT PRIMARY KEY,
    agent_id TEXT NOT NULL,
    class TEXT NOT NULL,
    content TEXT NOT NULL,
    importance TEXT NOT NULL,
    provenance TEXT NOT NULL,
    visibility TEXT NOT NULL,
    confidence REAL NOT NULL,
    tags TEXT NOT NULL DEFAULT '[]',
    task_id TEXT,
    related_agent TEXT,
    pinned INTEGER NOT NULL DEFAULT 0,
    superseded_by TEXT,
    contradicts TEXT NOT NULL DEFAULT '[]',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    access_count INTEGER NOT NULL DEFAULT 0,
    last_accessed INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_mem_agent ON agent_memories (agent_id);
CREATE INDEX IF NOT EXISTS idx_mem_visibility ON agent_memories (visibility);
CREATE TABLE IF NOT EXISTS agent_context_sessions (
    session_id TEXT PRIMARY KEY,
    agent_id TEXT NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_sessions_agent ON agent_context_sessions (agent_id);
CREATE TABLE IF NOT EXISTS agent_context_turns (
    turn_id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    agent_id TEXT NOT NULL,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_turns_session ON agent_context_turns (session_id);
CREATE TABLE IF NOT EXISTS agent_checkpoints (
    checkpoint_id TEXT PRIMARY KEY,
    agent_id TEXT NOT NULL,
    task_id TEXT,
    objective TEXT NOT NULL,
    current_state TEXT NOT NULL DEFAULT '',
    completed TEXT NOT NULL DEFAULT '[]',
    pending TEXT NOT NULL DEFAULT '[]',
    blockers TEXT NOT NULL DEFAULT '[]',
    decisions TEXT NOT NULL DEFAULT '[]',
    next_action TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_checkpoints_agent ON agent_checkpoints (agent_id);
CREATE TABLE IF NOT EXISTS agent_messages (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    message_id TEXT NOT NULL UNIQUE,
    thread_id TEXT NOT NULL,
    correlation_id TEXT,
    sender TEXT NOT NULL,
    recipient TEXT NOT NULL,
    kind TEXT NOT NULL,
    priority TEXT NOT NULL,
    priority_rank INTEGER NOT NULL DEFAULT 1,
    content TEXT NOT NULL,
    state TEXT NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    delivered_at INTEGER,
    acknowledged_at INTEGER,
    expires_at INTEGER,
    failure TEXT
);
CREATE INDEX IF NOT EXISTS idx_msg_inbox ON agent_messages (recipient, state);
CREATE INDEX IF NOT EXISTS idx_msg_thread ON agent_messages (thread_id);
CREATE INDEX IF NOT EXISTS idx_msg_stalled ON agent_messages (state, delivered_at);
CREATE TABLE IF NOT EXISTS agent_tasks (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    task_id TEXT NOT NULL UNIQUE,
    parent_id TEXT,
    title TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    creator TEXT NOT NULL,
    assigned_to TEXT,
    assignee TEXT,
    state TEXT NOT NULL,
    priority TEXT NOT NULL,
    priority_rank INTEGER NOT NULL DEFAULT 1,
    attempts INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    started_at INTEGER,
    completed_at INTEGER,
    result TEXT,
    failure TEXT
);
CREATE INDEX IF NOT EXISTS idx_task_state ON agent_tasks (state);
CREATE INDEX IF NOT EXISTS idx_task_assignee ON agent_tasks (assignee);
CREATE INDEX IF NOT EXISTS idx_task_directed ON agent_tasks (assigned_to);
CREATE INDEX IF NOT EXISTS idx_task_queue ON agent_tasks (assigned_to, state);
CREATE INDEX IF NOT EXISTS idx_task_parent ON agent_tasks (parent_id);
CREATE TABLE IF NOT EXISTS agent_task_deps (
    task_id TEXT NOT NULL,
    depends_on TEXT NOT NULL,
    PRIMARY KEY (task_id, depends_on)
);
CREATE INDEX IF NOT EXISTS idx_taskdep_on ON agent_task_deps (depends_on);
CREATE TABLE IF NOT EXISTS agent_model_lease (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    holder TEXT,
    acquired_at INTEGER NOT NULL DEFAULT 0,
    expires_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS agent_teams (
    team_id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL,
    archived_at INTEGER
);
CREATE TABLE IF NOT EXISTS agent_team_members (
    team_id TEXT NOT NULL,
    agent_id TEXT NOT NULL,
    team_role TEXT NOT NULL DEFAULT '',
    joined_at INTEGER NOT NULL,
    PRIMARY KEY (team_id, agent_id)
);
CREATE INDEX IF NOT EXISTS idx_member_agent ON agent_team_members (agent_id);
)sql";

// The primary key of agent_capabilities allows one row per agent and capability, so a second grant
// of the same pair has to change the existing row, its expiry and revocation included. The indexes
// on "at DESC" give the latest audit events, and the latest captures of one agent, without a sort.
const std::string_view kPerceptionTables = R"sql(
CREATE TABLE IF NOT EXISTS agent_capabilities (
    agent_id TEXT NOT NULL,
    capability TEXT NOT NULL,
    scope TEXT,
    granted_at INTEGER NOT NULL,
    expires_at INTEGER,
    revoked_at INTEGER,
    PRIMARY KEY (agent_id, capability)
);
CREATE INDEX IF NOT EXISTS idx_agentcap ON agent_capabilities (agent_id);
CREATE TABLE IF NOT EXISTS environment_audit (
    event_id TEXT PRIMARY KEY,
    at INTEGER NOT NULL,
    agent_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    capability TEXT,
    scope TEXT,
    decision TEXT NOT NULL,
    detail TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_audit_at ON environment_audit (at DESC);
CREATE TABLE IF NOT EXISTS agent_observations (
    capture_id TEXT PRIMARY KEY,
    agent_id TEXT NOT NULL,
    at INTEGER NOT NULL,
    display INTEGER NOT NULL DEFAULT 0,
    width INTEGER NOT NULL,
    height INTEGER NOT NULL,
    image_path TEXT NOT NULL,
    app TEXT,
    window TEXT
);
CREATE INDEX IF NOT EXISTS idx_obs_agent ON agent_observations (agent_id, at DESC);
)sql";

// Keyed by capture_id alone, like agent_observations, so a capture has at most one row here. The
// table repeats the agent, time, size and image path and can be read without a join.
const std::string_view kVisualObservationTable = R"sql(
CREATE TABLE IF NOT EXISTS agent_visual_observations (
    capture_id TEXT PRIMARY KEY,
    agent_id TEXT NOT NULL,
    at INTEGER NOT NULL,
    width INTEGER NOT NULL,
    height INTEGER NOT NULL,
    image_path TEXT NOT NULL,
    model TEXT NOT NULL,
    summary TEXT NOT NULL,
    findings TEXT NOT NULL,
    dropped INTEGER NOT NULL,
    confidence TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_visual_agent ON agent_visual_observations (agent_id, at DESC);
)sql";

// With agent_id as the whole key, the table holds one current stage per agent and no history: a
// new stage must replace the agent's row.
const std::string_view kVisionActivityTable = R"sql(
CREATE TABLE IF NOT EXISTS agent_vision_activity (
    agent_id TEXT PRIMARY KEY,
    stage TEXT NOT NULL,
    note TEXT NOT NULL,
    at INTEGER NOT NULL
);
)sql";

// The phone path's tables come in the six batches in which its stores and
// the mobile commands' database opening ensure them. The expiry indexes of
// the two offer tables serve the bounded offer scan of a redemption.
const std::string_view kRemotePairingTables = R"sql(
CREATE TABLE IF NOT EXISTS remote_pairings (
    pairing_id TEXT PRIMARY KEY,
    salt TEXT NOT NULL,
    secret_hash TEXT NOT NULL,
    expires_at INTEGER NOT NULL,
    consumed_at INTEGER
);
CREATE TABLE IF NOT EXISTS remote_devices (
    device_id TEXT PRIMARY KEY,
    device_name TEXT NOT NULL,
    salt TEXT NOT NULL,
    token_hash TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    revoked_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_remote_pairings_expiry ON remote_pairings (expires_at);
)sql";

// One row per device and capability. A revoked grant can stay as a row with revoked_at set, so
// finding a row is not enough to tell that the grant holds: expires_at and revoked_at have to be
// read too.
const std::string_view kRemoteCapabilityTables = R"sql(
CREATE TABLE IF NOT EXISTS remote_capabilities (
    device_id TEXT NOT NULL,
    capability TEXT NOT NULL,
    granted_at INTEGER NOT NULL,
    expires_at INTEGER,
    revoked_at INTEGER,
    PRIMARY KEY (device_id, capability)
);
CREATE INDEX IF NOT EXISTS idx_caps_device ON remote_capabilities (device_id);
)sql";

// The same columns and key as remote_capabilities, but a separate table: a grant written to one
// does not appear in the other. Lookups by device need no index of their own, because device_id
// leads the primary key.
const std::string_view kMobileCapabilityTable = R"sql(
CREATE TABLE IF NOT EXISTS mobile_capabilities (
    device_id TEXT NOT NULL,
    capability TEXT NOT NULL,
    granted_at INTEGER NOT NULL,
    expires_at INTEGER,
    revoked_at INTEGER,
    PRIMARY KEY (device_id, capability)
);
)sql";

// request_id is the primary key of mobile_seen_requests, so inserting an id a second time is a
// conflict, which is how a repeated request shows. The index on seen_at lets old ids be found by
// age without reading the whole table.
const std::string_view kMobileSessionTables = R"sql(
CREATE TABLE IF NOT EXISTS mobile_sessions (
    session_id TEXT PRIMARY KEY,
    device_id TEXT NOT NULL,
    started_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL,
    last_seen_at INTEGER NOT NULL,
    ended_at INTEGER
);
CREATE TABLE IF NOT EXISTS mobile_seen_requests (
    request_id TEXT PRIMARY KEY,
    seen_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_mobile_seen_at ON mobile_seen_requests (seen_at);
)sql";

// A new row is 'OPEN' unless the insert says otherwise, and consumed_at and device_id may be null,
// so an offer can be stored before any device has taken it up.
const std::string_view kMobilePairingTable = R"sql(
CREATE TABLE IF NOT EXISTS mobile_pairings (
    pairing_id TEXT PRIMARY KEY,
    salt TEXT NOT NULL,
    secret_hash TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL,
    state TEXT NOT NULL DEFAULT 'OPEN',
    consumed_at INTEGER,
    device_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_mobile_pairings_expiry ON mobile_pairings (expires_at);
)sql";

// AUTOINCREMENT keeps the id of a deleted event from being given out again, so ids keep the order
// of insertion even after old events are removed.
const std::string_view kMobileEventTable = R"sql(
CREATE TABLE IF NOT EXISTS mobile_security_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    at INTEGER NOT NULL,
    event TEXT NOT NULL,
    device_id TEXT NOT NULL,
    detail TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_mobile_events_at ON mobile_security_events (at DESC);
)sql";

namespace {
// Not constexpr, unlike the arrays built from literals: its elements copy string_views that are
// only const, and a constant expression cannot read those.
const std::string_view kPhonePathBatchesArray[] = {
    kRemotePairingTables, kRemoteCapabilityTables, kMobileCapabilityTable,
    kMobileSessionTables, kMobilePairingTable,     kMobileEventTable,
};
}  // namespace

// A span owns nothing. It points into the array above, which has static storage and so lives as
// long as the program.
const std::span<const std::string_view> kPhonePathBatches = kPhonePathBatchesArray;

// next_fire_at may be null, for a schedule with no coming run. A query for schedules due up to a
// given time skips nulls by itself, since a comparison with null is not true, and idx_schedule_due
// serves that range. The default grace_ms of 3600000 milliseconds is one hour.
const std::string_view kTaskSchedulesTable = R"sql(
CREATE TABLE IF NOT EXISTS task_schedules (
    schedule_id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    creator TEXT NOT NULL,
    action TEXT NOT NULL,
    assigned_to TEXT,
    assigned_team TEXT,
    priority TEXT NOT NULL DEFAULT 'NORMAL',
    rule TEXT NOT NULL,
    rule_detail TEXT NOT NULL DEFAULT '',
    local_time TEXT NOT NULL DEFAULT '',
    tz TEXT NOT NULL,
    next_fire_at INTEGER,
    last_fired_at INTEGER,
    grace_ms INTEGER NOT NULL DEFAULT 3600000,
    catch_up TEXT NOT NULL DEFAULT 'LATEST',
    missed_count INTEGER NOT NULL DEFAULT 0,
    channels TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    cancelled_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_schedule_due ON task_schedules (next_fire_at);
)sql";

// Apart from the table batch because schedule_id and fire_at are not in kAgentsTables. They come
// from kScheduleTaskColumns, and SQLite refuses the index while either column is absent, so the
// columns must be added first.
const std::string_view kTaskScheduleIndex = R"sql(
CREATE INDEX IF NOT EXISTS idx_task_schedule ON agent_tasks (schedule_id, fire_at);
)sql";

// One row per agent. Apart from the agent's id, only updated_at has no default, so an insert that
// gives those two gets a complete identity.
const std::string_view kAgentIdentityTable = R"sql(
CREATE TABLE IF NOT EXISTS agent_identity (
    agent_id TEXT PRIMARY KEY,
    profile_id TEXT NOT NULL DEFAULT 'default',
    assistant_name TEXT NOT NULL DEFAULT 'Kyv',
    settings TEXT NOT NULL DEFAULT '{}',
    updated_at INTEGER NOT NULL
);
)sql";

const std::string_view kAppSettingsTable = R"sql(
CREATE TABLE IF NOT EXISTS app_settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at INTEGER NOT NULL
);
)sql";

// CHECK (id = 1) on the primary key limits the table to a single row, so a new mark has to
// overwrite the last one. Neither the batch lists below nor create_latest include this table.
const std::string_view kJournalMarkTable = R"sql(
CREATE TABLE IF NOT EXISTS journal_mark (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    kind TEXT NOT NULL,
    version INTEGER NOT NULL,
    generation INTEGER NOT NULL,
    follows INTEGER NOT NULL
);
)sql";

// UNIQUE (kind, source_id) allows one notification per source of each kind, so announcing the same
// thing twice is a conflict and not a second row. The ids of different kinds may coincide. Unread
// rows have a null read_at, and idx_notifications_unread keeps them together.
const std::string_view kNotificationsTable = R"sql(
CREATE TABLE IF NOT EXISTS notifications (
    notification_id TEXT PRIMARY KEY,
    kind TEXT NOT NULL,
    source_id TEXT NOT NULL,
    title TEXT NOT NULL,
    body TEXT NOT NULL DEFAULT '',
    due_at INTEGER,
    fired_at INTEGER NOT NULL,
    created_at INTEGER NOT NULL,
    read_at INTEGER,
    UNIQUE (kind, source_id)
);
CREATE INDEX IF NOT EXISTS idx_notifications_recent ON notifications (created_at DESC);
CREATE INDEX IF NOT EXISTS idx_notifications_unread ON notifications (read_at);
)sql";

// A run copies the workflow's name and has its own steps_json, so its history stays readable after
// the workflow is renamed, changed or deleted. finished_at is NOT NULL, so a run cannot be stored
// without a finish time.
const std::string_view kWorkflowTables = R"sql(
CREATE TABLE IF NOT EXISTS workflows (
    workflow_id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    steps_json TEXT NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS workflow_runs (
    run_id TEXT PRIMARY KEY,
    workflow_id TEXT NOT NULL,
    workflow_name TEXT NOT NULL,
    status TEXT NOT NULL,
    started_at INTEGER NOT NULL,
    finished_at INTEGER NOT NULL,
    steps_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_workflow_runs_recent ON workflow_runs (finished_at DESC);
)sql";

// capture_rules_seeded holds at most one row and stands apart from the rules, so that a rule table
// emptied by hand can be told from one never seeded. capture_selected_target is limited to one row
// in the same way: choosing another target replaces the last.
const std::string_view kCaptureTables = R"sql(
CREATE TABLE IF NOT EXISTS capture_rules (
    rule_id TEXT PRIMARY KEY,
    field TEXT NOT NULL,
    mode TEXT NOT NULL,
    pattern TEXT NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS capture_rules_seeded (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    seeded_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS capture_selected_target (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    kind TEXT NOT NULL,
    display INTEGER,
    hwnd INTEGER
);
)sql";

// idx_office_obj_one_seat lets an agent be set on at most one object in each layout, though it may
// have one in several layouts. Moving an agent therefore means clearing its old object before
// setting the new one. Objects without an agent are outside the index, and any number of them may
// share a layout.
const std::string_view kOfficeLayoutTables = R"sql(
CREATE TABLE IF NOT EXISTS office_layouts (
    layout_id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    theme TEXT NOT NULL DEFAULT 'minimal',
    room_w REAL NOT NULL DEFAULT 100,
    room_h REAL NOT NULL DEFAULT 60,
    active INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS office_zones (
    zone_id TEXT PRIMARY KEY,
    layout_id TEXT NOT NULL,
    name TEXT NOT NULL,
    x REAL NOT NULL,
    y REAL NOT NULL,
    w REAL NOT NULL,
    h REAL NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_office_zone_layout ON office_zones (layout_id);
CREATE TABLE IF NOT EXISTS office_objects (
    object_id TEXT PRIMARY KEY,
    layout_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    label TEXT NOT NULL DEFAULT '',
    x REAL NOT NULL,
    y REAL NOT NULL,
    w REAL NOT NULL,
    h REAL NOT NULL,
    rotation INTEGER NOT NULL DEFAULT 0,
    zone_id TEXT,
    agent_id TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_office_obj_layout ON office_objects (layout_id);
CREATE INDEX IF NOT EXISTS idx_office_obj_zone ON office_objects (zone_id);
CREATE INDEX IF NOT EXISTS idx_office_obj_agent ON office_objects (agent_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_office_obj_one_seat ON office_objects (layout_id, agent_id) WHERE agent_id IS NOT NULL;
)sql";

namespace {
// Written out once: the index's statement holds the expression, and
// kMemoryScoreCeiling is that expression cut from it.
constexpr std::string_view kMemoryRankIndexText =
    "CREATE INDEX IF NOT EXISTS idx_mem_rank ON agent_memories ("
    "(CASE importance WHEN 'EPHEMERAL' THEN 0.1 WHEN 'LOW' THEN 0.4 WHEN 'NORMAL' THEN 1.0 "
    "WHEN 'HIGH' THEN 2.0 ELSE 4.0 END) * "
    "(CASE typeof(confidence) WHEN 'real' THEN 0.5 + 0.5 * confidence ELSE 1e999 END), "
    "created_at, importance, confidence);";
// The first "(CASE" is the importance factor. The confidence factor starts with the same text, so
// the search must run from the front to take in both.
constexpr std::size_t kCeilingAt = kMemoryRankIndexText.find("(CASE");
// Marks the comma after the confidence factor's closing bracket. The search depends on the order
// of the columns that follow: with created_at and importance moved or renamed it would find
// nothing, and the cut would run on to the end of the statement.
constexpr std::size_t kCeilingEnd = kMemoryRankIndexText.rfind(", created_at, importance");
}  // namespace

// SQLite uses an index on an expression only for a query that holds the same expression. A change
// to the weights therefore needs the index dropped and made anew, since IF NOT EXISTS keeps an old
// one of this name.
const std::string_view kMemoryRankIndex = kMemoryRankIndexText;
// Importance weight times a confidence factor that runs from 0.5 at confidence 0 to 1.0 at
// confidence 1: 'HIGH' at 0.8 gives 2.0 * (0.5 + 0.4) = 1.8. An importance outside the four named
// counts as 4.0. A confidence not stored as a real number takes 1e999, which SQLite reads as
// infinity, so such a row ranks above all the others and is not passed over.
const std::string_view kMemoryScoreCeiling =
    kMemoryRankIndexText.substr(kCeilingAt, kCeilingEnd - kCeilingAt);

namespace {
// Written out once too: kMemoryDamaged is the index's condition cut from it.
// Each column against the storage classes agents::memory::read_row takes.
constexpr std::string_view kMemoryDamageIndexText =
    "CREATE INDEX IF NOT EXISTS idx_mem_damaged ON agent_memories (memory_id) WHERE ("
    "typeof(memory_id) != 'text' OR typeof(agent_id) != 'text' OR typeof(class) != 'text' OR "
    "typeof(content) != 'text' OR typeof(importance) != 'text' OR "
    "typeof(provenance) != 'text' OR typeof(visibility) != 'text' OR "
    "typeof(confidence) NOT IN ('real', 'integer') OR typeof(tags) != 'text' OR "
    "typeof(task_id) NOT IN ('text', 'null') OR typeof(related_agent) NOT IN ('text', 'null') OR "
    "typeof(pinned) != 'integer' OR typeof(superseded_by) NOT IN ('text', 'null') OR "
    "typeof(contradicts) != 'text' OR typeof(created_at) != 'integer' OR "
    "typeof(updated_at) != 'integer' OR typeof(access_count) != 'integer' OR "
    "typeof(last_accessed) != 'integer');";
// The 6 steps over "WHERE " and lands on the opening bracket, so that the cut condition keeps its
// own pair of brackets and can be joined to other conditions without its ORs coming apart.
constexpr std::size_t kDamagedAt = kMemoryDamageIndexText.find("WHERE (") + 6;
}  // namespace

// Partial: it holds only the rows that meet the condition, so with no damaged memories it is empty
// and looking for them costs almost nothing. A new column that read_row checks needs its test here
// too, and the index made anew.
const std::string_view kMemoryDamageIndex = kMemoryDamageIndexText;
// The length leaves out the last character, the semicolon, and ends on the closing bracket. SQLite
// uses a partial index only when the query's condition implies the index's own, which this shared
// text ensures.
const std::string_view kMemoryDamaged =
    kMemoryDamageIndexText.substr(kDamagedAt, kMemoryDamageIndexText.size() - 1 - kDamagedAt);

// The row at `row` ("new.") marked unindexed, unless it is already.
#define KYV_MARK_UNINDEXED(row)                                     \
    "INSERT INTO agent_memory_unindexed (memory_rowid) SELECT " row \
    "rowid WHERE NOT "                                              \
    "EXISTS (SELECT 1 FROM agent_memory_unindexed WHERE memory_rowid = " row "rowid); "
// The row whose memory_id the row being written takes, which a REPLACE
// deletes without the delete trigger: its words go, and it is marked
// unindexed (should it stay, as under OR IGNORE).
#define KYV_LEAVE_TAKEN_ID                                                                    \
    "DELETE FROM agent_memory_words WHERE rowid = (SELECT rowid FROM agent_memories WHERE "   \
    "memory_id = new.memory_id); INSERT INTO agent_memory_unindexed (memory_rowid) SELECT "   \
    "m.rowid FROM agent_memories m WHERE m.memory_id = new.memory_id AND NOT EXISTS (SELECT " \
    "1 FROM agent_memory_unindexed WHERE memory_rowid = m.rowid); "

// Only when a row holds the id the insert brings.
#define KYV_TAKEN_BY_INSERT                                                                      \
    "CREATE TRIGGER IF NOT EXISTS agent_memory_words_taken_by_insert BEFORE INSERT ON "          \
    "agent_memories WHEN EXISTS (SELECT 1 FROM agent_memories WHERE memory_id = new.memory_id) " \
    "BEGIN " KYV_LEAVE_TAKEN_ID "END;\n"

// The triggers put no words in the index: they delete stale ones and mark the row in
// agent_memory_unindexed, for its words to be written later. The update trigger fires only when
// the rowid, content or tags change, so counting an access leaves the words alone. taken_by_update
// needs its WHEN: setting a memory_id to its present value would otherwise drop the row's own
// words. The marks use NOT EXISTS, not OR IGNORE, because the conflict clause of the statement
// that fires a trigger overrides those inside it. With detail 'none' the index keeps no word
// positions, so it cannot answer phrase queries.
const std::string_view kMemoryWordIndex =
    "CREATE VIRTUAL TABLE IF NOT EXISTS agent_memory_words USING fts5(words, tokenize = 'ascii', "
    "detail = 'none', columnsize = 0);\n"
    "CREATE VIRTUAL TABLE IF NOT EXISTS agent_memory_word_rows USING "
    "fts5vocab(agent_memory_words, instance);\n"
    "CREATE TABLE IF NOT EXISTS agent_memory_unindexed (memory_rowid INTEGER PRIMARY KEY);\n"
    "CREATE TRIGGER IF NOT EXISTS agent_memory_words_insert AFTER INSERT ON agent_memories "
    "BEGIN " KYV_MARK_UNINDEXED("new.") "END;\n" KYV_TAKEN_BY_INSERT
    "CREATE TRIGGER IF NOT EXISTS agent_memory_words_taken_by_update BEFORE UPDATE OF memory_id "
    "ON agent_memories WHEN new.memory_id IS NOT old.memory_id BEGIN " KYV_LEAVE_TAKEN_ID
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS agent_memory_words_update AFTER UPDATE ON agent_memories "
    "WHEN old.rowid IS NOT new.rowid OR old.content IS NOT new.content OR old.tags IS NOT "
    "new.tags BEGIN DELETE FROM agent_memory_words WHERE rowid = old.rowid; "
    "DELETE FROM agent_memory_unindexed WHERE memory_rowid = old.rowid; " KYV_MARK_UNINDEXED(
        "new.") "END;\n"
    "CREATE TRIGGER IF NOT EXISTS agent_memory_words_delete AFTER DELETE ON agent_memories "
    "BEGIN DELETE FROM agent_memory_words WHERE rowid = old.rowid; "
    "DELETE FROM agent_memory_unindexed WHERE memory_rowid = old.rowid; END;\n";

// The drop is what brings the present text into an existing database: CREATE TRIGGER IF NOT EXISTS
// alone would keep a trigger of the same name with another body.
const std::string_view kMemoryWordTakenGuard =
    "DROP TRIGGER IF EXISTS agent_memory_words_taken_by_insert;\n" KYV_TAKEN_BY_INSERT;

#undef KYV_TAKEN_BY_INSERT
#undef KYV_LEAVE_TAKEN_ID
#undef KYV_MARK_UNINDEXED

// Writes no words, only a mark for every memory. It is a plain INSERT into a table keyed by
// memory_rowid, so it fails if any of those rows is marked already: run it on an empty
// agent_memory_unindexed, as rebuild_memory_words does.
const std::string_view kMemoryWordFill =
    "INSERT INTO agent_memory_unindexed (memory_rowid) SELECT rowid FROM agent_memories;\n";

namespace {
// Inserting a memory also adds a row to this table, so code that copies tables one by one with the
// triggers in place finds rows here that it did not write. agent_memory_words is not listed
// because the triggers only delete from it.
constexpr std::string_view kTriggerFilledTablesArray[] = {"agent_memory_unindexed"};
}  // namespace

const std::span<const std::string_view> kTriggerFilledTables = kTriggerFilledTablesArray;

namespace {
// The word index's objects, as sqlite_schema names them.
constexpr std::string_view kMemoryWordObjects[] = {"agent_memory_words",
                                                   "agent_memory_word_rows",
                                                   "agent_memory_unindexed",
                                                   "agent_memory_words_insert",
                                                   "agent_memory_words_taken_by_insert",
                                                   "agent_memory_words_taken_by_update",
                                                   "agent_memory_words_update",
                                                   "agent_memory_words_delete"};
}  // namespace

// Throws the whole index away and starts again with every memory marked unindexed, so searches by
// word find nothing until the marks are worked off. It opens no transaction itself:
// ensure_memory_words sees to it that one is open, without which a failure half way would leave
// the index in pieces.
Result<void> rebuild_memory_words(Connection& conn) {
    // The triggers must be dropped by name, since they belong to agent_memories and do not go with
    // the index's tables. Left in place, they would also keep their old bodies through the IF NOT
    // EXISTS below. The vocabulary table goes before the word table it reads.
    TRY(conn.exec_batch(
        "DROP TRIGGER IF EXISTS agent_memory_words_insert; "
        "DROP TRIGGER IF EXISTS agent_memory_words_taken_by_insert; "
        "DROP TRIGGER IF EXISTS agent_memory_words_taken_by_update; "
        "DROP TRIGGER IF EXISTS agent_memory_words_update; "
        "DROP TRIGGER IF EXISTS agent_memory_words_delete; "
        "DROP TABLE IF EXISTS agent_memory_word_rows; DROP TABLE IF EXISTS agent_memory_words; "
        "DROP TABLE IF EXISTS agent_memory_unindexed;"));
    TRY(conn.exec_batch(kMemoryWordIndex));
    // Rows written while the triggers were absent have no mark, so all memories are marked here,
    // not just new ones.
    return conn.exec_batch(kMemoryWordFill);
}

// Repairs by rebuilding: if even one of the eight objects is absent, none of the others is
// trusted, as writes made without a trigger may have left words that no longer match. Only names
// are compared, so an object with the right name and an older body counts as present.
Result<void> ensure_memory_words(Connection& conn) {
    std::size_t present = 0;
    for (const std::string_view name : kMemoryWordObjects) {
        // Each lookup adds 1 or 0, as the count is first compared with 0, so the sum can equal the
        // number of names only when every one of them was found.
        present += TRY(conn.query_one("SELECT count(*) FROM sqlite_schema WHERE name = ?1", {name},
                                      [](const Row& row) { return row.int64(0); })) > 0;
    }
    // The usual way out: a complete index costs eight reads and no write lock.
    if (present == std::size(kMemoryWordObjects)) return {};
    // SQLite does not nest BEGIN, so inside a caller's transaction the rebuild becomes part of it
    // and is kept or undone with the caller's work.
    if (conn.in_transaction()) return rebuild_memory_words(conn);
    // Immediate takes the write lock at the start, so a busy database shows here, before anything
    // is dropped, and not in the middle of the rebuild.
    auto tx = TRY(conn.transaction(TransactionKind::Immediate));
    TRY(rebuild_memory_words(conn));
    return tx.commit();
}

// The id is the primary key, so a migration can be recorded only once. create_latest makes this
// table but writes no row into it.
const std::string_view kSchemaMigrationsTable = R"sql(
CREATE TABLE IF NOT EXISTS schema_migrations (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    applied_at INTEGER NOT NULL
);
)sql";

namespace {

// These two batches are run by no step of create_latest, so a database fresh from it lacks the
// workflow and capture tables until they are run on their own.
const std::string_view kUnversionedBatchesArray[] = {kWorkflowTables, kCaptureTables};
// None of these batches refers to a table or column made outside itself, so their order does not
// matter, and the two unversioned ones can run here as well as through kUnversionedBatches.
const std::string_view kInstallBatchesArray[] = {
    kPerceptionTables, kAgentIdentityTable, kOfficeLayoutTables, kWorkflowTables, kCaptureTables};

// SQLite adds a NOT NULL column to a table with rows only if it has a default that is not null,
// hence the defaults here: existing messages become 'AGENT', and existing agents get a state_since
// of 0, which kStateSinceBackfill then replaces. Both ways of adding append in list order, so a
// new entry belongs after the others of its table.
constexpr LateColumn kAgentsLateColumnsArray[] = {
    {"agents", "state_since", "INTEGER NOT NULL DEFAULT 0"},
    {"agents", "archived_at", "INTEGER"},
    {"agent_tasks", "assigned_team", "TEXT"},
    {"agent_messages", "recipient_kind", "TEXT NOT NULL DEFAULT 'AGENT'"},
};

// All three may be null, so tasks from before the columns existed, and tasks that come from no
// schedule, need no backfill.
constexpr LateColumn kScheduleTaskColumnsArray[] = {
    {"agent_tasks", "schedule_id", "TEXT"},
    {"agent_tasks", "fire_at", "INTEGER"},
    {"agent_tasks", "not_before", "INTEGER"},
};

}  // namespace

const std::span<const std::string_view> kUnversionedBatches = kUnversionedBatchesArray;
const std::span<const std::string_view> kInstallBatches = kInstallBatchesArray;
const std::span<const LateColumn> kAgentsLateColumns = kAgentsLateColumnsArray;
const std::span<const LateColumn> kScheduleTaskColumns = kScheduleTaskColumnsArray;

// Takes 0, the default of the late column, to mean not yet set, and uses the agent's creation time
// as the best known start of its state. Rows with a real time are left alone.
const std::string_view kStateSinceBackfill =
    "UPDATE agents SET state_since = created_at WHERE state_since = 0";

// The tables must exist already. The first failure ends the loop with the earlier columns in
// place, and a later call can go on from there, as columns already present are passed over.
Result<void> add_late_columns(Connection& conn, std::span<const LateColumn> columns) {
    for (const LateColumn& c : columns) {
        TRY(migrations::add_column_if_missing(conn, c.table, c.column, c.declaration));
    }
    return {};
}

// Brings the agents tables of a new or an older database into shape. The table batch comes first
// because everything after it alters or indexes those tables, and the backfill comes last because
// it reads state_since, which only the late columns provide. The schedule columns are not added
// here but by ensure_task_schedules.
Result<void> install_agents_schema(Connection& conn) {
    TRY(conn.exec_batch(kAgentsTables));
    TRY(conn.exec_batch(kMemoryRankIndex));
    TRY(conn.exec_batch(kMemoryDamageIndex));
    TRY(ensure_memory_words(conn));
    TRY(add_late_columns(conn, kAgentsLateColumns));
    // Read first: a file in shape takes no write lock here.
    const bool stale =
        TRY(conn.query_one("SELECT EXISTS (SELECT 1 FROM agents WHERE state_since = 0)", {},
                           [](const Row& row) { return row.int64(0) != 0; }));
    if (stale) TRY(conn.execute(kStateSinceBackfill));
    return {};
}

// Edits the text of a batch so that a new table is created with its late columns, in the order
// ALTER TABLE would have given. For agent_tasks the end "failure TEXT );" becomes "failure TEXT ,
// assigned_team TEXT);", and a second pass puts schedule_id after that. The column goes in last,
// so it cannot follow a table constraint such as PRIMARY KEY (...), which SQLite wants after all
// columns.
Result<std::string> with_late_columns(std::string_view batch, std::span<const LateColumn> columns) {
    std::string out(batch);
    for (const LateColumn& c : columns) {
        // The " (" after the name keeps a table from matching another whose name merely begins the
        // same way.
        const std::size_t table = out.find(fmt::format("CREATE TABLE IF NOT EXISTS {} (", c.table));
        // A table that was not found passes its npos on, so the one check below covers both an
        // absent table and an absent end.
        const std::size_t close = table == std::string::npos ? table : out.find(");", table);
        if (close == std::string::npos)
            return fail(fmt::format("no table {} to add the column {} to", c.table, c.column));
        // Inserting moves the closing ");" to the right, so the next column for the same table
        // lands after this one.
        out.insert(close, fmt::format(", {} {}", c.column, c.declaration));
    }
    return out;
}

// Builds the newest schema in one go, without the steps between, and is meant for a database with
// no tables yet. On an older one the IF NOT EXISTS would pass over agent_tasks as it stands, and
// kTaskScheduleIndex would fail for want of its columns. It opens no transaction, so whether a
// failure leaves some tables behind depends on the caller.
Result<void> create_latest(Connection& conn) {
    // Stops the build when the latest version moves on, so that a new database cannot silently
    // fall behind a migrated one. Raise the number only together with the batches below.
    static_assert(migrations::kLatestVersion == 10,
                  "a new migration's statements belong in create_latest too");
    // Migration 1, with its late columns and migration 2's in their tables.
    const std::string first = TRY(with_late_columns(kAgentsTables, kAgentsLateColumns));
    // Works on the output of the first pass, so agent_tasks has both sets of columns before
    // kTaskScheduleIndex needs them. The loop below views this string without copying it, so it
    // has to outlive the loop.
    const std::string agents = TRY(with_late_columns(first, kScheduleTaskColumns));
    for (const std::string_view batch : {kCoreTables, std::string_view(agents), kPerceptionTables,
                                         kVisualObservationTable, kVisionActivityTable})
        TRY(conn.exec_batch(batch));
    for (const std::string_view batch : kPhonePathBatches) TRY(conn.exec_batch(batch));
    // Where the runner makes it: after the first migration's tables.
    TRY(conn.exec_batch(kSchemaMigrationsTable));
    // Migrations 2 to 10 (the word index of an empty table has nothing to fill).
    for (const std::string_view batch :
         {kTaskSchedulesTable, kTaskScheduleIndex, kAgentIdentityTable, kAppSettingsTable,
          kNotificationsTable, kOfficeLayoutTables, kMemoryRankIndex, kMemoryDamageIndex,
          kMemoryWordIndex, kMemoryWordTakenGuard})
        TRY(conn.exec_batch(batch));
    return {};
}

// The order is fixed: the index names two of the columns that the middle step adds. agent_tasks
// must exist before the call, as nothing here creates it.
Result<void> ensure_task_schedules(Connection& conn) {
    TRY(conn.exec_batch(kTaskSchedulesTable));
    TRY(add_late_columns(conn, kScheduleTaskColumns));
    return conn.exec_batch(kTaskScheduleIndex);
}

}  // namespace kyv::db::schema
