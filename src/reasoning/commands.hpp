// Bodies of the three reasoning commands: one plain generation, the installed
// models, and whether a model is ready. They take the runtime settings the
// caller read (stored endpoint and reasoning model) and never write anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reasoning/generation.hpp"
#include "reasoning/ollama.hpp"
#include "util/result.hpp"

namespace kyv::reasoning::commands {

// The stored runtime settings the commands build their client from.
struct ServerSettings {
    std::string endpoint;
    std::string reasoning_model;
    std::chrono::milliseconds timeout = ollama::kDefaultTimeout;
};

// The client the commands use: the stored endpoint; the model argument when
// it is present and not blank (taken untrimmed), else the stored model.
ollama::ReasoningClient client_with(const ServerSettings& stored, const std::optional<std::string>& model);

struct GenerateArgs {
    std::string prompt;
    std::optional<std::string> system;
    std::optional<std::string> model;
    std::optional<std::uint32_t> max_tokens;
    std::optional<std::string> mode;
};

// An unknown mode word fails before any request; the stored cognition mode is
// not consulted (a blank or absent mode is NORMAL).
Result<GenerationResult> reasoning_generate(const ServerSettings& stored, GenerateArgs args);
Result<std::vector<LocalModel>> reasoning_models(const ServerSettings& stored);
RuntimeStatus reasoning_status(const ServerSettings& stored, const std::optional<std::string>& model);

}  // namespace kyv::reasoning::commands
