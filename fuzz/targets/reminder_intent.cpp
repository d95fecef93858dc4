// The reminder-intent sentence as intent_propose reads it: the input is the
// caller's nowMs (eight bytes, little-endian, two's complement), the zone, a
// NUL and the sentence. A proposal's first fire is what the schedule
// calendar computes from its own fields at that instant.
#include <cstdlib>
#include <string>
#include <variant>

#include "fuzz_input.hpp"
#include "intent/parse.hpp"
#include "schedule/calendar.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kyv;
    if (size < 8) return 0;
    std::uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | data[i];
    const auto now = static_cast<std::int64_t>(bits);
    const auto parts = fuzz::fields(fuzz::text_of(data + 8, size - 8), 2);
    const auto outcome =
        intent::parse::intent_propose(std::string(parts[1]), now, std::string(parts[0]));
    if (!outcome) return 0;
    if (const auto* p = std::get_if<intent::parse::ScheduleProposal>(&*outcome)) {
        const schedule::calendar::Calendar calendar(p->tz);
        if (calendar.next_fire({p->rule, p->rule_detail, p->local_time}, p->tz, now) !=
            p->first_fire_at)
            std::abort();
    }
    nlohmann::ordered_json shown = *outcome;
    (void)shown.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return 0;
}
