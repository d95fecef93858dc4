// Schedule records as schedules_create makes and stores them: the input is
// its twelve arguments, each after a NUL: title, description, rule, rule
// detail, local time, zone, first fire time, catch-up, grace, channels
// (separated by ","), the agent and the team. An empty field is an argument
// not given; the two times are decimal. The draft is made by the command's
// own steps (create_draft) and stored by the store on a database in memory,
// after the same instant the calendar judges from; then read back. A stored
// schedule reads back as stored, and its next fire is the first fire time
// given or else the calendar's first occurrence.
#include <charconv>
#include <cstdlib>
#include <string>

#include "fuzz_db.hpp"
#include "fuzz_input.hpp"
#include "schedule/calendar.hpp"
#include "schedule/commands.hpp"
#include "schedule/store.hpp"

namespace {

using kyv::schedule::store::NewSchedule;

kyv::db::Connection& schedule_database() {
    static kyv::db::Connection conn = kyv::fuzz::memory_database();
    return conn;
}

std::optional<std::string> given(std::string_view field) {
    return field.empty() ? std::nullopt : std::optional<std::string>(field);
}

std::optional<std::int64_t> given_number(std::string_view field) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (field.empty() || error != std::errc() || end != field.data() + field.size())
        return std::nullopt;
    return value;
}

std::optional<std::vector<std::string>> given_list(std::string_view field) {
    if (field.empty()) return std::nullopt;
    std::vector<std::string> items;
    for (;;) {
        const auto comma = field.find(',');
        items.emplace_back(field.substr(0, comma));
        if (comma == std::string_view::npos) return items;
        field.remove_prefix(comma + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)schedule_database();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kyv;
    using namespace kyv::schedule;
    constexpr std::int64_t kNow = 1'700'000'000'000;
    db::Connection& conn = schedule_database();
    static const calendar::Calendar kCalendar("UTC");

    const auto f = fuzz::fields(fuzz::text_of(data, size), 12);
    const auto draft =
        create_draft(std::string(f[0]), given(f[1]), std::string(f[2]), given(f[3]), given(f[4]),
                     std::string(f[5]), given_number(f[6]), given(f[7]), given_number(f[8]),
                     given_list(f[9]), given(f[10]), given(f[11]));
    if (!draft) return 0;
    const auto stored = store::insert(conn, *draft, kCalendar, kNow);
    if (stored) {
        const auto read = store::get(conn, stored->schedule_id);
        if (!read || !*read || **read != *stored) std::abort();
        const auto next =
            draft->first_fire_at
                ? draft->first_fire_at
                : kCalendar.next_fire({draft->rule, draft->rule_detail, draft->local_time},
                                      draft->tz, kNow);
        if (next != stored->next_fire_at) std::abort();
        if (!conn.exec_batch("DELETE FROM task_schedules")) std::abort();
    }
    return 0;
}
