#include "reasoning/commands.hpp"

#include "text/text.hpp"

namespace kyv::reasoning::commands {

ollama::ReasoningClient client_with(const ServerSettings& stored, const std::optional<std::string>& model) {
    const bool usable = model && !text::is_blank(*model);
    return ollama::new_client(stored.endpoint, usable ? *model : stored.reasoning_model, stored.timeout);
}

Result<GenerationResult> reasoning_generate(const ServerSettings& stored, GenerateArgs args) {
    const GenerateOptions options = TRY(ollama::generate_options(std::move(args.prompt), std::move(args.system),
                                                                 args.max_tokens, args.mode, std::nullopt));
    return client_with(stored, args.model).generate(options);
}

Result<std::vector<LocalModel>> reasoning_models(const ServerSettings& stored) {
    return client_with(stored, std::nullopt).list_models();
}

RuntimeStatus reasoning_status(const ServerSettings& stored, const std::optional<std::string>& model) {
    return client_with(stored, model).status();
}

}  // namespace kyv::reasoning::commands
