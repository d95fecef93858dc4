/*
 * Carries out the memory commands, both for the assistant's own memories and for those of any
 * agent the operator names. The listings and the forget command build their query through
 * query_for, and both commands that store something build the record through operator_memory, so
 * limits, blank filters and provenance are handled alike. Inputs that can settle the answer alone,
 * such as an unknown class, are mostly dealt with before the store is asked.
 */
#include "agents/commands/memory.hpp"

#include <algorithm>
#include <utility>

#include "agents/assistant.hpp"
#include "agents/memory_rank.hpp"
#include "text/text.hpp"

namespace kyv::agents::commands {
namespace {

using kyv::agents::Importance;
using kyv::agents::Memory;
using kyv::agents::MemoryClass;
using kyv::agents::MemoryQuery;

constexpr double kStatedConfidence = 0.7;

std::uint64_t bounded_limit(std::optional<std::uint64_t> limit, std::uint64_t fallback) {
    // The fallback applies only when no limit is given. For kyv_recall an absent limit gives 30, 0
    // gives 1 and 900 gives 500.
    return std::clamp<std::uint64_t>(limit.value_or(fallback), 1, kMaxLimit);
}

// The trimmed search text; none when absent or blank.
std::optional<std::string> search_text(const std::optional<std::string>& text) {
    // A blank text becomes no filter at all, so an empty search box lists everything the query
    // otherwise allows.
    if (!text || text::is_blank(*text)) return std::nullopt;
    return std::string(text::trim(*text));
}

// Leaves the class filter unset; agents_memories adds it afterwards.
MemoryQuery query_for(std::string agent_id, std::optional<std::string> text, std::uint64_t limit) {
    MemoryQuery query = MemoryQuery::for_agent(std::move(agent_id));
    query.text = std::move(text);
    query.limit = limit;
    return query;
}

}  // namespace

kyv::agents::NewMemory operator_memory(std::string agent_id, std::string content,
                                       MemoryClass memory_class, Importance importance) {
    // The caller chooses only the owner, content, class and importance. The rest is fixed, so
    // whatever is stored through here is marked as the operator's own statement and private.
    return {.agent_id = std::move(agent_id),
            .content = std::move(content),
            .memory_class = memory_class,
            .importance = importance,
            .provenance = kyv::agents::Provenance::UserStatement,
            .visibility = kyv::agents::Visibility::Private,
            .confidence = kStatedConfidence,
            .tags = {},
            .task_id = std::nullopt,
            .related_agent = std::nullopt};
}

Result<std::vector<Memory>> kyv_recall(const command::DbPath& db, std::optional<std::string> about,
                                       std::optional<std::uint64_t> limit) {
    auto conn = TRY(assistant::open_db(db.path));
    return memory::list(conn, query_for(std::string(assistant::kAssistantId), search_text(about),
                                        bounded_limit(limit, kRecallLimit)));
}

Result<Memory> kyv_remember_this(const command::DbPath& db, std::string text) {
    {
        auto conn = TRY(assistant::open_db(db.path));
        // Done before the text is checked, and on a connection of its own that is closed before
        // the insert opens another.
        TRY(assistant::ensure_assistant(conn));
    }  // that connection closes here
    std::string content = assistant::clean_text(text);
    if (content.empty()) return fail(std::string(kNothingToRemember));
    auto conn = TRY(assistant::open_db(db.path));
    return memory::insert(conn,
                          operator_memory(std::string(assistant::kAssistantId), std::move(content),
                                          MemoryClass::Semantic, Importance::High));
}

Result<std::optional<Memory>> kyv_forget_this(const command::DbPath& db, std::string hint) {
    auto conn = TRY(assistant::open_db(db.path));
    // Trimmed a second time because clean_text cuts after it trims: a long hint whose character
    // 4000 is a space would otherwise end in a blank.
    std::string cleaned(text::trim(assistant::clean_text(hint)));
    // A hint without a search word would filter nothing and pick whatever
    // ranks first: it deletes nothing instead.
    if (memory::query_words(cleaned).empty()) return std::optional<Memory>();
    // The limit of 1 asks for the top match alone. The listing can also hold memories that other
    // agents share, so the owner is compared before anything is deleted.
    auto best = TRY(
        memory::list(conn, query_for(std::string(assistant::kAssistantId), std::move(cleaned), 1)));
    if (best.empty() || best.front().agent_id != assistant::kAssistantId)
        return std::optional<Memory>();
    // False means that the row went between the listing and this delete; the caller then gets null
    // rather than a memory this call did not remove.
    if (!TRY(memory::remove(conn, best.front().id))) return std::optional<Memory>();
    return std::optional<Memory>(std::move(best.front()));
}

Result<std::vector<Memory>> agents_memories(const command::DbPath& db, std::string agent_id,
                                            std::optional<std::string> text,
                                            std::optional<std::string> memory_class,
                                            std::optional<std::uint64_t> limit) {
    const std::uint64_t bounded = bounded_limit(limit, kListLimit);
    MemoryQuery query = query_for(std::move(agent_id), search_text(text), bounded);
    if (memory_class) {
        query.memory_class = kyv::agents::parse_memory_class(*memory_class);
        // Must return here: an unset class in the query means no class filter, so going on would
        // list memories of every class.
        if (!query.memory_class) return std::vector<Memory>();  // no memory has that class
    }
    auto conn = TRY(assistant::open_db(db.path));
    return memory::list(conn, query);
}

Result<Memory> agents_memory_add(const command::DbPath& db, std::string agent_id,
                                 std::string content, std::optional<std::string> memory_class,
                                 std::optional<std::string> importance) {
    // Cleaned and checked first, so blank content fails without opening the database.
    std::string cleaned = assistant::clean_text(content);
    if (cleaned.empty()) return fail(std::string(kMemoryNeedsContent));
    // An unknown word is no error: the default stands.
    const MemoryClass chosen_class =
        memory_class.and_then(kyv::agents::parse_memory_class).value_or(MemoryClass::Semantic);
    // An absent word and an unknown one both end as an empty optional, so value_or covers the two
    // cases alike. The same holds for the class above.
    const Importance chosen_importance =
        importance.and_then(kyv::agents::parse_importance).value_or(Importance::Normal);
    auto conn = TRY(assistant::open_db(db.path));
    return memory::insert(conn, operator_memory(std::move(agent_id), std::move(cleaned),
                                                chosen_class, chosen_importance));
}

Result<void> agents_memory_pin(const command::DbPath& db, std::string memory_id, bool pinned) {
    auto conn = TRY(assistant::open_db(db.path));
    return memory::set_pinned(conn, memory_id, pinned);
}

Result<bool> agents_memory_forget(const command::DbPath& db, std::string memory_id) {
    auto conn = TRY(assistant::open_db(db.path));
    // No owner is compared here, unlike in kyv_forget_this: the operator names the exact memory,
    // whichever agent it belongs to.
    return memory::remove(conn, memory_id);
}

}  // namespace kyv::agents::commands
