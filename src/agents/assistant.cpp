/*
 * Opens the database connections the commands use, cleans operator text, and makes sure the
 * assistant's own agent row exists before one of its turns. assistant_frame ties these together:
 * it opens a connection, has ensure_assistant read or create the row, lets the connection close,
 * and then builds the reasoning client. Nothing is kept between calls.
 */
#include "agents/assistant.hpp"

#include <string>
#include <utility>

#include "agents/store.hpp"
#include "settings/model_server.hpp"
#include "text/text.hpp"

namespace kyv::agents::assistant {

Result<db::Connection> open_db(const std::filesystem::path& path) {
    return db::Connection::open(path, std::chrono::seconds(5));
}

Result<db::Connection> open_collaboration(const std::filesystem::path& path) {
    auto conn = TRY(open_db(path));
    (void)conn.set_busy_timeout(std::chrono::seconds(5));  // a failure leaves the opening's wait
    return conn;
}

std::string clean_text(std::string_view text) {
    // Trimming comes before the cut, so outer blanks don't use up the limit: three spaces and then
    // 4000 letters keep all 4000 letters. The cut may itself leave a blank at the end, when
    // character 4000 is a space inside the text.
    return std::string(text::cut_to_scalars(text::trim(text), kCleanTextChars));
}

reasoning::ollama::ReasoningClient make_reasoner(const std::filesystem::path& path,
                                                 const std::optional<std::string>& model,
                                                 std::chrono::seconds timeout) {
    return reasoning::ollama::client_for(settings::load_runtime(path), model, timeout);
}

Agent assistant_defaults() {
    Agent record = store::new_record(kAssistantName, kAssistantRole);
    record.description = std::string(kAssistantDescription);
    Personality personality;
    // Each pass hands the map to put_trait and takes it back, so every default goes through the
    // same normalising as an operator's trait.
    for (const auto& [trait, value] : {std::pair<std::string_view, double>{"directness", 0.75},
                                       {"confidence", 0.65},
                                       {"warmth", 0.55},
                                       {"humor", 0.45},
                                       {"formality", 0.2},
                                       {"verbosity", 0.35},
                                       {"initiative", 0.7},
                                       {"expressiveness", 0.5}})
        personality = store::put_trait(std::move(personality), trait, value);
    record = store::set_personality(std::move(record), std::move(personality));
    record.instructions = std::string(kAssistantInstructions);
    // The fixed id replaces the new record's own, because ensure_assistant looks the row up by
    // kAssistantId; under another id it would not be found again.
    record.id = std::string(kAssistantId);
    return record;
}

Result<Agent> ensure_assistant(db::Connection& conn) {
    // The usual path: the row is there and goes back as stored, with no write.
    if (auto existing = TRY(store::get(conn, kAssistantId))) return std::move(*existing);
    auto inserted = store::insert(conn, assistant_defaults());
    if (inserted) return inserted;
    // Another caller may have created the row in between: theirs stands.
    auto again = TRY(store::get(conn, kAssistantId));
    if (again) return std::move(*again);
    // No row after all: the insert's own error says why (a read-only or full
    // database), where "no rows" would hide it.
    return inserted;
}

Result<reasoning::ollama::ReasoningClient> assistant_frame(const std::filesystem::path& path,
                                                           const std::optional<std::string>& model,
                                                           std::chrono::seconds timeout,
                                                           Opener open) {
    {
        // This connection lives only for the row check, so it isn't held open while the client is
        // built or during the turn that follows.
        auto conn = TRY(open(path));
        TRY(ensure_assistant(conn));
    }  // that connection closes here
    return make_reasoner(path, model, timeout);
}

}  // namespace kyv::agents::assistant
