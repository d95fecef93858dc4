// The sentence as a whole: the zone gate, normalisation, the opening that
// makes it a request for a reminder, where its time expression stands and
// what the reminder is about; then the proposal (parse_schedule.cpp).
//
// The time expression is looked for first at the end ("remind me to call mum
// at 6pm": the first tail that reads, from the left, decides), then at the
// start, before a lead-in ("remind me tomorrow at 9 to water the plants").
// Both searches offer O(n) ranges to one WhenReader, each read in constant
// time, so the whole sentence costs time linear in its length however long
// it is; the text is never cut.
#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "intent/parse.hpp"
#include "text/text.hpp"

namespace kyv::intent::parse {
namespace {

namespace calendar = schedule::calendar;

constexpr std::string_view kUnknownZone =
    "`{}` is not an offset this build can resolve. Send `UTC`, or an explicit offset such as "
    "`UTC-05:00`.";
constexpr std::string_view kNoSubject =
    "You told me when, but not what to remind you about. Try \"remind me to call mum at 6pm\".";
constexpr std::string_view kNoTime =
    "I read that as a reminder to {}, but you did not say when. Give me a time — \"at 6pm\", "
    "\"tomorrow at 9\", \"in 20 minutes\" — and I will propose one.";

using Words = std::span<const std::string>;

// Phrases that introduce the subject, in matching forms.
constexpr std::array<std::array<std::string_view, 4>, 9> kLeadIns = {{
    {"to"},
    {"about"},
    {"for"},
    {"that", "i", "need", "to"},
    {"that", "i", "have", "to"},
    {"that", "i", "should"},
    {"i", "need", "to"},
    {"i", "have", "to"},
    {"i", "should"},
}};

// Trimmed; then trailing blanks, "!", "." and "?" removed in any mix.
std::string_view normalise(std::string_view sentence) {
    std::string_view s = text::trim(sentence);
    while (!s.empty() && std::string_view(" !.?").find(s.back()) != std::string_view::npos)
        s.remove_suffix(1);
    return s;
}

// Unicode lower case, trailing ",", ";" and ":" removed.
std::string matching_form(std::string_view typed) {
    std::string word = text::to_unicode_lower(typed);
    while (!word.empty() && (word.back() == ',' || word.back() == ';' || word.back() == ':'))
        word.pop_back();
    return word;
}

// Where the body starts after the opening ("hey kyv, could you please
// remind me", "set up a reminder"), or nothing when the sentence does not
// open as a request for a reminder.
std::optional<std::size_t> body_start(Words words) {
    std::size_t i = 0;
    const auto is = [&](std::size_t at, std::string_view word) {
        return at < words.size() && words[at] == word;
    };
    if (is(0, "hey")) {
        if (words.size() == 1) return std::nullopt;
        i = is(1, "kyv") ? 2 : 1;
    } else if (is(0, "kyv")) {
        i = 1;
    }
    while (i < words.size()) {
        const std::string& word = words[i];
        if (word == "pls" || word == "please") {
            ++i;
        } else if ((word == "can" || word == "could" || word == "would" || word == "will") &&
                   is(i + 1, "you")) {
            i += 2;
        } else if (word == "remind" && is(i + 1, "me")) {
            return i + 2;
        } else if (word == "set") {
            std::size_t j = i + 1;
            while (is(j, "a") || is(j, "an") || is(j, "up") || is(j, "me")) ++j;
            if (!is(j, "reminder")) return std::nullopt;
            return j + 1;
        } else {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

bool is_empty_subject(const std::optional<std::string>& subject) {
    return !subject || subject->empty();
}

}  // namespace

std::optional<std::size_t> lead_in_length(Words words) {
    std::optional<std::size_t> longest;
    for (const auto& phrase : kLeadIns) {
        const std::size_t length = static_cast<std::size_t>(
            std::ranges::count_if(phrase, [](auto w) { return !w.empty(); }));
        if (length >= words.size()) continue;  // a phrase must leave a word after it
        if (!std::equal(phrase.begin(), phrase.begin() + length, words.begin())) continue;
        if (!longest || length > *longest) longest = length;
    }
    return longest;
}

std::optional<std::string> subject_of(Words words, std::span<const std::string_view> typed) {
    const auto lead_in = lead_in_length(words);
    if (!lead_in) return std::nullopt;
    std::string joined;
    for (std::size_t i = *lead_in; i < typed.size(); ++i) {
        if (i > *lead_in) joined += ' ';
        joined += typed[i];
    }
    std::string_view subject = text::trim(joined);
    while (!subject.empty() &&
           std::string_view(",-:;").find(subject.back()) != std::string_view::npos)
        subject.remove_suffix(1);
    return std::string(text::trim(subject));
}

Result<ReminderProposal> intent_propose(std::string sentence, std::int64_t now_ms, std::string tz) {
    TRY(calendar::reject_local_zone(tz));
    const calendar::Calendar cal(tz);
    // LOCAL is refused above, so this asks exactly whether tz has an offset
    // at both instants the calendar checks.
    if (!cal.zone_is_known(tz)) return fail(fmt::format(fmt::runtime(kUnknownZone), tz));

    const std::string_view description = normalise(sentence);
    const std::vector<std::string_view> typed = text::split_white_space(description);
    std::vector<std::string> words;
    words.reserve(typed.size());
    for (const std::string_view w : typed) words.push_back(matching_form(w));

    const auto start = body_start(words);
    if (!start || *start >= words.size()) return NotAReminder{};
    const Words body = Words(words).subspan(*start);
    const auto body_typed = std::span<const std::string_view>(typed).subspan(*start);
    const WhenReader reader(body);

    const auto propose = [&](const WhenExpression& when,
                             std::optional<std::string> subject) -> ReminderProposal {
        if (is_empty_subject(subject)) return refusal("", "NO_SUBJECT", std::string(kNoSubject));
        return parse_schedule(when, std::move(*subject), std::string(description), cal, tz, now_ms);
    };

    // The time last: the first tail that reads decides.
    for (std::size_t s = 0; s < body.size(); ++s) {
        if (const auto when = reader.read(s, body.size()))
            return propose(*when, subject_of(body.first(s), body_typed.first(s)));
    }
    // The time first, before a lead-in.
    for (std::size_t n = body.size() - 1; n >= 1; --n) {
        if (!lead_in_length(body.subspan(n))) continue;
        if (const auto when = reader.read(0, n))
            return propose(*when, subject_of(body.subspan(n), body_typed.subspan(n)));
    }
    // No time at all.
    auto subject = subject_of(body, body_typed);
    if (is_empty_subject(subject)) return NotAReminder{};
    std::string message = fmt::format(fmt::runtime(kNoTime), *subject);
    return refusal(std::move(*subject), "NO_TIME", std::move(message));
}

}  // namespace kyv::intent::parse
