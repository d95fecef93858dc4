// The JSON of an optional member of the setup's records: the value, or null.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

namespace kyv::setup {

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace kyv::setup
