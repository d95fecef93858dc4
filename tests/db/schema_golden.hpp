// Golden copy of sqlite_master after migrations 1 to 10 on a new database, in
// creation order: "{type} {name} on {tbl_name}", the statement SQLite keeps
// (or "(no statement)" for automatic indexes), and an empty line.
#pragma once

#include <string_view>

namespace kyv::testing {

// Expected text for a byte-for-byte comparison, so spacing and line breaks count, including the
// line break right after the opening delimiter. SQLite keeps a column added by ALTER TABLE as text
// appended before the closing parenthesis, hence endings such as ", state_since ..." in agents;
// tidying them would break the match. Automatic indexes come from PRIMARY KEY and UNIQUE
// constraints: notifications has two, while a table keyed only by INTEGER PRIMARY KEY, such as
// entities, has none. SQLite itself creates sqlite_sequence with the first AUTOINCREMENT table,
// and the quoted agent_memory_words_* tables with the fts5 table.
inline constexpr std::string_view kSchemaV10Golden = R"golden(
table context on context
CREATE TABLE context (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
)

index sqlite_autoindex_context_1 on context
(no statement)

table tasks on tasks
CREATE TABLE tasks (
    id TEXT PRIMARY KEY,
    raw_input TEXT,
    state TEXT,
    json TEXT,
    created_at INTEGER
)

index sqlite_autoindex_tasks_1 on tasks
(no statement)

table entities on entities
CREATE TABLE entities (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    entity_type TEXT NOT NULL,
    value TEXT NOT NULL,
    task_id TEXT NOT NULL,
    created_at INTEGER NOT NULL
)

table sqlite_sequence on sqlite_sequence
CREATE TABLE sqlite_sequence(name,seq)

index idx_entities_type_id on entities
CREATE INDEX idx_entities_type_id ON entities (entity_type, id DESC)

table agents on agents
CREATE TABLE agents (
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
, state_since INTEGER NOT NULL DEFAULT 0, archived_at INTEGER)

index sqlite_autoindex_agents_1 on agents
(no statement)

index idx_agents_name on agents
CREATE INDEX idx_agents_name ON agents (name)

table agent_memories on agent_memories
CREATE TABLE agent_memories (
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
)

index sqlite_autoindex_agent_memories_1 on agent_memories
(no statement)

index idx_mem_agent on agent_memories
CREATE INDEX idx_mem_agent ON agent_memories (agent_id)

index idx_mem_visibility on agent_memories
CREATE INDEX idx_mem_visibility ON agent_memories (visibility)

table agent_context_sessions on agent_context_sessions
CREATE TABLE agent_context_sessions (
    session_id TEXT PRIMARY KEY,
    agent_id TEXT NOT NULL,
    created_at INTEGER NOT NULL
)

index sqlite_autoindex_agent_context_sessions_1 on agent_context_sessions
(no statement)

index idx_sessions_agent on agent_context_sessions
CREATE INDEX idx_sessions_agent ON agent_context_sessions (agent_id)

table agent_context_turns on agent_context_turns
CREATE TABLE agent_context_turns (
    turn_id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    agent_id TEXT NOT NULL,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    created_at INTEGER NOT NULL
)

index sqlite_autoindex_agent_context_turns_1 on agent_context_turns
(no statement)

index idx_turns_session on agent_context_turns
CREATE INDEX idx_turns_session ON agent_context_turns (session_id)

table agent_checkpoints on agent_checkpoints
CREATE TABLE agent_checkpoints (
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
)

index sqlite_autoindex_agent_checkpoints_1 on agent_checkpoints
(no statement)

index idx_checkpoints_agent on agent_checkpoints
CREATE INDEX idx_checkpoints_agent ON agent_checkpoints (agent_id)

table agent_messages on agent_messages
CREATE TABLE agent_messages (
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
, recipient_kind TEXT NOT NULL DEFAULT 'AGENT')

index sqlite_autoindex_agent_messages_1 on agent_messages
(no statement)

index idx_msg_inbox on agent_messages
CREATE INDEX idx_msg_inbox ON agent_messages (recipient, state)

index idx_msg_thread on agent_messages
CREATE INDEX idx_msg_thread ON agent_messages (thread_id)

index idx_msg_stalled on agent_messages
CREATE INDEX idx_msg_stalled ON agent_messages (state, delivered_at)

table agent_tasks on agent_tasks
CREATE TABLE agent_tasks (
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
, assigned_team TEXT, schedule_id TEXT, fire_at INTEGER, not_before INTEGER)

index sqlite_autoindex_agent_tasks_1 on agent_tasks
(no statement)

index idx_task_state on agent_tasks
CREATE INDEX idx_task_state ON agent_tasks (state)

index idx_task_assignee on agent_tasks
CREATE INDEX idx_task_assignee ON agent_tasks (assignee)

index idx_task_directed on agent_tasks
CREATE INDEX idx_task_directed ON agent_tasks (assigned_to)

index idx_task_queue on agent_tasks
CREATE INDEX idx_task_queue ON agent_tasks (assigned_to, state)

index idx_task_parent on agent_tasks
CREATE INDEX idx_task_parent ON agent_tasks (parent_id)

table agent_task_deps on agent_task_deps
CREATE TABLE agent_task_deps (
    task_id TEXT NOT NULL,
    depends_on TEXT NOT NULL,
    PRIMARY KEY (task_id, depends_on)
)

index sqlite_autoindex_agent_task_deps_1 on agent_task_deps
(no statement)

index idx_taskdep_on on agent_task_deps
CREATE INDEX idx_taskdep_on ON agent_task_deps (depends_on)

table agent_model_lease on agent_model_lease
CREATE TABLE agent_model_lease (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    holder TEXT,
    acquired_at INTEGER NOT NULL DEFAULT 0,
    expires_at INTEGER NOT NULL DEFAULT 0
)

table agent_teams on agent_teams
CREATE TABLE agent_teams (
    team_id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL,
    archived_at INTEGER
)

index sqlite_autoindex_agent_teams_1 on agent_teams
(no statement)

table agent_team_members on agent_team_members
CREATE TABLE agent_team_members (
    team_id TEXT NOT NULL,
    agent_id TEXT NOT NULL,
    team_role TEXT NOT NULL DEFAULT '',
    joined_at INTEGER NOT NULL,
    PRIMARY KEY (team_id, agent_id)
)

index sqlite_autoindex_agent_team_members_1 on agent_team_members
(no statement)

index idx_member_agent on agent_team_members
CREATE INDEX idx_member_agent ON agent_team_members (agent_id)

table agent_capabilities on agent_capabilities
CREATE TABLE agent_capabilities (
    agent_id TEXT NOT NULL,
    capability TEXT NOT NULL,
    scope TEXT,
    granted_at INTEGER NOT NULL,
    expires_at INTEGER,
    revoked_at INTEGER,
    PRIMARY KEY (agent_id, capability)
)

index sqlite_autoindex_agent_capabilities_1 on agent_capabilities
(no statement)

index idx_agentcap on agent_capabilities
CREATE INDEX idx_agentcap ON agent_capabilities (agent_id)

table environment_audit on environment_audit
CREATE TABLE environment_audit (
    event_id TEXT PRIMARY KEY,
    at INTEGER NOT NULL,
    agent_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    capability TEXT,
    scope TEXT,
    decision TEXT NOT NULL,
    detail TEXT NOT NULL DEFAULT ''
)

index sqlite_autoindex_environment_audit_1 on environment_audit
(no statement)

index idx_audit_at on environment_audit
CREATE INDEX idx_audit_at ON environment_audit (at DESC)

table agent_observations on agent_observations
CREATE TABLE agent_observations (
    capture_id TEXT PRIMARY KEY,
    agent_id TEXT NOT NULL,
    at INTEGER NOT NULL,
    display INTEGER NOT NULL DEFAULT 0,
    width INTEGER NOT NULL,
    height INTEGER NOT NULL,
    image_path TEXT NOT NULL,
    app TEXT,
    window TEXT
)

index sqlite_autoindex_agent_observations_1 on agent_observations
(no statement)

index idx_obs_agent on agent_observations
CREATE INDEX idx_obs_agent ON agent_observations (agent_id, at DESC)

table agent_visual_observations on agent_visual_observations
CREATE TABLE agent_visual_observations (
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
)

index sqlite_autoindex_agent_visual_observations_1 on agent_visual_observations
(no statement)

index idx_visual_agent on agent_visual_observations
CREATE INDEX idx_visual_agent ON agent_visual_observations (agent_id, at DESC)

table agent_vision_activity on agent_vision_activity
CREATE TABLE agent_vision_activity (
    agent_id TEXT PRIMARY KEY,
    stage TEXT NOT NULL,
    note TEXT NOT NULL,
    at INTEGER NOT NULL
)

index sqlite_autoindex_agent_vision_activity_1 on agent_vision_activity
(no statement)

table remote_pairings on remote_pairings
CREATE TABLE remote_pairings (
    pairing_id TEXT PRIMARY KEY,
    salt TEXT NOT NULL,
    secret_hash TEXT NOT NULL,
    expires_at INTEGER NOT NULL,
    consumed_at INTEGER
)

index sqlite_autoindex_remote_pairings_1 on remote_pairings
(no statement)

table remote_devices on remote_devices
CREATE TABLE remote_devices (
    device_id TEXT PRIMARY KEY,
    device_name TEXT NOT NULL,
    salt TEXT NOT NULL,
    token_hash TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    revoked_at INTEGER
)

index sqlite_autoindex_remote_devices_1 on remote_devices
(no statement)

index idx_remote_pairings_expiry on remote_pairings
CREATE INDEX idx_remote_pairings_expiry ON remote_pairings (expires_at)

table remote_capabilities on remote_capabilities
CREATE TABLE remote_capabilities (
    device_id TEXT NOT NULL,
    capability TEXT NOT NULL,
    granted_at INTEGER NOT NULL,
    expires_at INTEGER,
    revoked_at INTEGER,
    PRIMARY KEY (device_id, capability)
)

index sqlite_autoindex_remote_capabilities_1 on remote_capabilities
(no statement)

index idx_caps_device on remote_capabilities
CREATE INDEX idx_caps_device ON remote_capabilities (device_id)

table mobile_capabilities on mobile_capabilities
CREATE TABLE mobile_capabilities (
    device_id TEXT NOT NULL,
    capability TEXT NOT NULL,
    granted_at INTEGER NOT NULL,
    expires_at INTEGER,
    revoked_at INTEGER,
    PRIMARY KEY (device_id, capability)
)

index sqlite_autoindex_mobile_capabilities_1 on mobile_capabilities
(no statement)

table mobile_sessions on mobile_sessions
CREATE TABLE mobile_sessions (
    session_id TEXT PRIMARY KEY,
    device_id TEXT NOT NULL,
    started_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL,
    last_seen_at INTEGER NOT NULL,
    ended_at INTEGER
)

index sqlite_autoindex_mobile_sessions_1 on mobile_sessions
(no statement)

table mobile_seen_requests on mobile_seen_requests
CREATE TABLE mobile_seen_requests (
    request_id TEXT PRIMARY KEY,
    seen_at INTEGER NOT NULL
)

index sqlite_autoindex_mobile_seen_requests_1 on mobile_seen_requests
(no statement)

index idx_mobile_seen_at on mobile_seen_requests
CREATE INDEX idx_mobile_seen_at ON mobile_seen_requests (seen_at)

table mobile_pairings on mobile_pairings
CREATE TABLE mobile_pairings (
    pairing_id TEXT PRIMARY KEY,
    salt TEXT NOT NULL,
    secret_hash TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL,
    state TEXT NOT NULL DEFAULT 'OPEN',
    consumed_at INTEGER,
    device_id TEXT
)

index sqlite_autoindex_mobile_pairings_1 on mobile_pairings
(no statement)

index idx_mobile_pairings_expiry on mobile_pairings
CREATE INDEX idx_mobile_pairings_expiry ON mobile_pairings (expires_at)

table mobile_security_events on mobile_security_events
CREATE TABLE mobile_security_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    at INTEGER NOT NULL,
    event TEXT NOT NULL,
    device_id TEXT NOT NULL,
    detail TEXT NOT NULL
)

index idx_mobile_events_at on mobile_security_events
CREATE INDEX idx_mobile_events_at ON mobile_security_events (at DESC)

table schema_migrations on schema_migrations
CREATE TABLE schema_migrations (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    applied_at INTEGER NOT NULL
)

table task_schedules on task_schedules
CREATE TABLE task_schedules (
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
)

index sqlite_autoindex_task_schedules_1 on task_schedules
(no statement)

index idx_schedule_due on task_schedules
CREATE INDEX idx_schedule_due ON task_schedules (next_fire_at)

index idx_task_schedule on agent_tasks
CREATE INDEX idx_task_schedule ON agent_tasks (schedule_id, fire_at)

table agent_identity on agent_identity
CREATE TABLE agent_identity (
    agent_id TEXT PRIMARY KEY,
    profile_id TEXT NOT NULL DEFAULT 'default',
    assistant_name TEXT NOT NULL DEFAULT 'Kyv',
    settings TEXT NOT NULL DEFAULT '{}',
    updated_at INTEGER NOT NULL
)

index sqlite_autoindex_agent_identity_1 on agent_identity
(no statement)

table app_settings on app_settings
CREATE TABLE app_settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at INTEGER NOT NULL
)

index sqlite_autoindex_app_settings_1 on app_settings
(no statement)

table notifications on notifications
CREATE TABLE notifications (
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
)

index sqlite_autoindex_notifications_1 on notifications
(no statement)

index sqlite_autoindex_notifications_2 on notifications
(no statement)

index idx_notifications_recent on notifications
CREATE INDEX idx_notifications_recent ON notifications (created_at DESC)

index idx_notifications_unread on notifications
CREATE INDEX idx_notifications_unread ON notifications (read_at)

table office_layouts on office_layouts
CREATE TABLE office_layouts (
    layout_id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    theme TEXT NOT NULL DEFAULT 'minimal',
    room_w REAL NOT NULL DEFAULT 100,
    room_h REAL NOT NULL DEFAULT 60,
    active INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
)

index sqlite_autoindex_office_layouts_1 on office_layouts
(no statement)

table office_zones on office_zones
CREATE TABLE office_zones (
    zone_id TEXT PRIMARY KEY,
    layout_id TEXT NOT NULL,
    name TEXT NOT NULL,
    x REAL NOT NULL,
    y REAL NOT NULL,
    w REAL NOT NULL,
    h REAL NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
)

index sqlite_autoindex_office_zones_1 on office_zones
(no statement)

index idx_office_zone_layout on office_zones
CREATE INDEX idx_office_zone_layout ON office_zones (layout_id)

table office_objects on office_objects
CREATE TABLE office_objects (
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
)

index sqlite_autoindex_office_objects_1 on office_objects
(no statement)

index idx_office_obj_layout on office_objects
CREATE INDEX idx_office_obj_layout ON office_objects (layout_id)

index idx_office_obj_zone on office_objects
CREATE INDEX idx_office_obj_zone ON office_objects (zone_id)

index idx_office_obj_agent on office_objects
CREATE INDEX idx_office_obj_agent ON office_objects (agent_id)

index idx_office_obj_one_seat on office_objects
CREATE UNIQUE INDEX idx_office_obj_one_seat ON office_objects (layout_id, agent_id) WHERE agent_id IS NOT NULL

index idx_mem_rank on agent_memories
CREATE INDEX idx_mem_rank ON agent_memories ((CASE importance WHEN 'EPHEMERAL' THEN 0.1 WHEN 'LOW' THEN 0.4 WHEN 'NORMAL' THEN 1.0 WHEN 'HIGH' THEN 2.0 ELSE 4.0 END) * (CASE typeof(confidence) WHEN 'real' THEN 0.5 + 0.5 * confidence ELSE 1e999 END), created_at, importance, confidence)

index idx_mem_damaged on agent_memories
CREATE INDEX idx_mem_damaged ON agent_memories (memory_id) WHERE (typeof(memory_id) != 'text' OR typeof(agent_id) != 'text' OR typeof(class) != 'text' OR typeof(content) != 'text' OR typeof(importance) != 'text' OR typeof(provenance) != 'text' OR typeof(visibility) != 'text' OR typeof(confidence) NOT IN ('real', 'integer') OR typeof(tags) != 'text' OR typeof(task_id) NOT IN ('text', 'null') OR typeof(related_agent) NOT IN ('text', 'null') OR typeof(pinned) != 'integer' OR typeof(superseded_by) NOT IN ('text', 'null') OR typeof(contradicts) != 'text' OR typeof(created_at) != 'integer' OR typeof(updated_at) != 'integer' OR typeof(access_count) != 'integer' OR typeof(last_accessed) != 'integer')

table agent_memory_words on agent_memory_words
CREATE VIRTUAL TABLE agent_memory_words USING fts5(words, tokenize = 'ascii', detail = 'none', columnsize = 0)

table agent_memory_words_data on agent_memory_words_data
CREATE TABLE 'agent_memory_words_data'(id INTEGER PRIMARY KEY, block BLOB)

table agent_memory_words_idx on agent_memory_words_idx
CREATE TABLE 'agent_memory_words_idx'(segid, term, pgno, PRIMARY KEY(segid, term)) WITHOUT ROWID

table agent_memory_words_content on agent_memory_words_content
CREATE TABLE 'agent_memory_words_content'(id INTEGER PRIMARY KEY, c0)

table agent_memory_words_config on agent_memory_words_config
CREATE TABLE 'agent_memory_words_config'(k PRIMARY KEY, v) WITHOUT ROWID

table agent_memory_word_rows on agent_memory_word_rows
CREATE VIRTUAL TABLE agent_memory_word_rows USING fts5vocab(agent_memory_words, instance)

table agent_memory_unindexed on agent_memory_unindexed
CREATE TABLE agent_memory_unindexed (memory_rowid INTEGER PRIMARY KEY)

trigger agent_memory_words_insert on agent_memories
CREATE TRIGGER agent_memory_words_insert AFTER INSERT ON agent_memories BEGIN INSERT INTO agent_memory_unindexed (memory_rowid) SELECT new.rowid WHERE NOT EXISTS (SELECT 1 FROM agent_memory_unindexed WHERE memory_rowid = new.rowid); END

trigger agent_memory_words_taken_by_update on agent_memories
CREATE TRIGGER agent_memory_words_taken_by_update BEFORE UPDATE OF memory_id ON agent_memories WHEN new.memory_id IS NOT old.memory_id BEGIN DELETE FROM agent_memory_words WHERE rowid = (SELECT rowid FROM agent_memories WHERE memory_id = new.memory_id); INSERT INTO agent_memory_unindexed (memory_rowid) SELECT m.rowid FROM agent_memories m WHERE m.memory_id = new.memory_id AND NOT EXISTS (SELECT 1 FROM agent_memory_unindexed WHERE memory_rowid = m.rowid); END

trigger agent_memory_words_update on agent_memories
CREATE TRIGGER agent_memory_words_update AFTER UPDATE ON agent_memories WHEN old.rowid IS NOT new.rowid OR old.content IS NOT new.content OR old.tags IS NOT new.tags BEGIN DELETE FROM agent_memory_words WHERE rowid = old.rowid; DELETE FROM agent_memory_unindexed WHERE memory_rowid = old.rowid; INSERT INTO agent_memory_unindexed (memory_rowid) SELECT new.rowid WHERE NOT EXISTS (SELECT 1 FROM agent_memory_unindexed WHERE memory_rowid = new.rowid); END

trigger agent_memory_words_delete on agent_memories
CREATE TRIGGER agent_memory_words_delete AFTER DELETE ON agent_memories BEGIN DELETE FROM agent_memory_words WHERE rowid = old.rowid; DELETE FROM agent_memory_unindexed WHERE memory_rowid = old.rowid; END

trigger agent_memory_words_taken_by_insert on agent_memories
CREATE TRIGGER agent_memory_words_taken_by_insert BEFORE INSERT ON agent_memories WHEN EXISTS (SELECT 1 FROM agent_memories WHERE memory_id = new.memory_id) BEGIN DELETE FROM agent_memory_words WHERE rowid = (SELECT rowid FROM agent_memories WHERE memory_id = new.memory_id); INSERT INTO agent_memory_unindexed (memory_rowid) SELECT m.rowid FROM agent_memories m WHERE m.memory_id = new.memory_id AND NOT EXISTS (SELECT 1 FROM agent_memory_unindexed WHERE memory_rowid = m.rowid); END

)golden";

}  // namespace kyv::testing
