/*
 * Reads one agent's name column with a bound query and returns it cleaned, or nothing.
 */
#include "identity/assistant_name.hpp"

#include "text/text.hpp"

namespace kyv::identity {

Result<std::optional<std::string>> stored_assistant_name(db::Connection& conn,
                                                         std::string_view agent_id) {
    auto stored =
        TRY(conn.query_optional("SELECT assistant_name FROM agent_identity WHERE agent_id = ?1",
                                {agent_id}, [](const db::Row& row) { return row.text(0); }));
    if (!stored) return std::optional<std::string>();
    // Trimmed before the cut, so leading blanks do not use up the limit. `name` is a view into
    // `stored`, hence the copy on return.
    const std::string_view name = text::cut_to_scalars(text::trim(*stored), kAssistantNameLimit);
    if (name.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::string(name));
}

}  // namespace kyv::identity
