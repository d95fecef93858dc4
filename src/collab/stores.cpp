/*
 * Opens three separate connections on one path in a fixed order; TRY returns the first error, so a
 * later open is not attempted after a failed one.
 */
#include "collab/stores.hpp"

#include <utility>

#include "agents/assistant.hpp"

namespace kyv::collab::stores {

Result<AgentStores> open(const std::filesystem::path& path) {
    namespace assistant = agents::assistant;
    auto agents = TRY(agents::assistant::open_db(path));
    auto tasks = TRY(agents::assistant::open_collaboration(path));
    auto messages = TRY(agents::assistant::open_collaboration(path));
    return AgentStores{std::move(agents), std::move(tasks), std::move(messages)};
}

}  // namespace kyv::collab::stores
