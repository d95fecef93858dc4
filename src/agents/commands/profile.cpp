#include "agents/commands/profile.hpp"

#include "agents/assistant.hpp"
#include "db/connection.hpp"

namespace kyv::agents::commands {

Result<std::optional<kyv::agents::AgentDossier>> agents_profile(const ipc::DbPath& db,
                                                                std::string agent_id) {
    // One connection serves every store: the reads run one after another.
    auto conn = TRY(assistant::open_db(db.path));
    return kyv::agents::profile::dossier(conn, agent_id);
}

}  // namespace kyv::agents::commands
