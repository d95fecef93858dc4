/*
 * Serves one-shot model requests by building a client from the stored runtime settings, using it
 * for a single call and dropping it, so changed settings take effect on the next command without a
 * cache to refresh.
 */
#include "reasoning/commands.hpp"

#include "reasoning/ollama.hpp"

namespace kyv::reasoning::commands {

Result<GenerationResult> reasoning_generate(const command::DbPath& db, std::string prompt,
                                            std::optional<std::string> system,
                                            std::optional<std::string> model,
                                            std::optional<std::uint32_t> max_tokens,
                                            std::optional<std::string> mode) {
    // Built before the client, so an unknown mode word returns through TRY before the settings are
    // loaded.
    const GenerateOptions options = TRY(ollama::generate_options(
        std::move(prompt), std::move(system), max_tokens, mode, std::nullopt));
    return ollama::client_for(db.path, model).generate(options);
}

Result<std::vector<LocalModel>> reasoning_models(const command::DbPath& db) {
    return ollama::client_for(db.path, std::nullopt).list_models();
}

RuntimeStatus reasoning_status(const command::DbPath& db, std::optional<std::string> model) {
    return ollama::client_for(db.path, model).status();
}

}  // namespace kyv::reasoning::commands
