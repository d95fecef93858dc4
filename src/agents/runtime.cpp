#include "agents/runtime.hpp"

#include "agents/text_shim.hpp"

namespace kyv::agents::runtime {

std::optional<double> trait_value(const Personality& map, std::string_view name) {
    const auto it = map.find(detail::to_lower(detail::trim(name)));
    if (it == map.end()) return std::nullopt;
    return it->second;
}

}  // namespace kyv::agents::runtime
