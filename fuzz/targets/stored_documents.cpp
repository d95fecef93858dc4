// Documents read back from the database, as stored by this or an older build
// or by hand: the input is a byte that picks the document, then its stored
// text, on a database in memory:
//   0  the hotkey bindings setting (hotkeys::store::load)
//   1  the overlay position setting (overlay::position::load_position)
//   2  an agent row: its name, role, description, instructions,
//      personality, goals, grants and status columns, each after a NUL
//      (agents::store::get, which reads the structured columns)
//   3  the update settings: the channel, automatic-check and last-check
//      texts, each after a NUL (update::commands::read_channel,
//      read_auto_check, read_last_checked), and the cooldown decision made
//      of them at a few moments (check_decision)
// What is read, written back as the program writes it, reads back as itself.
#include <array>
#include <cstdlib>
#include <string>

#include "agents/store.hpp"
#include "fuzz_db.hpp"
#include "fuzz_input.hpp"
#include "hotkeys/store.hpp"
#include "overlay/position.hpp"
#include "settings/store.hpp"
#include "update/commands.hpp"

namespace {

using namespace kyv;

db::Connection& documents_database() {
    static db::Connection conn = fuzz::memory_database();
    return conn;
}

void store_setting(db::Connection& conn, std::string_view key, std::string_view value) {
    if (!conn.execute("INSERT INTO app_settings (key, value, updated_at) VALUES (?1, ?2, 0) "
                      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                      {key, value}))
        std::abort();
}

void hotkey_bindings(db::Connection& conn, std::string_view stored) {
    store_setting(conn, settings::kHotkeyBindingsKey, stored);
    const auto bindings = hotkeys::store::load(conn);
    if (!hotkeys::store::save(conn, bindings, 0)) return;  // not valid: never written
    if (hotkeys::store::load(conn) != bindings) std::abort();
}

void overlay_position(db::Connection& conn, std::string_view stored) {
    store_setting(conn, settings::kOverlayPositionKey, stored);
    const auto position = overlay::position::load_position(conn);
    if (!position) return;
    if (!overlay::position::save_position(conn, position->x, position->y, 0)) std::abort();
    if (overlay::position::load_position(conn) != position) std::abort();
}

void agent_record(db::Connection& conn, std::string_view stored) {
    const auto f = fuzz::fields(stored, 8);
    if (!conn.execute("INSERT INTO agents (agent_id, name, role, description, instructions, "
                      "personality, goals, grants, status, created_at, updated_at, state_since) "
                      "VALUES ('agent-fuzz', ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1, 1, 1)",
                      {f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]}))
        return;  // not text SQLite takes (a NUL in the middle is fine; this is not)
    const auto agent = agents::store::get(conn, "agent-fuzz");
    if (agent && *agent) {
        nlohmann::ordered_json shown = **agent;
        (void)shown.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (!agents::store::update(conn, **agent)) std::abort();
        auto again = agents::store::get(conn, "agent-fuzz");
        if (!again || !*again) std::abort();
        (*again)->updated_at = (*agent)->updated_at;
        if (**again != **agent) std::abort();
    }
    if (!conn.exec_batch("DELETE FROM agents")) std::abort();
}

// The decision's fields say what its kind says of `since` = now - last.
void check_cooldown(bool auto_check, std::optional<std::int64_t> last, std::int64_t now) {
    using Kind = update::commands::CheckDecision::Kind;
    using update::commands::kCooldownMs;
    const update::commands::CheckDecision d = update::commands::check_decision(auto_check, last, now);
    const bool right = [&] {
        switch (d.kind) {
            case Kind::Disabled:
                return !auto_check;
            case Kind::FirstEver:
                return auto_check && !last;
            case Kind::ClockWentBackwards:
                return auto_check && last && now < *last && d.last == *last && d.now == now;
            case Kind::TooSoon:
                return auto_check && last && now >= *last && d.since_ms >= 0 &&
                       d.since_ms < kCooldownMs && d.retry_in_ms == kCooldownMs - d.since_ms;
            case Kind::CooldownElapsed:
                return auto_check && last && now >= *last && d.since_ms >= kCooldownMs;
        }
        return false;
    }();
    if (!right) std::abort();
    (void)nlohmann::ordered_json(d).dump();
}

void update_settings(db::Connection& conn, std::string_view stored) {
    using namespace update::commands;
    // As texts of their own: a field of no bytes may have no address, which
    // the database would store as NULL.
    const auto fields = fuzz::fields(stored, 3);
    const std::array<std::string, 3> f = {std::string(fields[0]), std::string(fields[1]),
                                          std::string(fields[2])};
    store_setting(conn, settings::kUpdateChannelKey, f[0]);
    store_setting(conn, settings::kUpdateAutoCheckKey, f[1]);
    store_setting(conn, settings::kUpdateLastCheckedKey, f[2]);
    const UpdateChannel channel = read_channel(&conn);
    const bool auto_check = read_auto_check(&conn);
    const std::optional<std::int64_t> last = read_last_checked(&conn);
    if (const auto named = parse_channel(f[0]); named && *named != channel) std::abort();
    const std::int64_t at = last.value_or(0);
    for (const std::int64_t now : {std::int64_t{0}, at, at == INT64_MAX ? at : at + 1,
                                   at < INT64_MAX - kCooldownMs ? at + kCooldownMs : at, INT64_MAX,
                                   INT64_MIN})
        check_cooldown(auto_check, last, now);
    // Written back as the commands write them, each reads back as itself.
    if (!settings::set(conn, settings::kUpdateChannelKey, channel_word(channel), 0)) std::abort();
    const auto auto_written =
        auto_check ? settings::clear(conn, settings::kUpdateAutoCheckKey)
                   : settings::set(conn, settings::kUpdateAutoCheckKey, "false", 0);
    if (!auto_written) std::abort();
    if (last) {
        if (!settings::set(conn, settings::kUpdateLastCheckedKey, fmt::format("{}", *last), 0))
            std::abort();
    } else if (!settings::clear(conn, settings::kUpdateLastCheckedKey)) {
        std::abort();
    }
    if (read_channel(&conn) != channel || read_auto_check(&conn) != auto_check ||
        read_last_checked(&conn) != last)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)documents_database();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::text_of(data, size);
    if (input.empty()) return 0;
    db::Connection& conn = documents_database();
    switch (fuzz::first_byte(input) % 4) {
        case 0:
            hotkey_bindings(conn, input.substr(1));
            break;
        case 1:
            overlay_position(conn, input.substr(1));
            break;
        case 2:
            agent_record(conn, input.substr(1));
            break;
        default:
            update_settings(conn, input.substr(1));
            break;
    }
    return 0;
}
