#include "collab/commands/profile.hpp"

#include "agents/assistant.hpp"
#include "db/connection.hpp"

namespace kyv::collab::commands {

Result<std::optional<kyv::collab::AgentDossier>> agents_profile(const command::DbPath& db,
                                                                std::string agent_id) {
    // One connection serves every store: the reads run one after another.
    auto conn = TRY(agents::assistant::open_db(db.path));
    return kyv::collab::profile::dossier(conn, agent_id);
}

}  // namespace kyv::collab::commands
