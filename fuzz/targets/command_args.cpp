// The arguments of every command, as a call over the gateway delivers them:
// the input is the command's name, a NUL and the call's body, read strictly
// (shell::Payload::from_json_text) and then read by the row's own argument
// readers (its probe handler, which reads the arguments exactly as the body's
// wrapper does, stops short of the body and hands back what it read).
//
// Every call is answered exactly once, and as a reading of the same text
// apart from Kyv's says (nlohmann's own parse, the key given twice found by
// its callback, each type's range checked here): every argument accepted is
// the value written, within its type's range (the exact text, the exact
// number, no fraction for an integer), never one that holds a NUL or a key
// given twice; a refusal names the first argument that cannot be read. A
// record is the module's own to read: only its keys given twice and its NULs
// are checked.
//
// In the call's body, run markers stand for runs of the bytes before them
// (fuzz::with_runs): so a short input holds a string of any length, past the
// length from which the reader takes a string whole (json::kWholeStringBytes).
//
// Its mutations (LLVMFuzzerCustomMutator) set an argument of the command, or
// any value, to a value at the edge of a type, give a key twice, or put a run
// marker in a string.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "app/command_table.hpp"
#include "app/dispatch.hpp"
#include "fuzz_input.hpp"
#include "fuzz_mutate.hpp"
#include "shell/app.hpp"

namespace {

using namespace kyv;

// The most bytes its runs make a call's body: strings sixteen times the
// length from which one is taken whole.
constexpr std::size_t kMostBody = 65536;
using command::ArgType;
using nlohmann::json;
using nlohmann::ordered_json;

kyv::shell::App& headless_app() {
    static shell::App app = [] {
        shell::AppConfig config;
        config.product_name = "Kyv";
        config.identifier = "com.vemar.kyv-agent";
        auto built =
            shell::Builder().invoke_handler(app::dispatch_command).build(std::move(config));
        if (!built) std::abort();
        return std::move(*built);
    }();
    return app;
}

// The call's text as nlohmann reads it, and the members of its root that
// hold a key given twice, at any depth (or are given twice themselves).
struct OwnReading {
    json root;
    std::set<std::string> twice;
};

OwnReading own_reading(std::string_view text) {
    OwnReading read;
    // Per container open: the keys of an object so far, nothing for an array.
    std::vector<std::optional<std::set<std::string>>> open;
    std::string member;
    const json::parser_callback_t note = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
                open.emplace_back(std::set<std::string>());
                break;
            case json::parse_event_t::array_start:
                open.emplace_back();
                break;
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                open.pop_back();
                break;
            case json::parse_event_t::key: {
                const auto& key = parsed.get_ref<const std::string&>();
                if (open.size() == 1) member = key;
                if (!open.back()->insert(key).second) read.twice.insert(member);
                break;
            }
            default:
                break;
        }
        return true;
    };
    read.root = json::parse(text, note, false);
    return read;
}

bool holds_nul(const json& value) {
    if (value.is_string())
        return value.get_ref<const std::string&>().find('\0') != std::string::npos;
    if (value.is_array()) {
        for (const auto& item : value)
            if (holds_nul(item)) return true;
    }
    if (value.is_object()) {
        for (const auto& [key, member] : value.items())
            if (key.find('\0') != std::string::npos || holds_nul(member)) return true;
    }
    return false;
}

// What the wrapper must make of one argument: the value it reads, a refusal,
// or unknown (a record, read by its module).
struct Expected {
    enum class Kind { Read, Refused, Unknown } kind;
    ordered_json value;
};

Expected read_as(ordered_json value) {
    return {Expected::Kind::Read, std::move(value)};
}
const Expected kRefused{Expected::Kind::Refused, {}};

// An integer of type Int, or nothing.
template <class Int>
std::optional<Int> integer_in_range(const json& value) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return std::nullopt;
        return static_cast<Int>(v);
    }
    if (value.type() == json::value_t::number_integer) {
        const auto v = value.get<std::int64_t>();
        if (v < 0 && !std::numeric_limits<Int>::is_signed) return std::nullopt;
        return static_cast<Int>(v);
    }
    return std::nullopt;
}

template <class Int>
Expected integer_expected(const json& value) {
    const auto v = integer_in_range<Int>(value);
    return v ? read_as(ordered_json(*v)) : kRefused;
}

Expected expected_of(const OwnReading& read, const command::ArgSpec& spec) {
    const std::string key(spec.key);
    const bool optional = command::is_optional(spec.type);
    const auto found = read.root.is_object() ? read.root.find(key) : read.root.end();
    if (found == read.root.end()) return optional ? read_as(nullptr) : kRefused;
    const json& value = *found;
    if (read.twice.contains(key)) return kRefused;
    if (value.is_null()) return optional ? read_as(nullptr) : kRefused;
    if (holds_nul(value)) return kRefused;
    switch (spec.type) {
        case ArgType::Text:
        case ArgType::OptText:
            return value.is_string() ? read_as(value.get<std::string>()) : kRefused;
        case ArgType::Bool:
        case ArgType::OptBool:
            return value.is_boolean() ? read_as(value.get<bool>()) : kRefused;
        case ArgType::U32:
        case ArgType::OptU32:
            return integer_expected<std::uint32_t>(value);
        case ArgType::U64:
        case ArgType::OptU64:
            return integer_expected<std::uint64_t>(value);
        case ArgType::I64:
        case ArgType::OptI64:
            return integer_expected<std::int64_t>(value);
        case ArgType::F64:
            return value.is_number() ? read_as(value.get<double>()) : kRefused;
        case ArgType::TextList:
        case ArgType::OptTextList:
            if (!value.is_array()) return kRefused;
            for (const auto& item : value)
                if (!item.is_string()) return kRefused;
            return read_as(ordered_json(value));
        case ArgType::NumberMap:
        case ArgType::OptNumberMap: {
            if (!value.is_object()) return kRefused;
            ordered_json numbers = ordered_json::object();
            for (const auto& [name, number] : value.items()) {
                if (!number.is_number()) return kRefused;
                numbers[name] = number.get<double>();
            }
            return read_as(std::move(numbers));
        }
        case ArgType::Object:
        case ArgType::OptObject:
            return value.is_object() ? read_as(ordered_json(value)) : kRefused;
        case ArgType::Record:
        case ArgType::RecordList:
            break;
    }
    return {Expected::Kind::Unknown, {}};
}

// The same JSON value, of the same type, to the bit of every number.
bool same(const ordered_json& a, const ordered_json& b) {
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case ordered_json::value_t::number_float:
            return std::bit_cast<std::uint64_t>(a.get<double>()) ==
                   std::bit_cast<std::uint64_t>(b.get<double>());
        case ordered_json::value_t::array:
        case ordered_json::value_t::object: {
            if (a.size() != b.size()) return false;
            for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
                if (a.is_object() && x.key() != y.key()) return false;
                if (!same(*x, *y)) return false;
            }
            return true;
        }
        default:
            return a == b;
    }
}

[[noreturn]] void misread(const command::CommandRow& row, std::string_view what) {
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(row.name.size()), row.name.data(),
                 static_cast<int>(what.size()), what.data());
    std::abort();
}

std::string shown(const ordered_json& value) {
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// The answer against the reading apart.
void check_answer(const command::CommandRow& row, const OwnReading& read,
                  const shell::Answer& answer) {
    std::vector<Expected> expected;
    for (std::size_t i = 0; i < row.arg_count; ++i)
        expected.push_back(expected_of(read, row.args[i]));
    if (answer) {
        if (!answer->is_array() || answer->size() != row.arg_count)
            misread(row, "the probe's answer is no argument list: " + shown(*answer));
        for (std::size_t i = 0; i < row.arg_count; ++i) {
            const std::string key(row.args[i].key);
            const ordered_json& got = (*answer)[i];
            switch (expected[i].kind) {
                case Expected::Kind::Refused:
                    misread(row,
                            "`" + key + "` was read as " + shown(got) + " where it cannot be read");
                case Expected::Kind::Read:
                    if (!same(got, expected[i].value))
                        misread(row, "`" + key + "` was read as " + shown(got) + ", not " +
                                         shown(expected[i].value));
                    break;
                case Expected::Kind::Unknown:
                    break;
            }
        }
        return;
    }
    if (!answer.error().is_string()) misread(row, "a refusal that is no text");
    const std::string& text = answer.error().get_ref<const std::string&>();
    // "invalid args `{key}` for command `{command}`: ..."
    constexpr std::string_view kLead = "invalid args `";
    const auto end = text.find('`', kLead.size());
    if (!text.starts_with(kLead) || end == std::string::npos)
        misread(row, "a refusal that names no argument: " + text);
    const std::string_view key = std::string_view(text).substr(kLead.size(), end - kLead.size());
    for (std::size_t i = 0; i < row.arg_count; ++i) {
        if (row.args[i].key == key) {
            if (expected[i].kind == Expected::Kind::Read)
                misread(row, "`" + std::string(key) + "` refused where it reads as " +
                                 shown(expected[i].value) + ": " + text);
            return;
        }
        if (expected[i].kind == Expected::Kind::Refused)
            misread(row, "`" + std::string(row.args[i].key) +
                             "` cannot be read, but the refusal names a later one: " + text);
    }
    misread(row, "a refusal that names no argument of the command: " + text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)headless_app();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    shell::App& app = headless_app();
    const auto parts = fuzz::fields(fuzz::text_of(data, size), 2);
    const command::CommandRow* found = app::find_command(parts[0]);
    if (found == nullptr) return 0;
    const command::CommandRow& row = *found;
    const std::string body = fuzz::with_runs(parts[1], kMostBody);
    auto payload = shell::Payload::from_json_text(body);
    if (!payload) return 0;
    // What Kyv's reader took, nlohmann's own parse takes too.
    const OwnReading read = own_reading(body);
    if (read.root.is_discarded()) misread(row, "the text Kyv read is no JSON to nlohmann");
    std::vector<shell::Answer> answers;
    {
        shell::Call call{std::string(row.name), std::move(*payload), app.handle(), "main",
                         shell::Reply(std::string(row.name), [&answers](shell::Answer a) {
                             answers.push_back(std::move(a));
                         })};
        app::run_command(row, std::move(call), row.probe);
    }
    if (answers.size() != 1) misread(row, "not answered exactly once");
    check_answer(row, read, answers[0]);
    return 0;
}

// Half the time libFuzzer's own mutation; else the call's text with a value
// at the edge of a type (often one of the command's own arguments, now and
// then the command another), or a key given twice; or, now and then, a run
// marker put before a string's closing quote.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t max_size, unsigned seed) {
    fuzz::Random random(seed);
    const auto choice = fuzz::below(random, 8);
    if (choice < 4) return LLVMFuzzerMutate(data, size, max_size);
    const auto parts = fuzz::fields(fuzz::text_of(data, size), 2);
    if (choice == 4) {
        std::vector<std::size_t> quotes;
        for (std::size_t at = 1; at < parts[1].size(); ++at)
            if (parts[1][at] == '"') quotes.push_back(at);
        if (quotes.empty()) return LLVMFuzzerMutate(data, size, max_size);
        const std::size_t at = parts[0].size() + 1 + quotes[fuzz::below(random, quotes.size())];
        std::string input(fuzz::text_of(data, size));
        input.insert(at, fuzz::run_marker(random));
        return fuzz::put_mutated(input, data, size, max_size);
    }
    const command::CommandRow* row = app::find_command(parts[0]);
    if (row == nullptr || fuzz::below(random, 8) == 0) {
        const auto rows = app::command_rows();
        row = &rows[fuzz::below(random, rows.size())];
    }
    std::vector<std::string_view> keys;
    for (std::size_t i = 0; i < row->arg_count; ++i) keys.push_back(row->args[i].key);
    auto body = fuzz::mutate_json(parts[1].empty() ? "{}" : parts[1], keys, random);
    if (body) body = std::string(row->name) + '\0' + *body;
    return fuzz::put_mutated(body, data, size, max_size);
}
