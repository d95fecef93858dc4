/*
 * Renders an agent's context as plain text addressed to the agent: who it is, its manner,
 * instructions and goals, then where its work stood and what it remembers. Every part appends to
 * one string, so the order of the calls in render is the order of the text. Optional values that
 * are empty leave out their whole line, label included, while the name, role and checkpoint
 * objective are written regardless.
 */
#include "agents/context_block.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "agents/store.hpp"
#include "text/text.hpp"

namespace kyv::agents::context_block {
namespace {

constexpr std::size_t kMannerTraits = 6;
// The comparison is strict: 0.55 itself reads "low", 0.56 reads "high".
constexpr double kHighAbove = 0.55;

void line(std::string& out, std::string_view label, std::string_view value) {
    out.append(label);
    out.append(value);
    out.push_back('\n');
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    return fmt::format("{}", fmt::join(items, separator));
}

void list_line(std::string& out, std::string_view label, const std::vector<std::string>& items,
               std::string_view separator) {
    if (!items.empty()) line(out, label, joined(items, separator));
}

void text_line(std::string& out, std::string_view label, const std::string& value) {
    if (!value.empty()) line(out, label, value);
}

void render_checkpoint(std::string& out, const Checkpoint& cp) {
    out.append("\nWHERE YOU WERE:\n");
    line(out, "  OBJECTIVE: ", cp.objective);
    text_line(out, "  STATE: ", cp.current_state);
    list_line(out, "  DONE: ", cp.completed, "; ");
    list_line(out, "  REMAINING: ", cp.pending, "; ");
    list_line(out, "  BLOCKED BY: ", cp.blockers, "; ");
    list_line(out, "  DECIDED: ", cp.decisions, "; ");
    text_line(out, "  NEXT: ", cp.next_action);
}

void render_memories(std::string& out, const std::vector<Memory>& memories) {
    if (memories.empty()) return;
    out.append("\nWHAT YOU KNOW:\n");
    // Memories keep the order of the context, so the critical ones that load puts first also come
    // first in the text.
    for (const auto& m : memories)
        line(out, fmt::format("  [{}] ", text::to_ascii_lower(to_string(m.memory_class))),
             m.content);
}

}  // namespace

std::vector<std::string> trait_words(std::span<const std::pair<std::string, double>> ranked,
                                     std::size_t limit) {
    std::vector<std::string> words;
    // span::first is undefined for a count beyond the span's size, hence the min: a limit of 6 on
    // 4 traits takes 4. The span's order decides which traits are kept.
    for (const auto& [name, value] : ranked.first(std::min(limit, ranked.size())))
        words.push_back(fmt::format("{} {}", name, value > kHighAbove ? "high" : "low"));
    return words;
}

std::string render(const AgentContext& context) {
    const Agent& agent = context.agent;
    std::string out;
    line(out, "YOU ARE ", text::to_unicode_upper(agent.name) + ".");
    line(out, "ROLE: ", agent.role);
    // The empty label makes the description a bare line of its own.
    text_line(out, "", agent.description);
    const auto ranked = store::ranked_traits(agent.personality);
    list_line(out, "MANNER: ", trait_words(ranked, kMannerTraits), ", ");
    text_line(out, "INSTRUCTIONS: ", agent.instructions);
    list_line(out, "GOALS: ", agent.goals, "; ");
    if (context.checkpoint) render_checkpoint(out, *context.checkpoint);
    render_memories(out, context.memories);
    return out;
}

}  // namespace kyv::agents::context_block
