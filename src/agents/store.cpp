#include "agents/store.hpp"

#include <algorithm>
#include <cmath>

#include "agents/naming.hpp"
#include "text/text.hpp"
#include "util/id.hpp"

namespace kyv::agents::store {
namespace {

constexpr std::size_t kNameChars = 60;
constexpr std::size_t kRoleChars = 120;

using nlohmann::json;

// Parses `text` without throwing; a discarded value on malformed input.
json parse_quietly(std::string_view text) {
    return json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

// Compact JSON; invalid UTF-8 in a text is replaced rather than failing the write.
std::string dump_compact(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

Agent new_record(std::string_view name, std::string_view role) {
    Agent record;
    record.id = util::new_id();
    record.name = std::string(text::cut_to_scalars(text::trim(name), kNameChars));
    record.role = std::string(text::cut_to_scalars(text::trim(role), kRoleChars));
    return record;
}

Personality put_trait(Personality map, std::string_view name, double value) {
    std::string key = text::to_unicode_lower(text::trim(name));
    if (key.empty()) return map;
    map[std::move(key)] = std::isfinite(value) ? std::clamp(value, 0.0, 1.0) : 0.5;
    return map;
}

Agent set_personality(Agent record, Personality map) {
    record.archetype = naming::archetype_of(map);
    record.personality = std::move(map);
    return record;
}

std::vector<std::pair<std::string, double>> ranked_traits(const Personality& map) {
    std::vector<std::pair<std::string, double>> out(map.begin(), map.end());
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    return out;
}

std::string encode_personality(const Personality& map) {
    json out = json::object();
    for (const auto& [name, value] : map) out[name] = value;
    return dump_compact(out);
}

std::string encode_goals(const std::vector<std::string>& goals) {
    return dump_compact(goals);
}

std::string encode_grants(const std::vector<ToolGrant>& grants) {
    json out = json::array();
    for (ToolGrant grant : grants) out.push_back(to_string(grant));
    return dump_compact(out);
}

Personality decode_personality(std::string_view text) {
    const json parsed = parse_quietly(text);
    if (!parsed.is_object()) return {};
    Personality map;
    for (const auto& [name, value] : parsed.items()) {
        if (!value.is_number()) return {};
        map = put_trait(std::move(map), name, value.get<double>());
    }
    return map;
}

std::vector<std::string> decode_goals(std::string_view text) {
    const json parsed = parse_quietly(text);
    if (!parsed.is_array()) return {};
    std::vector<std::string> goals;
    for (const json& goal : parsed) {
        if (!goal.is_string()) return {};
        goals.push_back(goal.get<std::string>());
    }
    return goals;
}

std::vector<ToolGrant> decode_grants(std::string_view text) {
    const json parsed = parse_quietly(text);
    if (!parsed.is_array()) return {};
    std::vector<ToolGrant> grants;
    for (const json& word : parsed) {
        const auto grant =
            word.is_string() ? parse_tool_grant(word.get<std::string>()) : std::nullopt;
        if (!grant) return {};
        grants.push_back(*grant);
    }
    return grants;
}

AgentStatus decode_status(std::string_view text) {
    return parse_agent_status(text).value_or(AgentStatus::IDLE);
}

}  // namespace kyv::agents::store
