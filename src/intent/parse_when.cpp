// The grammar of reminder time expressions, English only, over matching
// forms. Reading is all or nothing: a run matches when every one of its words
// belongs to the expression.
//
// Every production but one has a bounded number of words (a clock 2 to 4, a
// day 1 to 3, a duration 2, a plain reading at most 7); the one unbounded run
// is a weekday list ("every mon & thu and sat ..."). WhenReader keeps, for
// each word, where the run of list words starting there ends and how many
// weekday names came before it, so that any range is read in constant time
// and a whole sentence's tails in linear time.
#include <algorithm>
#include <array>
#include <utility>

#include "intent/parse.hpp"
#include "text/decimal.hpp"

namespace kyv::intent::parse {
namespace {

namespace calendar = schedule::calendar;

constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kWeek = 604'800'000;
// Bounds the count before it is multiplied, which keeps the product of `parse_duration` within
// range.
constexpr std::int64_t kLongestCount = 10'000;
// Reached by "on the 1st at 6 pm o'clock". A longer day or clock production must raise this limit,
// or its longest form stops matching.
constexpr std::size_t kLongestPlainReading = 7;  // a day (3) and a clock (4)
// `WhenReader::read` also uses this as the distance it looks back for "at", so it must cover the
// longest form `parse_clock` accepts.
constexpr std::size_t kLongestClock = 4;         // at, hour, mark, o'clock

using Words = std::span<const std::string>;

bool is_one_of(std::string_view word, std::initializer_list<std::string_view> options) {
    return std::ranges::find(options, word) != options.end();
}

// Removes every trailing `c`, not just one, so a word made only of that character becomes empty
// and callers must expect that.
std::string_view without_trailing(std::string_view word, char c) {
    while (!word.empty() && word.back() == c) word.remove_suffix(1);
    return word;
}

// Written out for ASCII, so the result does not depend on the locale and a byte of a multi-byte
// character is not a letter.
bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The weekday index 0..6 of a weekday name, or -1.
int weekday_index(std::string_view word) {
    // The position is the weekday index handed to the calendar, Sunday 0. Names with only two
    // spellings are padded with an empty one.
    static constexpr std::array<std::array<std::string_view, 3>, 7> kNames = {{
        {"sun", "sunday", ""},
        {"mon", "monday", ""},
        {"tue", "tuesday", ""},
        {"wed", "wednesday", ""},
        {"thu", "thur", "thursday"},
        {"fri", "friday", ""},
        {"sat", "saturday", ""},
    }};
    // None of the names ends in "s", so stripping loses nothing: "tues" becomes "tue" and "thurs"
    // becomes "thur".
    const std::string_view stem = without_trailing(word, 's');
    // The word "s" strips to nothing and would otherwise equal the empty padding of the first row
    // and be taken for Sunday.
    if (stem.empty()) return -1;
    for (std::size_t w = 0; w < kNames.size(); ++w) {
        if (std::ranges::find(kNames[w], stem) != kNames[w].end()) return static_cast<int>(w);
    }
    return -1;
}

bool is_list_connector(std::string_view word) {
    return word == "&" || word == "and";
}

// The hour word and meridiem of an at-clause, with its candidates.
enum class Meridiem { None, Am, Pm };

// Turns an hour word, already freed of "at", its mark and o'clock, into one or two readings, or
// nothing when it is no time. Every `Clock` returned has at least one candidate, which
// `parse_schedule` relies on.
std::optional<Clock> clock_of(std::string_view hour_word, Meridiem meridiem) {
    if (hour_word == "noon" || hour_word == "midday") return Clock{{{12, 0}}, false};
    if (hour_word == "midnight") return Clock{{{0, 0}}, false};

    const std::size_t colon = hour_word.find(':');
    const std::string_view hour_text = hour_word.substr(0, colon);
    int minute = 0;
    if (colon != std::string_view::npos) {
        const std::string_view mm = hour_word.substr(colon + 1);
        // Minutes need exactly two characters, so "6:5" is refused, and so is "6:60" by the range
        // check.
        const auto value = mm.size() == 2 ? text::parse_digits<int>(mm) : std::nullopt;
        if (!value || *value > 59) return std::nullopt;
        minute = *value;
    }
    std::optional<int> hour = text::parse_digits<int>(hour_text);
    // Remembers how the hour was written, because "nine" and "09" have values on the same dial but
    // only the first is ambiguous.
    const bool digits = hour.has_value();
    if (!hour) hour = number_word(hour_text);
    if (!hour || *hour > 23) return std::nullopt;
    const int h = *hour;

    if (meridiem != Meridiem::None) {
        // A mark needs an hour of the twelve-hour dial: "13 pm" and "0 am" are refused. Below, 12
        // am becomes 0, 12 pm stays 12 and 6 pm becomes 18.
        if (h < 1 || h > 12) return std::nullopt;
        if (meridiem == Meridiem::Am) return Clock{{{h == 12 ? 0 : h, minute}}, false};
        return Clock{{{h == 12 ? 12 : h + 12, minute}}, false};
    }
    // An hour of the twelve-hour dial written the everyday way ("9", "11",
    // "nine") could be either half of the day; "09", "0" and "13".."23" cannot.
    const bool dial_hour = h >= 1 && h <= 12;
    // Looks at the hour part only: "6:30" has the hour text "6" and gives 6:30 and 18:30, while
    // "06:30" gives 6:30 alone.
    const bool everyday_form =
        !digits || hour_text.size() == 1 || (hour_text.size() == 2 && hour_text[0] != '0');
    if (dial_hour && everyday_form) {
        // Noon goes first because a repeating reminder takes the first candidate. For the other
        // hours the morning comes first, and h is at most 11 there, so h + 12 stays within 23.
        if (h == 12) return Clock{{{12, minute}, {0, minute}}, true};
        return Clock{{{h, minute}, {h + 12, minute}}, true};
    }
    return Clock{{{h, minute}}, false};
}

// "am", "a.m", "pm", "p.m" at the end of `word`: the meridiem and the length
// of the mark.
std::pair<Meridiem, std::size_t> trailing_mark(std::string_view word) {
    for (const auto& [mark, meridiem] : {std::pair<std::string_view, Meridiem>{"a.m", Meridiem::Am},
                                         {"am", Meridiem::Am},
                                         {"p.m", Meridiem::Pm},
                                         {"pm", Meridiem::Pm}}) {
        // The length is returned with the meridiem so that the caller can cut the mark off the
        // hour.
        if (word.ends_with(mark)) return {meridiem, mark.size()};
    }
    return {Meridiem::None, 0};
}

std::optional<WhenExpression> plain_reading(Words words) {
    if (words.size() > kLongestPlainReading) return std::nullopt;
    // The empty braces select the first alternative of each variant, `Once` and `None`, so the
    // order of alternatives in the header matters here.
    if (auto clock = parse_clock(words)) return WhenExpression{std::move(clock), {}, {}};
    if (auto day = parse_day(words)) return WhenExpression{std::nullopt, {}, std::move(*day)};
    // Tries every split into two non-empty parts, day first and then clock first, so "tomorrow at
    // 6" and "at 6 tomorrow" give the same expression. The length check above keeps this to six
    // splits at most.
    for (std::size_t u = 1; u < words.size(); ++u) {
        const Words head = words.first(u);
        const Words tail = words.subspan(u);
        if (auto day = parse_day(head)) {
            if (auto clock = parse_clock(tail)) return WhenExpression{clock, {}, *day};
        }
        if (auto clock = parse_clock(head)) {
            if (auto day = parse_day(tail)) return WhenExpression{clock, {}, *day};
        }
    }
    return std::nullopt;
}

// "the" ordinal, or the ordinal alone.
std::optional<int> month_day_after_on(Words words) {
    // Reads what follows "every month on": both "the 5th" and "5th" are accepted here, whereas
    // `parse_day` insists on "the".
    if (words.size() == 2 && words[0] == "the") return parse_ordinal(words[1]);
    if (words.size() == 1) return parse_ordinal(words[0]);
    return std::nullopt;
}

}  // namespace

std::optional<int> number_word(std::string_view word) {
    static constexpr std::array<std::string_view, 12> kWords = {"one",  "two", "three",  "four",
                                                                "five", "six", "seven",  "eight",
                                                                "nine", "ten", "eleven", "twelve"};
    const auto it = std::ranges::find(kWords, word);
    if (it == kWords.end()) return std::nullopt;
    // The position in the list plus one is the value, so the words must stay in counting order.
    return static_cast<int>(it - kWords.begin()) + 1;
}

std::optional<std::string_view> weekday_code(std::string_view word) {
    const int w = weekday_index(word);
    if (w < 0) return std::nullopt;
    // The code depends on the index alone, so the result does not refer to the storage of `word`.
    return calendar::weekday_code(w);
}

// Splits the word from the back: "21st" has two trailing letters, leaving the digits "21". "first"
// is all letters and fails as a suffix.
std::optional<int> parse_ordinal(std::string_view word) {
    std::size_t letters = 0;
    while (letters < word.size() && is_ascii_letter(word[word.size() - 1 - letters])) ++letters;
    const std::string_view suffix = word.substr(word.size() - letters);
    if (!suffix.empty() && !is_one_of(suffix, {"st", "nd", "rd", "th"})) return std::nullopt;
    const std::string_view digits = word.substr(0, word.size() - letters);
    if (digits.size() > 2) return std::nullopt;
    const auto value = text::parse_digits<int>(digits);
    // Only the general range is checked; whether a given month has a 31st is not decided here.
    if (!value || *value < 1 || *value > 31) return std::nullopt;
    return value;
}

// Exactly two words, so "2 hours" gives 7,200,000 and "an hour" gives 3,600,000, while "half an
// hour" is no duration.
std::optional<std::int64_t> parse_duration(Words words) {
    if (words.size() != 2) return std::nullopt;
    const std::string_view count_word = words[0];
    std::optional<std::int64_t> count;
    if (count_word == "a" || count_word == "an") {
        count = 1;
    } else if (auto digits = text::parse_digits<std::int64_t>(count_word)) {
        count = digits;
    } else if (auto named = number_word(count_word)) {
        count = *named;
    }
    // Rejecting zero here is what makes every delay and interval greater than 0.
    if (!count || *count < 1 || *count > kLongestCount) return std::nullopt;

    const std::string_view unit = without_trailing(words[1], 's');
    std::int64_t unit_ms = 0;
    if (unit == "hr" || unit == "hour")
        unit_ms = kHour;
    else if (unit == "min" || unit == "minute")
        unit_ms = kMinute;
    else if (unit == "day")
        unit_ms = kDay;
    else if (unit == "week")
        unit_ms = kWeek;
    else
        return std::nullopt;
    return *count * unit_ms;  // at most 10000 weeks: far inside 64 bits
}

std::optional<std::string> parse_weekday_list(Words words) {
    // Builds a reader for this one question, which is linear in the words. A caller with many
    // ranges of one sentence should keep a single `WhenReader`.
    return WhenReader(words).weekday_list(0, words.size());
}

std::optional<Clock> parse_clock(Words words) {
    // Two words are the minimum, so `rest` is not empty when its last word is read. The leading
    // "at" is required: "6pm" alone is not a clock.
    if (words.size() < 2 || words.size() > kLongestClock || words[0] != "at") return std::nullopt;
    Words rest = words.subspan(1);
    if (is_one_of(rest.back(), {"oclock", "o'clock"})) rest = rest.first(rest.size() - 1);
    // Only reached with nothing left for "at o'clock", where the hour is missing.
    if (rest.empty()) return std::nullopt;

    // Final dots are dropped for this comparison, so a mark standing apart may be "pm", "pm.",
    // "p.m" or "p.m.".
    const std::string_view last = without_trailing(rest.back(), '.');
    if (is_one_of(last, {"am", "a.m", "pm", "p.m"})) {
        // A separate mark needs exactly one hour word before it: "at pm" and "at 6 30 pm" are
        // refused.
        if (rest.size() != 2) return std::nullopt;
        return clock_of(rest[0], last.front() == 'a' ? Meridiem::Am : Meridiem::Pm);
    }
    if (rest.size() != 1) return std::nullopt;
    std::string_view hour_word = rest[0];
    const auto [meridiem, mark_size] = trailing_mark(hour_word);
    if (meridiem != Meridiem::None && hour_word.size() > mark_size) {
        // "6:30pm" is cut to "6:30" and read with Pm as 18:30, the same as when the mark stands
        // apart.
        hour_word.remove_suffix(mark_size);
        return clock_of(hour_word, meridiem);
    }
    return clock_of(hour_word, Meridiem::None);
}

std::optional<DayRef> parse_day(Words words) {
    const auto weekday = [](std::string_view word) -> std::optional<DayRef> {
        if (auto code = weekday_code(word)) return day::Weekday{*code};
        return std::nullopt;
    };
    const auto month_day = [](std::string_view word) -> std::optional<DayRef> {
        if (auto d = parse_ordinal(word)) return day::MonthDay{*d};
        return std::nullopt;
    };
    // The number of words selects the form, so no word can be left over unnoticed. A bare "5th" is
    // not a day; it needs "the" before it.
    switch (words.size()) {
        case 1:
            if (is_one_of(words[0], {"today", "tonight"})) return day::Today{};
            if (is_one_of(words[0], {"tomorrow", "tmrw", "tmr"})) return day::Tomorrow{};
            return weekday(words[0]);
        case 2:
            // The three words lead to the same result: "next friday" yields the same `DayRef` as
            // "on friday", and the difference is not passed on.
            if (is_one_of(words[0], {"on", "next", "this"})) return weekday(words[1]);
            if (words[0] == "the") return month_day(words[1]);
            return std::nullopt;
        case 3:
            if (words[0] != "on") return std::nullopt;
            if (words[1] == "next") return weekday(words[2]);
            if (words[1] == "the") return month_day(words[2]);
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

std::optional<WhenExpression> parse_when(Words words) {
    return WhenReader(words).read(0, words.size());
}

// For "every mon & thu at", `weekday_` is -1, 1, -1, 4, -1, `weekdays_before_` is 0, 0, 1, 1, 2, 2
// and `list_end_` is 0, 4, 4, 4, 4, 5. The last two have one entry more than there are words, so
// the end of the sentence is a valid index.
WhenReader::WhenReader(Words words)
    : words_(words),
      weekday_(words.size()),
      list_end_(words.size() + 1),
      weekdays_before_(words.size() + 1) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        weekday_[i] = static_cast<std::int8_t>(weekday_index(words[i]));
        // A running total whose first entry is 0, so the difference of two entries counts the
        // weekday names in the range between them.
        weekdays_before_[i + 1] = weekdays_before_[i] + (weekday_[i] >= 0 ? 1 : 0);
    }
    list_end_[words.size()] = words.size();
    // Runs from right to left because each entry continues the one after it. The condition tests
    // before it decrements, so index 0 is visited and the unsigned counter does not wrap within
    // the body.
    for (std::size_t i = words.size(); i-- > 0;) {
        const bool list_word = weekday_[i] >= 0 || is_list_connector(words[i]);
        list_end_[i] = list_word ? list_end_[i + 1] : i;
    }
}

std::optional<std::string> WhenReader::weekday_list(std::size_t begin, std::size_t end) const {
    // The range is a list only if the run of list words starting at `begin` reaches at least
    // `end`. The empty range is ruled out first.
    if (begin >= end || list_end_[begin] < end) return std::nullopt;
    // Connectors alone, such as "and &", are list words but name no day.
    if (weekdays_before_[end] == weekdays_before_[begin]) return std::nullopt;
    std::string codes;
    // Three letters and a comma for each name, one character more than the joined text needs.
    codes.reserve(4 * (weekdays_before_[end] - weekdays_before_[begin]));
    for (std::size_t i = begin; i < end; ++i) {
        if (weekday_[i] < 0) continue;
        if (!codes.empty()) codes += ',';
        codes += calendar::weekday_code(weekday_[i]);
    }
    return codes;
}

// `end` is where the clock starts, or the end of the run when there is none, so the clock is not
// among the words seen here.
std::optional<Recurrence> WhenReader::recurrence_of(std::size_t begin, std::size_t end) const {
    const Words prefix = words_.subspan(begin, end - begin);
    if (prefix.size() == 1 && prefix[0] == "daily") return recurrence::Daily{};

    // Shifts the positions by one when "on" leads: "the 1st of every month" has five words, with
    // "on" six.
    const std::size_t on = !prefix.empty() && prefix[0] == "on" ? 1 : 0;
    if (prefix.size() == on + 5 && prefix[on] == "the" && prefix[on + 2] == "of" &&
        is_one_of(prefix[on + 3], {"each", "every"}) && prefix[on + 4] == "month") {
        if (auto d = parse_ordinal(prefix[on + 1])) return recurrence::Monthly{*d};
    }

    if (prefix.empty() || prefix[0] != "every") return std::nullopt;
    const Words r = prefix.subspan(1);
    if (r.size() == 1 && is_one_of(r[0], {"weekday", "weekdays"}))
        return recurrence::Weekly{"MON,TUE,WED,THU,FRI"};
    if (r.size() == 1 && r[0] == "day") return recurrence::Daily{};
    if (r.size() >= 2 && r[0] == "week" && r[1] == "on") {
        // The reader's tables use positions in the whole sentence, so the list starts at `begin`
        // plus the three words "every week on". If nothing follows, the range is empty and gives
        // no list.
        if (auto days = weekday_list(begin + 3, end)) return recurrence::Weekly{std::move(*days)};
        return std::nullopt;
    }
    if (r.size() >= 2 && r[0] == "month" && r[1] == "on") {
        if (auto d = month_day_after_on(r.subspan(2))) return recurrence::Monthly{*d};
        return std::nullopt;
    }
    if (auto ms = parse_duration(r)) return recurrence::Interval{*ms};
    if (auto days = weekday_list(begin + 1, end)) return recurrence::Weekly{std::move(*days)};
    return std::nullopt;
}

std::optional<WhenExpression> WhenReader::read(std::size_t begin, std::size_t end) const {
    const Words run = words_.subspan(begin, end - begin);
    if (run.empty()) return std::nullopt;

    // A delay: "in" and a duration, nothing else.
    if (run.size() == 3 && run[0] == "in") {
        if (auto ms = parse_duration(run.subspan(1)))
            return WhenExpression{std::nullopt, recurrence::Once{}, day::In{*ms}};
    }

    // The clock at the end: the right-most "at" (not the first word) whose
    // tail reads as a clock. A tail longer than a clock never does, so only
    // the last few words are looked at.
    std::optional<Clock> clock;
    std::size_t prefix_end = end;
    // Starting after `begin` leaves a run that opens with "at" to `plain_reading`. The test
    // against `kLongestClock` keeps the unsigned subtraction from wrapping near the start of the
    // sentence.
    const std::size_t lowest = std::max(begin + 1, end >= kLongestClock ? end - kLongestClock : 0);
    // In "every mon at 6 pm" the search passes "pm" and "6", then reads "at 6 pm" as 18:00. The
    // recurrence is then sought in "every mon" alone.
    for (std::size_t at = end; at-- > lowest;) {
        if (words_[at] != "at") continue;
        if (auto read = parse_clock(words_.subspan(at, end - at))) {
            clock = std::move(read);
            prefix_end = at;
            break;
        }
    }

    if (auto recurrence = recurrence_of(begin, prefix_end))
        return WhenExpression{std::move(clock), std::move(*recurrence), day::None{}};
    // Without a recurrence the clock found above is dropped and the whole run is read afresh,
    // because here the clock may also stand before the day.
    return plain_reading(run);
}

}  // namespace kyv::intent::parse
