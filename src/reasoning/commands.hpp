// Bodies of the three reasoning commands: one plain generation, the installed
// models, and whether a model is ready. Each builds a reasoning client from the
// runtime settings stored in the database (the defaults when it cannot be
// opened) and writes nothing. Their rows in app/command_table_models.cpp run them as
// asynchronous commands; each blocks its task for the one HTTP exchange.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command/managed_state.hpp"
#include "reasoning/generation.hpp"
#include "util/result.hpp"

namespace kyv::reasoning::commands {

// An unknown mode word fails before any request; the stored cognition mode is
// not consulted (a blank or absent mode is NORMAL). The model argument, when
// not blank, replaces the stored reasoning model.
Result<GenerationResult> reasoning_generate(const command::DbPath& db, std::string prompt,
                                            std::optional<std::string> system,
                                            std::optional<std::string> model,
                                            std::optional<std::uint32_t> max_tokens,
                                            std::optional<std::string> mode);
Result<std::vector<LocalModel>> reasoning_models(const command::DbPath& db);
// Never fails: an unreachable server or a refused endpoint is UNAVAILABLE.
RuntimeStatus reasoning_status(const command::DbPath& db, std::optional<std::string> model);

}  // namespace kyv::reasoning::commands
