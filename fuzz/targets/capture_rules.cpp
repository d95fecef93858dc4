// The capture-rule and capture-target readers, as the env_capture_* commands
// read their arguments: the input is the argument's JSON text, a NUL, a
// process name, a NUL and a window title. A read rule or target written back
// reads as itself; the rules decide on that process and title.
#include <cstdlib>
#include <string>

#include "environment/capture_store.hpp"
#include "fuzz_input.hpp"
#include "json/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kyv::environment::capture_store;
    const auto parts = kyv::fuzz::fields(kyv::fuzz::text_of(data, size), 3);
    const auto value = kyv::json::read(parts[0]);
    if (!value) return 0;
    const std::optional<std::string> process =
        parts[1].empty() ? std::nullopt : std::optional<std::string>(parts[1]);
    const std::optional<std::string> title =
        parts[2].empty() ? std::nullopt : std::optional<std::string>(parts[2]);
    std::vector<CaptureRule> rules;
    const nlohmann::json items = value->is_array() ? *value : nlohmann::json::array({*value});
    for (const auto& item : items) {
        if (auto rule = parse_arg(std::type_identity<CaptureRule>{}, item)) {
            nlohmann::ordered_json written = *rule;
            const auto again =
                parse_arg(std::type_identity<CaptureRule>{}, nlohmann::json::parse(written.dump()));
            if (!again || *again != *rule) std::abort();
            (void)rule_matches(*rule, process, title);
            rules.push_back(std::move(*rule));
        }
        if (auto target = parse_arg(std::type_identity<CaptureTarget>{}, item)) {
            nlohmann::ordered_json written = *target;
            const auto again =
                parse_arg(std::type_identity<CaptureTarget>{}, nlohmann::json::parse(written.dump()));
            if (!again || *again != *target) std::abort();
        }
    }
    (void)is_denied(rules, process, title);
    static const std::vector<CaptureRule> kDefaults(default_rules().begin(), default_rules().end());
    (void)is_denied(kDefaults, process, title);
    return 0;
}
