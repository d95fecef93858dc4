// The reminder-intent sentence as intent_propose reads it: the input is the
// zone, a NUL and the sentence, read at a fixed instant. A proposal's first
// fire is what the schedule calendar computes from its own fields.
#include <cstdlib>
#include <string>
#include <variant>

#include "fuzz_input.hpp"
#include "intent/parse.hpp"
#include "schedule/calendar.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kyv;
    constexpr std::int64_t kNow = 1'700'000'000'000;
    const auto parts = fuzz::fields(fuzz::text_of(data, size), 2);
    const auto outcome =
        intent::parse::intent_propose(std::string(parts[1]), kNow, std::string(parts[0]));
    if (!outcome) return 0;
    if (const auto* p = std::get_if<intent::parse::ScheduleProposal>(&*outcome)) {
        const schedule::calendar::Calendar calendar(p->tz);
        if (calendar.next_fire({p->rule, p->rule_detail, p->local_time}, p->tz, kNow) !=
            p->first_fire_at)
            std::abort();
    }
    nlohmann::ordered_json shown = *outcome;
    (void)shown.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return 0;
}
