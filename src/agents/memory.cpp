#include "agents/memory.hpp"

#include <array>
#include <utility>

namespace kyv::agents {
namespace {

template <class Enum, std::size_t N>
using WordTable = std::array<std::pair<Enum, std::string_view>, N>;

constexpr WordTable<MemoryClass, 6> kClassWords = {{
    {MemoryClass::EPISODIC, "EPISODIC"},
    {MemoryClass::SEMANTIC, "SEMANTIC"},
    {MemoryClass::PROCEDURAL, "PROCEDURAL"},
    {MemoryClass::TASK, "TASK"},
    {MemoryClass::RELATIONSHIP, "RELATIONSHIP"},
    {MemoryClass::IDENTITY, "IDENTITY"},
}};
constexpr WordTable<Importance, 5> kImportanceWords = {{
    {Importance::EPHEMERAL, "EPHEMERAL"},
    {Importance::LOW, "LOW"},
    {Importance::NORMAL, "NORMAL"},
    {Importance::HIGH, "HIGH"},
    {Importance::CRITICAL, "CRITICAL"},
}};
constexpr WordTable<Provenance, 6> kProvenanceWords = {{
    {Provenance::USER_STATEMENT, "USER_STATEMENT"},
    {Provenance::AGENT_OBSERVATION, "AGENT_OBSERVATION"},
    {Provenance::OTHER_AGENT, "OTHER_AGENT"},
    {Provenance::TOOL_RESULT, "TOOL_RESULT"},
    {Provenance::TASK_RESULT, "TASK_RESULT"},
    {Provenance::SYSTEM_FACT, "SYSTEM_FACT"},
}};
constexpr WordTable<Provenance, 6> kProvenanceJsonWords = {{
    {Provenance::USER_STATEMENT, "USERSTATEMENT"},
    {Provenance::AGENT_OBSERVATION, "AGENTOBSERVATION"},
    {Provenance::OTHER_AGENT, "OTHERAGENT"},
    {Provenance::TOOL_RESULT, "TOOLRESULT"},
    {Provenance::TASK_RESULT, "TASKRESULT"},
    {Provenance::SYSTEM_FACT, "SYSTEMFACT"},
}};
constexpr WordTable<Visibility, 4> kVisibilityWords = {{
    {Visibility::PRIVATE, "PRIVATE"},
    {Visibility::TEAM, "TEAM"},
    {Visibility::PROJECT, "PROJECT"},
    {Visibility::GLOBAL, "GLOBAL"},
}};

template <class Enum, std::size_t N>
std::string_view word_of(const WordTable<Enum, N>& table, Enum value) {
    for (const auto& [v, word] : table)
        if (v == value) return word;
    return table[0].second;
}

template <class Enum, std::size_t N>
std::optional<Enum> parse_word(const WordTable<Enum, N>& table, std::string_view word) {
    for (const auto& [v, w] : table)
        if (w == word) return v;
    return std::nullopt;
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string_view to_string(MemoryClass value) { return word_of(kClassWords, value); }
std::string_view to_string(Importance value) { return word_of(kImportanceWords, value); }
std::string_view to_string(Provenance value) { return word_of(kProvenanceWords, value); }
std::string_view to_string(Visibility value) { return word_of(kVisibilityWords, value); }
std::string_view json_word(Provenance value) { return word_of(kProvenanceJsonWords, value); }

std::optional<MemoryClass> parse_memory_class(std::string_view word) {
    return parse_word(kClassWords, word);
}
std::optional<Importance> parse_importance(std::string_view word) {
    return parse_word(kImportanceWords, word);
}
std::optional<Provenance> parse_provenance(std::string_view word) {
    return parse_word(kProvenanceWords, word);
}
std::optional<Visibility> parse_visibility(std::string_view word) {
    return parse_word(kVisibilityWords, word);
}

double weight(Importance value) {
    switch (value) {
        case Importance::EPHEMERAL: return 0.1;
        case Importance::LOW: return 0.4;
        case Importance::NORMAL: return 1.0;
        case Importance::HIGH: return 2.0;
        case Importance::CRITICAL: return 4.0;
    }
    return 1.0;
}

MemoryQuery MemoryQuery::for_agent(std::string agent_id) {
    MemoryQuery query;
    query.agent_id = std::move(agent_id);
    return query;
}

nlohmann::ordered_json to_json(const Memory& m) {
    nlohmann::ordered_json j;
    j["id"] = m.id;
    j["agentId"] = m.agent_id;
    j["class"] = to_string(m.memory_class);
    j["content"] = m.content;
    j["importance"] = to_string(m.importance);
    j["provenance"] = json_word(m.provenance);
    j["visibility"] = to_string(m.visibility);
    j["confidence"] = m.confidence;
    j["tags"] = m.tags;
    j["taskId"] = optional_text(m.task_id);
    j["relatedAgent"] = optional_text(m.related_agent);
    j["pinned"] = m.pinned;
    j["supersededBy"] = optional_text(m.superseded_by);
    j["contradicts"] = m.contradicts;
    j["createdAt"] = m.created_at;
    j["updatedAt"] = m.updated_at;
    j["accessCount"] = m.access_count;
    j["lastAccessed"] = m.last_accessed;
    return j;
}

}  // namespace kyv::agents
