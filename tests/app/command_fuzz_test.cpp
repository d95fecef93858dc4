// Random arguments for every command of the table: the argument reader never
// crashes, every call gets exactly one answer, a rejection always names one
// of the command's own keys, and well-typed arguments are always accepted.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "app/command_table.hpp"
#include "fixtures/command_harness.hpp"

namespace kyv::app {
using namespace kyv::command;
namespace {

using kyv::testing::CommandHarness;
using nlohmann::json;

// All values are drawn from one generator, so the seed and the order of draws fix the whole run.
// Adding, removing or reordering a draw changes every value after it.
class Fuzzer {
  public:
    explicit Fuzzer(std::uint64_t seed) : rng_(seed) {}

    bool chance(int percent) { return pick(100) < static_cast<std::uint64_t>(percent); }
    // `n` must be at least 1. pick(8) gives 0 to 7, but pick(0) would wrap `n - 1` round to the
    // largest 64-bit value.
    std::uint64_t pick(std::uint64_t n) {
        return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_);
    }

    std::string text() {
        // The piece \xff is not valid UTF-8, so a text may be one that nlohmann's default dump
        // throws on.
        static const std::string pieces[] = {"a", "Z",      "0", " ",    "\"",   "\\", "é",
                                             "—", "\u2028", "😀", "\xff", "\x01", "\n", "`"};
        std::string out;
        // Joins 0 to 11 pieces, so the empty string turns up too, also as a key.
        for (std::uint64_t n = pick(12); n > 0; --n) out += pieces[pick(std::size(pieces))];
        return out;
    }

    json integer() {
        // The fixed cases sit on the edges of the integer types: 4294967295 is the largest u32 and
        // 4294967296 the first value past it, while 9223372036854775808 is one past the largest
        // i64.
        switch (pick(8)) {
            case 0:
                return std::numeric_limits<std::int64_t>::min();
            case 1:
                return std::numeric_limits<std::uint64_t>::max();
            case 2:
                return 4294967296u;
            case 3:
                return 4294967295u;
            case 4:
                return -1;
            case 5:
                return 9223372036854775808u;
            case 6:
                return 0;
            default:
                return static_cast<std::int64_t>(rng_());
        }
    }

    json number() {
        switch (pick(6)) {
            case 0:
                return 16000.0;
            case 1:
                return 0.5;
            case 2:
                return -1e308;
            case 3:
                // NaN has no JSON form and dumps as null, so a failure message can show null where
                // the reader was given a float.
                return std::numeric_limits<double>::quiet_NaN();
            case 4:
                return -0.0;
            default:
                return integer();
        }
    }

    // Any JSON value, nested up to `depth`.
    json any(int depth = 3) {
        // At depth 0 only cases 0 to 5 can be drawn, which leaves out the list and the map and so
        // ends the recursion. With the default of 3, containers nest at most three deep.
        switch (pick(depth > 0 ? 8 : 6)) {
            case 0:
                return nullptr;
            case 1:
                return chance(50);
            case 2:
                return integer();
            case 3:
                return number();
            case 4:
            case 5:
                return text();
            case 6: {
                json list = json::array();
                for (std::uint64_t n = pick(4); n > 0; --n) list.push_back(any(depth - 1));
                return list;
            }
            default: {
                json map = json::object();
                for (std::uint64_t n = pick(4); n > 0; --n) map[text()] = any(depth - 1);
                return map;
            }
        }
    }

    // A value the reader of `type` accepts; none for a record, whose shape
    // belongs to its module.
    std::optional<json> well_typed(ArgType type) {
        switch (type) {
            case ArgType::Text:
            case ArgType::OptText:
                return text();
            case ArgType::Bool:
            case ArgType::OptBool:
                return chance(50);
            case ArgType::U32:
            case ArgType::OptU32:
                // The bound is 2^32, so the draw covers 0 to 4294967295, the whole u32 range and
                // nothing beyond.
                return pick(std::uint64_t{1} << 32);
            case ArgType::U64:
            case ArgType::OptU64:
                return static_cast<std::uint64_t>(rng_());
            case ArgType::I64:
            case ArgType::OptI64:
                return static_cast<std::int64_t>(rng_());
            case ArgType::F64:
                // This includes NaN and whole numbers up to the u64 maximum, so a reader of F64
                // has to accept those as well.
                return number();
            case ArgType::TextList:
            case ArgType::OptTextList: {
                json list = json::array();
                for (std::uint64_t n = pick(4); n > 0; --n) list.push_back(text());
                return list;
            }
            case ArgType::NumberMap:
            case ArgType::OptNumberMap: {
                json map = json::object();
                // Equal keys overwrite each other, so the map may end up with fewer entries than
                // were drawn.
                for (std::uint64_t n = pick(4); n > 0; --n) map[text()] = number();
                return map;
            }
            case ArgType::Object:
            case ArgType::OptObject: {
                json map = any(2);
                // any(2) yields an object in about one draw of eight; the rest become an empty
                // object.
                return map.is_object() ? map : json::object();
            }
            case ArgType::Record:
            case ArgType::RecordList:
                // With no value to offer, the caller counts the argument as not well-typed, so a
                // record may be accepted or refused.
                return std::nullopt;
        }
        return std::nullopt;
    }

  private:
    std::mt19937_64 rng_;
};

// Of 200 rounds, about 8 send bytes, about 8 send JSON that is not an object, and the other 184 or
// so send an object of arguments.
constexpr int kRoundsPerCommand = 200;

TEST(CommandFuzz, EveryArgumentReaderAnswersEveryCallExactlyOnce) {
    const std::uint64_t seed = 0x6b7976ULL + ::testing::UnitTest::GetInstance()->random_seed();
    // A failed assertion prints this sum, which is the exact value the Fuzzer started from.
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    Fuzzer fuzz(seed);
    CommandHarness harness;
    for (const CommandRow& row : command_rows()) {
        const std::string prefix_of_rejection = "invalid args `";
        for (int round = 0; round < kRoundsPerCommand; ++round) {
            shell::Payload payload;
            bool all_well_typed = true;
            if (fuzz.chance(4)) {
                payload = shell::Payload::from_bytes({0x7b, 0x7d});
                // Bytes carry no named arguments, so acceptance is demanded only of a command that
                // takes none.
                all_well_typed = row.arg_count == 0;
            } else if (fuzz.chance(4)) {
                json args = fuzz.any();
                all_well_typed = false;
                // An object drawn here is swapped for an empty array, so this branch never sends
                // an object.
                payload = shell::Payload(args.is_object() ? json::array() : args);
            } else {
                json args = json::object();
                for (std::size_t i = 0; i < row.arg_count; ++i) {
                    const ArgSpec& spec = row.args[i];
                    auto good = fuzz.well_typed(spec.type);
                    if (!good || fuzz.chance(30)) {
                        // This only lifts the demand for acceptance. The call may still succeed,
                        // for instance when any() happens to draw a value of the right type.
                        all_well_typed = false;
                        if (fuzz.chance(30)) continue;  // missing
                        // About 30% of the arguments that have a good value are spoiled: 9% are
                        // left out, 6.3% are null and 14.7% are random.
                        args[std::string(spec.key)] = fuzz.chance(30) ? json(nullptr) : fuzz.any();
                    } else {
                        args[std::string(spec.key)] = *good;
                    }
                }
                // The flag stays as it was, so an extra member must not get an otherwise
                // well-typed call refused.
                if (fuzz.chance(20)) args[fuzz.text()] = fuzz.any();
                payload = shell::Payload(args);
            }
            const std::string shown =
                payload.json()
                    ? payload.json()->dump(-1, ' ', false, json::error_handler_t::replace)
                    : "bytes";
            // Probing reads the arguments as the wrapper does, without the body.
            auto answers = harness.run(row, payload, row.probe);
            // This must come before answers[0] is read, as an empty list has no first element.
            ASSERT_EQ(answers.size(), 1u) << row.name << " " << shown;
            const shell::Answer& answer = answers[0];
            if (answer) {
                ASSERT_TRUE(answer->is_array()) << row.name;
                // The probe answers with one entry for each declared argument, so an optional one
                // that was left out still has its place.
                ASSERT_EQ(answer->size(), row.arg_count) << row.name;
                continue;
            }
            ASSERT_TRUE(answer.error().is_string()) << row.name;
            const std::string text = answer.error().get<std::string>();
            ASSERT_FALSE(all_well_typed) << row.name << " " << shown << ": " << text;
            ASSERT_EQ(text.rfind(prefix_of_rejection, 0), 0u) << text;
            // Any key of the row will do, not just a spoiled one. A command without arguments has
            // no key to match, so a refusal from it fails here whatever was sent.
            bool names_own_key = false;
            for (std::size_t i = 0; i < row.arg_count; ++i) {
                names_own_key |=
                    text.rfind(fmt::format("invalid args `{}` for command `{}`: ", row.args[i].key,
                                           row.name),
                               0) == 0;
            }
            ASSERT_TRUE(names_own_key) << text;
        }
    }
}

}  // namespace
}  // namespace kyv::app
