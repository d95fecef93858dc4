// Mutations that know what an input holds, for targets whose inputs carry
// JSON (a call's arguments) or HTTP requests (a body with its length). Such a
// target defines LLVMFuzzerCustomMutator, which libFuzzer calls instead of
// its own mutations: it takes libFuzzer's own (LLVMFuzzerMutate, dictionary
// and comparisons included) for some inputs and one of these for the others,
// so that fuzzing reaches what a byte's change reaches only by chance: an
// integer one past its type's range, a key given twice, a body whose length
// still matches after it grew, a request cut into reads anew.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// libFuzzer's own mutation; absent where the targets replay their corpus
// (nothing calls a custom mutator there).
extern "C" __attribute__((weak)) std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size,
                                                              std::size_t max_size);

namespace kyv::fuzz {

using Random = std::minstd_rand;

// A number below `n`.
inline std::size_t below(Random& random, std::size_t n) {
    return n == 0 ? 0 : random() % n;
}

// Values a JSON reader must tell apart at the edges of its types, as JSON
// text so that every digit stays as written: each integer type's bounds and
// one past them, numbers with a fraction or an exponent, texts (empty, one
// holding a NUL, digits), and every other JSON type.
inline constexpr std::string_view kEdgeValues[] = {
    "0",
    "1",
    "-1",
    "-0",
    "2147483647",
    "2147483648",
    "-2147483648",
    "-2147483649",
    "4294967295",
    "4294967296",
    "9223372036854775807",
    "9223372036854775808",
    "-9223372036854775808",
    "-9223372036854775809",
    "18446744073709551615",
    "18446744073709551616",
    "1.5",
    "1.0",
    "1e3",
    "-0.0",
    R"("")",
    R"("a")",
    R"("a\u0000b")",
    R"("16")",
    "true",
    "false",
    "null",
    "[]",
    R"(["a",1])",
    "{}",
    R"({"a":1})",
    R"({"a":{"b":[]}})",
};

namespace detail {

// A text that no JSON input holds, as a value or a key to be replaced in
// the dump by what it stands for.
inline const std::string kMarker = "\x01kyv-fuzz\x01";

inline void values_of(nlohmann::json& value, std::vector<nlohmann::json*>& out) {
    out.push_back(&value);
    if (value.is_structured())
        for (auto& item : value) values_of(item, out);
}

// `value` dumped, with the marker (a value or a key) written as `as`.
inline std::string dumped_with(const nlohmann::json& value, std::string_view as) {
    std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const std::string marker = nlohmann::json(kMarker).dump();
    const auto at = text.find(marker);
    if (at != std::string::npos) text.replace(at, marker.size(), as);
    return text;
}

}  // namespace detail

// `text` as JSON with one change: a value swapped for an edge value, a
// member of the root object named one of `keys` set to one (added or
// replaced), or an object given one of its keys twice. Nothing when `text`
// is no JSON. (Objects come back with their keys in order.)
inline std::optional<std::string> mutate_json(std::string_view text,
                                              std::span<const std::string_view> keys,
                                              Random& random) {
    nlohmann::json root = nlohmann::json::parse(text, nullptr, false);
    if (root.is_discarded()) return std::nullopt;
    const std::string_view edge = kEdgeValues[below(random, std::size(kEdgeValues))];
    switch (below(random, 3)) {
        case 0:
            if (root.is_object() && !keys.empty()) {
                root[std::string(keys[below(random, keys.size())])] = detail::kMarker;
                return detail::dumped_with(root, edge);
            }
            [[fallthrough]];
        case 1: {
            std::vector<nlohmann::json*> values;
            detail::values_of(root, values);
            *values[below(random, values.size())] = detail::kMarker;
            return detail::dumped_with(root, edge);
        }
        default: {
            std::vector<nlohmann::json*> values;
            detail::values_of(root, values);
            std::vector<nlohmann::json*> objects;
            for (nlohmann::json* value : values)
                if (value->is_object() && !value->empty()) objects.push_back(value);
            if (objects.empty()) return std::nullopt;
            nlohmann::json& object = *objects[below(random, objects.size())];
            auto member = std::next(object.begin(),
                                    static_cast<std::ptrdiff_t>(below(random, object.size())));
            const std::string key = member.key();
            object[detail::kMarker] = *member;
            return detail::dumped_with(root, nlohmann::json(key).dump());
        }
    }
}

// A request body in a client's bytes that its head declares the length of:
// where the length's digits stand, and where the body begins and how many of
// its bytes were sent.
struct SentBody {
    std::size_t length_at = 0;
    std::size_t length_digits = 0;
    std::size_t body_at = 0;
    std::size_t body_size = 0;
};

// The bodies with a Content-Length of the requests in `sent`, taken one
// after another as a server reads them (a head without one has no body).
inline std::vector<SentBody> sent_bodies(std::string_view sent) {
    constexpr std::string_view kField = "\r\ncontent-length:";
    std::vector<SentBody> out;
    std::size_t at = 0;
    while (at < sent.size()) {
        const auto end = sent.find("\r\n\r\n", at);
        if (end == std::string_view::npos) break;
        std::string head(sent.substr(at, end + 2 - at));
        for (char& c : head) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        std::size_t next = end + 4;
        if (const auto field = head.find(kField); field != std::string::npos) {
            SentBody body;
            body.length_at = head.find_first_not_of(" \t", field + kField.size());
            const auto digits_end = head.find_first_not_of("0123456789", body.length_at);
            body.length_digits = digits_end - body.length_at;
            std::size_t length = 0;
            for (std::size_t i = body.length_at; i < digits_end && length < sent.size(); ++i)
                length = length * 10 + static_cast<std::size_t>(head[i] - '0');
            body.length_at += at;
            body.body_at = next;
            body.body_size = std::min(length, sent.size() - next);
            if (body.length_digits > 0) out.push_back(body);
            next += body.body_size;
        }
        at = next;
    }
    return out;
}

// `sent` with the body `body` stands for replaced by `by`, its length
// restated.
inline std::string with_body(std::string_view sent, const SentBody& body, std::string_view by) {
    std::string out(sent.substr(0, body.length_at));
    out += std::to_string(by.size());
    out += sent.substr(body.length_at + body.length_digits,
                       body.body_at - body.length_at - body.length_digits);
    out += by;
    out += sent.substr(body.body_at + body.body_size);
    return out;
}

// `bytes` mutated as libFuzzer mutates an input (into at most `most` bytes).
inline std::string mutated_bytes(std::string_view bytes, std::size_t most) {
    if (bytes.empty()) return std::string(1, '{');
    std::string out(bytes);
    out.resize(std::max(most, bytes.size()));
    out.resize(
        LLVMFuzzerMutate(reinterpret_cast<std::uint8_t*>(out.data()), bytes.size(), out.size()));
    return out;
}

// A run marker: the byte 0x01 and two more, k and m, standing for the
// 1 + k % 32 bytes before it written 64 * (1 + m) times more. A target that
// takes them (with_runs) holds in a short input what is long only for
// repeating itself (a string, a body past a bound), which libFuzzer, growing
// its inputs a few bytes at a time, would reach late.
inline constexpr char kRunMarker = '\x01';

// `text` with each run marker replaced by the run it stands for, as long as
// what it made stays under `most` bytes (a marker past that, or cut short by
// the end, stays as it is): an input stays quick to try.
inline std::string with_runs(std::string_view text, std::size_t most) {
    std::string out;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != kRunMarker || at + 2 >= text.size() || out.size() >= most) {
            out += text[at];
            continue;
        }
        const std::size_t bytes =
            std::min<std::size_t>(out.size(), 1 + static_cast<std::uint8_t>(text[at + 1]) % 32);
        const std::string run = out.substr(out.size() - bytes);
        const std::size_t times =
            64 * (1 + static_cast<std::size_t>(static_cast<std::uint8_t>(text[at + 2])));
        for (std::size_t i = 0; i < times && out.size() < most; ++i) out += run;
        at += 2;
    }
    return out;
}

// A run marker (fuzz::with_runs): half the time for one byte written 63 to
// 65 times 64 times more, runs around 4096 bytes (the targets' bounds on a
// string taken whole and a body), else for any run.
inline std::string run_marker(Random& random) {
    const bool near_4096 = below(random, 2) == 0;
    const auto k = static_cast<char>(near_4096 ? 0 : random());
    const auto m = static_cast<char>(near_4096 ? 62 + below(random, 3) : random());
    return std::string{kRunMarker, k, m};
}

// Writes `out` over the input when it fits `max_size`, and says how long it
// is; else mutates the input as libFuzzer would.
inline std::size_t put_mutated(const std::optional<std::string>& out, std::uint8_t* data,
                               std::size_t size, std::size_t max_size) {
    if (!out || out->size() > max_size) return LLVMFuzzerMutate(data, size, max_size);
    std::memcpy(data, out->data(), out->size());
    return out->size();
}

}  // namespace kyv::fuzz
