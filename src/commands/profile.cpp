#include "commands/profile.hpp"

#include "commands/agents.hpp"
#include "db/connection.hpp"

namespace kyv::commands::profile {

Result<std::optional<kyv::agents::AgentDossier>> agents_profile(const ipc::DbPath& db,
                                                                std::string agent_id) {
    // One connection serves every store: the reads run one after another.
    auto conn = TRY(agents::open_db(db.path));
    return kyv::agents::profile::dossier(conn, agent_id);
}

}  // namespace kyv::commands::profile
