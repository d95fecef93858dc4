// Schedule records as schedules_create stores them: the input is title, rule,
// rule detail, local time, zone, catch-up and channels (each after a NUL),
// inserted through the store on a temporary database, read back, and its next
// fire computed by the calendar after the same instant. A stored schedule's
// next fire is the calendar's first occurrence.
#include <cstdlib>
#include <string>

#include "db/migrations.hpp"
#include "fuzz_db.hpp"
#include "fuzz_input.hpp"
#include "schedule/calendar.hpp"
#include "schedule/commands.hpp"
#include "schedule/store.hpp"

namespace {

struct ScheduleDatabase {
    kyv::fuzz::TempDatabase file;
    kyv::db::Connection conn = [this] {
        auto opened = kyv::schedule::store::open(file.path());
        if (!opened || !kyv::db::migrations::bring_up_to_date(*opened, file.path())) std::abort();
        return std::move(*opened);
    }();
};

ScheduleDatabase& schedule_database() {
    static ScheduleDatabase database;
    return database;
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
    db::Connection& conn = schedule_database().conn;
    static const calendar::Calendar kCalendar("UTC");

    const auto f = fuzz::fields(fuzz::text_of(data, size), 7);
    (void)calendar::parse_date(f[2]);
    (void)calendar::parse_local_time(f[3]);
    (void)calendar::reject_local_zone(f[4]);
    (void)kCalendar.zone_is_known(f[4]);
    store::NewSchedule schedule = store::new_draft(std::string(kOperator), std::string(f[0]),
                                                   std::string(f[4]));
    schedule = store::set_rule(std::move(schedule), f[1], std::string(f[2]), std::string(f[3]));
    schedule = store::set_catch_up(std::move(schedule), f[5]);
    schedule.channels = store::split_channels(f[6]);
    const auto stored = store::insert(conn, schedule, kCalendar, kNow);
    if (stored) {
        const auto read = store::get(conn, stored->schedule_id);
        if (!read || !*read || (*read)->next_fire_at != stored->next_fire_at) std::abort();
        const auto next = kCalendar.next_fire({schedule.rule, schedule.rule_detail, schedule.local_time},
                                              schedule.tz, kNow);
        if (next != stored->next_fire_at) std::abort();
    }
    if (!conn.exec_batch("DELETE FROM task_schedules")) std::abort();
    return 0;
}
