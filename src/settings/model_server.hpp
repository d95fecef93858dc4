// The runtime settings: where the local model server listens, the default
// reasoning and vision models and the cognition mode, read from the settings
// store with built-in defaults for every key that has no usable value.
//
// Every builder of a model client calls `load_runtime` each time it needs
// these values; nothing is cached. Stored values are not validated again
// here: whoever dials the endpoint checks the loopback rule first, and the
// reasoning client parses the mode word when it uses it.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"

namespace kyv::settings {

// The runtime settings with a flag per value: true when the value is the
// built-in default because the key has no usable stored value. Member (and
// JSON member) order is part of the reply.
struct RuntimeSettings {
    std::string endpoint;
    std::string reasoning_model;
    std::string vision_model;
    bool is_default = true;  // all four flags are true
    bool endpoint_is_default = true;
    bool reasoning_model_is_default = true;
    bool vision_model_is_default = true;
    std::string cognition_mode;
    bool cognition_mode_is_default = true;

    friend bool operator==(const RuntimeSettings&, const RuntimeSettings&) = default;
};

// The short form handed to model clients and the setup state.
struct RuntimeSummary {
    std::string endpoint;
    std::string reasoning_model;
    std::string vision_model;
    std::string cognition_mode;
    bool is_default = true;

    friend bool operator==(const RuntimeSummary&, const RuntimeSummary&) = default;
};

void to_json(nlohmann::ordered_json& out, const RuntimeSettings& settings);
void to_json(nlohmann::ordered_json& out, const RuntimeSummary& summary);

// "http://127.0.0.1:11434", "qwen3:14b", "qwen2.5vl:7b", "NORMAL", default.
RuntimeSummary runtime_defaults();

// The four runtime keys on `conn`, each falling back to its default when
// `get` finds nothing. Never fails.
RuntimeSettings read_runtime(db::Connection& conn);

// The four values and "isDefault" of `settings`.
RuntimeSummary summary_of(RuntimeSettings settings);

// The four values and "isDefault" of read_runtime on a connection of its own,
// which does not create the table; the defaults when the database cannot be
// opened. Never fails.
RuntimeSummary load_runtime(const std::filesystem::path& db_path);

}  // namespace kyv::settings
