/*
 * Checks the text that an agent's context is rendered to, comparing whole strings so that each
 * space and line break counts. Small builders fill a context in memory, render() turns it into a
 * header, a checkpoint section and a memory section, and further cases show which lines vanish
 * when their field is empty. The wording of the personality line is also checked directly through
 * trait_words(). No database is involved.
 */
#include <gtest/gtest.h>

#include "agents/context_block.hpp"

namespace kyv::agents::context_block {
namespace {

// Sets just the two fields that matter to the expected lines, the class in brackets and the
// content; the rest keep their defaults.
Memory memory(MemoryClass memory_class, std::string content) {
    Memory m;
    m.memory_class = memory_class;
    m.content = std::move(content);
    return m;
}

// The smallest context used here: no checkpoint, no memories and no traits, so a case adds just
// what it is about.
AgentContext bare(std::string name, std::string role) {
    AgentContext context;
    context.agent.name = std::move(name);
    context.agent.role = std::move(role);
    return context;
}

TEST(ContextBlock, FixtureAgentRendersByteForByte) {
    AgentContext context = bare("Straße", "Research lead");
    Agent& agent = context.agent;
    agent.description = "Keeps the reading list.\nAnswers briefly.";
    // Warmth and curiosity tie at 0.8 and come out in name order, not in the order written here.
    // Humor at 0.55 still counts as low.
    agent.personality = {{"warmth", 0.8}, {"curiosity", 0.8}, {"directness", 0.3}, {"humor", 0.55}};
    agent.instructions = "Cite sources.";
    agent.goals = {"a", "b"};
    Checkpoint cp;
    cp.objective = "Survey the field";
    cp.current_state = "half read";
    cp.completed = {"intro", "methods"};
    cp.pending = {"results"};
    cp.blockers = {"paywall"};
    cp.decisions = {"skip appendix", "use notes"};
    cp.next_action = "read chapter 3";
    context.checkpoint = cp;
    // The memories keep their given order. The line break inside the second one is copied as it
    // is, so "since May" starts without an indent.
    context.memories = {memory(MemoryClass::Semantic, "likes tea"),
                        memory(MemoryClass::Relationship, "works with Ada\nsince May"),
                        memory(MemoryClass::Episodic, "said hello")};

    EXPECT_EQ(render(context),
              "YOU ARE STRASSE.\n"
              "ROLE: Research lead\n"
              "Keeps the reading list.\nAnswers briefly.\n"
              "MANNER: curiosity high, warmth high, humor low, directness low\n"
              "INSTRUCTIONS: Cite sources.\n"
              "GOALS: a; b\n"
              "\n"
              "WHERE YOU WERE:\n"
              "  OBJECTIVE: Survey the field\n"
              "  STATE: half read\n"
              "  DONE: intro; methods\n"
              "  REMAINING: results\n"
              "  BLOCKED BY: paywall\n"
              "  DECIDED: skip appendix; use notes\n"
              "  NEXT: read chapter 3\n"
              "\n"
              "WHAT YOU KNOW:\n"
              "  [semantic] likes tea\n"
              "  [relationship] works with Ada\nsince May\n"
              "  [episodic] said hello\n");
}

TEST(ContextBlock, LinesAreLeftOutWhenTheirFieldIsEmpty) {
    struct Case {
        const char* name;
        AgentContext context;
        std::string expected;
    };
    AgentContext blank_description = bare("Ada", "");
    // Two spaces are not empty, so this description still gets its own line, whereas an empty one
    // gets none.
    blank_description.agent.description = "  ";
    AgentContext empty_checkpoint = bare("Ada", "helper");
    // A checkpoint that is present but empty still opens its section and prints the objective
    // line; its other empty fields print nothing.
    empty_checkpoint.checkpoint = Checkpoint{};
    AgentContext memories_only = bare("Ada", "helper");
    memories_only.memories = {memory(MemoryClass::Task, "ship it")};
    AgentContext eight_traits = bare("Ada", "helper");
    // Ranked from the highest value down, the first six are h, g, f, e, d and c, so a and b drop
    // out.
    for (const auto& [trait, value] :
         std::initializer_list<std::pair<const char*, double>>{{"a", 0.1},
                                                               {"b", 0.2},
                                                               {"c", 0.3},
                                                               {"d", 0.4},
                                                               {"e", 0.5},
                                                               {"f", 0.55},
                                                               {"g", 0.56},
                                                               {"h", 0.9}})
        eight_traits.agent.personality[trait] = value;

    Case cases[] = {
        {"name and role only", bare("Ada", "helper"), "YOU ARE ADA.\nROLE: helper\n"},
        {"empty role keeps its line, a blank description keeps its own", blank_description,
         "YOU ARE ADA.\nROLE: \n  \n"},
        {"a checkpoint with an empty objective", empty_checkpoint,
         "YOU ARE ADA.\nROLE: helper\n\nWHERE YOU WERE:\n  OBJECTIVE: \n"},
        {"memories without a checkpoint", memories_only,
         "YOU ARE ADA.\nROLE: helper\n\nWHAT YOU KNOW:\n  [task] ship it\n"},
        {"eight traits give six phrases", eight_traits,
         "YOU ARE ADA.\nROLE: helper\n"
         "MANNER: h high, g high, f low, e low, d low, c low\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(render(c.context), c.expected) << c.name;
}

TEST(ContextBlock, TraitWordsTakeTheFrontAndSplitAboveFiftyFive) {
    // The list is already ranked, and the limit takes names from its front. The split is strict:
    // 0.56 is high while 0.55 is low.
    const std::vector<std::pair<std::string, double>> ranked = {
        {"energy", 0.56}, {"humor", 0.55}, {"warmth", 0.2}};
    EXPECT_EQ(trait_words(ranked, 6),
              (std::vector<std::string>{"energy high", "humor low", "warmth low"}));
    EXPECT_EQ(trait_words(ranked, 1), (std::vector<std::string>{"energy high"}));
    // A limit of zero gives an empty list and not an error.
    EXPECT_TRUE(trait_words(ranked, 0).empty());
}

}  // namespace
}  // namespace kyv::agents::context_block
